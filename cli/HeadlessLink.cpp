/*
 * Runs the link without a window: a HeadlessLink starts its worker for one command at a time and
 * waits in an event loop until the result is posted back, while the worker's callbacks fetch the
 * port, ranges and payload and deliver what was read. SIGINT and SIGTERM travel through a pipe to
 * one process-wide list, which interrupts every enlisted link; after that a link starts nothing
 * but a disconnect. The check before a write may first assign addresses and rebuild the payload,
 * and then judges the unit against it.
 */
#include "cli/HeadlessLink.h"

#include "cli/CliOutput.h"
#include "image/PreBurnCheck.h"
#include "image/ReadBackDecoder.h"
#include "image/WriteImageBuilder.h"
#include "items/ItemRows.h"
#include "link/ThreadHandover.h"

#include <algorithm>
#include <csignal>
#include <mutex>
#include <vector>
#include <fcntl.h>
#include <unistd.h>

namespace {

// A signal only writes a byte; the event loop does the rest, outside the handler.
int g_signalPipe[2] = {-1, -1};

void OnSignalWrite(int)
{
    // write() is allowed in a signal handler. The pipe doesn't block, so a full one loses this
    // byte without harm: the bytes already in it wake the reader, and Take() counts them all as
    // one arrival.
    const char c = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_signalPipe[1], &c, 1);
}

// The links a signal stops, and whether one came.
struct StopList
{
    std::mutex lock;
    // Weak, so the list doesn't keep the handlers installed once the last holder has let go.
    std::weak_ptr<StopSignals> watch;
    std::vector<HeadlessLink *> links;
    // Stays set once a signal has come, so that links made afterwards are interrupted as they
    // enlist.
    bool signalled = false;
};

StopList &Stops()
{
    static StopList stops;
    return stops;
}

} // namespace

std::shared_ptr<StopSignals> StopSignals::Hold()
{
    StopList &stops = Stops();
    const std::lock_guard<std::mutex> guard(stops.lock);
    std::shared_ptr<StopSignals> watch = stops.watch.lock();
    if (!watch) {
        watch.reset(new StopSignals);
        stops.watch = watch;
    }
    return watch;
}

StopSignals::StopSignals()
{
    // The pipe outlives the watch and a later one uses it again. If it cannot be made, no handler
    // is installed and the signals keep their default action.
    if (g_signalPipe[0] < 0 && ::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        PrintError(QStringLiteral("cannot watch for Ctrl-C; it will end the program at once"));
        return;
    }
    struct sigaction action = {};
    action.sa_handler = OnSignalWrite;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    m_notifier = std::make_unique<QSocketNotifier>(g_signalPipe[0], QSocketNotifier::Read);
    QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [] { Take(); });
}

StopSignals::~StopSignals()
{
    m_notifier.reset();
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
}

void StopSignals::Take()
{
    if (g_signalPipe[0] < 0)
        return;
    char buffer[16];
    bool arrived = false;
    // Reads until the pipe is empty, which the non-blocking mode reports as -1; a blocking pipe
    // would hang Run(), which calls this whether or not a signal came.
    while (::read(g_signalPipe[0], buffer, sizeof buffer) > 0)
        arrived = true;
    if (!arrived)
        return;
    StopList &stops = Stops();
    const std::lock_guard<std::mutex> guard(stops.lock);
    if (!stops.signalled) {
        // The stop concerns every line of the run, so the message goes out without the calling
        // thread's port prefix.
        const OutputPrefixScope whole{QString()};
        PrintError(QStringLiteral("stopping"));
    }
    stops.signalled = true;
    // A further signal also gives up the disconnect's wait for its answer.
    for (HeadlessLink *link : stops.links)
        link->Interrupt();
}

void StopSignals::Enlist(HeadlessLink *link)
{
    StopList &stops = Stops();
    const std::lock_guard<std::mutex> guard(stops.lock);
    stops.links.push_back(link);
    if (stops.signalled)
        link->Interrupt();
}

