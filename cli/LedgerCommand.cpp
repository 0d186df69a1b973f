/*
 * Runs the actions on the MAC ledger: reports, exports, settling a unit's addresses, taking in
 * other records, ending leases and looking up units. RunLedgerCommand maps the action's name to a
 * handler and, for some, an argument check; it parses, checks, opens the ledger and only then
 * calls the handler with both. Handlers share no state beyond that ledger and return the exit
 * code. Long reports are streamed entry by entry through ReportOutput, while short ones are
 * collected first. Addresses and per-unit values travel in the same 64-bit keys, told apart by
 * IsValueKey.
 */
#include "cli/CliOutput.h"
#include "cli/CommandLine.h"
#include "cli/Commands.h"
#include "cli/ItemSelection.h"
#include "cli/LinkClient.h"
#include "cli/PerUnitOptions.h"
#include "image/ReadBackDecoder.h"
#include "items/NumberText.h"
#include "items/WriteCheck.h"
#include "ledger/LedgerExport.h"
#include "mac/MacAddress.h"
#include "mac/MacRecordFile.h"
#include "production/PerUnitValues.h"

#include <QJsonArray>
#include <QMap>
#include <QJsonDocument>
#include <QJsonObject>
#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <unistd.h>

namespace {

const char kLedgerHelp[] =
    "Usage: fusemark-cli ledger <action> [options]\n"
    "\n"
    "Actions on the MAC ledger (--ledger FILE|URI; by default the user's own SQLite file):\n"
    "  summary   per applied range: addresses handed out, written, uncertain, reserved, released, left\n"
    "  list      every address the ledger holds, with its status, station, port and times\n"
    "  export    the same as CSV: export --csv FILE (\"-\" for standard output)\n"
    "  resolve   read the unit on --port and settle its open addresses: those its OTP holds become\n"
    "            written, the others stay uncertain and are never handed out again\n"
    "  import    take in another ledger's addresses and ranges (import FROM), or mark a record file's\n"
    "            addresses as written (import --record FILE); what is handed out stays handed out\n"
    "  leases    the open leases of a shared ledger: station, holder, range, addresses still held, times\n"
    "  release-lease  end the leases of a station that will not come back (--station S): the addresses\n"
    "            they still hold become uncertain and are never handed out again\n"
    "  find      which units hold a value (find VALUE: a MAC address, a serial number or a code): when,\n"
    "            where and with what verdict each attempt ended\n"
    "  unit      everything kept of a unit (unit ID: its serial number or code): each attempt's MACs,\n"
    "            per-unit values, station, port, verdict and the SHA-256 of what was written and read back\n"
    "\n"
    "\"fusemark-cli ledger <action> --help\" lists an action's options.\n";

// The edit text of an address with the blanks between its groups taken out, as used in JSON, lease
// ends and messages.
QString Compact(uint64_t mac)
{
    return MacEditText(mac).remove(QLatin1Char(' '));
}

// A lease's end as the operator reads it: an address, or a per-unit value's
// pool and place in it ("pool 2 #17").
QString LeaseEnd(uint64_t key)
{
    // A value key packs two numbers: the pool in the bits above kValueKeyShift and the place in
    // the bits of kValueIndexMask. For pool 2 and place 17 the shift leaves 2 and the mask leaves
    // 17. A plain address has no such parts and is printed as one.
    if (!IsValueKey(key))
        return Compact(key);
    return QStringLiteral("pool %1 #%2").arg(key >> kValueKeyShift).arg(key & kValueIndexMask);
}

// The compact form has no line breaks, so a whole document is one line of output and can be read
// by line-based tools.
void PrintJson(const QJsonObject &object)
{
    PrintLine(QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)));
}

// The ledger does the counting; this only lays the result out, as JSON or as a table. The ranges
// are read before anything is printed, so a ledger that fails leaves standard output empty and
// gives kExitUnavailable.
int Summary(const QCommandLineParser &parser, MacLedger &ledger)
{
    QVector<LedgerRange> ranges;
    if (!ledger.Summary(ranges)) {
        PrintError(ledger.Error());
        return kExitUnavailable;
    }
    if (parser.isSet(QStringLiteral("json"))) {
        QJsonArray array;
        // The count left is cast because QJsonValue has a constructor for signed 64-bit integers
        // but none for unsigned ones.
        for (const LedgerRange &range : ranges)
            array.append(QJsonObject{{QStringLiteral("first"), Compact(range.first)},
                                     {QStringLiteral("last"), Compact(range.last)},
                                     {QStringLiteral("handed_out"), range.handedOut()},
                                     {QStringLiteral("written"), range.written},
                                     {QStringLiteral("uncertain"), range.uncertain},
                                     {QStringLiteral("reserved"), range.reserved},
                                     {QStringLiteral("released"), range.released},
                                     {QStringLiteral("left"), qint64(range.left)},
                                     {QStringLiteral("applied_at"), range.appliedAt},
                                     {QStringLiteral("applied_by"), range.appliedBy}});
        // Printed with an empty array too when no range was applied, so a script finds the same
        // keys in each case; the message for an empty ledger belongs to the text form alone.
        PrintJson({{QStringLiteral("ledger"), ledger.Spec().Display()}, {QStringLiteral("ranges"), array}});
        return kExitDone;
    }
    PrintLine(QStringLiteral("MAC ledger ") + ledger.Spec().Display());
    if (ranges.isEmpty()) {
        PrintMessage(QStringLiteral("No range has been applied yet."));
        return kExitDone;
    }
    // The first entry is the header, and each line appended below must give its cells in this same
    // order.
    QVector<QStringList> lines{{QStringLiteral("Range"), QStringLiteral("handed out"), QStringLiteral("written"),
                                QStringLiteral("uncertain"), QStringLiteral("reserved"), QStringLiteral("released"),
                                QStringLiteral("left"), QStringLiteral("applied by")}};
    for (const LedgerRange &range : ranges)
        lines.append({MacRangeText(range.first, range.last), QString::number(range.handedOut()),
                      QString::number(range.written), QString::number(range.uncertain),
                      QString::number(range.reserved), QString::number(range.released), QString::number(range.left),
                      range.appliedBy});
    PrintColumns(lines);
    return kExitDone;
}

