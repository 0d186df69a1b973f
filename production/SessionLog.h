#pragma once

#include <QDate>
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

private:
    QString m_folder;
};
