#include "cli/CliOutput.h"
#include "cli/CommandLine.h"
#include "cli/Commands.h"
#include "cli/GangRun.h"
#include "cli/HeadlessLink.h"
#include "cli/ItemSelection.h"
#include "image/ReadBackDecoder.h"
#include "items/FileAccess.h"
#include "items/WriteCheck.h"
#include "mac/MacAddress.h"
#include "mac/MacRecordFile.h"
#include "production/UnitReport.h"
#include "production/UnitVerify.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>

#include <atomic>
#include <climits>
#include <memory>
#include <vector>

#include <unistd.h>

namespace {

struct WriteOptions
{
    int units = 1;
    bool verify = false;
    bool force = false;
    bool keepGoing = false;
    QString recordPath;
    QString logPath;
};

// The run's log, opened before the first unit so that a log that cannot be
// written stops the run before anything is burnt rather than after. Each
// port line has its own, on the one file.
class RunLog
{
public:
    ~RunLog()
    {
        m_pending.Wait();
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool open(const QString &path)
    {
        m_path = path;
        int error = 0;
        m_fd = OpenForAppend(path, error);
        if (m_fd < 0)
            PrintError(QStringLiteral("cannot open the log %1: %2").arg(path, qt_error_string(error)));
        return m_fd >= 0;
    }
    bool isOpen() const { return m_fd >= 0; }
    // The line is in the file when this returns; its wait for the disk runs
    // on while the next unit connects (see Settle).
    bool append(const QJsonObject &line)
    {
        if (!Settle())
            return false;
        m_pending = AppendWholePending(m_fd, QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n', false);
        return !m_pending.Settled() || Settle();
    }
    // Waits for the last line to be on the disk; false, said once, when it
    // could not be kept. Called before the next unit is burnt, so that a log
    // that cannot be written still stops the run before anything more is.
    bool Settle()
    {
        const int error = m_pending.Wait();
        m_pending = PendingAppend();
        if (error != 0)
            PrintError(QStringLiteral("cannot write the log %1: %2; the run stops here").arg(m_path, AppendErrorText(error)));
        return error == 0;
    }

private:
    QString m_path;
    int m_fd = -1;
    PendingAppend m_pending;
};

// What the run needs to give a unit its addresses.
UnitRequest MakeUnitRequest(const ItemSelection &selection, const WriteOptions &options, const QString &port)
{
    UnitRequest request;
    request.fromLedger = selection.HandsOutMacs() && selection.macView.IsAutoMode();
    request.force = options.force;
    request.start = MacFromEditText(selection.macView.StartEditText());
    request.end = MacFromEditText(selection.macView.EndEditText());
    request.recordPath = options.recordPath;
    request.logPath = options.logPath;
    request.port = port;
    return request;
}

// What a unit's attempt leaves beyond its report.
struct UnitAftermath
{
    bool rangeUsedUp = false; // the advance after the write found no address left for the next unit
    bool unsettled = false;   // the ledger could not be told what became of the unit's addresses
    bool unavailable = false; // refused before its frame: the log, the record file or the ledger could not serve
};

// Reads the unit back and judges it against the rows as written and the
// bytes it held before. A read that fails, or finds bits missing, is made
// once more before the unit is failed: an answer that crossed the request
// (a late repeat of the read before the write) must not scrap a good unit.
bool VerifyUnit(HeadlessLink &link, const MemoryItemRows &written, const QByteArray &before)
{
    VerifyResult result;
    bool read = false;
    for (int attempt = 1; attempt <= 2 && !link.Interrupted(); ++attempt) {
        if (!link.Run(kCommandRead))
            continue;
        read = true;
        result = VerifyWrittenRows(written, before, link.LastRead());
        if (result.Ok())
            break;
    }
    for (const QString &message : result.messages)
        PrintMessage(message);
    return read && result.Ok();
}

// log: settled before the write frame, so that the last unit's log line, on
// its way to the disk while this unit connects, is kept before this one is
// burnt. False when it was not: nothing is burnt, and the run stops.
// another: a unit follows on this line, whose addresses are reserved while
// this one is read back and let go.
bool ProvisionUnit(HeadlessLink &link, const QString &port, ItemSelection &selection, const WriteOptions &options,
                   bool another, RunLog &log, UnitReport &report, UnitAftermath &aftermath)
{
    report.macs = MacAddresses(selection.rows);
    if (!link.Connect()) {
        report.connect = kStepFailed;
        report.stopped = link.Interrupted();
        return log.Settle();
    }
    report.connect = kStepOk;
    QByteArray before;
    bool mayWrite = true;
    // The unit check reads the unit anyway and takes in the verify's bytes
    // (see RunWriteCommand); only without it does the verify read first.
    if (options.verify && options.force) {
        mayWrite = link.Run(kCommandRead);
        before = link.LastRead();
        if (!mayWrite)
            report.verify = kStepFailed;
    }
    PendingRecord record;
    bool recording = false;
    const bool logKept = log.Settle();
    mayWrite = mayWrite && logKept;
    // The unit's addresses are given just before its frame is built, once
    // the unit has been read; a unit that is not read gets them now.
    UnitMacs addresses;
    const UnitRequest request = MakeUnitRequest(selection, options, port);
    MacSupply *const supply = selection.supply.get();
    const auto address = [&](uint16_t first, const uint8_t *unit, int unitLength) {
        const UnitMacsTaker take = [supply](uint64_t start, uint64_t end, const QVector<uint64_t> &held,
                                            const QString &at) { return supply->Take(start, end, held, at); };
        const GivenMacsTaker takeGiven = [supply](const QVector<uint64_t> &given, const QVector<uint64_t> &held,
                                                  const QString &at, bool force) {
            return supply->TakeGiven(given, held, at, force);
        };
        addresses = AddressUnit(selection.rows, request, take, supply ? takeGiven : GivenMacsTaker(), first, unit,
                                unitLength);
        return addresses;
    };
    if (mayWrite && options.force) {
        address(0, nullptr, 0);
        if (!addresses.note.isEmpty())
            PrintMessage(addresses.note);
        if (!addresses.ok) {
            PrintMessage(addresses.message);
            report.reason = addresses.message;
            mayWrite = false;
        }
    }
    if (mayWrite) {
        link.SetUnitAddressing(options.force ? HeadlessLink::UnitAddressing() : address);
        const bool wrote = link.Run(kCommandWrite);
        link.SetUnitAddressing(nullptr);
        // The ledger is told on its own thread, in one transaction with the
        // next unit's reservation (none for a line that ends with this
        // unit): a frame that never got its answer at once, an acknowledged
        // one once its record lines are on the disk (see FateAfterRecord).
        const bool reserveAhead =
            supply && request.fromLedger && another && (wrote || options.keepGoing) && !link.Interrupted();
        const auto settle = [&](WriteFate fate) {
            if (reserveAhead)
                supply->SettleAndReserveAhead(fate, request.start, request.end, CountMacRows(selection.rows), port);
            else if (supply)
                supply->Settle(fate);
        };
        if (!wrote)
            settle(link.LastWriteFate());
        report.write = wrote ? kStepOk : kStepFailed;
        report.uncertain = !wrote && link.LastWriteFate() == WriteFate::NoAnswer;
        // The MAC rows hold the unit's addresses now and move on after the
        // unit is let go; the verify needs them as written.
        const MemoryItemRows written = selection.rows;
        report.macs = MacAddresses(selection.rows);
        switch (link.LastUnitCheck()) {
        case HeadlessLink::UnitCheck::Skipped:
            break;
        case HeadlessLink::UnitCheck::NotRead:
            report.check = kStepFailed;
            break;
        case HeadlessLink::UnitCheck::Passed:
            report.check = kStepOk;
            if (options.verify && link.LastCheckFirst() == kReadFirst)
                before = link.LastCheckRead().left(kReadLast - kReadFirst + 1);
            break;
        case HeadlessLink::UnitCheck::Refused:
            report.check = kCheckConflict;
            break;
        }
        if (!addresses.ok)
            report.reason = addresses.message;
        aftermath.unavailable = !addresses.ok && addresses.unavailable;
        if (wrote) {
            // The addresses are in the record file now; the wait for the
            // disk runs while the unit is read back.
            record = AppendMacRecordPending(selection.rows, options.recordPath);
            recording = true;
            if (options.verify)
                report.verify = VerifyUnit(link, written, before) ? kStepOk : kStepFailed;
            const RecordOutcome recorded = AppendMacRecordWaiting(
                record.Wait(), selection.rows, options.recordPath, [&] { return link.Interrupted(); },
                [](const QString &waiting) { PrintMessage(waiting); });
            record = PendingRecord(recorded);
            settle(FateAfterRecord(WriteFate::Acknowledged, recorded));
        }
    }
    report.NoteDisconnect(link.Run(kCommandDisconnect));
    report.stopped = link.Interrupted();
    if (recording) {
        // The rows move on to what the next unit will get (reserved by now).
        selection.macView.HoldMessages(true);
        selection.mac.AdvanceAfterWrite(selection.macView, selection.rows);
        selection.macView.HoldMessages(false);
        aftermath.rangeUsedUp = !selection.macView.TakeMessages().isEmpty();
    }
    // No unit counts as done before the ledger knows its fate.
    if (supply && !supply->Settled()) {
        aftermath.unsettled = true;
        report.reason = supply->Error();
        PrintError(supply->Error());
    }
    if (supply && report.write != kStepSkipped)
        report.ledger = aftermath.unsettled ? kStepFailed : kStepOk;
    if (recording) {
        // No unit counts as done before its addresses are on the disk.
        const RecordOutcome outcome = record.Wait();
        if (outcome.status == RecordOutcome::Failed) {
            PrintDebugLine(QStringLiteral("Open file fail "));
            PrintError(outcome.error);
        }
        report.record = outcome.status == RecordOutcome::Recorded ? kStepOk
                        : outcome.status == RecordOutcome::Failed ? kStepFailed
                                                                  : kStepSkipped;
    }
    return logKept;
}


// Every unit takes as many addresses as there are MAC rows, so a range too
// small for the run is refused before the first unit rather than midway.
// Without a range the rows never move on, and a run of units would all get
// the same addresses.
bool UnitsHaveAddresses(const ItemSelection &selection, uint64_t units, bool &unavailable)
{
    const uint64_t perUnit = uint64_t(CountMacRows(selection.rows));
    if (perUnit == 0 || units == 1)
        return true;
    if (!selection.macView.IsAutoMode()) {
        PrintError(QStringLiteral("%1 units would all get the same MAC addresses; give --mac-start and --mac-end")
                       .arg(units));
        return false;
    }
    const uint64_t start = MacFromEditText(selection.macView.StartEditText());
    const uint64_t end = MacFromEditText(selection.macView.EndEditText());
    const uint64_t needed = perUnit * uint64_t(units);
    if (end - start + 1 < needed) {
        PrintError(QStringLiteral("the MAC range holds %1 addresses; %2 units with %3 MAC items need %4")
                       .arg(end - start + 1).arg(units).arg(perUnit).arg(needed));
        return false;
    }
    if (!selection.HandsOutMacs())
        return true;
    // Other stations may take some of these meanwhile; then the unit that
    // finds too few left stops the run before it is written.
    uint64_t free = 0;
    if (!selection.ledger->CountFree(start, end, free)) {
        PrintError(selection.ledger->Error());
        unavailable = true;
        return false;
    }
    if (free >= needed)
        return true;
    PrintError(QStringLiteral("the MAC range has %1 addresses left in the ledger %2; %3 units with %4 MAC items need %5")
                   .arg(free).arg(selection.ledger->Spec().Display()).arg(units).arg(perUnit).arg(needed));
    return false;
}

// The ledger learns the addresses of the range that the record file shows
// in units before any is handed out, so that an emptied, lost or switched
// ledger never gives a second unit an address the first one holds. When it
// lacked any, the rows are shown the range's free addresses afresh.
bool TakeInRecordedMacs(ItemSelection &selection, const QString &recordPath)
{
    if (!selection.ledger || !selection.macView.IsAutoMode())
        return true;
    QString note;
    QString error;
    if (!TakeInRecordFile(*selection.ledger, recordPath, MacFromEditText(selection.macView.StartEditText()),
                          MacFromEditText(selection.macView.EndEditText()), note, error)) {
        PrintError(error);
        return false;
    }
    if (note.isEmpty())
        return true;
    PrintMessage(note);
    selection.mac.ApplyMacRange(selection.macView, selection.rows);
    const QStringList messages = selection.macView.TakeMessages();
    for (const QString &message : messages)
        PrintMessage(message);
    return messages.isEmpty();
}

// What the port lines of a run share.
struct SharedRun
{
    const WriteOptions &options;
    // Several ports at once: the range runs out under the last unit of every
    // line that ends after it was all handed out, but only one unit took its
    // last address.
    bool gang = false;
    // The log could not keep a line: every line stops before its next unit.
    std::atomic<bool> logFailed{false};
};

// Whether the unit took the last address of the range.
bool HoldsRangeEnd(const ItemSelection &selection, const UnitReport &report)
{
    const uint64_t end = MacFromEditText(selection.macView.EndEditText());
    for (QString mac : report.macs) {
        if (mac.remove(QLatin1Char(':')).toULongLong(nullptr, 16) == end)
            return true;
    }
    return false;
}

// One port's run of units, on the line's own thread.
int RunPortLine(ItemSelection &selection, const ComportSetting &setting, RunLog &log, SharedRun &shared)
{
    const WriteOptions &options = shared.options;
    MacSupply *const supply = selection.supply.get();
    // What the line reserved ahead and never used is free again once it
    // ends, however it ends.
    const auto releaseUnused = qScopeGuard([supply] {
        if (supply && !supply->ReleaseUnused())
            PrintError(supply->Error());
    });
    // The first unit's addresses are reserved while it announces itself.
    if (supply && options.units > 0 && selection.macView.IsAutoMode())
        supply->ReserveAhead(MacFromEditText(selection.macView.StartEditText()),
                             MacFromEditText(selection.macView.EndEditText()), CountMacRows(selection.rows),
                             setting.portName);
    HeadlessLink link(selection.rows, setting);
    link.SetUnitCheck(!options.force);
    // One read before the write serves both the unit check and the verify.
    if (options.verify)
        link.CoverInUnitCheck(kReadFirst, kReadLast);
    const auto logFailed = [&] {
        shared.logFailed = true;
        return kExitLinkFailed;
    };
    int failed = 0;
    bool unavailable = false;
    for (int unit = 1; unit <= options.units; ++unit) {
        if (shared.logFailed.load())
            return kExitLinkFailed;
        // A unit after a failed one may find its rows refused, as the window would.
        const QString unitRefusal = WriteRefusal(selection.rows);
        if (!unitRefusal.isEmpty()) {
            PrintMessage(unitRefusal);
            // The last unit's log line is said to be kept, or not, all the same.
            log.Settle();
            return kExitBadInput;
        }
        PrintMessage(QStringLiteral("Unit %1 of %2: waiting for the device on %3").arg(unit).arg(options.units).arg(setting.portName));
        UnitReport report;
        UnitAftermath aftermath;
        if (!ProvisionUnit(link, setting.portName, selection, options, unit < options.units, log, report, aftermath))
            return logFailed();
        const bool passed = report.Passed();
        // A unit failed for its record or its ledger says so in the exit code.
        if (aftermath.unsettled || aftermath.unavailable || report.record == kStepFailed)
            unavailable = true;
        PrintMessage(QStringLiteral("Unit %1 of %2: %3").arg(unit).arg(options.units).arg(passed ? QStringLiteral("done") : kStepFailed));
        // The range was sized for the run, so it runs out with the last unit:
        // that is news, not a failure.
        if (aftermath.rangeUsedUp && unit < options.units)
            PrintMessage(QStringLiteral("The automatically added MACAddress is out of range!"));
        if (aftermath.rangeUsedUp && unit == options.units && (!shared.gang || HoldsRangeEnd(selection, report)))
            PrintMessage(QStringLiteral("The MAC range is used up: its last address went into unit %1.").arg(unit));
        if (log.isOpen() && !log.append(UnitLogLine(setting.portName, unit, report)))
            return logFailed();
        if (link.Interrupted() || (!passed && !options.keepGoing)) {
            log.Settle();
            return unavailable && !link.Interrupted() ? kExitUnavailable : kExitLinkFailed;
        }
        if (!passed)
            ++failed;
    }
    if (!log.Settle())
        return logFailed();
    return failed == 0 ? kExitDone : unavailable ? kExitUnavailable : kExitLinkFailed;
}

} // namespace

int RunWriteCommand(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Writes the ticked items to the device, with the window's checks and messages:\n"
        "\"List is NULL!\", \"Write Data is empty!\", \"Please select the items you want to write!\".\n"
        "Each unit: connect (waiting for the device's announcement), write, disconnect. After a\n"
        "successful write the MAC addresses of the ticked ETH..._MAC_ADDR items are appended to the\n"
        "record file and, with a MAC range, those items move on to the next addresses; --units with\n"
        "ticked MAC items needs a range that holds addresses for every unit.\n"
        "Before the write frame goes out the unit's bytes that the ticked items cover are read and\n"
        "judged: a blank field is burnt; one that already holds the value, or some of its 1 bits, gets\n"
        "only what is missing; a 1 where an item wants 0, or a MAC item holding another address\n"
        "(a unit stamped before), refuses the whole write: nothing is burnt, no address is used, and\n"
        "standard error names each such item with the unit's and the wanted value. --force skips this.\n"
        "With a range the addresses come from the MAC ledger (--ledger; by default an SQLite file in the\n"
        "user's data folder): the lowest addresses of the range that no station has handed out are\n"
        "reserved for a unit before its frame is built (each next unit's while the one before is read\n"
        "back and let go; a run that ends frees those it did not use), and become written when the\n"
        "unit acknowledges and its record lines are on the disk, uncertain when the frame got no good\n"
        "answer or the record failed; none of them is handed out again. Before any is handed out, the\n"
        "ledger takes in the range's addresses that the record file shows in units (said when any were\n"
        "missing), so a ledger emptied, lost or switched never hands them out again.\n"
        "Without a range, MAC items keep their typed values, which go through the ledger too: an\n"
        "address already on another unit is refused before anything is burnt, naming its station,\n"
        "port and date (--force burns it all the same).\n"
        "A unit whose addresses the record file could not take (no room, no permission, another\n"
        "program holding it locked), or whose log line the log could not take, is not written (the\n"
        "message names the file and the reason).\n"
        "--verify reads OTP bytes 0 to 127 before and after the write and fails the unit when an\n"
        "item's bits did not all land or its field holds a 1 it wants 0 (\"Verify: ...\" lines and\n"
        "\"Verify failed: <items>\" on standard error; bits already set before the write are named);\n"
        "a read back that fails or finds bits missing is made once more before the verdict. A unit\n"
        "read back right that does not confirm the disconnect passes, with a note.\n"
        "Standard output: the link's debug lines. Standard error: messages, \"Unit <n> of <N>: ...\".\n"
        "--log appends one JSON line per unit: time, port, unit, mac, connect, check (ok, conflict,\n"
        "failed or skipped), write, record, verify, disconnect, ledger (each ok, failed or skipped) and\n"
        "outcome:\n"
        "ok, failed, uncertain (the write went out and no good answer came: the unit may hold it) or\n"
        "stopped (Ctrl-C before the unit took a write). The window and its production panel write the\n"
        "same lines to their daily session log. A log that cannot be opened stops the run before the\n"
        "first unit, one that cannot be written after the unit at hand (exit 1). A record file that\n"
        "fails after the write fails the unit.\n"
        "A failed unit ends the run unless --keep-going. Ctrl-C stops the waiting step and disconnects.\n"
        "Several --port options run one line of --units units on each port at once (a port is\n"
        "given once, whatever the name it is given by); the lines share the MAC range, the record\n"
        "file and the log (whose lines name the port), every output line starts with \"[<port>] \",\n"
        "and a failed unit ends only its own port's line. Ctrl-C stops every line.\n"
        "Exit 0 every unit done, 1 a unit failed or Ctrl-C, 2 bad arguments or input, 3 the MAC ledger\n"
        "or the record file could not serve (nothing wrong with what was asked: run it again once they can)."));
    AddPortOptions(parser);
    AddSelectionOptions(parser);
    AddRecordOption(parser);
    parser.addOptions({
        {QStringLiteral("units"), QStringLiteral("Provision <n> units one after another (default 1)."), QStringLiteral("n")},
        {QStringLiteral("verify"), QStringLiteral("Read back and check every ticked item.")},
        {QStringLiteral("keep-going"), QStringLiteral("Go on with the next unit after a failed one.")},
        {QStringLiteral("force"), QStringLiteral("Burn without looking at the unit first (for engineers: a conflict "
                                                 "scraps the unit).")},
        {QStringLiteral("log"), QStringLiteral("Append one JSON line per unit to <file>."), QStringLiteral("file")},
    });
    int exitCode = kExitBadInput;
    if (!ParseCommand(parser, arguments, exitCode))
        return exitCode;
    QVector<ComportSetting> settings;
    WriteOptions options;
    ItemSelection selection;
    if (!ReadPortList(parser, settings) || !ReadCount(parser, QStringLiteral("units"), options.units))
        return kExitBadInput;
    options.verify = parser.isSet(QStringLiteral("verify"));
    options.keepGoing = parser.isSet(QStringLiteral("keep-going"));
    options.force = parser.isSet(QStringLiteral("force"));
    options.logPath = parser.value(QStringLiteral("log"));
    if (!PrepareSelection(parser, selection))
        return selection.ledgerUnavailable ? kExitUnavailable : kExitBadInput;
    if (!ChooseRecordFile(parser, selection.rows, options.recordPath))
        return kExitUnavailable;
    if (!TakeInRecordedMacs(selection, options.recordPath))
        return kExitUnavailable;
    const QString refusal = WriteRefusal(selection.rows);
    if (!refusal.isEmpty()) {
        PrintMessage(refusal);
        return kExitBadInput;
    }
    bool ledgerUnavailable = false;
    if (!UnitsHaveAddresses(selection, uint64_t(options.units) * uint64_t(settings.size()), ledgerUnavailable))
        return ledgerUnavailable ? kExitUnavailable : kExitBadInput;

    SharedRun shared{options};
    shared.gang = settings.size() > 1;
    // Each line draws its units' addresses from the one ledger, through a
    // connection the lines share.
    std::vector<ItemSelection> lines(size_t(settings.size()), selection);
    QStringList prefixes{QString()};
    if (settings.size() > 1) {
        prefixes.clear();
        for (const ComportSetting &setting : settings)
            prefixes << QStringLiteral("[%1] ").arg(setting.portName);
    }
    std::vector<RunLog> logs(size_t(settings.size()));
    for (RunLog &log : logs) {
        if (!options.logPath.isEmpty() && !log.open(options.logPath))
            return kExitLinkFailed;
    }
    return GangExitCode(RunPortLines(prefixes, [&](int line) {
        return RunPortLine(lines[size_t(line)], settings.at(line), logs[size_t(line)], shared);
    }));
}