// Collects the filter for List. The option may be repeated and each use may hold several names, so
// "--status written,uncertain --status reserved" gives three entries. Case and blanks around a
// name do not matter, and empty parts between commas are skipped. Without the option the list
// stays empty, which stands for no filter. The first unknown name ends the command.
bool ReadStatuses(const QCommandLineParser &parser, QVector<MacStatus> &statuses)
{
    for (const QString &value : parser.values(QStringLiteral("status"))) {
        for (const QString &name : value.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
            MacStatus status = MacStatus::Reserved;
            if (!MacStatusFromName(name.trimmed().toLower(), status)) {
                PrintError(QStringLiteral("--status wants reserved, written, uncertain or released, not \"%1\"").arg(name));
                return false;
            }
            statuses << status;
        }
    }
    return true;
}

// Output written as it is made, in blocks, to standard output or to a file
// that is kept only when it is whole: a report of a million addresses is
// never held in memory, nor written a line per system call.
class ReportOutput
{
public:
    // path: a file, "-" (or empty) for standard output.
    explicit ReportOutput(const QString &path = QString())
    {
        // A null m_file is what marks standard output in the methods below. QSaveFile writes to a
        // temporary file and replaces the named one only on commit, which keeps an existing report
        // intact until the new one is complete.
        if (!path.isEmpty() && path != QLatin1String("-"))
            m_file = std::make_unique<QSaveFile>(path);
        // 65536 + 4096 bytes: the flush comes after the append that reaches the block size, so the
        // last line may run past it and needs room.
        m_buffer.reserve(kBlock + 4096);
    }

    // Must come before the first Write when a file is named. For standard output there is nothing
    // to open and it returns true, which is why List can leave the call out.
    bool Open() { return !m_file || m_file->open(QIODevice::WriteOnly); }

    // The bytes may stay in the buffer until a later call, so a failing disk or pipe shows up in
    // Failed() only after a flush and not necessarily on the line that was passed in. Whatever is
    // left below a full block goes out in Finish.
    void Write(const QByteArray &bytes)
    {
        m_buffer += bytes;
        if (m_buffer.size() >= kBlock)
            Flush();
    }

    // Everything written, and the file put in place; false with Error() when not.
    bool Finish()
    {
        Flush();
        // After a failed write the file is cancelled and the comma expression yields false, so a
        // shortened report never replaces the old one. Otherwise the result is that of commit,
        // which can itself still fail.
        if (m_file)
            return m_failed ? (m_file->cancelWriting(), false) : m_file->commit();
        // The stream has a buffer of its own behind m_buffer, so fwrite can succeed and the error
        // come up only when it is flushed. All three conditions are needed to call the output
        // complete.
        return std::fflush(stdout) == 0 && !m_failed && !std::ferror(stdout);
    }

    QString Error() const
    {
        // For standard output the reason comes from errno, which later library calls may
        // overwrite, so ask for it right after the failure.
        return m_file ? m_file->errorString() : QString::fromLocal8Bit(std::strerror(errno));
    }

    // A write failed (a full disk, a closed pipe): the walk may stop.
    bool Failed() const { return m_failed; }

private:
    static constexpr qsizetype kBlock = 1 << 16;

    // Once a write has failed nothing more is sent, so the output has no gap with later lines
    // after it. The buffer is then left as it is and m_failed is never reset; callers are expected
    // to end their walk when Failed() turns true.
    void Flush()
    {
        if (m_buffer.isEmpty() || m_failed)
            return;
        // A short count is a failure as well as an error return: part of a block on disk is not a
        // report.
        if (m_file)
            m_failed = m_file->write(m_buffer) != m_buffer.size();
        else
            m_failed = std::fwrite(m_buffer.constData(), 1, size_t(m_buffer.size()), stdout) != size_t(m_buffer.size());
        m_buffer.clear();
    }

    std::unique_ptr<QSaveFile> m_file;
    QByteArray m_buffer;
    bool m_failed = false;
};

// The titles and the cells of ListCells are matched by position, and widths is indexed by both. A
// column added to one has to be added at the same place in the other, or the width loop in List
// would run past the end.
const QStringList kListHeader{QStringLiteral("MAC"),         QStringLiteral("status"),
                              QStringLiteral("station"),     QStringLiteral("port"),
                              QStringLiteral("unit"),        QStringLiteral("reserved at"),
                              QStringLiteral("settled at")};

// A unit number of 0 means that it is not known and gives an empty cell, so it cannot be mistaken
// for a counted unit.
QStringList ListCells(const LedgerEntry &entry)
{
    return {LedgerMacText(entry.mac),
            MacStatusName(entry.status),
            VisibleText(entry.station),
            VisibleText(entry.port),
            entry.unit > 0 ? QString::number(entry.unit) : QString(),
            entry.reservedAt,
            entry.settledAt};
}

// One line of the table as PrintColumns lays it out.
QByteArray ColumnLine(const QStringList &cells, const QVector<qsizetype> &widths)
{
    // Cells except the last are padded to their column's width plus two blanks: "ab" and "c" with
    // widths 4 and 1 give "ab", four blanks, "c". leftJustified does not cut, so a cell wider than
    // measured shifts the rest of its line but loses nothing.
    QString line;
    for (int i = 0; i < cells.size(); ++i)
        line += i + 1 < cells.size() ? cells[i].leftJustified(widths[i] + 2) : cells[i];
    // Empty cells at the end would otherwise leave the padding of the column before them as
    // trailing blanks.
    while (line.endsWith(QLatin1Char(' ')))
        line.chop(1);
    return line.toUtf8() + '\n';
}

