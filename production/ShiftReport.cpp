/*
 * Turns the log lines of unit attempts into shift statistics and renders them as an HTML page, a
 * CSV table or live figures. Text enters through AddFolder, AddFile and AddText, which parse it
 * and pass each JSON object to Add, where the filter decides and the tallies, hours, reasons,
 * first and last unit and value ranges are updated together. Html and Csv only read that state, so
 * the lines have to be added before either is called. ShiftWatch keeps a report of its own and
 * feeds Add directly, remembering the day and byte offset it has reached so that repeated Refresh
 * calls read just what was appended. Figures then derives the rate from that report, and
 * ShiftFigures::Read does the same once with a temporary watch.
 */
#include "production/ShiftReport.h"

#include "mac/MacAddress.h"
#include "production/CsvField.h"
#include "production/SessionLog.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>

namespace {

// The names are the keys of m_by and also the order of the sections in Html and Csv. Add pairs
// them by index with its keys array, so a change of order or a new group has to be made in both
// places.
const QStringList kGroups{QStringLiteral("station"), QStringLiteral("port"), QStringLiteral("operator"),
                          QStringLiteral("job")};

QString Esc(const QString &text)
{
    return text.toHtmlEscaped();
}

// Takes a fraction, not a percentage: 0.953 becomes "95.3%".
QString Percent(double value)
{
    return QString::number(value * 100.0, 'f', 1) + QLatin1Char('%');
}

// A reason as the ranking counts it: its telling line, without the words
// every refusal begins with.
QString ReasonKey(QString reason)
{
    // The heading ends in a line break, so it has to go before the first line is taken below;
    // otherwise all refusals would be ranked as one reason, the heading itself.
    const QString refused = QStringLiteral("Write refused before anything was burnt:\n");
    if (reason.startsWith(refused))
        reason = reason.mid(refused.size());
    reason = reason.section(QLatin1Char('\n'), 0, 0).trimmed();
    // 157 characters and three dots make exactly 160, the longest key. Long reasons that differ
    // only after character 157 are counted as one.
    if (reason.size() > 160)
        reason = reason.left(157) + QStringLiteral("...");
    return reason.isEmpty() ? QStringLiteral("(no reason given)") : reason;
}

// An address as the log lines and the reports write it: "aa:bb:cc:dd:ee:ff".
QString MacText(uint64_t mac)
{
    return MacEditText(mac).remove(QLatin1Char(' '));
}

// Two value texts "0x..." of one row compared as numbers (same width).
bool ValueBelow(const QString &a, const QString &b)
{
    // Padding each text to the other's width lets a text comparison stand for a numeric one: "0x5"
    // against "0x10" is compared as "05" and "10". Lower case matters too, since 'F' sorts before
    // 'a' and 0x0F would otherwise come out below 0x0a.
    const QString x = a.mid(2).rightJustified(b.size() - 2, QLatin1Char('0'));
    const QString y = b.mid(2).rightJustified(a.size() - 2, QLatin1Char('0'));
    return x.toLower() < y.toLower();
}

// Units per hour as bars, passed ones green below the others red.
QString HoursChart(const QMap<QDateTime, ShiftReport::Tally> &hours)
{
    if (hours.isEmpty())
        return QStringLiteral("<p>No unit in the period.</p>");
    // The keys are full hours in ascending order, so the first and last span the axis. Both ends
    // count: 08:00 to 10:00 is 7200 s / 3600 + 1 = 3 bars.
    const QDateTime first = hours.firstKey();
    const QDateTime last = hours.lastKey();
    const int count = int(first.secsTo(last) / 3600) + 1;
    // Starting at 1 keeps the divisions by most below from ever dividing by zero.
    int most = 1;
    for (const ShiftReport::Tally &tally : hours)
        most = std::max(most, tally.Units());
    const int width = 760;
    const int height = 220;
    const int left = 40;
    const int bottom = 30;
    // The 710 pixels right of the axis margin are shared by all hours; ten hours get 71 pixels
    // each, of which 69 are drawn and 2 left as a gap.
    const double bar = double(width - left - 10) / std::max(count, 1);
    QString svg = QStringLiteral("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%1\" height=\"%2\" role=\"img\""
                                 " aria-label=\"Units per hour\">")
                      .arg(width)
                      .arg(height);
    const int plot = height - bottom - 10;
    svg += QStringLiteral("<line x1=\"%1\" y1=\"10\" x2=\"%1\" y2=\"%2\" stroke=\"#555\"/>").arg(left).arg(10 + plot);
    svg += QStringLiteral("<line x1=\"%1\" y1=\"%2\" x2=\"%3\" y2=\"%2\" stroke=\"#555\"/>").arg(left).arg(10 + plot).arg(width - 5);
    svg += QStringLiteral("<text x=\"%1\" y=\"18\" font-size=\"11\" text-anchor=\"end\">%2</text>").arg(left - 4).arg(most);
    svg += QStringLiteral("<text x=\"%1\" y=\"%2\" font-size=\"11\" text-anchor=\"end\">0</text>").arg(left - 4).arg(10 + plot);
    // Thins the labels of long periods: 48 hours get one every 4 bars, while anything under 24
    // hours labels every bar.
    const int labelEvery = std::max(1, count / 12);
    for (int i = 0; i < count; ++i) {
        const QDateTime hour = first.addSecs(qint64(i) * 3600);
        // An hour without units has no entry in the map; value() then gives an empty tally, so the
        // hour keeps its place on the axis as a gap.
        const ShiftReport::Tally tally = hours.value(hour);
        const double x = left + 2 + i * bar;
        // With several hundred hours bar - 2 drops below one pixel or under zero, and a negative
        // width is not valid in SVG.
        const double w = std::max(1.0, bar - 2);
        // Both parts are scaled to the busiest hour, so its stack fills the 180 pixel plot. With
        // most at 20, an hour of 15 passed and 5 others gets 135 and 45 pixels.
        const double passH = double(plot) * tally.pass / most;
        const double otherH = double(plot) * (tally.Units() - tally.pass) / most;
        const double base = 10 + plot;
        if (tally.pass > 0)
            svg += QStringLiteral("<rect x=\"%1\" y=\"%2\" width=\"%3\" height=\"%4\" fill=\"#2e7d32\"><title>%5: %6 passed</title></rect>")
                       .arg(x, 0, 'f', 1)
                       .arg(base - passH, 0, 'f', 1)
                       .arg(w, 0, 'f', 1)
                       .arg(passH, 0, 'f', 1)
                       .arg(hour.toString(QStringLiteral("yyyy-MM-dd HH:00")))
                       .arg(tally.pass);
        // SVG's y grows downwards, so the red part starts at the base less both heights and ends
        // where the green one begins.
        if (tally.Units() > tally.pass)
            svg += QStringLiteral("<rect x=\"%1\" y=\"%2\" width=\"%3\" height=\"%4\" fill=\"#c62828\"><title>%5: %6 not passed</title></rect>")
                       .arg(x, 0, 'f', 1)
                       .arg(base - passH - otherH, 0, 'f', 1)
                       .arg(w, 0, 'f', 1)
                       .arg(otherH, 0, 'f', 1)
                       .arg(hour.toString(QStringLiteral("yyyy-MM-dd HH:00")))
                       .arg(tally.Units() - tally.pass);
        if (i % labelEvery == 0)
            svg += QStringLiteral("<text x=\"%1\" y=\"%2\" font-size=\"11\" text-anchor=\"middle\">%3</text>")
                       .arg(x + w / 2, 0, 'f', 1)
                       .arg(height - 12)
                       .arg(hour.toString(count > 24 ? QStringLiteral("dd HH") : QStringLiteral("HH:00")));
    }
    return svg + QStringLiteral("</svg>");
}

QString ReasonsChart(const QVector<QPair<QString, int>> &reasons)
{
    if (reasons.isEmpty())
        return QStringLiteral("<p>No unit failed.</p>");
    const int shown = std::min<int>(int(reasons.size()), 10);
    const int row = 24;
    const int width = 760;
    const int barLeft = 420;
    // Relies on the list being sorted by falling count, as Reasons() returns it: the first entry
    // gets the full 290 pixels and no bar can be longer. Each count is at least 1, so the division
    // below is defined.
    const int most = reasons.front().second;
    QString svg = QStringLiteral("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%1\" height=\"%2\" role=\"img\""
                                 " aria-label=\"Failure reasons\">")
                      .arg(width)
                      .arg(shown * row + 8);
    for (int i = 0; i < shown; ++i) {
        const QString text = reasons.at(i).first;
        // Only the visible label is cut, to 61 characters and three dots; the whole reason stays
        // in the tooltip. The cut is made before escaping so that it cannot split an HTML entity.
        const QString cut = text.size() > 64 ? text.left(61) + QStringLiteral("...") : text;
        const double w = double(width - barLeft - 50) * reasons.at(i).second / most;
        const int y = 4 + i * row;
        // The two log texts go in last and in a single arg call, so a "%1" inside a reason is not
        // taken for a placeholder.
        svg += QStringLiteral("<text x=\"%1\" y=\"%2\" font-size=\"12\" text-anchor=\"end\"><title>%3</title>%4</text>")
                   .arg(barLeft - 6)
                   .arg(y + 15)
                   .arg(Esc(text), Esc(cut));
        svg += QStringLiteral("<rect x=\"%1\" y=\"%2\" width=\"%3\" height=\"18\" fill=\"#c62828\"/>")
                   .arg(barLeft)
                   .arg(y + 2)
                   .arg(std::max(w, 1.0), 0, 'f', 1);
        svg += QStringLiteral("<text x=\"%1\" y=\"%2\" font-size=\"12\">%3</text>")
                   .arg(barLeft + w + 6, 0, 'f', 1)
                   .arg(y + 15)
                   .arg(reasons.at(i).second);
    }
    return svg + QStringLiteral("</svg>");
}

} // namespace

