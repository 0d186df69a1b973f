#include "link/SerialLine.h"

#include "link/PortProblem.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

// The kernel's own termios: one structure that carries any rate, so that
// rates without a B-constant (14400, 56000, 128000, 256000, 380400) are set
// the same way as the common ones. It cannot share a file with the C
// library's <termios.h>.
#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace {

// How long a close waits for bytes still on their way out.
constexpr int64_t kOutputDrainUs = 250000;

// Where programs that lock a port by file (Qt's serial port, UUCP-style
// tools) put their lock, in the order Qt looks.
const char *const kLockFolders[] = {"/var/lock", "/etc/locks", "/var/spool/locks", "/var/spool/uucp",
                                    "/tmp",      "/var/tmp",   "/var/lock/lockdev", "/run/lock"};

// "LCK.." and the path below /dev with '/' as '_': /dev/ttyUSB0 gives
// LCK..ttyUSB0, /dev/pts/3 gives LCK..pts_3.
QByteArray LockFileName(const QString &path)
{
    QString name = path;
    if (name.startsWith(QLatin1String("/dev/")))
        name.remove(0, 5);
    name.replace(QLatin1Char('/'), QLatin1Char('_'));
    return "LCK.." + QFile::encodeName(name);
}

// True when another program holds a lock file for the port: it keeps the
// file locked (Qt does), or the process it names is still alive (UUCP
// style). A lock left by a process that is gone does not count.
bool LockFileHeld(const QString &path)
{
    const QByteArray name = LockFileName(path);
    for (const char *folder : kLockFolders) {
        // The first folder that can be read and holds the file or could
        // hold it is where a lock would be; Qt chooses the same way.
        if (::access(folder, R_OK) != 0)
            continue;
        const QByteArray file = QByteArray(folder) + '/' + name;
        const int fd = ::open(file.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) {
            if (errno == ENOENT && ::access(folder, W_OK) != 0)
                continue;
            return false;
        }
        bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        if (!held) {
            char text[32] = {};
            const ssize_t n = ::read(fd, text, sizeof text - 1);
            const long pid = n > 0 ? std::strtol(text, nullptr, 10) : 0;
            held = pid > 0 && pid != long(::getpid()) && (::kill(pid_t(pid), 0) == 0 || errno == EPERM);
        }
        ::close(fd);
        return held;
    }
    return false;
}

// Opens path for reading and writing and takes it for this program alone,
// with errno set when it cannot. Every later call returns at once.
int OpenExclusive(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int error = 0;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        error = errno == EWOULDBLOCK ? EBUSY : errno;
    else if (LockFileHeld(path))
        error = EBUSY;
    else if (int exclusive = 0; ::ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive)
        error = EBUSY; // taken by a program that runs as root and takes no lock
    else if (::ioctl(fd, TIOCEXCL) != 0)
        error = errno;
    if (error == 0)
        return fd;
    ::close(fd);
    errno = error;
    return -1;
}