// Both forms stream their entries, so memory does not grow with the ledger. The price is that
// output may already have been printed when a walk fails; the exit code and the error then tell
// that it is incomplete.
int List(const QCommandLineParser &parser, MacLedger &ledger)
{
    QVector<MacStatus> statuses;
    if (!ReadStatuses(parser, statuses))
        return kExitBadInput;
    ReportOutput output;
    // The result goes back to ForEachEntry as the wish to go on: false once the output has failed,
    // so that a closed pipe ends the walk early.
    const auto write = [&](const QByteArray &bytes) {
        output.Write(bytes);
        return !output.Failed();
    };
    bool walked = false;
    if (parser.isSet(QStringLiteral("json"))) {
        // The same document as one built whole: {"ledger":..., "macs":[...]} on one line.
        output.Write("{\"ledger\":" + JsonString(ledger.Spec().Display()) + ",\"macs\":[");
        // The comma is put before each object but the first, since while streaming it is not known
        // whether another one follows. Three entries give a,b,c and none gives an empty array.
        bool first = true;
        walked = ledger.ForEachEntry(statuses, [&](const LedgerEntry &entry) {
            const QByteArray object = LedgerJsonEntry(entry);
            const bool more = write(first ? object : ',' + object);
            first = false;
            return more;
        });
        // The closing brackets are written only after a full walk, so a document cut short does
        // not parse and cannot pass for a complete list.
        if (walked)
            output.Write("]}\n");
    } else {
        // The columns as wide as their widest cell, as for every table this
        // program prints: a first walk measures, a second prints.
        QVector<qsizetype> widths;
        // Starting from the titles keeps a column at least as wide as its heading, and gives
        // widths one entry per column before the first walk indexes it.
        for (const QString &title : kListHeader)
            widths << title.size();
        walked = ledger.ForEachEntry(statuses, [&](const LedgerEntry &entry) {
            const QStringList cells = ListCells(entry);
            for (int i = 0; i < cells.size(); ++i)
                widths[i] = qMax(widths[i], cells[i].size());
            return true;
        });
        // The header waits for the measuring walk because its own padding depends on the widths.
        // If that walk fails, no part of the table has been written. With no entries the header
        // stands alone.
        if (walked) {
            output.Write(ColumnLine(kListHeader, widths));
            walked = ledger.ForEachEntry(statuses,
                                         [&](const LedgerEntry &entry) { return write(ColumnLine(ListCells(entry), widths)); });
        }
    }
    if (!walked) {
        // What was printed so far stays: the reason says it is not all.
        output.Finish();
        PrintError(ledger.Error());
        return kExitUnavailable;
    }
    if (!output.Finish()) {
        PrintError(QStringLiteral("cannot write the list: %1").arg(output.Error()));
        return kExitUnavailable;
    }
    return kExitDone;
}

// Writes one of two reports, addresses or unit history, through the same output and the same
// count. Columns and quoting come from the header and line functions of the chosen report, so the
// pair must be changed together.
int Export(const QCommandLineParser &parser, MacLedger &ledger)
{
    const QString path = parser.value(QStringLiteral("csv"));
    if (path.isEmpty()) {
        PrintError(QStringLiteral("export wants --csv FILE (\"-\" for standard output)"));
        return kExitBadInput;
    }
    // Whole or not at all: a half-written export would pass for a small
    // ledger, so a file is put in place only once every line is in it.
    ReportOutput output(path);
    // A file that cannot be opened is reported as bad input, before the ledger is walked at all.
    if (!output.Open()) {
        PrintError(QStringLiteral("cannot write %1: %2").arg(path, output.Error()));
        return kExitBadInput;
    }
    const bool history = parser.isSet(QStringLiteral("history"));
    output.Write(history ? UnitHistoryCsvHeader() : LedgerCsvHeader());
    qint64 count = 0;
    // One walk or the other runs, each counting the records it hands over and stopping once the
    // output has failed. The empty status list in the second means that no address is filtered
    // out.
    const bool walked = history ? ledger.ForEachUnit([&](const UnitHistory &record) {
        output.Write(UnitHistoryCsvLine(record));
        ++count;
        return !output.Failed();
    })
                                : ledger.ForEachEntry({}, [&](const LedgerEntry &entry) {
                                      output.Write(LedgerCsvLine(entry));
                                      ++count;
                                      return !output.Failed();
                                  });
    if (!walked) {
        // Only standard output is finished here, to let out what is still in the buffer. A file is
        // deliberately not finished: without a commit QSaveFile drops the temporary file when
        // output goes out of scope, and an older export under that name stays as it was.
        if (path == QLatin1String("-"))
            output.Finish();
        PrintError(ledger.Error());
        return kExitUnavailable;
    }
    if (!output.Finish()) {
        PrintError(QStringLiteral("cannot write %1: %2").arg(path, output.Error()));
        return kExitBadInput;
    }
    // With "-" no count is told, since the CSV is itself the output.
    if (path != QLatin1String("-"))
        PrintMessage((history ? QStringLiteral("%1 unit records written to %2") : QStringLiteral("%1 addresses written to %2"))
                         .arg(count)
                         .arg(path));
    return kExitDone;
}

