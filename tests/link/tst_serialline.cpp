#include <QtTest>

#include <QSerialPort>
#include <QTemporaryDir>

#include <cerrno>
#include <fcntl.h>
#include <cstdlib>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

// The kernel's termios, to see the line state the port was left in, rates
// without a B-constant included.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include "link/Frame.h"
#include "link/SerialLine.h"
#include "sim/VirtualDevice.h"

namespace {

// A descriptor of the device's terminal of the test's own, opened before
// the port takes it, through which its line state is read.
class Observer
{
public:
    explicit Observer(const QString &path) : m_fd(::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK)) {}
    ~Observer()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int fd() const { return m_fd; }
    termios2 State() const
    {
        termios2 tio = {};
        ::ioctl(m_fd, TCGETS2, &tio);
        return tio;
    }
    // The state with what a program that left the terminal cooked set:
    // line editing, echo, signals, CR to NL and flow control.
    termios2 Cooked() const
    {
        termios2 cooked = State();
        cooked.c_lflag |= ICANON | ECHO | ISIG;
        cooked.c_iflag |= ICRNL | IXON;
        cooked.c_oflag |= OPOST;
        return cooked;
    }
    bool Exclusive() const
    {
        int exclusive = 0;
        return ::ioctl(m_fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0;
    }

private:
    int m_fd;
};

// Where Debian keeps serial lock files (a link to /run/lock, open to all).
const QString kLockFolder = QStringLiteral("/var/lock");

QString LockFilePath(const QString &port)
{
    QString name = port;
    name.remove(0, 5); // "/dev/"
    name.replace(QLatin1Char('/'), QLatin1Char('_'));
    return kLockFolder + QStringLiteral("/LCK..") + name;
}

} // namespace

// The port class against the virtual device's pseudo-terminal: the line
// state it leaves, and who may have the port while it holds it.
class TestSerialLine : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void lineState_data();
    void lineState();
    void bytesCrossUntouched();
    void heldPortIsBusy_data();
    void heldPortIsBusy();
    void onlySerialDevices_data();
    void onlySerialDevices();
    void ownTerminalIsRefused_data();
    void ownTerminalIsRefused();
    void lineStateComesBack_data();
    void lineStateComesBack();

private:
    std::unique_ptr<VirtualDevice> m_device;
    QString m_lockFile;
    QTemporaryDir m_dir;
};

void TestSerialLine::init()
{
    m_device = std::make_unique<VirtualDevice>();
    m_device->SetAnnounceIntervalMs(0);
    QString error;
    QVERIFY2(m_device->Start(&error), qPrintable(error));
}

void TestSerialLine::cleanup()
{
    if (!m_lockFile.isEmpty())
        QFile::remove(m_lockFile);
    m_lockFile.clear();
    m_device.reset();
}

void TestSerialLine::lineState_data()
{
    QTest::addColumn<uint>("baud");
    QTest::addColumn<int>("byteSize");
    QTest::addColumn<int>("parity");
    QTest::addColumn<int>("stopBits");
    QTest::addColumn<uint>("rateCode"); // the CBAUD bits; BOTHER for a rate without a constant
    QTest::addColumn<uint>("framing");  // CSIZE, PARENB, PARODD, CMSPAR, CSTOPB as they must be

    QTest::newRow("default 115200 8N1") << 115200u << 8 << 0 << 0 << uint(B115200) << uint(CS8);
    QTest::newRow("921600") << 921600u << 8 << 0 << 0 << uint(B921600) << uint(CS8);
    QTest::newRow("110, the slowest offered") << 110u << 8 << 0 << 0 << uint(B110) << uint(CS8);
    // Offered by the port dialog, yet without a termios constant.
    QTest::newRow("14400") << 14400u << 8 << 0 << 0 << uint(BOTHER) << uint(CS8);
    QTest::newRow("380400") << 380400u << 8 << 0 << 0 << uint(BOTHER) << uint(CS8);
    QTest::newRow("7 bits, odd parity") << 9600u << 7 << 1 << 0 << uint(B9600) << uint(CS7 | PARENB | PARODD);
    QTest::newRow("even parity, two stop bits") << 9600u << 8 << 2 << 2 << uint(B9600) << uint(CS8 | PARENB | CSTOPB);
    QTest::newRow("mark parity") << 9600u << 8 << 3 << 0 << uint(B9600) << uint(CS8 | PARENB | PARODD | CMSPAR);
    QTest::newRow("space parity, 5 bits") << 9600u << 5 << 4 << 0 << uint(B9600) << uint(CS5 | PARENB | CMSPAR);
}

