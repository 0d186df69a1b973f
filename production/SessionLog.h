#pragma once

#include <QDate>
#include <QDateTime>
#include <QJsonObject>
#include <QString>

// The log of unit attempts that every station of this user keeps: one JSON
// line per attempt, one file per day, in the user's data folder, where the
// window's Write and the production panel both append.
class SessionLog
{
public:
    // folder: where the daily files go; empty for DefaultFolder().
    explicit SessionLog(const QString &folder = QString());

    // "logs" in the user's data folder (UserDataFolderPath()).
    static QString DefaultFolder();

    QString Folder() const { return m_folder; }
    // "fusemark-YYYY-MM-DD.jsonl" in the folder.
    QString PathFor(const QDate &day) const;

    // Appends the line, whole, to the file of the day, making the folder when
    // it is missing. False, with a sentence naming the file and the reason,
    // when it cannot.
    bool Append(const QJsonObject &line, QString &error, const QDate &day = QDate::currentDate()) const;

    // A port's unit attempts of a day, from their log lines' outcome: a
    // station numbers its units at a port by this count, so that its totals
    // and numbers go on across restarts and begin again with the day.
    struct Counts
    {
        int units = 0; // every attempt line, stopped ones too
        int passed = 0;
        int failed = 0;
        int uncertain = 0;
    };
    // The day's file's lines of port.
    Counts DayCounts(const QString &port, const QDate &day = QDate::currentDate()) const;
    // The lines of port in the log file at path (none when it is not
    // there); with day valid, only those whose time falls on it (DayOf).
    static Counts CountLines(const QString &path, const QString &port, const QDate &day = QDate());
    // The day a line's time belongs to: the day whose file Append puts it in.
    static QDate DayOf(const QDateTime &time) { return time.toLocalTime().date(); }

private:
    QString m_folder;
};
