#include "sim/VirtualDevice.h"

#include "link/Frame.h"

#include <QFile>
#include <QSaveFile>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kOtpSize = 256;
// Announcements nobody reads pile up in the line's buffer; past this many
// unread bytes they are stale and dropped, so the sender never blocks.
constexpr int kStaleInputLimit = 1024;

// How long a closed port's last bytes may take to reach the unit's side.
constexpr auto kSettleTime = std::chrono::milliseconds(20);

// Ten bits cross the wire for every byte: start bit, eight data bits, stop bit.
Clock::duration WireTime(int bytes, uint32_t baud)
{
    if (baud == 0)
        return Clock::duration::zero();
    return std::chrono::microseconds(int64_t(bytes) * 10 * 1000000 / int64_t(baud));
}

int CeilMs(Clock::duration d)
{
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    if (us <= 0)
        return 0;
    return int(std::min<int64_t>((us + 999) / 1000, 60000));
}

void CloseFd(int &fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

bool MakeRaw(int fd)
{
    termios tio;
    if (::tcgetattr(fd, &tio) != 0)
        return false;
    ::cfmakeraw(&tio);
    return ::tcsetattr(fd, TCSANOW, &tio) == 0;
}

QByteArray Bytes(std::initializer_list<uint8_t> list)
{
    QByteArray out;
    for (uint8_t b : list)
        out.append(char(b));
    return out;
}

// Bytes that leave or enter the lock are copied whole. Qt's shared buffers
// count their users with atomics inside QtCore, where ThreadSanitizer cannot
// see them, so a buffer shared between the serving thread and a caller would
// look as if one side freed or changed it under the other.
QByteArray OwnCopy(const QByteArray &bytes)
{
    return QByteArray(bytes.constData(), bytes.size());
}

int Le16(const QByteArray &bytes, int at)
{
    return uint8_t(bytes[at]) | (uint8_t(bytes[at + 1]) << 8);
}

} // namespace

class VirtualDevicePrivate
{
public:
    // Guards everything below up to the output section.
    mutable std::mutex mutex;
    mutable std::condition_variable requestSeen;
    std::condition_variable floodChange; // a flooding fault or stopping changed
    VirtualDeviceFaults faults;
    int announceMs = 200;
    bool productionLine = false;
    int stayMs = 0;
    int goneMs = 0;
    // Where the unit stands on a manual line: held (in the fixture, not yet
    // let go), staying after it was let go, or gone with the next not yet in.
    enum class Fixture { Held, Staying, Gone };
    Fixture fixture = Fixture::Held;
    Clock::time_point releasedAt; // its disconnect, while Staying
    Clock::time_point leftAt;     // when it went, while Gone
    int unit = 1;
    QByteArray otp = QByteArray(kOtpSize, '\0');
    QString otpFile;
    bool connected = false;
    bool announceRestart = false; // the serving thread restarts its announcement period
    int requestCount = 0;
    QByteArray lastRequest;
    int lastRequestReads = 0;
    QVector<VirtualDeviceWrite> writes;
    // Bytes the flooding thread sends at a set time, earliest first.
    struct Scheduled
    {
        Clock::time_point when;
        QByteArray bytes;
    };
    std::vector<Scheduled> scheduled;
    QString portName;
    int wake[2] = {-1, -1};
    // Closes of the port's path, -1 when they cannot be watched.
    // Set before the serving thread starts and closed after it ends.
    int portWatch = -1;

    // Output: one sender on the line at a time, so an injected burst never
    // lands inside an answer. Also guards the life of the two line fds.
    std::mutex writeMutex;
    int master = -1;
    int slave = -1;

    std::thread thread;
    std::thread flooder;
    std::atomic<bool> stopping{false};
    std::atomic<int64_t> wireBytes{0};

    void Wake() const; // caller holds mutex
    // Moves a manual line on to now: the unit goes once its stay is over and
    // the next comes once the gap is. Returns when it moves next, max() when
    // nothing is due. Caller holds mutex.
    Clock::time_point AdvanceLineLocked(Clock::time_point now);
    bool SaveOtpLocked(QString *error) const;