void TestSerialLine::lineState()
{
    QFETCH(uint, baud);
    QFETCH(int, byteSize);
    QFETCH(int, parity);
    QFETCH(int, stopBits);
    QFETCH(uint, rateCode);
    QFETCH(uint, framing);

    const QString path = m_device->PortName();
    Observer observer(path);
    QVERIFY(observer.fd() >= 0);
    // Start from a terminal that another program left cooked.
    termios2 cooked = observer.Cooked();
    cooked.c_cflag |= CRTSCTS;
    QCOMPARE(::ioctl(observer.fd(), TCSETS2, &cooked), 0);

    LineSettings line;
    line.baudRate = baud;
    line.byteSize = uint8_t(byteSize);
    line.parity = uint8_t(parity);
    line.stopBits = uint8_t(stopBits);
    SerialLine port;
    QString reason;
    QVERIFY2(port.Open(path, line, reason), qPrintable(reason));

    const termios2 tio = observer.State();
    QCOMPARE(uint(tio.c_cflag & CBAUD), rateCode);
    QCOMPARE(uint(tio.c_ospeed), baud);
    // A pseudo-terminal always says 8 bits without parity, whatever it was
    // told; the rest of the framing it keeps.
    const uint ptyKeeps = PARODD | CMSPAR | CSTOPB;
    QCOMPARE(uint(tio.c_cflag & ptyKeeps), framing & ptyKeeps);
    // Bytes pass untouched both ways, without flow control, and a read
    // returns at once with what is there.
    QCOMPARE(uint(tio.c_lflag & (ICANON | ECHO | ECHONL | ISIG | IEXTEN)), 0u);
    QCOMPARE(uint(tio.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP | IXON | IXOFF)), 0u);
    QCOMPARE(uint(tio.c_oflag & OPOST), 0u);
    QCOMPARE(uint(tio.c_cflag & (CRTSCTS | CLOCAL | CREAD)), uint(CLOCAL | CREAD));
    QCOMPARE(int(tio.c_cc[VMIN]), 0);
    QCOMPARE(int(tio.c_cc[VTIME]), 0);
}

void TestSerialLine::bytesCrossUntouched()
{
    // Line ends, flow-control characters, end-of-file and 0xFF, both ways,
    // through a terminal that another program left cooked.
    const QString path = m_device->PortName();
    Observer observer(path);
    QVERIFY(observer.fd() >= 0);
    termios2 cooked = observer.State();
    cooked.c_lflag |= ICANON | ECHO | ISIG;
    cooked.c_iflag |= ICRNL | IXON | ISTRIP;
    cooked.c_oflag |= OPOST | ONLCR;
    QCOMPARE(::ioctl(observer.fd(), TCSETS2, &cooked), 0);
    QByteArray otp(256, '\0');
    const QByteArray awkward = QByteArray::fromHex("0A0D111303041AFF80");
    otp.replace(0x0D, awkward.size(), awkward);
    m_device->SetOtp(otp);

    SerialLine port;
    QString reason;
    QVERIFY2(port.Open(path, LineSettings(), reason), qPrintable(reason));
    const QByteArray range = QByteArray::fromHex("0D001500");
    const QByteArray request = BuildFrame(kKindToolRequest, kCmdReadOtp, range);
    QCOMPARE(port.Write(reinterpret_cast<const uint8_t *>(request.constData()), int(request.size()), 50),
             int(request.size()));
    const QByteArray answer = BuildFrame(kKindReply, kCmdReadOtp, range + awkward);
    QByteArray got;
    QDeadlineTimer deadline(2000);
    while (got.size() < answer.size() && !deadline.hasExpired()) {
        if (port.WaitForInput(100000) != SerialLine::Input::Ready)
            continue;
        uint8_t buffer[64];
        const int n = port.Read(buffer, int(sizeof buffer));
        QVERIFY(n >= 0);
        got.append(reinterpret_cast<const char *>(buffer), n);
    }
    QCOMPARE(m_device->LastRequest().toHex(' '), request.toHex(' '));
    QCOMPARE(got.toHex(' '), answer.toHex(' '));
}

void TestSerialLine::heldPortIsBusy_data()
{
    QTest::addColumn<QString>("holder");
    QTest::addColumn<bool>("busy");
    QTest::newRow("free") << "none" << false;
    QTest::newRow("this program's own connection") << "line" << true;
    QTest::newRow("a Qt program's serial port") << "qt" << true;
    QTest::newRow("a program that locks the descriptor") << "flock" << true;
    QTest::newRow("a program in exclusive mode") << "exclusive" << true;
    QTest::newRow("a lock file of a running program") << "live" << true;
    QTest::newRow("a lock file left by a program that is gone") << "dead" << false;
}

