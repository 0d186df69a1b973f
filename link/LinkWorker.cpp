#include "link/LinkWorker.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <new>

#include "link/CCommunication.h"
#include "link/SerialLine.h"
#include "threading/ThreadHandover.h"

namespace {

// The device has this long, from the end of sending, to answer.
constexpr int kAnswerWindowMs = 5000;
// Longest single wait for bytes, so a stop request is seen this soon.
constexpr int kPollMs = 100;
// Draining throws stale bytes away before a request. A late frame that
// slips past it is skipped by the answer wait, so draining only tidies the
// line: it takes what is already there and waits only while a burst is
// still coming in, never on a quiet line, and never longer than this, so a
// line that never falls quiet still lets the transaction go on.
constexpr int kDrainBoundMs = 100;
// A burst counts as over once no byte has come for this many character
// times, but never later than a tidy-up is worth at a low rate.
constexpr int kDrainQuietChars = 4;
constexpr qint64 kDrainQuietMaxUs = 20000;

using StopFlag = std::atomic<bool>;

} // namespace

class LinkWorkerPrivate final : private LinkSession
{
public:
    LinkWorkerPrivate(COnInfoListener *info, COnDebugListener &debug)
        : m_info(info), m_debug(debug), m_context(new QObject)
    {
        m_context->moveToThread(&m_thread);
        QObject::connect(&m_thread, &QThread::started, [this] { m_threadUp = true; });
        // The thread closes its dispatcher's wake-up descriptor after this;
        // the owner's last wake-up of it, from quit(), must be seen to come first.
        QObject::connect(&m_thread, &QThread::finished, [this] {
            while (!m_quitSent.load())
                QThread::yieldCurrentThread();
        });
    }
    ~LinkWorkerPrivate() { delete m_context; }

    // Owner's side (the thread that made the worker).
    bool Start();
    bool Post(LinkWorker::Job job);
    bool EnsureThread();
    void RequestStop();
    void Shutdown();
    std::atomic<int> m_pending{0};

private:
    enum class Got { Bytes, Nothing, Broken };
    // What one read brought.
    struct Chunk
    {
        uint8_t bytes[kMaxFrame];
        int count = 0;
    };
    enum class Wait { Frame, Stopped, TimedOut, Broken };

    // Worker thread only.
    void RunCommand(const StopFlag &stop);
    // LinkSession: the exchanges a job asks for.
    LinkReply Exchange(const LinkRequest &request, const StopFlag &stop) override;
    void Debug(const QString &line, int level) override;
    bool ShuttingDown() const override { return m_abortAll.load(); }
    // One command each, with the pane's lines of the window's button for it.
    // portFailed hears why a port would not open, before "OpenPort Fail!".
    LinkReply ConnectExchange(const ComportSetting &setting, const std::function<void(const QString &)> &portFailed);
    LinkReply ReadExchange(uint16_t first, uint16_t last, bool quiet);
    LinkReply WriteExchange(const QByteArray &payload);
    LinkReply DisconnectExchange();
    LinkReply AwaitDeparture(const ComportSetting &setting, int quietMs, int maxMs);
    // On failure, reason says why in the operator's words.
    bool OpenPort(const ComportSetting &setting, QString &reason);
    void ClosePort();
    bool TransactConnect();
    LinkReply::Answer TransactWrite(const uint8_t *payload, int32_t length);
    // The write command's run after "WRITE Start......": the listener's
    // payload and its frame.
    bool WriteRun();
    bool TransactRead(uint8_t *buffer, int32_t &length);
    bool TransactDisconnect();

    bool Stopped() const { return m_stop->load() || m_abortAll.load(); }
    // Reads at most limit bytes.
    Got ReadSome(Chunk &chunk, int waitMs, int limit);
    void Drain();
    // The number of the frame's bytes handed to the driver.
    int Send(const uint8_t *bytes, int count);
    // Without an answer clock: the announcement wait, which takes the first
    // complete frame. With one: an answer wait, which skips frames that
    // answer another command.
    Wait WaitForFrame(CCommunication &cmd, const QElapsedTimer *answerClock);
    // Drain, send, wait; the reply check's code for the answer that came, or
    // kNotSent when no byte of the request left, or kNoAnswer.
    enum : int { kNotSent = -100, kNoAnswer = -101 };
    int Exchange(CCommunication &cmd);
    void WaitForRuns();