    void Serve();
    // Whether the tool's bytes wait to be read.
    bool InputPending() const;
    // Reads the port's close events; true when there was one.
    bool PortClosed();
    // Whether a descriptor other than the device's own refers to the port,
    // in this process or any other the device may look into.
    bool PortHeldElsewhere() const;
    // The program that had the port open is gone: a unit it left connected
    // no longer is, and announces again.
    void ToolGone();
    // On a paced line, once a request's length is known: sleeps until the
    // whole frame could have crossed the wire.
    void WaitForRestOfFrame(const FrameParser &parser, Clock::time_point frameStart);
    void Announce();
    // Drops what the tool left unread past kStaleInputLimit, so a sender
    // that never pauses never blocks.
    void DropStaleInput();
    // Storm, endless noise and scheduled sends, on a thread of their own so
    // that they go on while the unit works on a request or waits to answer.
    void Flood();
    // Floods once: as many bytes as the wire carried since last.
    void FloodBurst(bool storm, uint32_t baud, Clock::time_point &last);
    void Schedule(Clock::time_point when, const QByteArray &bytes);
    // The device loses power: its side of the line closes, serving ends.
    void HangUp();
    QByteArray Answer(const QByteArray &request);
    void SendAnswer(const QByteArray &answer);
    // Writes bytes to the line, paced when asked; false when the line is gone.
    bool Send(const QByteArray &bytes, bool paced, uint32_t baud);
    bool WriteAll(const char *bytes, int count);
    void SleepUntil(Clock::time_point when) const;

    void Halt(); // ends the thread and closes the line
};

void VirtualDevicePrivate::Wake() const
{
    if (wake[1] >= 0) {
        const char c = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake[1], &c, 1);
    }
}

Clock::time_point VirtualDevicePrivate::AdvanceLineLocked(Clock::time_point now)
{
    if (fixture == Fixture::Staying) {
        // Read from the settings each time, so that a change counts at once.
        const Clock::time_point leaveAt = releasedAt + std::chrono::milliseconds(stayMs);
        if (now < leaveAt)
            return leaveAt;
        // Taken out, whoever still talks to it.
        fixture = Fixture::Gone;
        leftAt = leaveAt;
        connected = false;
    }
    if (fixture == Fixture::Gone) {
        const Clock::time_point arriveAt = leftAt + std::chrono::milliseconds(goneMs);
        if (now < arriveAt)
            return arriveAt;
        otp.fill('\0');
        ++unit;
        SaveOtpLocked(nullptr);
        fixture = Fixture::Held;
        announceRestart = true;
    }
    return Clock::time_point::max();
}

bool VirtualDevicePrivate::SaveOtpLocked(QString *error) const
{
    if (otpFile.isEmpty())
        return true;
    // QSaveFile writes a temporary file and renames it over the old one, so a
    // reader never sees half an OTP.
    QSaveFile file(otpFile);
    if (!file.open(QIODevice::WriteOnly) || file.write(otp) != otp.size() || !file.commit()) {
        if (error)
            *error = QStringLiteral("cannot save OTP to %1: %2").arg(otpFile, file.errorString());
        return false;
    }
    return true;
}

void VirtualDevicePrivate::SleepUntil(Clock::time_point when) const
{
    // Short naps so that Stop() is never kept waiting for long.
    while (!stopping) {
        const auto now = Clock::now();
        if (now >= when)
            return;
        std::this_thread::sleep_for(std::min<Clock::duration>(when - now, std::chrono::milliseconds(20)));
    }
}