void TestSerialLine::heldPortIsBusy()
{
    QFETCH(QString, holder);
    QFETCH(bool, busy);

    const QString path = m_device->PortName();
    SerialLine other;
    QSerialPort qt;
    Observer observer(path);
    QVERIFY(observer.fd() >= 0);
    QProcess running;
    if (holder == "line") {
        QString reason;
        QVERIFY2(other.Open(path, LineSettings(), reason), qPrintable(reason));
    } else if (holder == "qt") {
        qt.setPortName(path);
        QVERIFY(qt.open(QIODevice::ReadWrite));
    } else if (holder == "flock") {
        QCOMPARE(::flock(observer.fd(), LOCK_EX | LOCK_NB), 0);
    } else if (holder == "exclusive") {
        QCOMPARE(::ioctl(observer.fd(), TIOCEXCL), 0);
    } else if (holder == "live" || holder == "dead") {
        if (!QFileInfo(kLockFolder).isWritable())
            QSKIP("no lock folder this user may write to");
        qint64 pid = 0;
        if (holder == "live") {
            running.start(QStringLiteral("sleep"), {QStringLiteral("30")});
            QVERIFY(running.waitForStarted());
            pid = running.processId();
        } else {
            const pid_t child = ::fork();
            if (child == 0)
                ::_exit(0);
            QVERIFY(child > 0);
            ::waitpid(child, nullptr, 0);
            pid = child;
        }
        m_lockFile = LockFilePath(path);
        QFile lock(m_lockFile);
        QVERIFY(lock.open(QIODevice::WriteOnly));
        lock.write(QByteArray::number(pid).rightJustified(10, ' ') + '\n');
    }

    SerialLine port;
    QString reason;
    QCOMPARE(port.Open(path, LineSettings(), reason), !busy);
    QCOMPARE(SerialLine::CanOpen(path), !busy && !port.IsOpen());
    if (busy) {
        QVERIFY2(reason.startsWith(QStringLiteral("cannot open %1: busy").arg(path)), qPrintable(reason));
        // Refused without touching the holder's exclusive mode.
        QCOMPARE(observer.Exclusive(), holder == "exclusive" || holder == "line" || holder == "qt");
    } else {
        // Held alone while open, and free for the next program once closed.
        QVERIFY(observer.Exclusive());
        QVERIFY(!SerialLine::CanOpen(path));
        port.Close();
        QVERIFY(!observer.Exclusive());
        QVERIFY(SerialLine::CanOpen(path));
    }
    running.kill();
    running.waitForFinished();
}

// What the port takes: a serial device or a pseudo-terminal, and nothing
// else a path may name; what it refuses it names, and leaves unopened.
void TestSerialLine::onlySerialDevices_data()
{
    QTest::addColumn<QString>("which");
    QTest::addColumn<QString>("cause"); // empty: taken
    QTest::newRow("/dev/tty") << "/dev/tty" << "not a serial port (/dev/tty stands for the terminal this program runs in)";
    QTest::newRow("/dev/null") << "/dev/null" << "not a serial port (a device that is no terminal line)";
    QTest::newRow("/dev/ptmx") << "/dev/ptmx" << "not a serial port (the controlling side of pseudo-terminals)";
    QTest::newRow("/dev/console") << "/dev/console" << "not a serial port (the system console)";
    QTest::newRow("a regular file") << "file" << "not a serial port (a regular file)";
    QTest::newRow("a folder") << "folder" << "not a serial port (a directory)";
    QTest::newRow("a missing path") << "missing" << "no such port";
    QTest::newRow("a link to a regular file") << "link to file" << "not a serial port (a regular file)";
    QTest::newRow("the virtual device's pseudo-terminal") << "device" << "";
    QTest::newRow("a link to it") << "link to device" << "";
}

void TestSerialLine::onlySerialDevices()
{
    QFETCH(QString, which);
    QFETCH(QString, cause);
    QVERIFY(m_dir.isValid());
    const QString file = m_dir.filePath(QStringLiteral("ttyFile"));
    {
        QFile made(file);
        QVERIFY(made.open(QIODevice::WriteOnly));
        made.write("not a port\n");
    }
    QString path = which;
    if (which == "file")
        path = file;
    else if (which == "folder")
        path = m_dir.path();
    else if (which == "missing")
        path = m_dir.filePath(QStringLiteral("ttyGone"));
    else if (which == "device")
        path = m_device->PortName();
    else if (which.startsWith("link to")) {
        path = m_dir.filePath(QStringLiteral("ttyLink"));
        QFile::remove(path);
        QVERIFY(QFile::link(which.endsWith("file") ? file : m_device->PortName(), path));
    }
    if (!QFileInfo::exists(path) && which.startsWith("/dev/"))
        QSKIP("this machine has no such device");

    SerialLine port;
    QString reason;
    QCOMPARE(port.Open(path, LineSettings(), reason), cause.isEmpty());
    if (!cause.isEmpty())
        QCOMPARE(reason, QStringLiteral("cannot open %1: %2").arg(path, cause));
    port.Close();
    QCOMPARE(SerialLine::CanOpen(path), cause.isEmpty());
    QFile kept(file);
    QVERIFY(kept.open(QIODevice::ReadOnly));
    QCOMPARE(kept.readAll(), QByteArray("not a port\n"));
}