double ShiftReport::Tally::Yield() const
{
    // Stopped units are left out of the yield: 19 passed, 1 failed and 4 stopped give 19 / 20 =
    // 0.95. With no ended unit the yield is 0, not a division by zero.
    const int ended = pass + fail + uncertain;
    return ended > 0 ? double(pass) / ended : 0.0;
}

ShiftReport::ShiftReport(Filter filter, QString station) : m_filter(std::move(filter)), m_station(std::move(station)) {}

const QMap<QString, ShiftReport::Tally> &ShiftReport::By(const QString &what) const
{
    // A reference is returned, so the empty map for an unknown or unused group must outlive the
    // call; a local one would dangle.
    static const QMap<QString, Tally> none;
    const auto found = m_by.find(what);
    return found == m_by.end() ? none : *found;
}

// Every reason to refuse a line is checked before the first counter changes, so a line that
// returns false leaves the report as it was.
bool ShiftReport::Add(const QJsonObject &line)
{
    const QDateTime time = QDateTime::fromString(line.value(QStringLiteral("time")).toString(), Qt::ISODateWithMs);
    const QString outcome = line.value(QStringLiteral("outcome")).toString();
    if (!time.isValid() || outcome.isEmpty())
        return false;
    const QDate day = time.toLocalTime().date();
    // from and to are whole local days, both included, while since is an exact moment. An invalid
    // bound does not limit anything.
    if ((m_filter.from.isValid() && day < m_filter.from) || (m_filter.to.isValid() && day > m_filter.to)
        || (m_filter.since.isValid() && time < m_filter.since))
        return false;
    const QString job = line.value(QStringLiteral("job")).toString();
    // A filter job also takes jobs that continue it after a space: "A1" matches "A1" and "A1 left"
    // but not "A12".
    if (!m_filter.job.isEmpty() && job != m_filter.job && !job.startsWith(m_filter.job + QLatin1Char(' ')))
        return false;
    // An outcome other than the three named ones counts as a failure, so every accepted line lands
    // in exactly one counter.
    const auto count = [&outcome](Tally &tally) {
        if (outcome == QLatin1String("ok"))
            ++tally.pass;
        else if (outcome == QLatin1String("uncertain"))
            ++tally.uncertain;
        else if (outcome == QLatin1String("stopped"))
            ++tally.stopped;
        else
            ++tally.fail;
    };
    count(m_total);
    const QString station = line.value(QStringLiteral("station")).toString();
    // Same order as kGroups. A line that names no station is credited to the one given to the
    // constructor.
    const QString keys[] = {station.isEmpty() ? m_station : station, line.value(QStringLiteral("port")).toString(),
                            line.value(QStringLiteral("operator")).toString(), job};
    // Empty names are gathered under "-", so each line is counted once in every group and each
    // group adds up to the total.
    for (int i = 0; i < kGroups.size(); ++i)
        count(m_by[kGroups.at(i)][keys[i].isEmpty() ? QStringLiteral("-") : keys[i]]);
    const QDateTime local = time.toLocalTime();
    // The minutes are dropped to get the bucket: a unit at 14:37:20 local time counts for 14:00.
    // HoursChart steps from key to key by whole hours and depends on this.
    count(m_hours[QDateTime(local.date(), QTime(local.time().hour(), 0))]);
    if (outcome == QLatin1String("failed") || outcome == QLatin1String("uncertain"))
        ++m_reasons[ReasonKey(line.value(QStringLiteral("reason")).toString())];
    const QString unit = QStringLiteral("%1 unit %2 at %3")
                             .arg(local.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")))
                             .arg(line.value(QStringLiteral("unit")).toInt())
                             .arg(keys[1]);
    // Lines need not arrive in order of time. On equal times the line read first stays the first
    // unit, and the >= below makes the line read last the last unit.
    if (!m_first.isValid() || time < m_first) {
        m_first = time;
        m_firstUnit = unit;
    }
    if (!m_last.isValid() || time >= m_last) {
        m_last = time;
        m_lastUnit = unit;
    }
    for (const QJsonValue &value : line.value(QStringLiteral("mac")).toArray()) {
        const uint64_t mac = MacFromEditText(value.toString());
        // m_macHigh at 0 means that no address has been taken yet, so the first one sets both
        // ends. Html uses the same test to decide whether to show the MAC row.
        if (m_macHigh == 0 || mac < m_macLow)
            m_macLow = mac;
        m_macHigh = std::max(m_macHigh, mac);
    }
    const QJsonObject values = line.value(QStringLiteral("values")).toObject();
    for (auto value = values.constBegin(); value != values.constEnd(); ++value) {
        const QString text = value.value().toString();
        // The pair holds the lowest and highest value of the row so far; an empty text means not
        // set yet, so a row's first value becomes both.
        auto &range = m_values[value.key()];
        if (range.first.isEmpty() || ValueBelow(text, range.first))
            range.first = text;
        if (range.second.isEmpty() || ValueBelow(range.second, text))
            range.second = text;
    }
    return true;
}

// Blank lines are ignored without a trace, and text that is not a JSON object is counted in
// m_skipped for the note at the end of Html. A line that Add turns down is not counted as skipped.
void ShiftReport::AddText(const QByteArray &text)
{
    if (text.isEmpty())
        return;
    QJsonParseError parsed;
    const QJsonDocument document = QJsonDocument::fromJson(text, &parsed);
    if (parsed.error != QJsonParseError::NoError || !document.isObject()) {
        ++m_skipped;
        return;
    }
    Add(document.object());
}

// Reads line by line, so a large log is never held in memory whole. Only a failure to open returns
// false; bad lines do not stop the file.
bool ShiftReport::AddFile(const QString &path, QString &error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("cannot read the log %1: %2").arg(path, file.errorString());
        return false;
    }
    while (!file.atEnd())
        AddText(file.readLine().trimmed());
    return true;
}