bool VirtualDevicePrivate::WriteAll(const char *bytes, int count)
{
    int done = 0;
    while (done < count) {
        if (master < 0)
            return false;
        const ssize_t n = ::write(master, bytes + done, size_t(count - done));
        if (n > 0) {
            done += int(n);
            wireBytes += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return false;
        // The line's buffer is full: wait for the reader, but not past a stop.
        if (stopping)
            return false;
        pollfd p = {master, POLLOUT, 0};
        ::poll(&p, 1, 50);
    }
    return true;
}

bool VirtualDevicePrivate::Send(const QByteArray &bytes, bool paced, uint32_t baud)
{
    std::lock_guard<std::mutex> out(writeMutex);
    if (!paced || baud == 0)
        return WriteAll(bytes.constData(), int(bytes.size()));
    // Each chunk is about a millisecond of wire time and leaves only once the
    // wire could have carried it, so the reader sees the line's real rate.
    const int chunk = std::max(1, int(baud / 10000));
    const auto start = Clock::now();
    for (int sent = 0; sent < bytes.size();) {
        const int n = std::min(chunk, int(bytes.size()) - sent);
        SleepUntil(start + WireTime(sent + n, baud));
        if (stopping || !WriteAll(bytes.constData() + sent, n))
            return false;
        sent += n;
    }
    return true;
}

void VirtualDevicePrivate::Announce()
{
    bool paced;
    uint32_t baud;
    {
        std::lock_guard<std::mutex> lock(mutex);
        paced = faults.paceAtBaud;
        baud = faults.baudRate;
    }
    DropStaleInput();
    Send(BuildFrame(kKindAnnounce, kCmdConnect, Bytes({kPayloadConnect})), paced, baud);
}

void VirtualDevicePrivate::DropStaleInput()
{
    std::lock_guard<std::mutex> out(writeMutex);
    int unread = 0;
    if (slave >= 0 && ::ioctl(slave, TIOCINQ, &unread) == 0 && unread > kStaleInputLimit)
        ::tcflush(slave, TCIFLUSH);
}

void VirtualDevicePrivate::Flood()
{
    Clock::time_point last = Clock::now();
    while (!stopping) {
        bool storm;
        bool flooding;
        uint32_t baud;
        QVector<QByteArray> due;
        {
            std::unique_lock<std::mutex> lock(mutex);
            for (;;) {
                if (stopping)
                    return;
                const auto now = Clock::now();
                while (!scheduled.empty() && scheduled.front().when <= now) {
                    due.append(OwnCopy(scheduled.front().bytes));
                    scheduled.erase(scheduled.begin());
                }
                if (!due.isEmpty() || faults.announceStorm || faults.endlessNoise)
                    break;
                if (scheduled.empty())
                    floodChange.wait(lock);
                else {
                    // A copy: the wait lets go of the lock, and an answer scheduled meanwhile may move the queue.
                    const Clock::time_point until = scheduled.front().when;
                    floodChange.wait_until(lock, until);
                }
            }
            storm = faults.announceStorm;
            flooding = faults.announceStorm || faults.endlessNoise;
            baud = faults.baudRate ? faults.baudRate : 115200;
        }
        for (const QByteArray &bytes : due) {
            DropStaleInput();
            Send(bytes, false, 0);
        }
        if (flooding)
            FloodBurst(storm, baud, last);
    }
}

void VirtualDevicePrivate::FloodBurst(bool storm, uint32_t baud, Clock::time_point &last)
{
    const QByteArray announcement = BuildFrame(kKindAnnounce, kCmdConnect, Bytes({kPayloadConnect}));
    // Well inside the tool's quiet window, so the line never looks quiet.
    constexpr auto kPeriod = std::chrono::microseconds(200);
    std::this_thread::sleep_for(kPeriod);
    // Back to back at the line's rate: as many bytes as the wire carried
    // since the last burst, in whole frames for a storm.
    const auto now = Clock::now();
    const int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(now - last).count();
    int bytes = int(std::min<int64_t>(us * int64_t(baud) / 10000000, 1024));
    if (storm)
        bytes -= bytes % int(announcement.size());
    if (bytes <= 0)
        return;
    last = now;
    QByteArray out;
    if (storm) {
        for (int i = 0; i < bytes; i += int(announcement.size()))
            out += announcement;
    } else {
        for (int i = 0; i < bytes; ++i)
            out.append(char(0x20 + (i * 7) % 0x5F));
    }
    DropStaleInput();
    Send(out, false, 0);
}

void VirtualDevicePrivate::Schedule(Clock::time_point when, const QByteArray &bytes)
{
    std::lock_guard<std::mutex> lock(mutex);
    auto at = std::find_if(scheduled.begin(), scheduled.end(), [&](const Scheduled &s) { return s.when > when; });
    scheduled.insert(at, Scheduled{when, OwnCopy(bytes)});
    floodChange.notify_all();
}

void VirtualDevicePrivate::HangUp()
{
    {
        std::lock_guard<std::mutex> out(writeMutex);
        CloseFd(master);
        CloseFd(slave);
    }
    std::lock_guard<std::mutex> lock(mutex);
    connected = false;
    stopping = true;
    floodChange.notify_all();
}

// Decides the answer to one complete request and changes the unit's state;
// an empty answer means the device stays quiet. Caller holds mutex.
QByteArray VirtualDevicePrivate::Answer(const QByteArray &request)
{
    const int n = Le16(request, 4);
    const auto *raw = reinterpret_cast<const uint8_t *>(request.constData());
    AdvanceLineLocked(Clock::now());
    if (faults.silent || fixture == Fixture::Gone || FrameChecksum(raw, 6 + n) != raw[6 + n])
        return {};
    const uint8_t kind = raw[2];
    const uint8_t command = raw[3];
    const QByteArray payload = request.mid(6, n);

    if (kind == kKindConnect && command == kCmdConnect) {
        if (n != 1 || payload[0] != char(kPayloadConnect))
            return {};
        connected = true;
        return BuildFrame(kKindAnnounce, kCmdConnect, Bytes({kPayloadConnect}));
    }
    if (kind != kKindToolRequest)
        return {};

    if (command == kCmdConnect) {
        if (n != 1 || payload[0] != char(kPayloadDisconnect))
            return {};
        // Only the disconnect of a unit in the fixture lets it go: one that
        // stays already is on its way out.
        if (connected && productionLine && fixture == Fixture::Held) {
            fixture = Fixture::Staying;
            releasedAt = Clock::now();
            AdvanceLineLocked(releasedAt); // no stay and no gap: the next unit at once
        }
        connected = false;
        announceRestart = true;
        return BuildFrame(kKindReply, kCmdConnect, Bytes({kPayloadDisconnect}));
    }
    if (n < 4)
        return {};
    const int first = Le16(payload, 0);
    const int last = Le16(payload, 2);

    if (command == kCmdReadOtp) {
        // The reply starts with the requested range, then the bytes of it
        // that exist; a range past the OTP's end yields only what is there.
        int count = 0;
        if (first < kOtpSize && first <= last)
            count = std::min(last, kOtpSize - 1) - first + 1;
        if (faults.shortReadBytes >= 0)
            count = std::min(count, faults.shortReadBytes);
        return BuildFrame(kKindReply, kCmdReadOtp, payload.left(4) + otp.mid(first, count));
    }
    if (command == kCmdWriteOtp) {
        const QByteArray data = payload.mid(4);
        // A range that does not match the bytes sent is refused like any
        // other write the unit will not take.
        const bool fits = first <= last && last < kOtpSize && data.size() == last - first + 1;
        if (faults.refuseWrites || !fits)
            return BuildFrame(kKindReply, kCmdWriteOtp, Bytes({0x01}));
        // Fuses only ever blow: a write can set bits, never clear them.
        bool changed = false;
        for (int i = 0; i < data.size(); ++i) {
            const char merged = char(otp[first + i] | data[i]);
            changed = changed || merged != otp[first + i];
            otp[first + i] = merged;
        }
        if (changed)
            SaveOtpLocked(nullptr);
        writes.append(VirtualDeviceWrite{unit, first, OwnCopy(data)});
        return BuildFrame(kKindReply, kCmdWriteOtp, Bytes({kWriteAccepted}));
    }
    return {};
}

void VirtualDevicePrivate::SendAnswer(const QByteArray &answer)
{
    VirtualDeviceFaults f;
    {
        std::lock_guard<std::mutex> lock(mutex);
        f = faults;
        faults.hangUpMidAnswer = false;
    }
    const bool isWriteAnswer = uint8_t(answer[2]) == kKindReply && uint8_t(answer[3]) == kCmdWriteOtp;
    const bool isReadAnswer = uint8_t(answer[2]) == kKindReply && uint8_t(answer[3]) == kCmdReadOtp;
    const bool isConnectAnswer = uint8_t(answer[2]) == kKindAnnounce && uint8_t(answer[3]) == kCmdConnect;
    const bool isDisconnectAnswer = uint8_t(answer[2]) == kKindReply && uint8_t(answer[3]) == kCmdConnect;
    if (isDisconnectAnswer && f.dropDisconnectAnswer)
        return;
    const int delayMs = f.answerDelayMs + (isWriteAnswer ? f.writeTakesMs : 0)
                        + (isDisconnectAnswer ? f.disconnectAnswerDelayMs : 0);
    if (delayMs > 0)
        SleepUntil(Clock::now() + std::chrono::milliseconds(delayMs));
    QByteArray out;
    for (int i = 0; i < f.noiseBytes; ++i) {
        const int b = (0x31 + 37 * i) & 0xFF;
        out.append(char(b == 0xFF ? 0x00 : b));
    }
    // Any complete frame but the expected one: a disconnect answer, or a
    // write answer when the disconnect answer is what is expected.
    const QByteArray other = isDisconnectAnswer ? BuildFrame(kKindReply, kCmdWriteOtp, Bytes({kWriteAccepted}))
                                          : BuildFrame(kKindReply, kCmdConnect, Bytes({kPayloadDisconnect}));
    if (f.unrelatedFrameFirst)
        out += other;
    QByteArray frame = f.answerForOtherCommand ? other : answer;
    if (f.badChecksum)
        frame[frame.size() - 1] = char(~uint8_t(frame[frame.size() - 1]));
    out += frame;
    if (f.hangUpMidAnswer) {
        Send(out.left(out.size() / 2), f.paceAtBaud, f.baudRate);
        HangUp();
        return;
    }
    if (f.replyByteGapMs <= 0) {
        Send(out, f.paceAtBaud, f.baudRate);
        const auto sentAt = Clock::now();
        if (isConnectAnswer) {
            for (int ms : f.connectAnswerRepeatsMs)
                Schedule(sentAt + std::chrono::milliseconds(ms), answer);
        }
        if (isReadAnswer && f.repeatReadAnswerAfterMs > 0)
            Schedule(sentAt + std::chrono::milliseconds(f.repeatReadAnswerAfterMs), answer);
        return;
    }
    // Every byte its own write, with a gap the tool's reads cannot bridge.
    for (int i = 0; i < out.size() && !stopping; ++i) {
        if (i > 0)
            SleepUntil(Clock::now() + std::chrono::milliseconds(f.replyByteGapMs));
        if (!Send(out.mid(i, 1), false, 0))
            return;
    }
}

bool VirtualDevicePrivate::InputPending() const
{
    int unread = 0;
    return master >= 0 && ::ioctl(master, FIONREAD, &unread) == 0 && unread > 0;
}

bool VirtualDevicePrivate::PortClosed()
{
    bool closed = false;
    alignas(inotify_event) char events[4096];
    while (::read(portWatch, events, sizeof events) > 0)
        closed = true; // only close events are watched
    return closed;
}

bool VirtualDevicePrivate::PortHeldElsewhere() const
{
    // The events say that someone closed the port, not who still has it:
    // the kernel merges alike events that were not read yet, so counting
    // opens against closes can go wrong. The descriptors themselves can't.
    struct stat own;
    if (slave < 0 || ::fstat(slave, &own) != 0)
        return false;
    DIR *processes = ::opendir("/proc");
    if (!processes)
        return true; // cannot tell: the unit stays as it is
    const pid_t self = ::getpid();
    bool held = false;
    while (!held) {
        const dirent *process = ::readdir(processes);
        if (!process)
            break;
        char *end = nullptr;
        const long pid = std::strtol(process->d_name, &end, 10);
        if (pid <= 0 || *end != '\0')
            continue;
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%ld/fd", pid);
        DIR *descriptors = ::opendir(path);
        if (!descriptors)
            continue; // gone meanwhile, or not ours to look into
        while (const dirent *descriptor = ::readdir(descriptors)) {
            if (descriptor->d_name[0] == '.')
                continue;
            if (pid == self && std::atoi(descriptor->d_name) == slave)
                continue;
            struct stat target;
            if (::fstatat(::dirfd(descriptors), descriptor->d_name, &target, 0) == 0 && S_ISCHR(target.st_mode)
                && target.st_rdev == own.st_rdev) {
                held = true;
                break;
            }
        }
        ::closedir(descriptors);
    }
    ::closedir(processes);
    return held;
}

void VirtualDevicePrivate::ToolGone()
{
    std::lock_guard<std::mutex> lock(mutex);
    if (!connected)
        return;
    connected = false;
    announceRestart = true;
}

void VirtualDevicePrivate::Serve()
{
    // A paced line's bytes leave when the wire would carry them; the
    // system's usual leeway on timed sleeps (50 us) would make every paced
    // answer later than a real unit's.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    FrameParser parser;
    Clock::time_point frameStart = Clock::now();
    // When the unit last took bytes in or finished acting on them: a gap
    // runs only while it waits for more, never while it works or sleeps.
    Clock::time_point lastInput = Clock::now();
    int frameReads = 0;
    Clock::time_point lastAnnounce = Clock::now() - std::chrono::hours(1);
    uint8_t buffer[512];
    bool letGo = false;
    Clock::time_point letGoAt;

    while (!stopping) {
        int timeoutMs = -1;
        bool announceDue = false;
        int gapMs = 0;
        {
            std::lock_guard<std::mutex> lock(mutex);
            const Clock::time_point lineMoves = AdvanceLineLocked(Clock::now());
            if (lineMoves != Clock::time_point::max())
                timeoutMs = CeilMs(lineMoves - Clock::now());
            if (announceRestart) {
                // A unit that was just let go announces at once, as a freshly
                // powered unit does; a production line never waits a period.
                lastAnnounce = Clock::now() - std::chrono::milliseconds(announceMs);
                announceRestart = false;
            }
            if (!connected && fixture != Fixture::Gone && announceMs > 0 && !faults.silent) {
                const int dueMs = CeilMs(lastAnnounce + std::chrono::milliseconds(announceMs) - Clock::now());
                timeoutMs = timeoutMs < 0 ? dueMs : std::min(timeoutMs, dueMs);
                announceDue = dueMs == 0;
            }
            gapMs = faults.frameGapMs;
        }
        // The program that held the port is gone once its last bytes are
        // in: whole frames it sent before it died still count, a frame it
        // left half-sent is dropped with it. Bytes on their way through the
        // line's buffers get a moment to come.
        if (letGo && !InputPending()) {
            const auto settled = std::max(lastInput, letGoAt) + kSettleTime;
            if (Clock::now() >= settled) {
                letGo = false;
                parser.Reset();
                ToolGone();
                continue;
            }
            const int leftMs = CeilMs(settled - Clock::now());
            timeoutMs = timeoutMs < 0 ? leftMs : std::min(timeoutMs, leftMs);
        }
        if (parser.Position() > 0 && gapMs > 0) {
            const auto dropAt = lastInput + std::chrono::milliseconds(gapMs);
            if (Clock::now() >= dropAt && !InputPending()) {
                parser.Reset();
                continue;
            }
            const int leftMs = CeilMs(dropAt - Clock::now());
            timeoutMs = timeoutMs < 0 ? leftMs : std::min(timeoutMs, leftMs);
        }
        if (announceDue) {
            // The announcement is byte-identical to the connect answer. Serve a
            // request that has started to arrive first, so an announcement never
            // overtakes the answer the tool is waiting for.
            pollfd pending = {master, POLLIN, 0};
            if (parser.Position() == 0 && ::poll(&pending, 1, 0) == 0) {
                Announce();
                // The period runs from the end of the send, so a paced send
                // under load never brings the next one closer.
                lastAnnounce = Clock::now();
                continue;
            }
            timeoutMs = 1; // wait for the request's next bytes without spinning
        }

        if (stopping)
            break;
        pollfd fds[3] = {{master, POLLIN, 0}, {wake[0], POLLIN, 0}, {portWatch, POLLIN, 0}};
        const int ready = ::poll(fds, portWatch >= 0 ? 3 : 2, timeoutMs);
        if (ready < 0 && errno != EINTR)
            break;
        if (ready <= 0)
            continue;
        if (fds[1].revents & POLLIN) {
            char sink[64];
            while (::read(wake[0], sink, sizeof sink) > 0) {
            }
        }
        if (portWatch >= 0 && (fds[2].revents & POLLIN) && PortClosed()) {
            bool wasConnected;
            {
                std::lock_guard<std::mutex> lock(mutex);
                wasConnected = connected;
            }
            // A port check that closes again while the tool holds the
            // port leaves the unit as it is.
            if (wasConnected && !PortHeldElsewhere()) {
                letGo = true;
                letGoAt = Clock::now();
            }
        }
        if (!(fds[0].revents & POLLIN)) {
            if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL))
                std::this_thread::sleep_for(std::chrono::milliseconds(10)); // never spin on a broken line
            continue;
        }
        const ssize_t got = ::read(master, buffer, sizeof buffer);
        if (got <= 0)
            continue;
        wireBytes += got;
        const auto readAt = Clock::now();
        for (int used = 0; used < got && !stopping;) {
            if (parser.Position() == 0) {
                frameStart = readAt;
                frameReads = 1;
            } else if (used == 0) {
                ++frameReads; // the frame began in an earlier read
            }
            bool complete = false;
            used += parser.Feed(buffer + used, int(got) - used, complete);
            if (!complete)
                continue;
            const QByteArray request(reinterpret_cast<const char *>(parser.Frame()), parser.FrameLength());

            bool paced;
            uint32_t baud;
            {
                std::lock_guard<std::mutex> lock(mutex);
                paced = faults.paceAtBaud;
                baud = faults.baudRate;
            }
            // A real line delivers the last byte only after the whole frame's
            // wire time: the unit must not act sooner than that.
            if (paced)
                SleepUntil(frameStart + WireTime(int(request.size()), baud));
            if (stopping)
                break;

            QByteArray answer;
            {
                std::lock_guard<std::mutex> lock(mutex);
                answer = Answer(request);
                ++requestCount;
                lastRequest = OwnCopy(request);
                lastRequestReads = frameReads;
            }
            requestSeen.notify_all();
            if (!answer.isEmpty())
                SendAnswer(answer);
        }
        WaitForRestOfFrame(parser, frameStart);
        lastInput = Clock::now();
    }
}

