/*
 * Runs link exchanges on a worker thread behind calls that wait for the reply, and lets SIGINT and
 * SIGTERM cut them short. The signal handler puts a byte in a pipe; Take() empties it and
 * interrupts the clients enlisted in StopList. Exchange() posts a job and waits in a local event
 * loop until the reply is handed back to its thread. Where both locks are held, StopList's is
 * taken first, then the client's m_stopLock.
 */
#include "cli/LinkClient.h"

#include "cli/CliOutput.h"
#include "threading/ThreadHandover.h"

#include <algorithm>
#include <csignal>
#include <vector>
#include <fcntl.h>
#include <unistd.h>

namespace {

// A signal only writes a byte; the event loop does the rest, outside the handler.
int g_signalPipe[2] = {-1, -1};

void OnSignalWrite(int)
{
    // write() may be called from a signal handler. The pipe does not block, so when it is full the
    // byte is dropped, and those already waiting still make Take() act.
    const char c = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_signalPipe[1], &c, 1);
}

// The clients a signal stops, and whether one came.
struct StopList
{
    std::mutex lock;
    std::weak_ptr<StopSignals> watch;
    std::vector<LinkClient *> clients;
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
    // The pipe is made once and outlives the watch, so a later Hold() reuses it. Without it no
    // handler is installed, and Take() returns at once.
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
    // Reads until the empty pipe fails the call: 20 waiting bytes come as 16 and 4, and count as
    // one stop.
    while (::read(g_signalPipe[0], buffer, sizeof buffer) > 0)
        arrived = true;
    if (!arrived)
        return;
    StopList &stops = Stops();
    const std::lock_guard<std::mutex> guard(stops.lock);
    if (!stops.signalled) {
        const OutputPrefixScope whole{QString()};
        PrintError(QStringLiteral("stopping"));
    }
    stops.signalled = true;
    // A further signal also gives up the disconnect's wait for its answer.
    for (LinkClient *client : stops.clients)
        client->Interrupt();
}

void StopSignals::Enlist(LinkClient *client)
{
    StopList &stops = Stops();
    const std::lock_guard<std::mutex> guard(stops.lock);
    stops.clients.push_back(client);
    // Tested under the lock Take() holds, so a client is either listed in time for its loop or
    // finds signalled set.
    if (stops.signalled)
        client->Interrupt();
}

void StopSignals::Discharge(LinkClient *client)
{
    StopList &stops = Stops();
    const std::lock_guard<std::mutex> guard(stops.lock);
    stops.clients.erase(std::remove(stops.clients.begin(), stops.clients.end(), client), stops.clients.end());
}

LinkClient::LinkClient(const ComportSetting &setting)
    : m_setting(setting), m_prefix(CurrentOutputPrefix()), m_signals(StopSignals::Hold()), m_worker(*this)
{
    // Enlist() may call Interrupt() at once, so it waits until the members are built.
    StopSignals::Enlist(this);
}

LinkClient::~LinkClient()
{
    // Waits for a Take() in progress; after it no signal reaches this object while it is torn
    // down.
    StopSignals::Discharge(this);
    m_worker.Shutdown();
}

void LinkClient::Interrupt()
{
    m_interrupted = true;
    // Read after the flag is set, and Exchange() sets its stop before it
    // looks at the flag: either the exchange sees the flag, or the
    // interrupt sees the exchange's stop.
    const std::lock_guard<std::mutex> guard(m_stopLock);
    if (m_stop)
        m_stop->store(true);
    if (m_onInterrupt)
        m_onInterrupt();
}

// Once this returns, the former callback is neither running nor called again. An earlier interrupt
// is told at once, and perhaps again by an Interrupt() still waiting for the lock, so a repeat
// must do no harm.
void LinkClient::SetOnInterrupt(std::function<void()> stop)
{
    const std::lock_guard<std::mutex> guard(m_stopLock);
    m_onInterrupt = std::move(stop);
    if (m_onInterrupt && m_interrupted.load())
        m_onInterrupt();
}

LinkReply LinkClient::Exchange(const LinkRequest &request)
{
    // Signals that arrived while no exchange was waited for, too.
    StopSignals::Take();
    // Made after Take(), so signals that were already waiting do not cancel a disconnect; one
    // taken in later sets this new stop.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    {
        const std::lock_guard<std::mutex> guard(m_stopLock);
        m_stop = stop;
    }
    if (m_interrupted.load() && request.kind != LinkRequest::Kind::Disconnect)
        return LinkReply();
    m_done = false;
    m_reply = LinkReply();
    // The job holds its own copy of request and a share of stop. Its reply is stored on the
    // client's thread, so m_reply and m_done need no lock.
    const bool posted = m_worker.Post([this, stop, request](LinkSession &link) {
        const LinkReply reply = link.Exchange(request, *stop);
        PostTo(&m_context, [this, reply] {
            m_reply = reply;
            m_done = true;
            if (m_loop)
                m_loop->quit();
        });
    });
    if (!posted) {
        PrintError(QStringLiteral("cannot start the link thread"));
        return LinkReply();
    }
    QEventLoop loop;
    m_loop = &loop;
    if (!m_done)
        loop.exec();
    m_loop = nullptr;
    return m_reply;
}

bool LinkClient::Connect()
{
    const LinkReply reply = Exchange(LinkRequest::Connect(m_setting));
    if (reply.Ok())
        return true;
    if (!reply.portProblem.isEmpty())
        PrintError(reply.portProblem);
    else if (m_interrupted.load())
        Exchange(LinkRequest::Disconnect());
    return false;
}

bool LinkClient::ReadVisit(uint16_t first, uint16_t last, QByteArray &bytes)
{
    bytes.clear();
    if (!Connect())
        return false;
    const LinkReply reply = Exchange(LinkRequest::Read(first, last));
    if (reply.Ok())
        bytes = reply.bytes;
    // Sent after a failed read too, since the connect succeeded. If only this step fails, the
    // caller still gets the bytes along with false.
    const bool disconnected = Exchange(LinkRequest::Disconnect()).Ok();
    return reply.Ok() && disconnected && !Interrupted();
}

void LinkClient::OnDebugInfo(QString line, int)
{
    const OutputPrefixScope prefix(m_prefix);
    PrintDebugLine(line);
}