// Reads the unit first and changes the ledger after, then completes the record file and prints the
// outcome by group. Arguments, workbook and value pools are settled before the link is used, so a
// mistake in them costs no visit to the unit. A link that yields no bytes returns before any
// address is settled.
int Resolve(const QCommandLineParser &parser, MacLedger &ledger)
{
    ComportSetting setting;
    MemoryItemRows rows;
    if (!ReadPortOptions(parser, true, setting) || !LoadWorkbook(parser, rows))
        return kExitBadInput;
    // Every MAC item of the map is looked at, ticked or not, and every row
    // a per-unit source names.
    QStringList valueRows;
    // Both options begin with the row's name, and section takes what stands before the first
    // equals sign: "SERIAL=1=2" gives SERIAL. The names are needed now, because the rows must be
    // ticked before ReadPerUnitOptions is given the table.
    for (const QString &option : parser.values(QStringLiteral("counter")) + parser.values(QStringLiteral("values")))
        valueRows << option.section(QLatin1Char('='), 0, 0).trimmed();
    int macRows = 0;
    for (int row = 0; row < rows.rowCount(); ++row) {
        const QString name = rows.text(row, kColMeaning);
        // By this test ETH1_MAC_ADDR counts as an address row and ETH1_MODE does not. setTicked is
        // called for each row, with false as well, so ticks that came with the workbook do not
        // carry over.
        const bool mac = name.startsWith(QLatin1String("ETH")) && name.endsWith(QLatin1String("_MAC_ADDR"));
        rows.setTicked(row, mac || valueRows.contains(name));
        macRows += mac ? 1 : 0;
    }
    QVector<PerUnitSource> sources;
    if (!ReadPerUnitOptions(parser, rows, sources))
        return kExitBadInput;
    // Either kind of row is enough: a workbook without address items can still be used to settle
    // per-unit values.
    if (macRows == 0 && sources.isEmpty()) {
        PrintError(QStringLiteral("the workbook has no ETH..._MAC_ADDR item to read"));
        return kExitBadInput;
    }
    // The pool's number belongs to this ledger and is looked up by name, so it has to be filled in
    // before KeyOfHeld is asked for keys below. Keys made without it could not be matched with the
    // ledger's own.
    for (PerUnitSource &source : sources) {
        if (!ledger.ValuePool(source.PoolName(), source.pool)) {
            PrintError(ledger.Error());
            return kExitUnavailable;
        }
    }
    LinkClient link(setting);
    QByteArray bytes;
    // ReadVisit reports through bytes: an empty array is the sign that the read failed, and
    // kExitLinkFailed sets that apart from a ledger that could not serve.
    link.ReadVisit(kReadFirst, kReadLast, bytes);
    if (bytes.isEmpty())
        return kExitLinkFailed;
    // Fills the table's read column from the raw bytes; the loop below takes the addresses from
    // there and not from the bytes.
    DecodeReadBack(rows, kReadFirst, kReadLast, reinterpret_cast<const uint8_t *>(bytes.constData()), int(bytes.size()));
    QVector<uint64_t> found;
    for (int row = 0; row < rows.rowCount(); ++row) {
        if (!IsMacItemRow(rows, row))
            continue;
        // The mask keeps the low 48 bits, the size of a MAC address, so the signed value from the
        // text conversion becomes a plain address key.
        const uint64_t mac = uint64_t(HexOrDecimalToInt64(rows.text(row, kColRead))) & 0xFFFFFFFFFFFFull;
        // A blank field holds no address.
        if (mac != 0)
            found << mac;
    }
    // The per-unit values the unit holds are settled with its addresses.
    QMap<uint64_t, QString> values;
    for (const PerUnitSource &source : sources) {
        QString field;
        // A row that is not found or whose bits cannot be decoded from the bytes read is passed
        // over, so one such source does not keep the others from being settled.
        const int row = TickedRowNamed(rows, source.row);
        if (row < 0 || !DecodeRowText(rows.text(row, kColBit), kReadFirst, reinterpret_cast<const uint8_t *>(bytes.constData()),
                                      int(bytes.size()), field))
            continue;
        // Zero means that the field's text is no value of this source, so there is nothing to
        // settle. Held values are filed by key with a "row=value" label for the messages; a key
        // met twice is kept once, with the later label.
        const uint64_t key = source.KeyOfHeld(field);
        if (key != 0)
            values.insert(key, source.row + QLatin1Char('=') + field);
    }
    ResolveReport report;
    // Addresses and value keys go to the ledger in one call. The port name is passed along so that
    // the report can also list what is still open there but was not found on this unit.
    if (!ledger.Resolve(found + QVector<uint64_t>(values.keyBegin(), values.keyEnd()), setting.portName, report)) {
        PrintError(ledger.Error());
        return kExitUnavailable;
    }
    // What the unit holds is written now; the record file, the only trace
    // of which address went into a unit, gets whatever it lacks of them (a
    // station that died between the unit's answer and its record line).
    QString recordPath;
    if (!ChooseRecordFile(parser, rows, recordPath))
        return kExitUnavailable;
    int appended = 0;
    QString recordError;
    // The whole of found is passed, not just the addresses settled in this run. If the append
    // fails, the ledger has been updated already, and running the action again still supplies the
    // lines. Value keys are left out, as the record file is for addresses.
    if (!AppendMissingRecordLines(found, recordPath, appended, recordError)) {
        PrintError(recordError);
        return kExitUnavailable;
    }
    if (appended > 0)
        PrintLine(QStringLiteral("record file %1: %2 missing lines appended").arg(recordPath).arg(appended));
    const auto names = [&values](const QVector<uint64_t> &macs) {
        QStringList list;
        for (const uint64_t mac : macs)
            list << (IsValueKey(mac) ? values.value(mac) : Compact(mac));
        return list.join(QStringLiteral(", "));
    };
    if (found.isEmpty() && macRows > 0)
        PrintLine(QStringLiteral("The unit holds no MAC address."));
    if (!sources.isEmpty() && values.isEmpty())
        PrintLine(QStringLiteral("The unit holds none of the per-unit sources' values."));
    if (!report.settled.isEmpty())
        PrintLine(QStringLiteral("written now: ") + names(report.settled));
    if (!report.alreadyWritten.isEmpty())
        PrintLine(QStringLiteral("already written: ") + names(report.alreadyWritten));
    if (!report.unknown.isEmpty())
        PrintLine(QStringLiteral("written now, never handed out by this ledger: ") + names(report.unknown));
    if (!report.released.isEmpty())
        PrintLine(QStringLiteral("written now, released before (free again, yet the unit holds them): ")
                  + names(report.released));
    // These come as full entries, unlike the other groups, so their keys are pulled out first.
    // They are only listed: this run did not find them on the unit, which does not prove that no
    // other unit holds them.
    QVector<uint64_t> open;
    for (const LedgerEntry &entry : report.stillOpen)
        open << entry.mac;
    if (!open.isEmpty())
        PrintLine(QStringLiteral("still open at %1 (never handed out again): %2").arg(setting.portName, names(open)));
    return kExitDone;
}

// Shared by the check before the ledger is opened and by Import itself, so both judge the
// arguments alike. At least one of FROM and --record must be there.
bool ImportArguments(const QCommandLineParser &parser, LedgerSpec &from, QString &recordPath)
{
    const QStringList positional = parser.positionalArguments();
    recordPath = parser.value(QStringLiteral("record"));
    if (positional.isEmpty() && recordPath.isEmpty()) {
        PrintError(QStringLiteral("import wants the ledger to take in (import FROM), --record FILE, or both"));
        return false;
    }
    // With --record alone, from stays a blank specification. Whether a source ledger was named is
    // to be asked of the positional arguments, as Import does, and not of from.
    from = LedgerSpec();
    if (positional.isEmpty())
        return true;
    QString error;
    if (!ParseLedgerSpec(positional.constFirst(), from, error)) {
        PrintError(error);
        return false;
    }
    // A warning only: the import goes on, since the password has already been shown by the time
    // this runs.
    if (from.kind == LedgerSpec::Postgres && !from.password.isEmpty())
        PrintError(QStringLiteral("the other ledger's password on the command line can be seen by other users of "
                                  "this machine; ~/.pgpass or PGPASSWORD keep it private"));
    return true;
}