void VirtualDevicePrivate::WaitForRestOfFrame(const FrameParser &parser, Clock::time_point frameStart)
{
    if (parser.Position() < 6)
        return;
    uint32_t baud;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!faults.paceAtBaud)
            return;
        baud = faults.baudRate;
    }
    // A unit's receiver takes a frame in as a whole, as a UART with DMA
    // does; it does not wake for every byte a tool writes on its own.
    const int total = kFrameOverhead + (parser.Frame()[4] | (parser.Frame()[5] << 8));
    SleepUntil(frameStart + WireTime(total, baud));
}

void VirtualDevicePrivate::Halt()
{
    stopping = true;
    {
        std::lock_guard<std::mutex> lock(mutex);
        Wake();
        floodChange.notify_all();
    }
    if (thread.joinable())
        thread.join();
    if (flooder.joinable())
        flooder.join();
    {
        std::lock_guard<std::mutex> out(writeMutex);
        CloseFd(master);
        CloseFd(slave);
    }
    std::lock_guard<std::mutex> lock(mutex);
    CloseFd(wake[0]);
    CloseFd(wake[1]);
    CloseFd(portWatch);
    connected = false;
    scheduled.clear();
}

VirtualDevice::VirtualDevice()
    : d(new VirtualDevicePrivate)
{
}