    // Listener calls stop for good once the owner shuts the worker down, so
    // nothing reaches a window that is going away.
    void Debug(const char *line, int level);
    bool Listening() const { return !m_detached.load(); }

    COnInfoListener *m_info; // null for a worker that only runs jobs
    COnDebugListener &m_debug;
    QThread m_thread;
    QObject *m_context; // lives on m_thread; runs are queued to it
    std::shared_ptr<StopFlag> m_lastStop;
    bool m_shutDown = false;
    std::atomic<bool> m_detached{false};
    std::atomic<bool> m_abortAll{false};
    std::atomic<bool> m_threadUp{false}; // set on the thread once its event loop can be woken
    std::atomic<bool> m_quitSent{false}; // set by the owner once it has asked the thread to end

    const StopFlag *m_stop = nullptr;
    SerialLine m_line; // opened, used and closed on the worker thread only
    uint32_t m_baud = 115200;
    uint8_t m_data[kMaxPayload] = {};
};

bool LinkWorkerPrivate::EnsureThread()
{
    if (m_shutDown)
        return false;
    if (!m_thread.isRunning()) {
        m_thread.start();
        if (!m_thread.isRunning())
            return false;
        // A post wakes the thread's event dispatcher, which the thread makes
        // as it starts. Qt orders the two with a futex ThreadSanitizer cannot
        // see; waiting for the thread to be up, once, gives it an order it can.
        while (!m_threadUp.load())
            QThread::yieldCurrentThread();
    }
    return true;
}

bool LinkWorkerPrivate::Start()
{
    if (!EnsureThread())
        return false;
    auto stop = std::make_shared<StopFlag>(false);
    ++m_pending;
    const bool queued = PostTo(m_context, [this, stop] {
        RunCommand(*stop);
        --m_pending;
    });
    if (!queued) {
        --m_pending;
        return false;
    }
    m_lastStop = stop;
    return true;
}

bool LinkWorkerPrivate::Post(LinkWorker::Job job)
{
    if (!job || !EnsureThread())
        return false;
    ++m_pending;
    const bool queued = PostTo(m_context, [this, job = std::move(job)] {
        LinkSession &session = *this;
        job(session);
        --m_pending;
    });
    if (!queued)
        --m_pending;
    return queued;
}

void LinkWorkerPrivate::RequestStop()
{
    if (m_lastStop)
        m_lastStop->store(true);
}

void LinkWorkerPrivate::WaitForRuns()
{
    // A run may be blocked in a call that the owner's thread must carry out,
    // so that thread keeps handling events while it waits.
    if (!QCoreApplication::instance()) {
        while (m_pending.load() > 0)
            QThread::msleep(5);
        return;
    }
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(5);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (m_pending.load() == 0)
            loop.quit();
    });
    poll.start();
    if (m_pending.load() > 0)
        loop.exec();
}

void LinkWorkerPrivate::Shutdown()
{
    if (m_shutDown)
        return;
    m_shutDown = true;
    m_abortAll = true;
    m_detached = true;
    if (!m_thread.isRunning())
        return;
    if (QThread::currentThread() == &m_thread)
        return; // called from inside a run: it cannot wait for itself
    WaitForRuns();
    // The port belongs to the worker thread; close it there.
    RunBlockingOn(m_context, [this] { ClosePort(); });
    m_thread.quit();
    m_quitSent = true;
    m_thread.wait();
}

void LinkWorkerPrivate::Debug(const char *line, int level)
{
    Debug(QString::fromLatin1(line), level);
}

void LinkWorkerPrivate::Debug(const QString &line, int level)
{
    if (Listening())
        m_debug.OnDebugInfo(line, level);
}