void StopSignals::Discharge(HeadlessLink *link)
{
    StopList &stops = Stops();
    const std::lock_guard<std::mutex> guard(stops.lock);
    stops.links.erase(std::remove(stops.links.begin(), stops.links.end(), link), stops.links.end());
}

HeadlessLink::HeadlessLink(ItemRows &rows, const ComportSetting &setting)
    : m_rows(rows), m_setting(setting), m_prefix(CurrentOutputPrefix()), m_readFirst(kReadFirst),
      m_readLast(kReadLast), m_signals(StopSignals::Hold()), m_worker(*this, *this)
{
    StopSignals::Enlist(this);
}

HeadlessLink::~HeadlessLink()
{
    // Leaves the list first: Take() interrupts links under the same lock, so once this returns no
    // signal can reach a link that is being destroyed.
    StopSignals::Discharge(this);
    m_worker.Shutdown();
}

void HeadlessLink::Interrupt()
{
    m_interrupted = true;
    // Read after the flag is set, and Run() counts before it looks at the
    // flag: either the run sees the flag, or the stop sees the run.
    const uint64_t run = m_runs.load();
    // Posted with the run's number: a stop meant for run 1 that is handled after Run() has counted
    // to 2 is dropped, so a late stop for a connect doesn't end the disconnect that follows it. A
    // new signal during run 2 carries 2 and does stop it.
    PostTo(&m_context, [this, run] {
        if (m_runs.load() == run)
            m_worker.RequestStop();
    });
}

void HeadlessLink::Finish(int32_t result)
{
    m_outcome = result != 0;
    m_done = true;
    if (m_loop)
        m_loop->quit();
}

bool HeadlessLink::Run(CommandCode command)
{
    ++m_runs;
    // Signals that arrived while no run was waited for, too.
    StopSignals::Take();
    // A disconnect goes ahead even after a stop, so that the port can still be released in order.
    if (m_interrupted.load() && command != kCommandDisconnect)
        return false;
    m_command.store(command);
    // Cleared before the worker starts, or a result from this run could be wiped out and the wait
    // below would have no end.
    m_done = false;
    m_outcome = false;
    if (!m_worker.Start()) {
        PrintError(QStringLiteral("cannot start the link thread"));
        return false;
    }
    QEventLoop loop;
    m_loop = &loop;
    // If Finish() has already run, its quit is past and exec() would wait for one that never
    // comes.
    if (!m_done)
        loop.exec();
    m_loop = nullptr;
    return m_outcome;
}

bool HeadlessLink::Connect()
{
    if (Run(kCommandConnect))
        return true;
    // A stopped connect may have got part of the way, so the link is disconnected before the
    // failure is reported.
    if (m_interrupted.load())
        Run(kCommandDisconnect);
    return false;
}

void HeadlessLink::OnGetComport(QString &portName, LineSettings &line)
{
    portName = m_setting.portName;
    line = m_setting.line;
}

void HeadlessLink::OnSetComport(QString portName, LineSettings line)
{
    m_setting.portName = portName;
    // Takes over the baud rate alone; the other line settings stay as the caller gave them.
    m_setting.line.baudRate = line.baudRate;
}

CommandCode HeadlessLink::OnGetCommand()
{
    return m_command.load();
}

void HeadlessLink::OnGetWriteData(uint8_t *payload, int32_t &payloadLength)
{
    BuildWritePayload(m_rows, payload, payloadLength);
}

void HeadlessLink::SetReadRange(uint16_t first, uint16_t last)
{
    m_readFirst = first;
    m_readLast = last;
}

void HeadlessLink::OnGetReadRange(uint16_t &first, uint16_t &last)
{
    first = m_readFirst;
    last = m_readLast;
}

void HeadlessLink::OnReadData(uint16_t first, uint16_t last, const uint8_t *data, int dataLength)
{
    // Keeps a copy of the bytes. The clamp matters because QByteArray takes a negative size to
    // mean text that ends at a zero byte.
    m_lastRead = QByteArray(reinterpret_cast<const char *>(data), qMax(dataLength, 0));
    DecodeReadBack(m_rows, first, last, data, dataLength);
}