VirtualDevice::~VirtualDevice()
{
    Stop();
    delete d;
}

bool VirtualDevice::Start(QString *error)
{
    if (d->thread.joinable() && !d->stopping)
        return true;
    d->Halt();

    int master = -1;
    int slave = -1;
    int wake[2] = {-1, -1};
    char name[256] = {};
    auto fail = [&](const char *what) {
        if (error)
            *error = QStringLiteral("%1: %2").arg(QLatin1String(what), QString::fromLocal8Bit(std::strerror(errno)));
        CloseFd(master);
        CloseFd(slave);
        CloseFd(wake[0]);
        CloseFd(wake[1]);
        return false;
    };
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
        return fail("openpty");
    // Raw on both sides: the line carries bytes, not text, and must not echo.
    if (!MakeRaw(master) || !MakeRaw(slave))
        return fail("cfmakeraw");
    if (::ttyname_r(slave, name, sizeof name) != 0)
        return fail("ttyname");
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    if (::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK) != 0)
        return fail("fcntl");
    if (::pipe2(wake, O_NONBLOCK | O_CLOEXEC) != 0)
        return fail("pipe2");
    // Every close of the port, a program's death included, wakes the unit
    // to look who still holds it. Without a watch (the system's limit on
    // them reached) the unit serves all the same but stays connected after
    // a program that held the port dies, until it is told to disconnect.
    int portWatch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (portWatch >= 0 && ::inotify_add_watch(portWatch, name, IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0)
        CloseFd(portWatch);

    {
        std::lock_guard<std::mutex> out(d->writeMutex);
        d->master = master;
        // The device keeps the slave side open itself, so the master never
        // sees a hang-up while no tool has the port open.
        d->slave = slave;
    }
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        d->wake[0] = wake[0];
        d->wake[1] = wake[1];
        d->portWatch = portWatch;
        d->portName = QString::fromLocal8Bit(name);
        d->connected = false;
    }
    d->stopping = false;
    d->thread = std::thread([this] { d->Serve(); });
    d->flooder = std::thread([this] { d->Flood(); });
    return true;
}