tcflag_t ExactRate(uint32_t baud)
{
    struct Rate
    {
        uint32_t baud;
        tcflag_t code;
    };
    static const Rate rates[] = {{50, B50},           {75, B75},           {110, B110},         {134, B134},
                                 {150, B150},         {200, B200},         {300, B300},         {600, B600},
                                 {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
                                 {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
                                 {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
                                 {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
                                 {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
                                 {3500000, B3500000}, {4000000, B4000000}};
    for (const Rate &rate : rates) {
        if (rate.baud == baud)
            return rate.code;
    }
    return BOTHER;
}

// The line state the link needs: raw bytes both ways, no echo, no flow
// control, reads that return at once; then the setting's rate and framing.
// False for a setting the line cannot carry.
bool ApplySettings(termios2 &tio, const LineSettings &line)
{
    if (line.baudRate == 0 || line.byteSize < 5 || line.byteSize > 8 || line.parity > 4 || line.stopBits > 2)
        return false;
    // termios has one and two stop bits, nothing between.
    if (line.stopBits == 1)
        return false;
    tio.c_iflag &= ~tcflag_t(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY | INPCK);
    tio.c_oflag &= ~tcflag_t(OPOST);
    tio.c_lflag &= ~tcflag_t(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    tio.c_cflag &= ~tcflag_t(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS | CBAUD | (CBAUD << IBSHIFT));
    tio.c_cflag |= CLOCAL | CREAD;
    static const tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
    tio.c_cflag |= sizes[line.byteSize - 5];
    switch (line.parity) {
    case 0: tio.c_iflag |= IGNPAR; break;
    case 1: tio.c_cflag |= PARENB | PARODD; break;
    case 2: tio.c_cflag |= PARENB; break;
    case 3: tio.c_cflag |= PARENB | PARODD | CMSPAR; break;
    default: tio.c_cflag |= PARENB | CMSPAR; break;
    }
    if (line.parity != 0) {
        tio.c_iflag &= ~tcflag_t(IGNPAR);
        tio.c_iflag |= INPCK;
    }
    if (line.stopBits == 2)
        tio.c_cflag |= CSTOPB;
    tio.c_cflag |= ExactRate(line.baudRate);
    tio.c_ispeed = line.baudRate;
    tio.c_ospeed = line.baudRate;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    return true;
}

int64_t NowUs()
{
    timespec now = {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// Waits for events on fd up to waitUs; the events that came, 0 on time-out.
short PollFor(int fd, short events, int64_t waitUs)
{
    pollfd watch = {fd, events, 0};
    const int64_t us = std::max<int64_t>(waitUs, 0);
    const timespec wait = {time_t(us / 1000000), long(us % 1000000) * 1000};
    for (;;) {
        const int ready = ::ppoll(&watch, 1, &wait, nullptr);
        if (ready > 0)
            return watch.revents;
        if (ready == 0 || errno != EINTR)
            return 0;
    }
}

} // namespace

SerialLine::SerialLine() = default;

SerialLine::~SerialLine()
{
    Close();
}

bool SerialLine::Open(const QString &path, const LineSettings &line, QString &reason)
{
    Close();
    const QString problem = SerialDeviceProblem(path);
    if (!problem.isEmpty()) {
        reason = path.isEmpty() ? PortOpenFailure(path, ENOENT) : QStringLiteral("cannot open %1: %2").arg(path, problem);
        return false;
    }
    m_fd = OpenExclusive(path);
    if (m_fd < 0) {
        reason = PortOpenFailure(path, errno);
        return false;
    }
    termios2 tio = {};
    if (::ioctl(m_fd, TCGETS2, &tio) != 0) {
        reason = PortOpenFailure(path, errno);
        Close();
        return false;
    }
    m_found = std::make_unique<termios2>(tio);
    const bool carried = ApplySettings(tio, line);
    if (!carried || ::ioctl(m_fd, TCSETS2, &tio) != 0) {
        reason = QStringLiteral("cannot set up %1 for %2 baud, %3 data bits, parity code %4, stop bits code %5")
                     .arg(path)
                     .arg(line.baudRate)
                     .arg(line.byteSize)
                     .arg(line.parity)
                     .arg(line.stopBits);
        if (carried)
            reason += QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno));
        // Closed again so that the next connect can open the same port.
        Close();
        return false;
    }
    return true;
}

void SerialLine::Close()
{
    if (m_fd < 0)
        return;
    if (m_found) {
        // The last bytes leave at the line's own rate before it changes
        // back; a line that does not take them is not waited for long.
        const int64_t deadline = NowUs() + kOutputDrainUs;
        int queued = 0;
        while (::ioctl(m_fd, TIOCOUTQ, &queued) == 0 && queued > 0 && NowUs() < deadline) {
            if (PollFor(m_fd, 0, 2000) & (POLLHUP | POLLERR | POLLNVAL))
                break;
        }
        ::ioctl(m_fd, TCSETS2, m_found.get());
        m_found.reset();
    }
    // Exclusive mode belongs to the terminal, not to this descriptor: left
    // set, it would outlast the close wherever something else keeps the
    // terminal open.
    ::ioctl(m_fd, TIOCNXCL);
    ::close(m_fd);
    m_fd = -1;
}

SerialLine::Input SerialLine::WaitForInput(int64_t waitUs)
{
    if (m_fd < 0)
        return Input::Broken;
    const short events = PollFor(m_fd, POLLIN, waitUs);
    // A hung-up terminal also reads as readable, for ever and without bytes.
    if (events & (POLLHUP | POLLERR | POLLNVAL))
        return Input::Broken;
    return (events & POLLIN) ? Input::Ready : Input::Quiet;
}

int SerialLine::Read(uint8_t *buffer, int capacity)
{
    if (m_fd < 0)
        return -1;
    for (;;) {
        const ssize_t n = ::read(m_fd, buffer, size_t(std::max(capacity, 0)));
        if (n >= 0)
            return int(n);
        if (errno == EINTR)
            continue;
        return errno == EAGAIN ? 0 : -1;
    }
}

int SerialLine::Write(const uint8_t *bytes, int count, int budgetMs)
{
    if (m_fd < 0)
        return -1;
    const int64_t deadline = NowUs() + int64_t(budgetMs) * 1000;
    int done = 0;
    while (done < count) {
        const ssize_t n = ::write(m_fd, bytes + done, size_t(count - done));
        if (n > 0) {
            done += int(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN)
            return done > 0 ? done : -1;
        const int64_t left = deadline - NowUs();
        if (left <= 0)
            break;
        const short events = PollFor(m_fd, POLLOUT, left);
        if (events & (POLLHUP | POLLERR | POLLNVAL))
            return done > 0 ? done : -1;
    }
    return done;
}

bool SerialLine::CanOpen(const QString &path)
{
    if (path.isEmpty() || !SerialDeviceProblem(path).isEmpty())
        return false;
    const int fd = OpenExclusive(path);
    if (fd < 0)
        return false;
    termios2 tio = {};
    const bool terminal = ::ioctl(fd, TCGETS2, &tio) == 0;
    ::ioctl(fd, TIOCNXCL);
    ::close(fd);
    return terminal;
}
