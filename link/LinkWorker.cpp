#include "link/LinkWorker.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QSerialPort>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>

#include <poll.h>
#include <time.h>

#include "link/CCommunication.h"
#include "link/ThreadHandover.h"

namespace {

// The device has this long, from the end of sending, to answer.
constexpr int kAnswerWindowMs = 5000;
// Longest single wait for bytes, so a stop request is seen this soon.
constexpr int kPollMs = 100;
// Draining throws stale bytes away; a line that never falls quiet must still
// let the transaction go on.
constexpr int kDrainBoundMs = 300;
// Longest a single byte of the write frame may take to reach the driver.
constexpr int kByteWriteTimeoutMs = 5;

using StopFlag = std::atomic<bool>;

} // namespace

class LinkWorkerPrivate
{
public:
    LinkWorkerPrivate(COnInfoListener &info, COnDebugListener &debug)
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
    void RequestStop();
    void Shutdown();
    std::atomic<int> m_pending{0};

private:
    enum class Got { Bytes, Nothing, Broken };
    enum class Wait { Frame, Stopped, TimedOut, Broken };

    // Worker thread only.
    void RunCommand(const StopFlag &stop);
    bool OpenPort(const ComportSetting &setting);
    void ClosePort();
    bool TransactConnect();
    bool TransactWrite(const uint8_t *payload, int32_t length);
    bool TransactRead(uint8_t *buffer, int32_t &length);
    bool TransactDisconnect();

    bool Stopped() const { return m_stop->load() || m_abortAll.load(); }
    Got ReadSome(QByteArray &bytes, int waitMs);
    void Drain();
    // True when bytes are buffered or arrive within waitUs microseconds.
    bool InputPending(int waitUs);
    // The other end is gone or the adapter was pulled: nothing more will pass.
    bool LineBroken() const;
    void Send(const uint8_t *bytes, int count, bool bytePerWrite);
    Wait WaitForFrame(CCommunication &cmd, const QElapsedTimer *answerClock);
    bool Exchange(CCommunication &cmd, int successCode, bool bytePerWrite);
    void WaitForRuns();

    // Listener calls stop for good once the owner shuts the worker down, so
    // nothing reaches a window that is going away.
    void Debug(const char *line, int level);
    bool Listening() const { return !m_detached.load(); }

    COnInfoListener &m_info;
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
    QSerialPort *m_port = nullptr;
    uint32_t m_baud = 115200;
    QElapsedTimer m_lastBytes; // when this port last delivered bytes
    uint8_t m_data[kMaxPayload] = {};
};

bool LinkWorkerPrivate::Start()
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
    if (Listening())
        m_debug.OnDebugInfo(QString::fromLatin1(line), level);
}

void LinkWorkerPrivate::RunCommand(const StopFlag &stop)
{
    m_stop = &stop;
    if (!Listening())
        return;
    const CommandCode command = m_info.OnGetCommand();
    bool outcome = false;
    switch (command) {
    case kCommandWrite: {
        Debug("WRITE Start......", 5);
        int32_t length = 0;
        if (Listening()) {
            m_info.OnGetWriteData(m_data, length);
            outcome = TransactWrite(m_data, length);
        }
        Debug(outcome ? "WRITE Success!" : "WRITE Fail!", outcome ? 4 : 2);
        break;
    }
    case kCommandRead: {
        Debug("READ Start......", 5);
        uint16_t first = 0;
        uint16_t last = 0;
        if (Listening()) {
            m_info.OnGetReadRange(first, last);
            m_data[0] = uint8_t(first & 0xFF);
            m_data[1] = uint8_t(first >> 8);
            m_data[2] = uint8_t(last & 0xFF);
            m_data[3] = uint8_t(last >> 8);
            int32_t length = 4;
            outcome = TransactRead(m_data, length);
            if (outcome) {
                Debug("READ Success!", 4);
                // The reply's first four payload bytes are the device's own;
                // the check guarantees at least one OTP byte after them.
                if (Listening())
                    m_info.OnReadData(first, last, m_data + 4, length - 4);
            }
        }
        if (!outcome)
            Debug("READ Fail!", 2);
        break;
    }
    case kCommandConnect: {
        Debug("CONNECT Start......", 5);
        ComportSetting setting;
        if (Listening())
            m_info.OnGetComport(setting.portName, setting.line);
        if (!Listening() || !OpenPort(setting)) {
            Debug("OpenPort Fail!", 2);
            break;
        }
        Debug("OpenPort Success!", 4);
        outcome = TransactConnect();
        if (outcome) {
            Debug("CONNECT Success!", 4);
        } else {
            // A stopped connect leaves the port to the disconnect run that follows.
            if (!Stopped())
                ClosePort();
            Debug("CONNECT Fail!", 2);
        }
        break;
    }
    case kCommandDisconnect:
        Debug("DISCONNECT Start......", 5);
        outcome = TransactDisconnect();
        Debug(outcome ? "Flatform Disconnect Success!" : "Flatform Disconnect Fail!", outcome ? 4 : 2);
        ClosePort();
        Debug("DISCONNECT Success!", 4);
        break;
    default:
        break;
    }
    if (Listening())
        m_info.OnCommandResult(m_info.OnGetCommand(), outcome ? 1 : 0);
    m_stop = nullptr;
}