// Stops at the first file that cannot be opened, and what was read before it stays in the report.
// A folder without matching files is no error and adds nothing.
bool ShiftReport::AddFolder(const QString &folder, QString &error)
{
    const QDir dir(folder);
    const QString prefix = QStringLiteral("fusemark-");
    const QString suffix = QStringLiteral(".jsonl");
    // A line lies in its own day's file: days outside the filter are not read.
    const QDate from = m_filter.since.isValid() ? std::max(m_filter.from, SessionLog::DayOf(m_filter.since)) : m_filter.from;
    for (const QString &name : dir.entryList({prefix + QLatin1Char('*') + suffix}, QDir::Files, QDir::Name)) {
        // What lies between the 9 characters of the prefix and the 6 of the suffix is read as the
        // day. A name that holds no date is still read, because Add checks every line's own time
        // anyway; skipping by name only saves work.
        const QDate day = QDate::fromString(name.mid(prefix.size(), name.size() - prefix.size() - suffix.size()), Qt::ISODate);
        if (day.isValid() && ((from.isValid() && day < from) || (m_filter.to.isValid() && day > m_filter.to)))
            continue;
        if (!AddFile(dir.filePath(name), error))
            return false;
    }
    return true;
}

// Returns plain text; Html escapes it. When just one end of the period is set, the other is put in
// words.
QString ShiftReport::Title(const Filter &filter)
{
    QString title = QStringLiteral("Fusemark units");
    if (filter.from.isValid() || filter.to.isValid())
        title += QStringLiteral(", %1 to %2")
                     .arg(filter.from.isValid() ? filter.from.toString(Qt::ISODate) : QStringLiteral("the first day"),
                          filter.to.isValid() ? filter.to.toString(Qt::ISODate) : QStringLiteral("the last"));
    if (!filter.job.isEmpty())
        title += QStringLiteral(", job ") + filter.job;
    return title;
}