void VirtualDevice::Stop()
{
    d->Halt();
}

QString VirtualDevice::PortName() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->portName;
}

void VirtualDevice::SetFaults(const VirtualDeviceFaults &faults)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->faults = faults;
    d->Wake();
    d->floodChange.notify_all();
}

VirtualDeviceFaults VirtualDevice::Faults() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->faults;
}

void VirtualDevice::SetAnnounceIntervalMs(int ms)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->announceMs = std::max(0, ms);
    d->Wake();
}

void VirtualDevice::SetProductionLine(bool on)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->productionLine = on;
}

void VirtualDevice::SetManualLine(int stayMs, int goneMs)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->stayMs = std::max(0, stayMs);
    d->goneMs = std::max(0, goneMs);
    d->Wake(); // the serving thread's next move may be sooner now
}

// The line is moved on first, so that the caller sees the fixture as it
// stands by the clock, not as the serving thread last looked.
bool VirtualDevice::UnitPresent() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->AdvanceLineLocked(Clock::now());
    return d->fixture != VirtualDevicePrivate::Fixture::Gone;
}

int VirtualDevice::UnitNumber() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->AdvanceLineLocked(Clock::now());
    return d->unit;
}

QByteArray VirtualDevice::Otp() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->AdvanceLineLocked(Clock::now());
    return OwnCopy(d->otp);
}