bool LinkWorkerPrivate::OpenPort(const ComportSetting &setting)
{
    // A port still held (a stopped connect's) gives way to the new one.
    ClosePort();
    if (setting.portName.isEmpty())
        return false;
    auto *port = new (std::nothrow) QSerialPort;
    if (!port)
        return false;
    port->setPortName(setting.portName);
    if (!port->open(QIODevice::ReadWrite)) {
        delete port;
        return false;
    }

    const LineSettings &line = setting.line;
    static const QSerialPort::Parity parities[] = {QSerialPort::NoParity, QSerialPort::OddParity,
                                                   QSerialPort::EvenParity, QSerialPort::MarkParity,
                                                   QSerialPort::SpaceParity};
    static const QSerialPort::StopBits stops[] = {QSerialPort::OneStop, QSerialPort::OneAndHalfStop,
                                                  QSerialPort::TwoStop};
    const bool configured = line.baudRate > 0 && line.baudRate <= uint32_t(INT32_MAX)
        && line.byteSize >= 5 && line.byteSize <= 8 && line.parity <= 4 && line.stopBits <= 2
        && port->setBaudRate(qint32(line.baudRate))
        && port->setDataBits(QSerialPort::DataBits(line.byteSize))
        && port->setParity(parities[line.parity])
        && port->setStopBits(stops[line.stopBits]);
    if (!configured) {
        // Closed again so that the next connect can open the same port.
        port->close();
        delete port;
        return false;
    }
    m_port = port;
    m_baud = line.baudRate;
    m_lastBytes.invalidate();
    return true;
}

void LinkWorkerPrivate::ClosePort()
{
    if (!m_port)
        return;
    m_port->close();
    delete m_port;
    m_port = nullptr;
}

LinkWorkerPrivate::Got LinkWorkerPrivate::ReadSome(QByteArray &bytes, int waitMs)
{
    bytes.clear();
    if (!m_port || !m_port->isOpen()) {
        // Without a port every read fails at once; pace the caller's loop as
        // an empty read would.
        QThread::msleep(unsigned(waitMs));
        return Got::Nothing;
    }
    if (m_port->bytesAvailable() == 0 && !m_port->waitForReadyRead(waitMs)) {
        const QSerialPort::SerialPortError error = m_port->error();
        if (error != QSerialPort::NoError && error != QSerialPort::TimeoutError)
            return Got::Broken; // the line is gone: waiting on would only spin
        m_port->clearError();
        return Got::Nothing;
    }
    bytes = m_port->readAll();
    if (bytes.isEmpty())
        return Got::Nothing;
    m_lastBytes.start();
    return Got::Bytes;
}

bool LinkWorkerPrivate::LineBroken() const
{
    const QSerialPort::SerialPortError error = m_port->error();
    return error == QSerialPort::ReadError || error == QSerialPort::WriteError
        || error == QSerialPort::ResourceError;
}

bool LinkWorkerPrivate::InputPending(int waitUs)
{
    if (m_port->bytesAvailable() > 0)
        return true;
    // Qt waits in whole milliseconds; a quiet window is a fraction of one at
    // production rates, so the descriptor is watched directly. Nothing is
    // read here: what arrives stays for the port to deliver or discard.
    pollfd watch = {int(m_port->handle()), POLLIN, 0};
    const timespec wait = {waitUs / 1000000, long(waitUs % 1000000) * 1000};
    if (::ppoll(&watch, 1, &wait, nullptr) <= 0)
        return false;
    // A hung-up line reads as readable for ever; there is nothing to drain.
    return (watch.revents & POLLIN) && !(watch.revents & (POLLERR | POLLHUP | POLLNVAL));
}

void LinkWorkerPrivate::Drain()
{
    if (!m_port || !m_port->isOpen())
        return;
    // The line counts as quiet once no byte has come for two character
    // times, but never less than a millisecond: USB adapters and the
    // virtual device hand bytes over in bursts about that far apart. Time
    // since the last byte this link saw counts towards the window, so a
    // line that fell quiet during the previous answer costs little.
    const qint64 windowUs = std::max<qint64>(1000, (2 * 10 * 1000000LL + m_baud - 1) / std::max<uint32_t>(m_baud, 1));
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        const bool pending = InputPending(0);
        m_port->clear(QSerialPort::Input); // Qt's buffer and the driver's alike
        if (pending)
            m_lastBytes.start();
        if (Stopped() || clock.elapsed() >= kDrainBoundMs)
            return;
        const qint64 quietUs = m_lastBytes.isValid() ? m_lastBytes.nsecsElapsed() / 1000 : 0;
        if (quietUs >= windowUs)
            return;
        if (!InputPending(int(windowUs - quietUs)))
            return;
    }
}