QVector<QPair<QString, int>> ShiftReport::Reasons() const
{
    QVector<QPair<QString, int>> reasons;
    for (auto reason = m_reasons.constBegin(); reason != m_reasons.constEnd(); ++reason)
        reasons.push_back({reason.key(), reason.value()});
    // The stable sort keeps reasons of equal count in the order the map gave them.
    std::stable_sort(reasons.begin(), reasons.end(),
                     [](const QPair<QString, int> &a, const QPair<QString, int> &b) { return a.second > b.second; });
    return reasons;
}

// Names, reasons and values come from log lines, so they pass through Esc before they enter the
// page. The styles and charts are embedded, so the page needs no other file.
QByteArray ShiftReport::Html(const QString &title) const
{
    QString html = QStringLiteral(
                       "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>%1</title>\n<style>"
                       "body{font-family:'DejaVu Sans',sans-serif;margin:24px;color:#222;background:#fff}"
                       "h1{font-size:22px}h2{font-size:17px;margin-top:28px}"
                       "table{border-collapse:collapse;margin:6px 0}th,td{border:1px solid #bbb;padding:3px 10px;"
                       "text-align:right}th:first-child,td:first-child{text-align:left}th{background:#eee}"
                       ".big{font-size:28px;font-weight:bold}.pass{color:#2e7d32}.fail{color:#c62828}"
                       "</style></head><body>\n<h1>%1</h1>\n")
                       .arg(Esc(title));
    // The yield is green from 0.95 up, so 19 of 20 is still green. A report without ended units
    // has yield 0 and shows red.
    html += QStringLiteral("<p class=\"big\">%1 units &mdash; yield <span class=\"%2\">%3</span></p>\n")
                .arg(m_total.Units())
                .arg(m_total.Yield() >= 0.95 ? QStringLiteral("pass") : QStringLiteral("fail"))
                .arg(Percent(m_total.Yield()));
    html += QStringLiteral("<p>Passed %1, failed %2, uncertain %3, stopped %4.</p>\n")
                .arg(m_total.pass)
                .arg(m_total.fail)
                .arg(m_total.uncertain)
                .arg(m_total.stopped);
    if (m_first.isValid())
        html += QStringLiteral("<p>First unit: %1<br>Last unit: %2</p>\n").arg(Esc(m_firstUnit), Esc(m_lastUnit));
    html += QStringLiteral("<h2>Units per hour</h2>\n") + HoursChart(m_hours) + QLatin1Char('\n');
    html += QStringLiteral("<h2>Failure reasons</h2>\n") + ReasonsChart(Reasons()) + QLatin1Char('\n');
    for (const QString &group : kGroups) {
        html += QStringLiteral("<h2>By %1</h2>\n<table><tr><th>%1</th><th>units</th><th>passed</th><th>failed</th>"
                               "<th>uncertain</th><th>stopped</th><th>yield</th></tr>\n")
                    .arg(group);
        const QMap<QString, Tally> &tallies = By(group);
        for (auto tally = tallies.constBegin(); tally != tallies.constEnd(); ++tally)
            html += QStringLiteral("<tr><td>%1</td><td>%2</td><td>%3</td><td>%4</td><td>%5</td><td>%6</td><td>%7</td></tr>\n")
                        .arg(Esc(tally.key()))
                        .arg(tally->Units())
                        .arg(tally->pass)
                        .arg(tally->fail)
                        .arg(tally->uncertain)
                        .arg(tally->stopped)
                        .arg(Percent(tally->Yield()));
        html += QStringLiteral("</table>\n");
    }
    html += QStringLiteral("<h2>Ranges used</h2>\n<table><tr><th>row</th><th>lowest</th><th>highest</th></tr>\n");
    if (m_macHigh != 0)
        html += QStringLiteral("<tr><td>MAC addresses</td><td>%1</td><td>%2</td></tr>\n").arg(MacText(m_macLow), MacText(m_macHigh));
    for (auto range = m_values.constBegin(); range != m_values.constEnd(); ++range)
        html += QStringLiteral("<tr><td>%1</td><td>%2</td><td>%3</td></tr>\n")
                    .arg(Esc(range.key()), Esc(range->first), Esc(range->second));
    html += QStringLiteral("</table>\n");
    if (m_skipped > 0)
        html += QStringLiteral("<p>%1 log lines that are not JSON were left out.</p>\n").arg(m_skipped);
    html += QStringLiteral("</body></html>\n");
    return html.toUtf8();
}

