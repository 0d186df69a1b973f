#include "cli/CliOutput.h"
#include "cli/CommandLine.h"
#include "cli/Commands.h"
#include "cli/GangRun.h"
#include "cli/ItemSelection.h"
#include "cli/LinkClient.h"
#include "cli/PerUnitOptions.h"
#include "items/FileAccess.h"
#include "items/WriteCheck.h"
#include "mac/MacAddress.h"
#include "mac/MacRecordFile.h"
#include "production/UnitLine.h"
#include "production/UnitReport.h"
#include "production/UnitRun.h"
#include "production/SessionLog.h"
#include "production/PerUnitValues.h"
#include "production/JobFile.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>

#include <algorithm>
#include <atomic>
#include <climits>
#include <memory>
#include <vector>

#include <poll.h>
#include <unistd.h>

namespace {

struct WriteOptions
{
    int units = 1;
    bool verify = false;
    bool force = false;
    bool keepGoing = false;
    int settleMs = 1000; // how long a unit stays silent before it counts as gone
    QString recordPath;
    QString logPath;
    QVector<PerUnitSource> perUnit; // rows that take a value of their own per unit
    QString job; // the job's label, empty without one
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

// Runs work on the selection's ledger: where the station leases, on the
// journal the lines take from (whose free addresses the shared ledger counts
// as handed out), else on the ledger itself.
template <typename Work>
bool OnLedger(const ItemSelection &selection, Work work)
{
    if (selection.shared)
        return selection.shared->Call([&work](MacLedger &ledger) { return work(ledger); }, false);
    return work(*selection.ledger);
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
    QString error;
    const bool counted = OnLedger(selection, [&](MacLedger &ledger) {
        if (ledger.CountFree(start, end, free))
            return true;
        error = ledger.Error();
        return false;
    });
    if (!counted) {
        PrintError(error);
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
    const uint64_t start = MacFromEditText(selection.macView.StartEditText());
    const uint64_t end = MacFromEditText(selection.macView.EndEditText());
    if (!OnLedger(selection,
                  [&](MacLedger &ledger) { return TakeInRecordFile(ledger, recordPath, start, end, note, error); })) {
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

// Whether the range has too few addresses left for another unit.
bool RangeUsedUp(UnitSupply &supply, const UnitRequest &request, int perUnit)
{
    const MacAddressSource::Answer next = supply.NextAddresses(request.start, request.end, perUnit);
    return next.ok && next.free.size() < perUnit;
}

// One line of standard input (a barcode scanner types a code and presses
// Enter), without its line end; false at its end, or once stopped() says so
// (looked at every tenth of a second, so Ctrl-C ends a wait for a code).
bool ReadCodeLine(QString &line, const std::function<bool()> &stopped)
{
    static QByteArray pending;
    for (;;) {
        const int end = int(pending.indexOf('\n'));
        if (end >= 0) {
            QByteArray text = pending.left(end);
            pending.remove(0, end + 1);
            if (text.endsWith('\r'))
                text.chop(1);
            line = QString::fromUtf8(text).trimmed();
            return true;
        }
        if (stopped())
            return false;
        pollfd in{STDIN_FILENO, POLLIN, 0};
        const int ready = ::poll(&in, 1, 100);
        if (ready < 0 && errno != EINTR)
            return false;
        if (ready <= 0)
            continue;
        char buffer[256];
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            // A last line without its line end is a code all the same.
            if (pending.isEmpty())
                return false;
            pending += '\n';
            continue;
        }
        pending.append(buffer, int(got));
    }
}

// --counter and --values: each source read, fitted to its ticked row, and
// its pool numbered by the ledger (opened for them when no MAC row needed
// it), so that every station that shares the ledger hands out from the same
// values.
bool PreparePerUnit(const QCommandLineParser &parser, ItemSelection &selection, QVector<PerUnitSource> &sources,
                    bool &unavailable, const JobSetup *job)
{
    if (job)
        sources = job->perUnit;
    else if (!ReadPerUnitOptions(parser, selection.rows, sources))
        return false;
    if (sources.isEmpty())
        return true;
    QString error;
    if (!selection.ledger && !selection.supply) {
        selection.ledger = OpenLedger(parser, &selection.ledgerUnavailable, false, selection.jobLedger);
        if (!selection.ledger) {
            unavailable = selection.ledgerUnavailable;
            return false;
        }
    }
    for (PerUnitSource &source : sources) {
        const bool numbered = OnLedger(selection, [&](MacLedger &ledger) {
            if (ledger.ValuePool(source.PoolName(), source.pool))
                return true;
            error = ledger.Error();
            return false;
        });
        if (!numbered) {
            PrintError(error);
            unavailable = true;
            return false;
        }
        PrintMessage(QStringLiteral("Per unit: %1").arg(source.Describe()));
    }
    return true;
}

// What a unit run tells the line as it goes (on the link worker's thread),
// in the command line's words and streams.
void TellNote(const QString &prefix, const QString &text, int level)
{
    const OutputPrefixScope scope(prefix);
    // The window's pane line for a record file that failed, before its reason.
    if (text == QLatin1String("Open file fail "))
        PrintDebugLine(text);
    else if (level <= 2)
        PrintError(text);
    else
        PrintMessage(text);
}

// One port's run of units, on the line's own thread: each unit is a run of
// the unit line on the port's link worker, the first tried whatever is in
// the fixture, every later one only once the unit before has left.
int RunPortLine(ItemSelection &selection, const ComportSetting &setting, RunLog &log, SharedRun &shared)
{
    const WriteOptions &options = shared.options;
    const std::shared_ptr<MacSupply> supply = selection.supply;
    // What the line reserved ahead and never used is free again once it
    // ends, however it ends.
    const auto releaseUnused = qScopeGuard([supply] {
        if (supply && !supply->ReleaseUnused())
            PrintError(supply->Error());
    });
    // The port's units are numbered on from the log's lines of the port of
    // the day, as the window and its panel number theirs from the session
    // log: a second run goes on where the first ended.
    const int before = options.logPath.isEmpty()
                           ? 0
                           : SessionLog::CountLines(options.logPath, setting.portName, QDate::currentDate()).units;
    // The first unit's addresses are reserved while it announces itself.
    if (supply && options.units > 0 && selection.macView.IsAutoMode())
        supply->ReserveAhead(MacFromEditText(selection.macView.StartEditText()),
                             MacFromEditText(selection.macView.EndEditText()), CountMacRows(selection.rows),
                             setting.portName, before + 1);
    // Each per-unit source has a supply of the line's own on the same
    // ledger thread, which reserves the next unit's value ahead as the
    // addresses' supply does.
    std::vector<std::shared_ptr<UnitSupply>> values;
    std::vector<std::shared_ptr<MacSupply>> valueSupplies;
    if (supply) {
        for (const PerUnitSource &source : options.perUnit) {
            valueSupplies.push_back(std::make_shared<MacSupply>(supply->Ledger(), false));
            values.push_back(valueSupplies.back());
            if (options.units > 0 && source.kind != PerUnitSource::Kind::Scan)
                valueSupplies.back()->ReserveAhead(source.FirstKey(), source.LastKey(), 1, setting.portName, before + 1);
        }
    }
    const auto releaseValues = qScopeGuard([&valueSupplies] {
        for (const std::shared_ptr<MacSupply> &value : valueSupplies) {
            if (!value->ReleaseUnused())
                PrintError(value->Error());
        }
    });
    UnitPlan plan;
    plan.rows = selection.rows;
    plan.perUnit = options.perUnit;
    plan.job = options.job;
    plan.request = MakeUnitRequest(selection, options, setting.portName);
    plan.setting = setting;
    plan.check = !options.force;
    plan.verify = options.verify;
    plan.departureQuietMs = options.settleMs;

    // Made before the client, so that it outlives the client's interrupts.
    UnitLine line;
    LinkClient client(setting);
    // The first Ctrl-C stops the unit's step and lets it go; a second one
    // does not wait for its answer to that either.
    client.SetOnInterrupt([&line, told = 0]() mutable {
        if (told++ == 0)
            line.Stop();
        else
            line.StopLettingGo();
    });
    const QString prefix = CurrentOutputPrefix();
    bool logKept = true;
    int unit = 0;
    bool toldStillThere = false; // for this unit
    UnitLine::Handlers handlers;
    handlers.step = [&](UnitStep step) {
        // A stop that came between two runs, whose start readies a stop of its own.
        if (client.Interrupted())
            line.Stop();
        // Said as the line starts to wait for the unit to leave, once a unit.
        if (step == UnitStep::RemoveUnit && !toldStillThere)
            PrintMessage(QStringLiteral("Unit %1 of %2: the last unit is still in the fixture: remove it").arg(unit).arg(options.units));
        toldStillThere = toldStillThere || step == UnitStep::RemoveUnit;
    };
    handlers.note = [prefix](const QString &text, int level) { TellNote(prefix, text, level); };
    // The last unit's log line, on its way to the disk while this unit
    // connected, is there before this unit is burnt.
    handlers.mayBurn = [&log, &logKept, prefix](QString &why) {
        const OutputPrefixScope scope(prefix);
        logKept = log.Settle();
        if (!logKept)
            why = QStringLiteral("The unit is not written: the log could not keep the last unit's line.");
        return logKept;
    };
    line.SetHandlers(handlers);
    line.SetValueSupplies(values);
    const auto logFailed = [&] {
        shared.logFailed = true;
        return kExitLinkFailed;
    };
    int failed = 0;
    bool unavailable = false;
    for (unit = 1; unit <= options.units; ++unit) {
        if (shared.logFailed.load())
            return kExitLinkFailed;
        // The unit's code comes before the unit: a scanner reads its label.
        bool scanned = true;
        for (PerUnitSource &source : plan.perUnit) {
            if (source.kind != PerUnitSource::Kind::Scan)
                continue;
            for (;;) {
                PrintMessage(QStringLiteral("Unit %1 of %2: scan the code for %3").arg(unit).arg(options.units).arg(source.row));
                QString code;
                if (!ReadCodeLine(code, [&client] { return client.Interrupted(); })) {
                    scanned = false;
                    break;
                }
                QString why;
                if (CheckScannedCode(source, code, why)) {
                    source.code = code;
                    break;
                }
                // A misread label is read again; it is no unit.
                PrintError(why);
            }
        }
        if (!scanned) {
            log.Settle();
            if (client.Interrupted())
                return kExitLinkFailed;
            PrintMessage(QStringLiteral("Unit %1 of %2: no code on standard input: the run ends").arg(unit).arg(options.units));
            return failed == 0 && unit > 1 ? kExitDone : kExitLinkFailed;
        }
        PrintMessage(QStringLiteral("Unit %1 of %2: waiting for the device on %3").arg(unit).arg(options.units).arg(setting.portName));
        const bool more = unit < options.units;
        plan.next = !more ? UnitPlan::Next::None : options.keepGoing ? UnitPlan::Next::Always : UnitPlan::Next::IfWritten;
        plan.request.unit = before + unit;
        UnitOutcome outcome;
        toldStillThere = false;
        for (;;) {
            // A stop that came while no run was under way.
            if (client.Interrupted())
                break;
            outcome = line.Run(client.Worker(), plan, supply, unit == 1);
            if (!outcome.stillThere || outcome.report.stopped)
                break;
        }
        if (client.Interrupted() && (outcome.stillThere || outcome.report.connect == kStepSkipped)) {
            // Stopped before a unit came: nothing tried, nothing to log.
            log.Settle();
            return kExitLinkFailed;
        }
        if (!logKept)
            return logFailed();
        UnitReport &report = outcome.report;
        if (!outcome.portProblem.isEmpty())
            PrintError(outcome.portProblem);
        if (!outcome.refusal.isEmpty())
            PrintMessage(outcome.refusal);
        for (const QString &message : outcome.verifyMessages)
            PrintMessage(message);
        if (outcome.unsettled && supply)
            PrintError(supply->Error());
        const bool passed = report.Passed();
        // A unit failed for its record or its ledger says so in the exit code.
        if (outcome.unsettled || outcome.unavailable || report.record == kStepFailed)
            unavailable = true;
        PrintMessage(QStringLiteral("Unit %1 of %2: %3").arg(unit).arg(options.units).arg(passed ? QStringLiteral("done") : kStepFailed));
        QJsonObject logLine = UnitLogLine(setting.portName, before + unit, report);
        if (!options.job.isEmpty())
            logLine.insert(QStringLiteral("job"), options.job);
        if (log.isOpen() && !log.append(logLine))
            return logFailed();
        // The range was sized for the run, so it runs out with the last unit:
        // that is news, not a failure.
        if (!more && supply && plan.request.fromLedger && outcome.fate == WriteFate::Acknowledged
            && (!shared.gang || HoldsRangeEnd(selection, report))
            && RangeUsedUp(*supply, plan.request, CountMacRows(plan.rows)))
            PrintMessage(QStringLiteral("The MAC range is used up: its last address went into unit %1.").arg(unit));
        const bool stopped = client.Interrupted() || report.stopped;
        // A counter or list with nothing left refuses every later unit too.
        if (stopped || (!passed && (!options.keepGoing || outcome.valuesUsedUp))) {
            log.Settle();
            return unavailable && !stopped ? kExitUnavailable : kExitLinkFailed;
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
        "Standard output: the link's debug lines. Standard error: messages, \"Unit <n> of <N>: ...\"\n"
        "(n counts this run's units on the port, 1 to N).\n"
        "--log appends one JSON line per unit: time, port, unit (the station's count of units attempted\n"
        "on that port that day: the file's lines of the port of the day, this one's included, so a\n"
        "later run goes on from the last one's number; without --log, 1 to N; the MAC ledger keeps the\n"
        "same number with the unit's addresses, see ledger list), mac (the addresses its write frame\n"
        "carried; none when no frame went out), connect, check (ok, conflict, failed or skipped),\n"
        "write, record, verify, disconnect, ledger (each ok, failed or skipped) and\n"
        "outcome:\n"
        "ok, failed, uncertain (the write went out and no good answer came: the unit may hold it) or\n"
        "stopped (Ctrl-C before the unit took a write). The window and its production panel write the\n"
        "same lines to their daily session log. A log that cannot be opened stops the run before the\n"
        "first unit, one that cannot be written after the unit at hand (exit 1). A record file that\n"
        "fails after the write fails the unit.\n"
        "A failed unit ends the run unless --keep-going. Ctrl-C stops the waiting step and disconnects.\n"
        "The first unit is whatever unit the port finds. Each later one must be another unit: the one\n"
        "just let go, still in the fixture (it announces itself again with the addresses it was given,\n"
        "or with the same bytes as when it failed), is not tried again; \"Unit <n> of <N>: the last unit\n"
        "is still in the fixture: remove it\" is said once, nothing is counted or logged, and the line\n"
        "waits until that unit has been silent for --settle-ms (default 1000 ms), then for the next;\n"
        "a unit swapped in so quickly that the port never falls silent that long is taken when the\n"
        "line looks again (it reads the unit every three settle times, at least every 3 s).\n"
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
        {QStringLiteral("settle-ms"),
         QStringLiteral("A unit let go counts as gone once it has been silent for <ms> (default 1000)."),
         QStringLiteral("ms")},
    });
    AddPerUnitOptions(parser, true);
    parser.addOption({QStringLiteral("job"),
                      QStringLiteral("Run the job FILE (a .fmjob an engineer saved): its table, ticks, key, per-unit "
                                     "sources, MAC range, ledger, line settings, verify and settle time. A job whose "
                                     "checksum does not match its content, or whose key or list file changed, is "
                                     "refused with both values. --mac-start/--mac-end, --ledger, --verify, "
                                     "--settle-ms and --baud given beside it override it (said so); --workbook, "
                                     "--tick, --tick-all, --key and the per-unit options are refused beside it. Each "
                                     "log line carries \"job\": the job's name and the first 8 digits of its "
                                     "checksum."),
                      QStringLiteral("file")});
    int exitCode = kExitBadInput;
    if (!ParseCommand(parser, arguments, exitCode))
        return exitCode;
    QVector<ComportSetting> settings;
    WriteOptions options;
    ItemSelection selection;
    if (!ReadPortList(parser, settings) || !ReadCount(parser, QStringLiteral("units"), options.units)
        || !ReadCount(parser, QStringLiteral("settle-ms"), options.settleMs))
        return kExitBadInput;
    options.verify = parser.isSet(QStringLiteral("verify"));
    options.keepGoing = parser.isSet(QStringLiteral("keep-going"));
    options.force = parser.isSet(QStringLiteral("force"));
    options.logPath = parser.value(QStringLiteral("log"));
    JobSetup job;
    const bool withJob = parser.isSet(QStringLiteral("job"));
    if (withJob) {
        QString error;
        if (!LoadJob(parser.value(QStringLiteral("job")), job, error)) {
            PrintError(error);
            return kExitBadInput;
        }
        // The job is the setup the engineer approved: what it holds of the
        // table is not changed beside it.
        for (const char *name : {"workbook", "tick", "tick-all", "key", "counter", "values", "scan", "scan-pattern"}) {
            if (parser.isSet(QLatin1String(name))) {
                PrintError(QStringLiteral("--%1 is not taken beside --job: the job holds the table, its ticks, key and "
                                          "per-unit sources; save a new job to change them")
                               .arg(QLatin1String(name)));
                return kExitBadInput;
            }
        }
        options.job = job.Label();
        PrintMessage(QStringLiteral("Job %1").arg(options.job));
        for (const char *name : {"mac-start", "mac-end", "ledger", "verify", "settle-ms", "baud"}) {
            if (parser.isSet(QLatin1String(name)))
                PrintMessage(QStringLiteral("--%1 given beside the job %2 overrides it").arg(QLatin1String(name), options.job));
        }
        if (!parser.isSet(QStringLiteral("verify")))
            options.verify = job.verify;
        if (!parser.isSet(QStringLiteral("settle-ms")))
            options.settleMs = job.settleMs;
        if (!parser.isSet(QStringLiteral("baud"))) {
            for (ComportSetting &setting : settings)
                setting.line = job.line;
        }
    }
    if (!PrepareSelection(parser, selection, true, withJob ? &job : nullptr))
        return selection.ledgerUnavailable ? kExitUnavailable : kExitBadInput;
    const bool scans = std::any_of(job.perUnit.cbegin(), job.perUnit.cend(),
                                   [](const PerUnitSource &source) { return source.kind == PerUnitSource::Kind::Scan; });
    if ((parser.isSet(QStringLiteral("scan")) || scans) && settings.size() > 1) {
        PrintError(QStringLiteral("--scan reads one code per unit from standard input: give one --port"));
        return kExitBadInput;
    }
    bool perUnitUnavailable = false;
    if (!PreparePerUnit(parser, selection, options.perUnit, perUnitUnavailable, withJob ? &job : nullptr))
        return perUnitUnavailable ? kExitUnavailable : kExitBadInput;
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