void LinkWorkerPrivate::RunCommand(const StopFlag &stop)
{
    m_stop = &stop;
    if (!Listening() || !m_info)
        return;
    const CommandCode command = m_info->OnGetCommand();
    bool outcome = false;
    // A run stopped before its turn came ends at once. The command it would
    // read now is the stop's own disconnect, queued behind it: run here with
    // the stop raised, that disconnect would fail unsent and close the port,
    // and the real one would then find no port and leave the unit connected.
    if (Stopped()) {
        m_info->OnCommandResult(command, 0);
        m_stop = nullptr;
        return;
    }
    switch (command) {
    case kCommandWrite:
        Debug("WRITE Start......", 5);
        outcome = WriteRun();
        Debug(outcome ? "WRITE Success!" : "WRITE Fail!", outcome ? 4 : 2);
        break;
    case kCommandRead: {
        uint16_t first = 0;
        uint16_t last = 0;
        m_info->OnGetReadRange(first, last);
        const LinkReply reply = ReadExchange(first, last, false);
        outcome = reply.Ok();
        // The reply's first four payload bytes are the device's own; the
        // check guarantees at least one OTP byte after them.
        if (outcome && Listening())
            m_info->OnReadData(first, last, reinterpret_cast<const uint8_t *>(reply.bytes.constData()),
                              int(reply.bytes.size()));
        break;
    }
    case kCommandConnect: {
        ComportSetting setting;
        if (Listening())
            m_info->OnGetComport(setting.portName, setting.line);
        outcome = ConnectExchange(setting, [this](const QString &reason) {
                      if (Listening())
                          m_info->OnOpenPortFail(reason);
                  }).Ok();
        break;
    }
    case kCommandDisconnect:
        outcome = DisconnectExchange().Ok();
        break;
    default:
        break;
    }
    if (Listening())
        m_info->OnCommandResult(m_info->OnGetCommand(), outcome ? 1 : 0);
    m_stop = nullptr;
}

LinkReply LinkWorkerPrivate::Exchange(const LinkRequest &request, const StopFlag &stop)
{
    // A job's exchanges each have their stop; the worker's end stops them all.
    const StopFlag *const outer = m_stop;
    m_stop = &stop;
    LinkReply reply;
    switch (request.kind) {
    case LinkRequest::Kind::Connect:
        reply = ConnectExchange(request.setting, {});
        break;
    case LinkRequest::Kind::Read:
        reply = ReadExchange(request.first, request.last, request.quiet);
        break;
    case LinkRequest::Kind::Write:
        reply = WriteExchange(request.payload);
        break;
    case LinkRequest::Kind::Disconnect:
        reply = DisconnectExchange();
        break;
    case LinkRequest::Kind::AwaitDeparture:
        reply = AwaitDeparture(request.setting, request.quietMs, request.maxMs);
        break;
    }
    m_stop = outer;
    return reply;
}

LinkReply LinkWorkerPrivate::ConnectExchange(const ComportSetting &setting,
                                             const std::function<void(const QString &)> &portFailed)
{
    LinkReply reply;
    Debug("CONNECT Start......", 5);
    if (!Listening() || !OpenPort(setting, reply.portProblem)) {
        if (!reply.portProblem.isEmpty() && portFailed)
            portFailed(reply.portProblem);
        Debug("OpenPort Fail!", 2);
        return reply;
    }
    Debug("OpenPort Success!", 4);
    if (TransactConnect()) {
        reply.answer = LinkReply::Answer::Ok;
        Debug("CONNECT Success!", 4);
        return reply;
    }
    reply.answer = LinkReply::Answer::NoAnswer;
    // A stopped connect leaves the port to the disconnect run that follows.
    if (!Stopped())
        ClosePort();
    Debug("CONNECT Fail!", 2);
    return reply;
}