// The total comes first with an empty name, then one row per name in each group. The yield is a
// fraction with four decimals, 0.9500 rather than 95.0%, and lines end in CR LF.
QByteArray ShiftReport::Csv() const
{
    const auto line = [](const QString &group, const QString &name, const Tally &tally) {
        return QStringLiteral("%1,%2,%3,%4,%5,%6,%7,%8\r\n")
            .arg(group, CsvField(name, true))
            .arg(tally.Units())
            .arg(tally.pass)
            .arg(tally.fail)
            .arg(tally.uncertain)
            .arg(tally.stopped)
            .arg(QString::number(tally.Yield(), 'f', 4));
    };
    QString csv = QStringLiteral("group,name,units,pass,fail,uncertain,stopped,yield\r\n");
    csv += line(QStringLiteral("total"), QString(), m_total);
    for (const QString &group : kGroups) {
        const QMap<QString, Tally> &tallies = By(group);
        for (auto tally = tallies.constBegin(); tally != tallies.constEnd(); ++tally)
            csv += line(group, tally.key(), *tally);
    }
    return csv.toUtf8();
}

// Reads the logs from the start of the period on every call; a caller that polls does less work by
// keeping a ShiftWatch.
ShiftFigures ShiftFigures::Read(const QString &folder, const QString &job, const QDateTime &since, const QDateTime &now)
{
    ShiftWatch watch(folder, job, since);
    watch.Refresh(now);
    return watch.Figures(now);
}

