/*
 * Runs a production cycle over a serial port with plain system calls, waiting only in poll. Cycle
 * opens the port, waits for a unit to announce itself, then sends each request and awaits its
 * answer before the next goes out. The port is closed at the end and on a failed step, so each
 * cycle starts from a fresh open. Send and Await share the open descriptor and need Open to have
 * succeeded.
 */
#include "bench/FloorClient.h"

#include "link/Frame.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace {

// Limits one whole Await in milliseconds, however many other frames arrive meanwhile.
constexpr int kAnswerWindowMs = 5000;

speed_t Speed(uint32_t baud)
{
    switch (baud) {
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 921600: return B921600;
    // B0 stands for a rate not listed here; Open turns it down before it touches the port.
    default: return B0;
    }
}

int64_t NowMs()
{
    timespec now = {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // The monotonic clock keeps a deadline true when the system's time of day is changed.
    return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

QByteArray Le16(uint16_t value)
{
    // Low byte first: 127 becomes 7F 00.
    QByteArray out;
    out.append(char(value & 0xFF));
    out.append(char(value >> 8));
    return out;
}

} // namespace

bool FloorClient::Open(QString &error)
{
    const speed_t speed = Speed(m_baud);
    if (speed == B0) {
        error = QStringLiteral("no termios speed for %1 baud").arg(m_baud);
        return false;
    }
    // O_NONBLOCK keeps open from waiting for a carrier, and makes read and write return EAGAIN
    // where they would block.
    m_fd = ::open(QFile::encodeName(m_port).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios tio = {};
    if (m_fd < 0 || ::ioctl(m_fd, TIOCEXCL) != 0 || ::tcgetattr(m_fd, &tio) != 0) {
        // The message is built before Close, whose own calls could overwrite errno.
        error = QStringLiteral("open %1: %2").arg(m_port, QString::fromLocal8Bit(std::strerror(errno)));
        Close();
        return false;
    }
    ::cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    ::cfsetspeed(&tio, speed);
    if (::tcsetattr(m_fd, TCSANOW, &tio) != 0) {
        error = QStringLiteral("set up %1: %2").arg(m_port, QString::fromLocal8Bit(std::strerror(errno)));
        Close();
        return false;
    }
    return true;
}

void FloorClient::Close()
{
    if (m_fd < 0)
        return;
    ::ioctl(m_fd, TIOCNXCL);
    ::close(m_fd);
    // Makes a second Close do nothing, as when the destructor follows a finished cycle.
    m_fd = -1;
}

bool FloorClient::Send(const QByteArray &frame, bool bytePerWrite)
{
    const int step = bytePerWrite ? 1 : int(frame.size());
    for (int sent = 0; sent < frame.size();) {
        const ssize_t n = ::write(m_fd, frame.constData() + sent, size_t(std::min<int>(step, int(frame.size()) - sent)));
        if (n > 0) {
            // A write may take fewer bytes than offered; the loop goes on from the first one not
            // taken.
            sent += int(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        // Waits up to 5 ms for room. The result doesn't matter, since the next write finds out for
        // itself.
        pollfd out = {m_fd, POLLOUT, 0};
        ::poll(&out, 1, 5);
    }
    return true;
}

bool FloorClient::Await(uint8_t kind, uint8_t command, int payload0)
{
    FrameParser parser;
    uint8_t buffer[512];
    int used = 0;
    int got = 0;
    const int64_t deadline = NowMs() + kAnswerWindowMs;
    for (;;) {
        if (used == got) {
            const int64_t left = deadline - NowMs();
            if (left <= 0)
                return false;
            pollfd in = {m_fd, POLLIN, 0};
            // A timeout or an interrupted poll goes back to the deadline check, which decides
            // whether to give up.
            if (::poll(&in, 1, int(left)) <= 0)
                continue;
            // Only the frame's own bytes: what follows stays on the line.
            const ssize_t n = ::read(m_fd, buffer, size_t(parser.Missing()));
            if (n <= 0) {
                if (n < 0 && (errno == EAGAIN || errno == EINTR))
                    continue;
                return false;
            }
            got = int(n);
            used = 0;
        }
        bool complete = false;
        // Feed says how many bytes it took, and new ones are read only once the buffer is used up.
        used += parser.Feed(buffer + used, got - used, complete);
        if (!complete)
            continue;
        const uint8_t *frame = parser.Frame();
        const int length = parser.FrameLength();
        // The length check comes first because frame[6], the first payload byte, exists only in a
        // frame longer than the overhead.
        if (length > kFrameOverhead && frame[2] == kind && frame[3] == command
            && (payload0 < 0 || frame[6] == uint8_t(payload0)))
            return true;
    }
}

bool FloorClient::Cycle(const QByteArray &writePayload, uint16_t first, uint16_t last, bool bytePerWrite, bool check,
                        QString &error)
{
    const auto fail = [&](const char *step) {
        error = QString::fromLatin1(step);
        Close();
        return false;
    };
    const QByteArray connect = QByteArray(1, char(kPayloadConnect));
    const QByteArray disconnect = QByteArray(1, char(kPayloadDisconnect));
    if (!Open(error))
        return false;
    // The unit announces itself unasked here; after the connect request the same kind of frame is
    // awaited again as the answer.
    if (!Await(kKindAnnounce, kCmdConnect, kPayloadConnect))
        return fail("no announcement");
    if (!Send(BuildFrame(kKindConnect, kCmdConnect, connect), false)
        || !Await(kKindAnnounce, kCmdConnect, kPayloadConnect))
        return fail("connect");
    // The write's range is the payload's first four bytes.
    if (check
        && (!Send(BuildFrame(kKindToolRequest, kCmdReadOtp, writePayload.left(4)), false)
            || !Await(kKindReply, kCmdReadOtp, -1)))
        return fail("unit check");
    // A reply with another first byte is passed over, so a write that is not accepted fails when
    // the answer window ends.
    if (!Send(BuildFrame(kKindToolRequest, kCmdWriteOtp, writePayload), bytePerWrite)
        || !Await(kKindReply, kCmdWriteOtp, kWriteAccepted))
        return fail("write");
    // The range is sent as first, then last: 0 to 127 goes out as 00 00 7F 00.
    if (!Send(BuildFrame(kKindToolRequest, kCmdReadOtp, Le16(first) + Le16(last)), false)
        || !Await(kKindReply, kCmdReadOtp, -1))
        return fail("read");
    if (!Send(BuildFrame(kKindToolRequest, kCmdConnect, disconnect), false)
        || !Await(kKindReply, kCmdConnect, kPayloadDisconnect))
        return fail("disconnect");
    Close();
    return true;
}