LinkReply LinkWorkerPrivate::ReadExchange(uint16_t first, uint16_t last, bool quiet)
{
    LinkReply reply;
    if (!quiet)
        Debug("READ Start......", 5);
    m_data[0] = uint8_t(first & 0xFF);
    m_data[1] = uint8_t(first >> 8);
    m_data[2] = uint8_t(last & 0xFF);
    m_data[3] = uint8_t(last >> 8);
    int32_t length = 4;
    if (Listening() && TransactRead(m_data, length)) {
        reply.answer = LinkReply::Answer::Ok;
        reply.bytes = QByteArray(reinterpret_cast<const char *>(m_data) + 4, std::max(0, length - 4));
        if (!quiet)
            Debug("READ Success!", 4);
        return reply;
    }
    reply.answer = LinkReply::Answer::NoAnswer;
    if (!quiet)
        Debug("READ Fail!", 2);
    return reply;
}

LinkReply LinkWorkerPrivate::WriteExchange(const QByteArray &payload)
{
    LinkReply reply;
    if (payload.size() <= kMaxPayload && Listening())
        reply.answer = TransactWrite(reinterpret_cast<const uint8_t *>(payload.constData()), int32_t(payload.size()));
    return reply;
}

LinkReply LinkWorkerPrivate::DisconnectExchange()
{
    LinkReply reply;
    Debug("DISCONNECT Start......", 5);
    const bool outcome = TransactDisconnect();
    reply.answer = outcome ? LinkReply::Answer::Ok : LinkReply::Answer::NoAnswer;
    Debug(outcome ? "Flatform Disconnect Success!" : "Flatform Disconnect Fail!", outcome ? 4 : 2);
    ClosePort();
    Debug("DISCONNECT Success!", 4);
    return reply;
}

LinkReply LinkWorkerPrivate::AwaitDeparture(const ComportSetting &setting, int quietMs, int maxMs)
{
    LinkReply reply;
    if (!m_line.IsOpen() && !OpenPort(setting, reply.portProblem))
        return reply;
    // A unit in the fixture that is not connected announces itself every
    // few hundred milliseconds; any byte from it is a sign it is still there.
    QElapsedTimer quiet;
    quiet.start();
    QElapsedTimer whole;
    whole.start();
    Chunk chunk;
    for (;;) {
        if (Stopped())
            return reply;
        if (maxMs > 0 && whole.elapsed() >= maxMs) {
            reply.answer = LinkReply::Answer::NoAnswer;
            return reply;
        }
        const qint64 left = qint64(quietMs) - quiet.elapsed();
        if (left <= 0) {
            reply.answer = LinkReply::Answer::Ok;
            return reply;
        }
        switch (ReadSome(chunk, int(std::min<qint64>(left, kPollMs)), int(sizeof chunk.bytes))) {
        case Got::Broken:
            reply.answer = LinkReply::Answer::NoAnswer;
            return reply;
        case Got::Bytes:
            quiet.restart();
            break;
        case Got::Nothing:
            break;
        }
    }
}

bool LinkWorkerPrivate::OpenPort(const ComportSetting &setting, QString &reason)
{
    // A port still held (a stopped connect's) gives way to the new one.
    ClosePort();
    if (!m_line.Open(setting.portName, setting.line, reason))
        return false;
    m_baud = setting.line.baudRate;
    return true;
}

void LinkWorkerPrivate::ClosePort()
{
    m_line.Close();
}

LinkWorkerPrivate::Got LinkWorkerPrivate::ReadSome(Chunk &chunk, int waitMs, int limit)
{
    chunk.count = 0;
    if (!m_line.IsOpen()) {
        // Without a port every read fails at once; pace the caller's loop as
        // an empty read would.
        QThread::msleep(unsigned(waitMs));
        return Got::Nothing;
    }
    switch (m_line.WaitForInput(int64_t(waitMs) * 1000)) {
    case SerialLine::Input::Broken:
        return Got::Broken; // the line is gone: waiting on would only spin
    case SerialLine::Input::Quiet:
        return Got::Nothing;
    case SerialLine::Input::Ready:
        break;
    }
    chunk.count = m_line.Read(chunk.bytes, std::clamp(limit, 1, int(sizeof chunk.bytes)));
    if (chunk.count < 0) {
        chunk.count = 0;
        return Got::Broken;
    }
    return chunk.count > 0 ? Got::Bytes : Got::Nothing;
}