void VirtualDevice::SetOtp(const QByteArray &otp)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->otp = OwnCopy(otp.left(kOtpSize));
    if (d->otp.size() < kOtpSize)
        d->otp.append(QByteArray(kOtpSize - d->otp.size(), '\0'));
    d->SaveOtpLocked(nullptr);
}

bool VirtualDevice::SetOtpFile(const QString &path, QString *error)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    QFile file(path);
    if (file.exists()) {
        if (!file.open(QIODevice::ReadOnly)) {
            if (error)
                *error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
            return false;
        }
        const QByteArray stored = file.read(kOtpSize + 1);
        if (stored.size() != kOtpSize) {
            if (error)
                *error = QStringLiteral("%1 holds %2 bytes, not %3").arg(path).arg(stored.size()).arg(kOtpSize);
            return false;
        }
        d->otp = OwnCopy(stored);
    }
    const QString previous = d->otpFile;
    d->otpFile = path;
    if (!d->SaveOtpLocked(error)) {
        d->otpFile = previous;
        return false;
    }
    return true;
}

QString VirtualDevice::HexDump() const
{
    const QByteArray otp = Otp();
    QString out;
    for (int line = 0; line < otp.size(); line += 16) {
        out += QStringLiteral("%1 ").arg(line, 8, 16, QLatin1Char('0'));
        for (int i = line; i < line + 16 && i < otp.size(); ++i)
            out += QStringLiteral(" %1").arg(uint8_t(otp[i]), 2, 16, QLatin1Char('0'));
        out += QLatin1Char('\n');
    }
    return out;
}

