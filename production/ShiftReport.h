#pragma once

#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QStringList>

#include <cstdint>

// What a supervisor reads of a shift, a day or a job: the units' log lines
// (as the window, the panel and fusemark-cli write them) gathered into
// totals and yield per station, port, operator and job, units per hour,
// failure reasons ranked, the first and last unit and the MAC and value
// ranges used; written as one self-contained HTML page with its charts drawn
// into it (no script, nothing fetched) or as CSV.
class ShiftReport
{
public:
    struct Filter
    {
        QDate from; // local days, both included; invalid: open
        QDate to;
        QString job; // a job's name or label; empty: every line
        QDateTime since; // valid: only lines from this time on (a shift's start)
    };
    struct Tally
    {
        int pass = 0;
        int fail = 0;
        int uncertain = 0;
        int stopped = 0;
        int Units() const { return pass + fail + uncertain + stopped; }
        // Passed of those that took an attempt to its end (stopped ones aside).
        double Yield() const;
    };

    explicit ShiftReport(Filter filter = Filter(), QString station = QString());

    // One log line; false when it is outside the filter or no unit's line.
    // station: the line's when it names none.
    bool Add(const QJsonObject &line);
    // Every line of the JSON-lines file at path; false with error when it
    // cannot be read (a line that is not JSON is skipped and counted).
    bool AddFile(const QString &path, QString &error);
    // The session logs in folder (SessionLog's daily files) of the days the
    // filter can take; a folder that is not there holds none.
    bool AddFolder(const QString &folder, QString &error);
    // "Fusemark units, 2027-01-05 to 2027-01-05, job NAME": what the filter takes.
    static QString Title(const Filter &filter);

    const Tally &Total() const { return m_total; }
    // The first and last line's times (invalid when none was added).
    QDateTime First() const { return m_first; }
    QDateTime Last() const { return m_last; }
    const QMap<QString, Tally> &By(const QString &what) const; // "station", "port", "operator", "job"
    // Failure reasons, most frequent first: (reason, count).
    QVector<QPair<QString, int>> Reasons() const;
    int SkippedLines() const { return m_skipped; }

    QByteArray Html(const QString &title) const;
    // group,name,units,pass,fail,uncertain,stopped,yield (CR LF), the totals first.
    QByteArray Csv() const;

private:
    // One line's text as read from a log.
    void AddText(const QByteArray &text);

    Filter m_filter;
    QString m_station;
    Tally m_total;
    QMap<QString, QMap<QString, Tally>> m_by;
    QMap<QString, int> m_reasons;
    QMap<QDateTime, Tally> m_hours; // local hour -> tally
    QDateTime m_first;
    QDateTime m_last;
    QString m_firstUnit;
    QString m_lastUnit;
    uint64_t m_macLow = 0;
    uint64_t m_macHigh = 0;
    QMap<QString, QPair<QString, QString>> m_values; // row -> lowest, highest (as written, 0x...)
    int m_skipped = 0;
};

// The production panel's figures of a shift: every unit attempt of the job
// logged since the shift began, read back from the session log, so that they
// survive a restart of the program; "New shift" starts them again.
struct ShiftFigures
{
    ShiftReport::Tally tally;
    QDateTime since;
    double unitsPerHour = 0; // over the time from the shift's start (or its first unit) to now; 0 within a minute

    // folder: the session logs' (SessionLog::Folder()); job: the job's label,
    // empty for units of no job.
    static ShiftFigures Read(const QString &folder, const QString &job, const QDateTime &since,
                             const QDateTime &now = QDateTime::currentDateTime());
};

// The figures of a shift kept up to date as units are logged: each Refresh
// reads only what the session logs gained since the one before (every
// station and program of this user appends to them), so a panel that
// refreshes after every unit never reads a day's log again.
class ShiftWatch
{
public:
    // rateFromFirstUnit: units per hour are measured from the shift's first
    // unit, not from since (a shift that began at midnight by itself).
    ShiftWatch(QString folder, QString job, QDateTime since, bool rateFromFirstUnit = false);

    void Refresh(const QDateTime &now = QDateTime::currentDateTime());
    ShiftFigures Figures(const QDateTime &now = QDateTime::currentDateTime()) const;
    const QString &Job() const { return m_job; }
    const QDateTime &Since() const { return m_since; }
    const QString &Folder() const { return m_folder; }
    const ShiftReport &Report() const { return m_report; }

private:
    QString m_folder;
    QString m_job;
    QDateTime m_since;
    bool m_rateFromFirstUnit = false;
    ShiftReport m_report;
    QDate m_day;          // the day whose log is read up to m_offset; invalid before the first Refresh
    qint64 m_offset = 0;  // after the last whole line read of it
};