void LinkWorkerPrivate::Drain()
{
    if (!m_line.IsOpen())
        return;
    // On a line that is quiet, as it is between a device's answer and the
    // next request, this is one read that finds nothing. Bytes found may be
    // the head of a burst: then the line must stay quiet for a few
    // character times before the request goes, within the bound, and a stop
    // ends it.
    const qint64 charsUs = (kDrainQuietChars * 10 * 1000000LL + m_baud - 1) / std::max<uint32_t>(m_baud, 1);
    const qint64 windowUs = std::min(charsUs, kDrainQuietMaxUs);
    uint8_t sink[kMaxFrame];
    QElapsedTimer clock;
    for (;;) {
        if (m_line.Read(sink, int(sizeof sink)) > 0) {
            if (!clock.isValid())
                clock.start();
            if (Stopped() || clock.elapsed() >= kDrainBoundMs)
                return;
            continue;
        }
        if (!clock.isValid())
            return;
        const qint64 leftUs = qint64(kDrainBoundMs) * 1000 - clock.nsecsElapsed() / 1000;
        if (Stopped() || leftUs <= 0)
            return;
        if (m_line.WaitForInput(std::min({windowUs, leftUs, qint64(kPollMs) * 1000})) != SerialLine::Input::Ready)
            return;
    }
}

int LinkWorkerPrivate::Send(const uint8_t *bytes, int count)
{
    if (!m_line.IsOpen())
        return 0;
    // Every frame, the write frame above all, goes to the driver in one
    // write: a process killed while sending then leaves the whole frame or
    // none of it, never a head that the next process's bytes would complete
    // into a frame of their making, burnt into the unit if its sum happened
    // to fit. Write results are not judged: a lost request shows as a
    // missing answer.
    return std::max(0, m_line.Write(bytes, count, std::max(50, 3 * count + 2)));
}

LinkWorkerPrivate::Wait LinkWorkerPrivate::WaitForFrame(CCommunication &cmd, const QElapsedTimer *answerClock)
{
    Chunk chunk;
    // Bytes read but not yet fed: those behind a skipped frame.
    int fed = 0;
    for (;;) {
        if (fed == chunk.count) {
            int waitMs = kPollMs;
            if (answerClock)
                waitMs = int(std::clamp<qint64>(kAnswerWindowMs - answerClock->elapsed(), 1, kPollMs));
            fed = 0;
            // No further than the frame at hand: what follows it stays on
            // the line, as for a device that sends its announcement right
            // behind its disconnect answer, for the next connect to find.
            if (ReadSome(chunk, waitMs, cmd.MissingBytes()) == Got::Broken)
                return Wait::Broken;
        }
        if (fed < chunk.count) {
            int32_t used = 0;
            const int complete = cmd.ReceiveBytes(chunk.bytes + fed, int32_t(chunk.count - fed), used);
            fed += used;
            if (complete == 1) {
                if (!answerClock || !cmd.AnswersAnotherCommand())
                    return Wait::Frame;
                // A frame that answers another command came late or twice:
                // it neither answers nor fails this one.
                const QByteArray frame(reinterpret_cast<const char *>(cmd.ReceivedFrame()), cmd.ReceivedFrameLength());
                Debug(QStringLiteral("Stale Frame Skipped: ") + QString::fromLatin1(frame.toHex(' ').toUpper()), 5);
            }
        }
        if (Stopped())
            return Wait::Stopped;
        if (answerClock && answerClock->elapsed() >= kAnswerWindowMs)
            return Wait::TimedOut;
    }
}

int LinkWorkerPrivate::Exchange(CCommunication &cmd)
{
    Drain();
    // A stop seen while draining: the request never goes out.
    if (Stopped())
        return kNotSent;
    uint8_t frame[kMaxFrame];
    int32_t length = 0;
    if (!cmd.BuildRequest(frame, length))
        return kNotSent;
    const bool sent = Send(frame, length) > 0;
    QElapsedTimer answerClock;
    answerClock.start();
    // The first frame that answers this command decides; there is no second
    // chance. Without a port nothing leaves, and the wait runs its window
    // all the same.
    const Wait wait = WaitForFrame(cmd, &answerClock);
    if (!sent)
        return kNotSent;
    return wait == Wait::Frame ? cmd.CheckReply() : kNoAnswer;
}