// The leases are fetched in full before printing, so a ledger error leaves no partial table. An
// empty result is a success in both forms: an empty array in JSON, a message in text.
int Leases(const QCommandLineParser &parser, MacLedger &ledger)
{
    QVector<LeaseInfo> leases;
    if (!ledger.Leases(leases)) {
        PrintError(ledger.Error());
        return kExitUnavailable;
    }
    if (parser.isSet(QStringLiteral("json"))) {
        // Built by hand as the list's is, so that no control character of
        // a name reaches the terminal.
        QByteArray json = "{\"ledger\":" + JsonString(ledger.Spec().Display()) + ",\"leases\":[";
        for (const LeaseInfo &lease : leases) {
            // The first lease is recognised by its address in the vector, so the loop has to run
            // over references; with copies a comma would be put before the first object too.
            if (&lease != &leases.constFirst())
                json += ',';
            json += "{\"lease\":" + QByteArray::number(lease.lease) + ",\"station\":" + JsonString(lease.station)
                    + ",\"holder\":" + JsonString(lease.holder) + ",\"first\":" + JsonString(LeaseEnd(lease.first))
                    + ",\"last\":" + JsonString(LeaseEnd(lease.last)) + ",\"held\":" + QByteArray::number(lease.held)
                    + ",\"taken_at\":" + JsonString(lease.takenAt) + ",\"renewed_at\":" + JsonString(lease.renewedAt)
                    + '}';
        }
        PrintLine(QString::fromUtf8(json + "]}"));
        return kExitDone;
    }
    PrintLine(QStringLiteral("MAC ledger ") + ledger.Spec().Display());
    if (leases.isEmpty()) {
        PrintMessage(QStringLiteral("No lease is open."));
        return kExitDone;
    }
    QVector<QStringList> lines{{QStringLiteral("Lease"), QStringLiteral("station"), QStringLiteral("holder"),
                                QStringLiteral("range"), QStringLiteral("held"), QStringLiteral("taken at"),
                                QStringLiteral("renewed at")}};
    // A lease may cover a block of addresses or of per-unit values, and its first key decides how
    // both ends are written. MacRangeText is for addresses only, so a value block is put together
    // from its two pool places.
    for (const LeaseInfo &lease : leases)
        lines.append({QString::number(lease.lease), VisibleText(lease.station), VisibleText(lease.holder),
                      IsValueKey(lease.first) ? LeaseEnd(lease.first) + QStringLiteral(" - ") + LeaseEnd(lease.last)
                                              : MacRangeText(lease.first, lease.last),
                      QString::number(lease.held), lease.takenAt,
                      lease.renewedAt});
    PrintColumns(lines);
    return kExitDone;
}

// Runs before the ledger is opened. The value is trimmed as in ReleaseLease, so a name made of
// blanks is refused and does not go on to be searched for.
bool CheckReleaseLease(const QCommandLineParser &parser)
{
    if (!parser.value(QStringLiteral("station")).trimmed().isEmpty())
        return true;
    PrintError(QStringLiteral("release-lease wants --station NAME: the station whose leases end"));
    return false;
}

// Asked on a terminal; a script says --yes, as nobody is there to answer.
bool Agreed(const QCommandLineParser &parser, const QString &question)
{
    if (parser.isSet(QStringLiteral("yes")))
        return true;
    // Without a terminal a prompt would take its answer from piped data or wait for nobody, so the
    // refusal comes before anything is read.
    if (!isatty(STDIN_FILENO)) {
        PrintError(QStringLiteral("%1 Standard input is not a terminal: give --yes to go on without being asked.")
                       .arg(question));
        return false;
    }
    // The prompt goes to standard error to keep it out of redirected output, and is flushed
    // because it does not end its line.
    std::fputs(qPrintable(question + QStringLiteral(" [y/N] ")), stderr);
    std::fflush(stderr);
    char answer[64] = {};
    // End of input counts as no. So does anything but y or yes in either case, an empty line
    // included, which makes leaving things unchanged the default.
    if (!std::fgets(answer, sizeof answer, stdin))
        return false;
    const QString said = QString::fromLocal8Bit(answer).trimmed().toLower();
    return said == QLatin1String("y") || said == QLatin1String("yes");
}

// Looks first, asks second and changes last. The lookup gives the question its numbers and spares
// the operator a question when there is nothing to end.
int ReleaseLease(const QCommandLineParser &parser, MacLedger &ledger)
{
    const QString station = parser.value(QStringLiteral("station")).trimmed();
    QVector<LeaseInfo> leases;
    if (!ledger.Leases(leases)) {
        PrintError(ledger.Error());
        return kExitUnavailable;
    }
    int open = 0;
    qint64 held = 0;
    for (const LeaseInfo &lease : leases) {
        // The name must match exactly after trimming, upper and lower case included. One station
        // may hold several leases: two with 10 and 5 addresses held make the question speak of 2
        // leases and 15 addresses.
        if (lease.station == station) {
            ++open;
            held += lease.held;
        }
    }
    // Nothing to end is a success, so the action can be repeated, and no consent is needed for it.
    if (open == 0) {
        PrintLine(QStringLiteral("Station %1 holds no open lease in MAC ledger %2.")
                      .arg(VisibleText(station), ledger.Spec().Display()));
        return kExitDone;
    }
    const QString question =
        QStringLiteral("End the %1 open leases of station %2 in MAC ledger %3? The %4 addresses they still hold "
                       "become uncertain and are never handed out again; do this only for a station that will not "
                       "come back.")
            .arg(open)
            .arg(VisibleText(station), ledger.Spec().Display())
            .arg(held);
    if (!Agreed(parser, question)) {
        PrintError(QStringLiteral("Nothing was changed."));
        return kExitBadInput;
    }
    // The counts are taken anew from the ledger, not from the question: while the operator was
    // deciding, the station may have settled addresses or taken another lease.
    int ended = 0;
    qint64 uncertain = 0;
    if (!ledger.ReleaseLeases(station, ended, uncertain)) {
        PrintError(ledger.Error());
        return kExitUnavailable;
    }
    PrintLine(QStringLiteral("Station %1: %2 leases ended, %3 addresses became uncertain. \"fusemark-cli ledger "
                             "resolve\" on a unit settles those found on it.")
                  .arg(VisibleText(station))
                  .arg(ended)
                  .arg(uncertain));
    return kExitDone;
}

// The parsed results are dropped here; what matters is that a wrong command line is refused before
// OpenLedger may create a new ledger file. Import parses them again for its own use.
bool CheckImport(const QCommandLineParser &parser)
{
    LedgerSpec from;
    QString recordPath;
    return ImportArguments(parser, from, recordPath);
}