// The terminal the program runs in is refused by any of its names, never
// opened or set to raw bytes: as the controlling terminal of its session,
// and as its standard input. A child process gets a fresh pseudo-terminal
// as such a terminal and tries the port on it.
void TestSerialLine::ownTerminalIsRefused_data()
{
    QTest::addColumn<bool>("controlling");
    QTest::addColumn<bool>("byItsName"); // else as /dev/tty
    QTest::newRow("controlling terminal") << true << true;
    QTest::newRow("controlling terminal as /dev/tty") << true << false;
    QTest::newRow("standard input") << false << true;
}

void TestSerialLine::ownTerminalIsRefused()
{
    QFETCH(bool, controlling);
    QFETCH(bool, byItsName);
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    QVERIFY(master >= 0);
    QVERIFY(::grantpt(master) == 0 && ::unlockpt(master) == 0);
    char name[128] = {};
    QCOMPARE(::ptsname_r(master, name, sizeof name), 0);
    const int slave = ::open(name, O_RDWR | O_NOCTTY);
    QVERIFY(slave >= 0);
    termios2 before = {};
    QCOMPARE(::ioctl(slave, TCGETS2, &before), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        if (controlling && (::setsid() < 0 || ::ioctl(slave, TIOCSCTTY, 0) != 0))
            ::_exit(3);
        if (!controlling && ::dup2(slave, STDIN_FILENO) < 0)
            ::_exit(3);
        const QString path = byItsName ? QString::fromLocal8Bit(name) : QStringLiteral("/dev/tty");
        SerialLine port;
        QString reason;
        if (port.Open(path, LineSettings(), reason) || SerialLine::CanOpen(path))
            ::_exit(1);
        const bool named = reason == QStringLiteral("cannot open %1: not a serial port (%2)")
                                         .arg(path, byItsName ? QStringLiteral("it is the terminal this program runs in")
                                                              : QStringLiteral("/dev/tty stands for the terminal "
                                                                               "this program runs in"));
        ::_exit(named ? 0 : 2);
    }
    QVERIFY(child > 0);
    int status = -1;
    QCOMPARE(::waitpid(child, &status, 0), child);
    QVERIFY(WIFEXITED(status));
    QCOMPARE(WEXITSTATUS(status), 0);
    termios2 after = {};
    QCOMPARE(::ioctl(slave, TCGETS2, &after), 0);
    QCOMPARE(after.c_lflag, before.c_lflag);
    QCOMPARE(after.c_cflag, before.c_cflag);
    ::close(slave);
    ::close(master);
}

// However the port is let go, the line state another program left on the
// terminal is there again afterwards.
void TestSerialLine::lineStateComesBack_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("closed") << "close";
    QTest::newRow("destroyed while open") << "destroy";
    QTest::newRow("opened again at another rate") << "reopen";
    QTest::newRow("a setting the line cannot carry") << "refused";
}

void TestSerialLine::lineStateComesBack()
{
    QFETCH(QString, how);
    const QString path = m_device->PortName();
    Observer observer(path);
    QVERIFY(observer.fd() >= 0);
    termios2 cooked = observer.Cooked();
    cooked.c_oflag |= ONLCR;
    cooked.c_cflag = (cooked.c_cflag & ~tcflag_t(CBAUD)) | B9600;
    cooked.c_ispeed = cooked.c_ospeed = 9600;
    cooked.c_cc[VMIN] = 1;
    QCOMPARE(::ioctl(observer.fd(), TCSETS2, &cooked), 0);
    const termios2 found = observer.State();

    LineSettings line;
    line.baudRate = 921600;
    if (how == "refused")
        line.stopBits = 1; // one and a half: termios has none
    {
        SerialLine port;
        QString reason;
        QCOMPARE(port.Open(path, line, reason), how != "refused");
        if (how != "refused")
            QCOMPARE(uint(observer.State().c_ospeed), 921600u);
        if (how == "reopen") {
            line.baudRate = 115200;
            QVERIFY2(port.Open(path, line, reason), qPrintable(reason));
        }
        if (how == "close" || how == "reopen")
            port.Close();
    }
    const termios2 after = observer.State();
    QCOMPARE(after.c_iflag, found.c_iflag);
    QCOMPARE(after.c_oflag, found.c_oflag);
    QCOMPARE(after.c_cflag, found.c_cflag);
    QCOMPARE(after.c_lflag, found.c_lflag);
    QCOMPARE(after.c_ospeed, found.c_ospeed);
    QCOMPARE(int(after.c_cc[VMIN]), int(found.c_cc[VMIN]));
}

QTEST_GUILESS_MAIN(TestSerialLine)
#include "tst_serialline.moc"