LinkReply::Answer LinkWorkerPrivate::TransactWrite(const uint8_t *payload, int32_t length)
{
    std::unique_ptr<CCommWriteOtp> cmd(new (std::nothrow) CCommWriteOtp);
    if (!cmd || !cmd->SetRequestPayload(payload, length))
        return LinkReply::Answer::NotSent;
    switch (Exchange(*cmd)) {
    case CCommunication::kReplyOk:
        return LinkReply::Answer::Ok;
    case kNotSent:
        return LinkReply::Answer::NotSent;
    case CCommunication::kReplyRefused:
        return LinkReply::Answer::Refused;
    default:
        return LinkReply::Answer::NoAnswer;
    }
}

bool LinkWorkerPrivate::WriteRun()
{
    if (!Listening())
        return false;
    int32_t length = 0;
    m_info->OnGetWriteData(m_data, length);
    return TransactWrite(m_data, length) == LinkReply::Answer::Ok;
}

bool LinkWorkerPrivate::TransactRead(uint8_t *buffer, int32_t &length)
{
    std::unique_ptr<CCommReadOtp> cmd(new (std::nothrow) CCommReadOtp);
    if (!cmd || !cmd->SetRequestPayload(buffer, length))
        return false;
    if (Exchange(*cmd) != CCommunication::kReplyOk)
        return false;
    length = cmd->ReplyPayloadLength();
    std::memcpy(buffer, cmd->ReplyPayload(), size_t(length));
    return true;
}

bool LinkWorkerPrivate::TransactDisconnect()
{
    std::unique_ptr<CCommWriteDisconnectOtpCmd> cmd(new (std::nothrow) CCommWriteDisconnectOtpCmd);
    if (!cmd)
        return false;
    return Exchange(*cmd) == CCommunication::kReplyDisconnected;
}

bool LinkWorkerPrivate::TransactConnect()
{
    std::unique_ptr<CCommReadConnectOtpCmd> cmd(new (std::nothrow) CCommReadConnectOtpCmd);
    if (!cmd)
        return false;
    // No draining before the announcement: one that came before the port
    // was asked for is as good as a fresh one. The device decides when it
    // announces, so only a stop request (or a dead line) ends this wait.
    for (;;) {
        if (WaitForFrame(*cmd, nullptr) != Wait::Frame)
            return false;
        if (cmd->CheckReply() == CCommunication::kReplyConnected)
            break;
    }
    // The announcement wait stops at the announcement's last byte. What lies
    // behind it may be answers a process that died asked for, a connect
    // answer among them, byte for byte the one this request waits for: the
    // connection's first request drains them as every later one does.
    uint8_t frame[kMaxFrame];
    int32_t length = 0;
    if (!cmd->BuildRequest(frame, length))
        return false;
    Drain();
    if (Stopped())
        return false;
    Send(frame, length);
    QElapsedTimer answerClock;
    answerClock.start();
    return WaitForFrame(*cmd, &answerClock) == Wait::Frame && cmd->CheckReply() == CCommunication::kReplyConnected;
}

LinkWorker::LinkWorker(COnInfoListener &info, COnDebugListener &debug)
    : d(new LinkWorkerPrivate(&info, debug))
{
}

LinkWorker::LinkWorker(COnDebugListener &debug) : d(new LinkWorkerPrivate(nullptr, debug)) {}

LinkWorker::~LinkWorker()
{
    Shutdown();
    delete d;
}

bool LinkWorker::Start() { return d->Start(); }

bool LinkWorker::Post(Job job) { return d->Post(std::move(job)); }

bool LinkWorker::IsRunning() const { return d->m_pending.load() > 0; }

void LinkWorker::RequestStop() { d->RequestStop(); }

void LinkWorker::Shutdown() { d->Shutdown(); }