// The same ledger under two names: taking it into itself would say nothing
// was changed, which hides a mistyped name.
bool SameLedger(const LedgerSpec &a, const LedgerSpec &b)
{
    if (a.kind != b.kind)
        return false;
    // Servers are compared by their display text, so two addresses that reach one database by
    // different names count as different.
    if (a.kind == LedgerSpec::Postgres)
        return a.Display() == b.Display();
    // The canonical path resolves links and dots, so a.db and ./a.db are the same file. It is
    // empty for a file that does not exist, and without the test for that two missing files would
    // count as equal.
    const QString one = QFileInfo(a.path).canonicalFilePath();
    return !one.isEmpty() && one == QFileInfo(b.path).canonicalFilePath();
}

// Takes in the ledger, the record file, or both, in that order. Each part is reported as soon as
// it is done, so when the record file fails the line about the ledger has already been printed and
// tells how far the import came.
int Import(const QCommandLineParser &parser, MacLedger &ledger)
{
    LedgerSpec from;
    QString recordPath;
    if (!ImportArguments(parser, from, recordPath))
        return kExitBadInput;
    if (!parser.positionalArguments().isEmpty()) {
        if (SameLedger(from, ledger.Spec())) {
            PrintError(QStringLiteral("%1 is the ledger to take it into").arg(from.Display()));
            return kExitBadInput;
        }
        MacLedger source(from, ledger.Station());
        // The other ledger is only read: it is neither made nor brought up to date.
        source.SetReadOnly(true);
        ImportReport report;
        // The failure text is taken from the receiving ledger, whichever of the two caused it.
        if (!ledger.ImportFrom(source, report)) {
            PrintError(ledger.Error());
            return kExitUnavailable;
        }
        PrintLine(QStringLiteral("from %1: %2 addresses taken in, %3 kept as they were (as far handed out here "
                                 "already), %4 ranges taken in")
                      .arg(from.Display())
                      .arg(report.taken)
                      .arg(report.kept)
                      .arg(report.ranges));
    }
    if (!recordPath.isEmpty()) {
        // A missing file would take in nothing and look like success.
        if (!QFileInfo(recordPath).isFile()) {
            PrintError(QStringLiteral("Cannot read %1: no such file").arg(QDir::toNativeSeparators(recordPath)));
            return kExitUnavailable;
        }
        QVector<uint64_t> recorded;
        QString error;
        // The bounds span the whole 48-bit address space, so no recorded address is filtered out
        // by range.
        if (!RecordedMacs(recordPath, 0, 0xFFFFFFFFFFFFull, recorded, error)) {
            PrintError(error);
            return kExitUnavailable;
        }
        int taken = 0;
        if (!ledger.TakeInRecorded(recorded, taken)) {
            PrintError(ledger.Error());
            return kExitUnavailable;
        }
        // What was not marked was handed out before: with 10 addresses recorded and 7 taken in, 3
        // were kept.
        PrintLine(QStringLiteral("from record file %1: %2 addresses marked written, %3 kept as they were (handed "
                                 "out already)")
                      .arg(QDir::toNativeSeparators(recordPath))
                      .arg(taken)
                      .arg(recorded.size() - taken));
    }
    return kExitDone;
}

QJsonObject HistoryJson(const UnitHistory &record)
{
    QJsonObject values;
    for (const QString &value : record.values) {
        // Split at the first equals sign only, so a value may hold more of them: "CODE=A=B"
        // becomes the key CODE with the value A=B. Should a name occur twice, the later value
        // replaces the earlier in the object.
        const int equals = int(value.indexOf(QLatin1Char('=')));
        values.insert(value.left(equals), value.mid(equals + 1));
    }
    // An unknown unit number is written as null, not 0, so a reader cannot take it for a count.
    // The key stays present either way.
    return QJsonObject{{QStringLiteral("id"), record.id},
                       {QStringLiteral("identity"), record.identity},
                       {QStringLiteral("station"), record.station},
                       {QStringLiteral("port"), record.port},
                       {QStringLiteral("unit"), record.unit > 0 ? QJsonValue(record.unit) : QJsonValue()},
                       {QStringLiteral("operator"), record.operatorId},
                       {QStringLiteral("job"), record.job},
                       {QStringLiteral("at"), record.at},
                       {QStringLiteral("verdict"), record.verdict},
                       {QStringLiteral("reason"), record.reason},
                       {QStringLiteral("macs"), QJsonArray::fromStringList(record.macs)},
                       {QStringLiteral("values"), values},
                       {QStringLiteral("written_sha256"), record.writtenSha256},
                       {QStringLiteral("read_sha256"), record.readSha256}};
}