void HeadlessLink::OnGetListItem(ListItemContent &out, int row)
{
    out = ItemRowContent(m_rows, row);
}

void HeadlessLink::OnModifyListItem(ListItemContent content, int row)
{
    SetItemRowContent(m_rows, row, content);
}

void HeadlessLink::OnInsertListItem(ListItemContent content, int row)
{
    m_rows.insertRow(row);
    OnModifyListItem(content, row);
}

void HeadlessLink::OnReserved(uint32_t) {}

void HeadlessLink::OnCommandResult(CommandCode, int32_t result)
{
    // Goes through m_context rather than calling Finish() directly, since Finish() touches the
    // event loop and the plain flags that Run() is waiting on.
    PostTo(&m_context, [this, result] { Finish(result); });
}

bool HeadlessLink::OnWantUnitCheck()
{
    // Stays NotRead when the unit's bytes never come.
    m_unitCheckResult = m_unitCheck ? UnitCheck::NotRead : UnitCheck::Skipped;
    return m_unitCheck;
}

void HeadlessLink::CoverInUnitCheck(uint16_t first, uint16_t last)
{
    m_cover = true;
    m_coverFirst = first;
    m_coverLast = last;
}

void HeadlessLink::OnGetCheckRange(uint16_t &first, uint16_t &last)
{
    UnitCheckRange(m_rows, first, last);
    // Widens the range to span both, including any gap between them: rows needing 16 to 31 and a
    // cover of 4 to 8 give 4 to 31.
    if (m_cover) {
        first = std::min(first, m_coverFirst);
        last = std::max(last, m_coverLast);
    }
}

int HeadlessLink::OnCheckUnit(uint16_t first, uint16_t, const uint8_t *unit, int unitLength, uint8_t *payload,
                              int32_t &payloadLength)
{
    const OutputPrefixScope prefix(m_prefix);
    if (m_addressing) {
        UnitMacs addresses;
        // Blocks until the addressing function has run on m_context's thread, which keeps the
        // captured references and the unit's bytes valid throughout.
        RunBlockingOn(&m_context, [&] { addresses = m_addressing(first, unit, unitLength); });
        if (!addresses.note.isEmpty())
            PrintMessage(addresses.note);
        if (!addresses.ok) {
            PrintMessage(addresses.message);
            // Read, but refused for its addresses before it was judged.
            m_unitCheckResult = UnitCheck::Skipped;
            return 0;
        }
        // The payload passed in was built before these addresses were assigned, so it is built
        // again; otherwise the check would judge the old values.
        if (!addresses.macs.isEmpty())
            BuildWritePayload(m_rows, payload, payloadLength);
    }
    m_checkFirst = first;
    m_checkRead = QByteArray(reinterpret_cast<const char *>(unit), qMax(unitLength, 0));
    const PreBurnJudgement judgement = CheckUnitForWrite(m_rows, first, unit, unitLength, payload, payloadLength);
    if (!judgement.Refused()) {
        m_unitCheckResult = UnitCheck::Passed;
        return 1;
    }
    m_unitCheckResult = UnitCheck::Refused;
    PrintMessage(PreBurnConflictMessage(judgement));
    return 0;
}

void HeadlessLink::OnWriteFate(WriteFate fate)
{
    m_writeFate = fate;
}

void HeadlessLink::OnOpenPortFail(QString reason)
{
    const OutputPrefixScope prefix(m_prefix);
    PrintError(reason);
}

void HeadlessLink::OnDebugInfo(QString line, int)
{
    const OutputPrefixScope prefix(m_prefix);
    PrintDebugLine(line);
}

bool HeadlessLink::ReadVisit(bool &read)
{
    read = false;
    if (!Connect())
        return false;
    read = Run(kCommandRead);
    // Runs even when the read failed, so the port isn't left connected. The out parameter read
    // tells of the read alone: with a good read and a failed disconnect it is true while the
    // method returns false.
    const bool disconnected = Run(kCommandDisconnect);
    return read && disconnected && !Interrupted();
}