void LinkWorkerPrivate::Send(const uint8_t *bytes, int count, bool bytePerWrite)
{
    if (!m_port || !m_port->isOpen())
        return;
    const char *data = reinterpret_cast<const char *>(bytes);
    // Write results are not judged: a lost request shows as a missing answer.
    if (bytePerWrite) {
        // One byte per write to the driver. flush() hands the byte over
        // without waiting for the line; only a driver that takes nothing
        // is waited for, up to one byte's write time-out, after which the
        // byte is given up as the port would, so that it never goes out
        // merged with the next one.
        for (int i = 0; i < count; ++i) {
            m_port->write(data + i, 1);
            m_port->flush();
            if (m_port->bytesToWrite() > 0 && !m_port->waitForBytesWritten(kByteWriteTimeoutMs))
                m_port->clear(QSerialPort::Output);
            if (LineBroken())
                break;
        }
    } else {
        m_port->write(data, count);
        const int budget = std::max(50, 3 * count + 2);
        while (m_port->bytesToWrite() > 0 && m_port->waitForBytesWritten(budget)) {
        }
    }
    m_port->clearError();
}

LinkWorkerPrivate::Wait LinkWorkerPrivate::WaitForFrame(CCommunication &cmd, const QElapsedTimer *answerClock)
{
    QByteArray bytes;
    for (;;) {
        int waitMs = kPollMs;
        if (answerClock)
            waitMs = int(std::clamp<qint64>(kAnswerWindowMs - answerClock->elapsed(), 1, kPollMs));
        const Got got = ReadSome(bytes, waitMs);
        if (got == Got::Broken)
            return Wait::Broken;
        if (got == Got::Bytes
            && cmd.ReceiveBytes(reinterpret_cast<const uint8_t *>(bytes.constData()), int32_t(bytes.size())) == 1)
            return Wait::Frame;
        if (Stopped())
            return Wait::Stopped;
        if (answerClock && answerClock->elapsed() >= kAnswerWindowMs)
            return Wait::TimedOut;
    }
}

bool LinkWorkerPrivate::Exchange(CCommunication &cmd, int successCode, bool bytePerWrite)
{
    Drain();
    uint8_t frame[kMaxFrame];
    int32_t length = 0;
    if (!cmd.BuildRequest(frame, length))
        return false;
    Send(frame, length, bytePerWrite);
    QElapsedTimer answerClock;
    answerClock.start();
    // The first complete frame decides; there is no second chance.
    return WaitForFrame(cmd, &answerClock) == Wait::Frame && cmd.CheckReply() == successCode;
}

bool LinkWorkerPrivate::TransactWrite(const uint8_t *payload, int32_t length)
{
    std::unique_ptr<CCommWriteOtp> cmd(new (std::nothrow) CCommWriteOtp);
    if (!cmd || !cmd->SetRequestPayload(payload, length))
        return false;
    return Exchange(*cmd, CCommunication::kReplyOk, true);
}

bool LinkWorkerPrivate::TransactRead(uint8_t *buffer, int32_t &length)
{
    std::unique_ptr<CCommReadOtp> cmd(new (std::nothrow) CCommReadOtp);
    if (!cmd || !cmd->SetRequestPayload(buffer, length))
        return false;
    if (!Exchange(*cmd, CCommunication::kReplyOk, false))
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
    return Exchange(*cmd, CCommunication::kReplyDisconnected, false);
}

bool LinkWorkerPrivate::TransactConnect()
{
    std::unique_ptr<CCommReadConnectOtpCmd> cmd(new (std::nothrow) CCommReadConnectOtpCmd);
    if (!cmd)
        return false;
    // No draining: an announcement that came before the port was asked for
    // is as good as a fresh one. The device decides when it announces, so
    // only a stop request (or a dead line) ends this wait.
    for (;;) {
        if (WaitForFrame(*cmd, nullptr) != Wait::Frame)
            return false;
        if (cmd->CheckReply() == CCommunication::kReplyConnected)
            break;
    }
    uint8_t frame[kMaxFrame];
    int32_t length = 0;
    if (!cmd->BuildRequest(frame, length))
        return false;
    Send(frame, length, false);
    QElapsedTimer answerClock;
    answerClock.start();
    return WaitForFrame(*cmd, &answerClock) == Wait::Frame && cmd->CheckReply() == CCommunication::kReplyConnected;
}

LinkWorker::LinkWorker(COnInfoListener &info, COnDebugListener &debug)
    : d(new LinkWorkerPrivate(info, debug))
{
}

LinkWorker::~LinkWorker()
{
    Shutdown();
    delete d;
}

bool LinkWorker::Start() { return d->Start(); }

bool LinkWorker::IsRunning() const { return d->m_pending.load() > 0; }

void LinkWorker::RequestStop() { d->RequestStop(); }

void LinkWorker::Shutdown() { d->Shutdown(); }