// The records holding the value; those whose identity it is alone for unit.
int History(const QCommandLineParser &parser, MacLedger &ledger, bool identityOnly)
{
    const QString value = parser.positionalArguments().value(0);
    QVector<UnitHistory> records;
    // FindUnits matches on anything a unit holds, its identity being one of them, so its result
    // may be wider than what the unit action asks for.
    if (!ledger.FindUnits(value, records)) {
        PrintError(ledger.Error());
        return kExitUnavailable;
    }
    // Both sides go through UnitHistoryKey, so spellings that it brings to the same key match. The
    // filter comes before the output forms, so for unit a record that merely holds the value
    // counts as not found.
    if (identityOnly)
        records.removeIf([&](const UnitHistory &record) { return UnitHistoryKey(record.identity) != UnitHistoryKey(value); });
    if (parser.isSet(QStringLiteral("json"))) {
        QJsonArray units;
        for (const UnitHistory &record : records)
            units << HistoryJson(record);
        PrintJson(QJsonObject{{QStringLiteral("ledger"), ledger.Spec().Display()}, {QStringLiteral("units"), units}});
        // kExitLinkFailed is borrowed here for "none found", the 1 that the action's help
        // promises; no link is involved. JSON is printed even then, with an empty array, so that a
        // script can read the result.
        return records.isEmpty() ? kExitLinkFailed : kExitDone;
    }
    if (records.isEmpty()) {
        PrintError(QStringLiteral("no unit in the ledger %1 holds %2").arg(ledger.Spec().Display(), VisibleText(value)));
        return kExitLinkFailed;
    }
    if (identityOnly) {
        for (const UnitHistory &record : records) {
            PrintLine(QStringLiteral("Unit %1, attempt #%2").arg(VisibleText(record.identity)).arg(record.id));
            // The values of a line go in by a single arg call, so a percent sign in a station's or
            // port's name is not taken for a place marker. Empty fields are spelt out as "-",
            // "nothing" or "not read", which keeps the block the same length for each attempt.
            const QStringList fields{
                QStringLiteral("  at:        %1").arg(record.at),
                QStringLiteral("  verdict:   %1%2").arg(record.verdict, record.reason.isEmpty() ? QString() : QStringLiteral(" (") + VisibleText(record.reason) + QLatin1Char(')')),
                QStringLiteral("  station:   %1, port %2, unit %3").arg(VisibleText(record.station), VisibleText(record.port), record.unit > 0 ? QString::number(record.unit) : QStringLiteral("-")),
                QStringLiteral("  operator:  %1").arg(record.operatorId.isEmpty() ? QStringLiteral("-") : VisibleText(record.operatorId)),
                QStringLiteral("  job:       %1").arg(record.job.isEmpty() ? QStringLiteral("-") : VisibleText(record.job)),
                QStringLiteral("  MACs:      %1").arg(record.macs.isEmpty() ? QStringLiteral("-") : record.macs.join(QStringLiteral(", "))),
                QStringLiteral("  values:    %1").arg(record.values.isEmpty() ? QStringLiteral("-") : VisibleText(record.values.join(QStringLiteral(", ")))),
                QStringLiteral("  written:   %1").arg(record.writtenSha256.isEmpty() ? QStringLiteral("nothing") : QStringLiteral("sha256 ") + record.writtenSha256),
                QStringLiteral("  read back: %1").arg(record.readSha256.isEmpty() ? QStringLiteral("not read") : QStringLiteral("sha256 ") + record.readSha256)};
            for (const QString &field : fields)
                PrintLine(field);
        }
        return kExitDone;
    }
    const QStringList header{QStringLiteral("unit"), QStringLiteral("verdict"), QStringLiteral("station"),
                             QStringLiteral("port"), QStringLiteral("number"), QStringLiteral("at"),
                             QStringLiteral("MACs and values")};
    // The records are in memory already, so the cells are kept while the widths are measured, and
    // printed in a second loop without being made again as List has to do.
    QVector<QStringList> rows;
    QVector<qsizetype> widths;
    for (const QString &title : header)
        widths << title.size();
    for (const UnitHistory &record : records) {
        const QStringList cells{VisibleText(record.identity), record.verdict, VisibleText(record.station),
                                VisibleText(record.port), record.unit > 0 ? QString::number(record.unit) : QString(),
                                record.at, VisibleText((record.macs + record.values).join(QStringLiteral(" ")))};
        // The header has one title per cell, which gives widths its size; cells and titles must
        // stay in step.
        for (int i = 0; i < cells.size(); ++i)
            widths[i] = qMax(widths[i], cells[i].size());
        rows << cells;
    }
    std::fputs(ColumnLine(header, widths).constData(), stdout);
    for (const QStringList &cells : rows)
        std::fputs(ColumnLine(cells, widths).constData(), stdout);
    std::fflush(stdout);
    return kExitDone;
}

int Find(const QCommandLineParser &parser, MacLedger &ledger)
{
    return History(parser, ledger, false);
}

int Unit(const QCommandLineParser &parser, MacLedger &ledger)
{
    return History(parser, ledger, true);
}

// For find and unit, checked before the ledger is opened. Quotes around a value with blanks are
// needed, as several words count as several values and are refused.
bool CheckOneValue(const QCommandLineParser &parser)
{
    if (parser.positionalArguments().size() == 1 && !parser.positionalArguments().front().trimmed().isEmpty())
        return true;
    PrintError(QStringLiteral("give one value to look for"));
    return false;
}

} // namespace