void VirtualDevice::Inject(const QByteArray &bytes)
{
    bool paced;
    uint32_t baud;
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        paced = d->faults.paceAtBaud;
        baud = d->faults.baudRate;
    }
    d->Send(bytes, paced, baud);
}

void VirtualDevice::Vanish()
{
    d->Halt();
}

bool VirtualDevice::IsConnected() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->connected;
}

int VirtualDevice::RequestCount() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->requestCount;
}

QByteArray VirtualDevice::LastRequest() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return OwnCopy(d->lastRequest);
}

int VirtualDevice::LastRequestReads() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->lastRequestReads;
}

QVector<VirtualDeviceWrite> VirtualDevice::AcceptedWrites() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    QVector<VirtualDeviceWrite> out;
    out.reserve(d->writes.size());
    for (const VirtualDeviceWrite &write : d->writes)
        out.append(VirtualDeviceWrite{write.unit, write.first, OwnCopy(write.data)});
    return out;
}

int64_t VirtualDevice::WireBytes() const
{
    return d->wireBytes.load();
}

bool VirtualDevice::WaitForRequests(int count, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(d->mutex);
    return d->requestSeen.wait_for(lock, std::chrono::milliseconds(std::max(0, timeoutMs)),
                                   [&] { return d->requestCount >= count; });
}
