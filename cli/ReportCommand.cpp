/*
 * Turns unit log lines into a report. RunReportCommand checks the arguments first, then feeds one
 * ShiftReport from the logs, and writes the HTML page and the CSV table from it only once every
 * log has been read. Bad arguments end with kExitBadInput, and a log that cannot be read or a file
 * that cannot be written ends with kExitUnavailable. The two helpers print their own error, so
 * their callers only return the code.
 */
#include "cli/CliOutput.h"
#include "cli/CommandLine.h"
#include "cli/Commands.h"

#include <cstdio>
#include "ledger/LedgerSpec.h"
#include "production/SessionLog.h"
#include "production/ShiftReport.h"

#include <QSaveFile>

namespace {

// An option that was not given leaves day as the caller had it and still counts as success.
bool ReadDay(const QCommandLineParser &parser, const QString &name, QDate &day)
{
    if (!parser.isSet(name))
        return true;
    // A day that is not in the calendar, such as 2023-02-30, parses to an invalid date and is
    // refused like malformed text. So is an empty value, since the option then still counts as
    // set.
    day = QDate::fromString(parser.value(name), Qt::ISODate);
    if (day.isValid())
        return true;
    PrintError(QStringLiteral("--%1 wants a day as YYYY-MM-DD, not \"%2\"").arg(name, parser.value(name)));
    return false;
}

bool WriteWhole(const QString &path, const QByteArray &bytes)
{
    QSaveFile file(path);
    // QSaveFile writes to a temporary file and puts it in place of path only on commit(). A failed
    // open or a short write skips the commit, so a report already at path stays as it was.
    if (file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit())
        return true;
    PrintError(QStringLiteral("cannot write %1: %2").arg(path, file.errorString()));
    return false;
}

} // namespace

int RunReportCommand(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Reads units' log lines (the session logs of this user's data folder, or the LOG files given: the\n"
        "window's, the panel's or fusemark-cli write --log files) and writes a report of them: totals and\n"
        "yield per station, port, operator and job, units per hour as a chart, failure reasons ranked, the\n"
        "first and last unit and the MAC and per-unit value ranges used. --html writes one self-contained\n"
        "page (its charts drawn into it, nothing fetched), --csv the totals as a table. Days are local.\n"
        "Exit 0 written, 2 bad arguments, 3 a log or the report could not be read or written."));
    parser.addOptions({
        {QStringLiteral("from"), QStringLiteral("The first day (YYYY-MM-DD)."), QStringLiteral("day")},
        {QStringLiteral("to"), QStringLiteral("The last day (YYYY-MM-DD)."), QStringLiteral("day")},
        {QStringLiteral("job"), QStringLiteral("Only the units of this job (its name, or name and checksum)."),
         QStringLiteral("name")},
        {QStringLiteral("html"), QStringLiteral("The HTML page to write."), QStringLiteral("file")},
        {QStringLiteral("csv"), QStringLiteral("The CSV table to write (\"-\" for standard output)."), QStringLiteral("file")},
        {QStringLiteral("station"), QStringLiteral("The station of lines that name none (default: the host name)."),
         QStringLiteral("name")},
    });
    parser.addPositionalArgument(QStringLiteral("LOG"), QStringLiteral("Log files (default: the session logs)."),
                                 QStringLiteral("[LOG...]"));
    int exitCode = kExitBadInput;
    if (!ParseCommand(parser, arguments, exitCode, 1 << 20))
        return exitCode;
    ShiftReport::Filter filter;
    if (!ReadDay(parser, QStringLiteral("from"), filter.from) || !ReadDay(parser, QStringLiteral("to"), filter.to))
        return kExitBadInput;
    filter.job = parser.value(QStringLiteral("job"));
    const QString html = parser.value(QStringLiteral("html"));
    const QString csv = parser.value(QStringLiteral("csv"));
    // An option given with an empty value counts as not given.
    if (html.isEmpty() && csv.isEmpty()) {
        PrintError(QStringLiteral("report wants --html FILE or --csv FILE"));
        return kExitBadInput;
    }
    const QStringList logs = parser.positionalArguments();
    const QString station = parser.value(QStringLiteral("station")).trimmed();
    // A blank --station falls back to the default name too, as the value was trimmed.
    ShiftReport report(filter, station.isEmpty() ? DefaultStationName() : station);
    QString error;
    bool read = logs.isEmpty() ? report.AddFolder(SessionLog::DefaultFolder(), error) : true;
    // Once one read fails, read && skips the remaining logs, so error still holds the first
    // failure's text.
    for (const QString &log : logs)
        read = read && report.AddFile(log, error);
    if (!read) {
        PrintError(error);
        return kExitUnavailable;
    }
    const QString title = ShiftReport::Title(filter);
    // The page goes first: if the CSV fails after it, the page stays written though the exit code
    // reports failure.
    if (!html.isEmpty() && !WriteWhole(html, report.Html(title)))
        return kExitUnavailable;
    if (csv == QLatin1String("-")) {
        std::fwrite(report.Csv().constData(), 1, size_t(report.Csv().size()), stdout);
        // Pushes the table out of the stdio buffer before the summary is printed.
        std::fflush(stdout);
    } else if (!csv.isEmpty() && !WriteWhole(csv, report.Csv())) {
        return kExitUnavailable;
    }
    // Yield() is a fraction, so 0.975 is shown as 97.5%.
    PrintMessage(QStringLiteral("%1 units reported (%2 passed, yield %3%)")
                     .arg(report.Total().Units())
                     .arg(report.Total().pass)
                     .arg(QString::number(report.Total().Yield() * 100, 'f', 1)));
    return kExitDone;
}