int RunLedgerCommand(const QStringList &arguments)
{
    const QString action = arguments.value(1);
    if (action.isEmpty() || action == QLatin1String("--help") || action == QLatin1String("-h")) {
        std::fputs(kLedgerHelp, action.isEmpty() ? stderr : stdout);
        return action.isEmpty() ? kExitBadInput : kExitDone;
    }
    QCommandLineParser parser;
    AddLedgerOptions(parser);
    // Each branch below sets run, and the one for unknown names returns, so the call at the end
    // never meets a null pointer. The branches also declare the options their handler reads; an
    // option missing there would be refused when parsing.
    int (*run)(const QCommandLineParser &, MacLedger &) = nullptr;
    // Arguments checked before the ledger is opened (and maybe made).
    bool (*check)(const QCommandLineParser &) = nullptr;
    // How many positional arguments ParseCommand is told to accept: 0 unless a branch raises it,
    // so a stray word after summary is not silently ignored.
    int positionals = 0;
    if (action == QLatin1String("summary")) {
        parser.setApplicationDescription(QStringLiteral(
            "Per range applied to the ledger: the addresses handed out (written, uncertain and reserved), those\n"
            "released again and those left. --json prints one object {\"ledger\", \"ranges\": [...]}."));
        parser.addOption({QStringLiteral("json"), QStringLiteral("Print one JSON object.")});
        run = Summary;
    } else if (action == QLatin1String("list")) {
        parser.setApplicationDescription(QStringLiteral(
            "Every address the ledger holds, lowest first: MAC, status, station, port, unit, reserved at and\n"
            "settled at (UTC). The unit is the station's count of units attempted at that port that day, as\n"
            "its session log (or fusemark-cli write --log) numbers them, so a unit's addresses are found by\n"
            "its log line; empty (null in --json) where it is not known: addresses handed out before the\n"
            "ledger kept it, taken in from a record file, another ledger or a unit read by resolve.\n"
            "--json prints one object {\"ledger\", \"macs\": [...]}."));
        parser.addOptions({
            {QStringLiteral("status"), QStringLiteral("Only addresses with this status (reserved, written, uncertain, "
                                                      "released); repeat or separate by commas."),
             QStringLiteral("status")},
            {QStringLiteral("json"), QStringLiteral("Print one JSON object.")},
        });
        run = List;
    } else if (action == QLatin1String("export")) {
        parser.setApplicationDescription(QStringLiteral(
            "Writes every address the ledger holds as CSV: mac, status, station, port, unit, reserved_at,\n"
            "settled_at, with a header line. unit: the station's unit number at that port of that day, as\n"
            "in its log lines (see ledger list); empty where it is not known."));
        parser.addOption({QStringLiteral("csv"), QStringLiteral("The CSV file to write, \"-\" for standard output."),
                          QStringLiteral("file")});
        parser.addOption({QStringLiteral("history"),
                          QStringLiteral("Write the units' history instead, one line per unit attempt: id, identity, "
                                         "station, port, unit, operator, job, at, verdict, reason, macs, values, "
                                         "written_sha256, read_sha256.")});
        run = Export;
    } else if (action == QLatin1String("resolve")) {
        parser.setApplicationDescription(QStringLiteral(
            "Connects to the unit on --port, reads OTP bytes 0 to 127 and disconnects, then looks at every\n"
            "ETH..._MAC_ADDR item of the workbook: an address the unit holds is written in the ledger from\n"
            "now on (also one the ledger never handed out, which is said). The addresses this station still\n"
            "holds uncertain or reserved at that port and the unit does not hold are listed; they stay as\n"
            "they are and are never handed out again. The record file (--record) gets the lines it lacks of\n"
            "the unit's addresses. Exit 0 done, 1 the device or link failed, 3 the ledger or the record\n"
            "file could not serve. With --counter or --values (as the unit was written with) the rows they\n"
            "name are looked at too: a value of theirs the unit holds is written in the ledger from now on."));
        AddPortOptions(parser);
        AddWorkbookOption(parser);
        AddRecordOption(parser);
        AddPerUnitOptions(parser, false);
        run = Resolve;
    } else if (action == QLatin1String("import")) {
        parser.setApplicationDescription(QStringLiteral(
            "Takes another ledger's addresses (FROM: an SQLite file or a postgresql:// URI, only read) into\n"
            "the ledger of --ledger, in one transaction, with their status, station, port and times, and\n"
            "its applied ranges. No address may end up on two units: an address held in both gets the status\n"
            "that has it furthest handed out (written, then uncertain, then reserved, then released), and one\n"
            "handed out here stays handed out. --record FILE marks every address of a MAC record file as\n"
            "written, unless it is handed out already. Run again, it changes nothing. Exit 0 done, 2 bad\n"
            "arguments, 3 a ledger or the record file could not serve."));
        parser.addPositionalArgument(QStringLiteral("FROM"), QStringLiteral("The ledger to take in."),
                                     QStringLiteral("[FROM]"));
        parser.addOption({QStringLiteral("record"),
                          QStringLiteral("A MAC record file whose addresses went into units: marked written."),
                          QStringLiteral("file")});
        run = Import;
        check = CheckImport;
        positionals = 1;
    } else if (action == QLatin1String("leases")) {
        parser.setApplicationDescription(QStringLiteral(
            "The open leases of a shared ledger, by number: the blocks of addresses it holds for a running\n"
            "station's process (its holder, \"station#slot\"), which hands them to its units. held: the\n"
            "addresses still reserved under the lease (not yet settled or given back). Times are UTC.\n"
            "--json prints one object {\"ledger\", \"leases\": [...]}."));
        parser.addOption({QStringLiteral("json"), QStringLiteral("Print one JSON object.")});
        run = Leases;
    } else if (action == QLatin1String("release-lease")) {
        parser.setApplicationDescription(QStringLiteral(
            "Ends the open leases of the station named by --station, for a station that will not come back\n"
            "(its leases stay open otherwise, and their addresses with them). The ledger cannot know which\n"
            "of their addresses the station burnt: every one still held becomes uncertain, is never handed\n"
            "out again, and \"ledger resolve\" on a unit settles those it holds. Asks first on a terminal;\n"
            "without one it wants --yes. Exit 0 done, 2 bad arguments or not agreed, 3 the ledger could not\n"
            "serve."));
        parser.addOption({QStringLiteral("yes"), QStringLiteral("Do not ask.")});
        run = ReleaseLease;
        check = CheckReleaseLease;
    } else if (action == QLatin1String("find") || action == QLatin1String("unit")) {
        // The two actions share options, check and positional count; they differ in their help and
        // in whether History narrows the result to the identity.
        const bool find = action == QLatin1String("find");
        parser.setApplicationDescription(
            find ? QStringLiteral(
                       "Which units hold VALUE (a MAC address in any of its spellings, a per-unit value such as a\n"
                       "serial number or 0x-hex list value, or a unit's code): one line per unit attempt, oldest\n"
                       "first, with the unit's identity, verdict, station, port, number of the day, time (UTC) and its\n"
                       "MACs and values. Exit 0 found, 1 none found, 3 the ledger could not serve.")
                 : QStringLiteral(
                       "Everything the ledger keeps of the unit known by ID (its serial number, first per-unit value\n"
                       "or code; a unit without any is known by its first MAC address): each attempt with its time,\n"
                       "verdict and reason, station, port, operator, job, MACs, per-unit values and the SHA-256 of the\n"
                       "OTP bytes its write frame carried and of OTP bytes 0 to 127 as read back. Exit 0 found, 1 none\n"
                       "found, 3 the ledger could not serve."));
        parser.addPositionalArgument(find ? QStringLiteral("VALUE") : QStringLiteral("ID"),
                                     find ? QStringLiteral("What to look for.") : QStringLiteral("The unit."));
        parser.addOption({QStringLiteral("json"), QStringLiteral("Print one JSON object {\"ledger\", \"units\": [...]}.")});
        run = find ? Find : Unit;
        check = CheckOneValue;
        positionals = 1;
    } else {
        PrintError(QStringLiteral("unknown ledger action \"%1\"").arg(action));
        std::fputs(kLedgerHelp, stderr);
        return kExitBadInput;
    }
    int exitCode = kExitBadInput;
    // The action is joined to the command's name so that the usage text shows both, and mid(2)
    // leaves only what follows them. Exit codes for help and for bad options come back in
    // exitCode.
    if (!ParseCommand(parser, QStringList{arguments.value(0) + QLatin1Char(' ') + action} + arguments.mid(2), exitCode,
                      positionals))
        return exitCode;
    // Only some actions set a check; it stands between parsing and opening because OpenLedger can
    // leave a new file behind.
    if (check && !check(parser))
        return kExitBadInput;
    bool unavailable = false;
    // Reading needs no more than a ledger this user may read.
    const bool readOnly = run != Resolve && run != Import && run != ReleaseLease;
    const std::unique_ptr<MacLedger> ledger = OpenLedger(parser, &unavailable, readOnly);
    // No ledger has two causes with different exit codes: a wrong name is bad input, while a
    // well-named ledger that cannot be opened is unavailable, which a script may choose to try
    // again.
    if (!ledger)
        return unavailable ? kExitUnavailable : kExitBadInput;
    return run(parser, *ledger);
}