namespace {

// The job is left out of the filter because Refresh compares it itself, exactly and with an empty
// job meaning units without one.
ShiftReport::Filter SinceFilter(const QDateTime &since)
{
    ShiftReport::Filter filter;
    filter.since = since;
    return filter;
}

} // namespace

// The filter is made from m_since, as the parameter has already been moved from. This needs
// m_since to be declared before m_report, since members are initialised in the order of their
// declaration.
ShiftWatch::ShiftWatch(QString folder, QString job, QDateTime since, bool rateFromFirstUnit)
    : m_folder(std::move(folder)), m_job(std::move(job)), m_since(std::move(since)),
      m_rateFromFirstUnit(rateFromFirstUnit), m_report(SinceFilter(m_since))
{
}

// Carries on from m_day and m_offset, goes through each day's file up to today and stays on
// today's for the next call. A day without a file is passed over.
void ShiftWatch::Refresh(const QDateTime &now)
{
    const SessionLog log(m_folder);
    // Without a start the watch begins with today's file. With one it begins with that day's file,
    // whose earlier lines the report's filter drops.
    if (!m_day.isValid())
        m_day = m_since.isValid() ? SessionLog::DayOf(m_since) : now.date();
    const QString jobKey = QStringLiteral("job");
    for (;;) {
        QFile file(log.PathFor(m_day));
        if (file.open(QIODevice::ReadOnly) && file.seek(m_offset)) {
            // Only whole lines: a station may be part way through appending one.
            while (!file.atEnd()) {
                const QByteArray text = file.readLine();
                if (!text.endsWith('\n'))
                    break;
                // Counts the raw bytes, line break included, and before parsing, so a line is
                // never added twice, not even a broken one. After 300 bytes of whole lines and a
                // 40 byte fragment the offset stays 300, and the next call reads that line again
                // from its start.
                m_offset += text.size();
                const QJsonObject line = QJsonDocument::fromJson(text.trimmed()).object();
                // A shift of units without a job counts only those: the
                // report's filter takes every line when it names no job.
                if (line.value(jobKey).toString() == m_job)
                    m_report.Add(line);
            }
        }
        // Today's file may still grow, so the position in it is kept and the loop ends here.
        if (m_day >= now.date())
            break;
        m_day = m_day.addDays(1);
        // The offset belongs to one file; kept for the next day, it would skip that file's first
        // lines.
        m_offset = 0;
    }
}

ShiftFigures ShiftWatch::Figures(const QDateTime &now) const
{
    ShiftFigures figures;
    figures.tally = m_report.Total();
    figures.since = m_since;
    // The rate runs from the shift's start, or from the first counted unit when that was asked for
    // or no start is set. Without either, hours stays 0.
    const QDateTime from = m_since.isValid() && !m_rateFromFirstUnit ? m_since : m_report.First();
    const double hours = from.isValid() ? double(from.secsTo(now)) / 3600.0 : 0.0;
    // Within the first minute the rate is given as 0, which avoids a division by zero and wild
    // values from a few seconds. Later, 30 units in 90 minutes give 30 / 1.5 = 20 per hour.
    figures.unitsPerHour = hours > 1.0 / 60 ? figures.tally.Units() / hours : 0.0;
    return figures;
}
