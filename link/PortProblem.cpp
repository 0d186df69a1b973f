#include "link/PortProblem.h"

#include <QFile>
#include <QList>

#include <cerrno>
#include <cstring>
#include <grp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// The kernel's own list of terminal drivers, with the device numbers each
// serves and what kind of terminal it makes: the one place that tells a
// serial line from a console, a pseudo-terminal's sides or a device that is
// no terminal at all, without opening anything.
struct TtyDriver
{
    unsigned major = 0;
    unsigned firstMinor = 0;
    unsigned lastMinor = 0;
    QByteArray type; // "serial", "pty:slave", "pty:master", "console", "system:..."
};

bool ReadTtyDrivers(QList<TtyDriver> &drivers)
{
    QFile file(QStringLiteral("/proc/tty/drivers"));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    // "name  /dev/path  major  minor[-minor]  type", the name and path
    // without blanks, so the last three fields are read from the end.
    for (const QByteArray &line : file.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 5)
            continue;
        TtyDriver driver;
        bool ok = false;
        driver.major = fields.at(fields.size() - 3).toUInt(&ok);
        const QList<QByteArray> minors = fields.at(fields.size() - 2).split('-');
        bool firstOk = false;
        bool lastOk = false;
        driver.firstMinor = minors.first().toUInt(&firstOk);
        driver.lastMinor = minors.last().toUInt(&lastOk);
        driver.type = fields.last();
        if (ok && firstOk && lastOk)
            drivers << driver;
    }
    return true;
}

// The device of the terminal this program runs in: its controlling
// terminal, and any terminal its standard input, output or error is.
bool IsOwnTerminal(dev_t device)
{
    QFile stat(QStringLiteral("/proc/self/stat"));
    if (stat.open(QIODevice::ReadOnly)) {
        // After the program's name in brackets (which may hold anything):
        // state, parent, group, session, then the terminal's number.
        const QByteArray text = stat.readAll();
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        const unsigned number = fields.value(4).toUInt();
        const dev_t controlling =
            ::makedev((number >> 8) & 0xfff, (number & 0xff) | ((number >> 12) & 0xfff00));
        if (number != 0 && controlling == device)
            return true;
    }
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        struct stat info = {};
        if (::fstat(fd, &info) == 0 && S_ISCHR(info.st_mode) && info.st_rdev == device && ::isatty(fd))
            return true;
    }
    return false;
}

QString TerminalKindProblem(const QByteArray &type, dev_t device)
{
    if (type.startsWith("serial") || type == "pty:slave")
        return {};
    if (::major(device) == 5 && ::minor(device) == 0)
        return QStringLiteral("not a serial port (/dev/tty stands for the terminal this program runs in)");
    if (type == "pty:master" || (::major(device) == 5 && ::minor(device) == 2))
        return QStringLiteral("not a serial port (the controlling side of pseudo-terminals)");
    if (type == "system:console")
        return QStringLiteral("not a serial port (the system console)");
    if (type == "console" || type == "system:vtmaster")
        return QStringLiteral("not a serial port (a virtual console)");
    return QStringLiteral("not a serial port (a %1 terminal)").arg(QString::fromLatin1(type));
}

// The group a user must join to use the port; serial adapters belong to
// dialout on Debian.
QString PortGroup(const struct stat &info)
{
    if (info.st_gid != 0) {
        if (const group *owner = ::getgrgid(info.st_gid))
            return QString::fromLocal8Bit(owner->gr_name);
    }
    return QStringLiteral("dialout");
}

// What path names, when it is no serial port; the stat of the device when
// it may be one.
QString DeviceProblem(const QString &portName, struct stat &info, const QString &systemText)
{
    if (portName.isEmpty())
        return QStringLiteral("no port chosen");
    if (::stat(QFile::encodeName(portName).constData(), &info) != 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return QStringLiteral("no such port");
        if (errno == EACCES)
            return QStringLiteral("permission denied on the folder that holds it");
        return systemText.isEmpty() ? QString::fromLocal8Bit(std::strerror(errno)) : systemText;
    }
    if (S_ISDIR(info.st_mode))
        return QStringLiteral("not a serial port (a directory)");
    if (S_ISREG(info.st_mode))
        return QStringLiteral("not a serial port (a regular file)");
    if (!S_ISCHR(info.st_mode))
        return QStringLiteral("not a serial port");
    // Taken as a port, the operator's own terminal would be switched to raw
    // bytes under the operator's hands.
    if (IsOwnTerminal(info.st_rdev))
        return QStringLiteral("not a serial port (it is the terminal this program runs in)");
    QList<TtyDriver> drivers;
    if (!ReadTtyDrivers(drivers))
        return {}; // the open's own check of a terminal line decides
    for (const TtyDriver &driver : drivers) {
        if (::major(info.st_rdev) == driver.major && ::minor(info.st_rdev) >= driver.firstMinor
            && ::minor(info.st_rdev) <= driver.lastMinor)
            return TerminalKindProblem(driver.type, info.st_rdev);
    }
    return QStringLiteral("not a serial port (a device that is no terminal line)");
}

QString Cause(const QString &portName, QSerialPort::SerialPortError error, const QString &systemText)
{
    struct stat info = {};
    const QString problem = DeviceProblem(portName, info, systemText);
    if (!problem.isEmpty())
        return problem;
    const QByteArray path = QFile::encodeName(portName);
    switch (error) {
    case QSerialPort::DeviceNotFoundError:
        return QStringLiteral("no such port (it went away)");
    case QSerialPort::UnsupportedOperationError:
        // A device that takes no line settings: not a terminal line at all.
        return QStringLiteral("not a serial port (%1)").arg(systemText);
    case QSerialPort::PermissionError:
    case QSerialPort::OpenError:
        if (::access(path.constData(), R_OK | W_OK) != 0 && (errno == EACCES || errno == EPERM)) {
            const QString group = PortGroup(info);
            return QStringLiteral("permission denied; the port belongs to the group %1: add your user to it "
                                  "(sudo usermod -aG %1 $USER) and log in again")
                .arg(group);
        }
        // Qt refuses a port that another program holds (its lock file, or the
        // port's exclusive mode) with the same error as a forbidden one.
        return QStringLiteral("busy; another program has it open");
    default:
        return systemText.isEmpty() ? QStringLiteral("unknown cause") : systemText;
    }
}

} // namespace

QString PortOpenFailure(const QString &portName, QSerialPort::SerialPortError error, const QString &systemText)
{
    const QString cause = Cause(portName, error, systemText);
    if (portName.isEmpty())
        return QStringLiteral("cannot open a port: %1").arg(cause);
    return QStringLiteral("cannot open %1: %2").arg(portName, cause);
}

QString SerialDeviceProblem(const QString &path)
{
    struct stat info = {};
    return DeviceProblem(path, info, QString());
}

QString PortOpenFailure(const QString &portName, int systemError)
{
    QSerialPort::SerialPortError error = QSerialPort::UnknownError;
    switch (systemError) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
    case ENOTDIR:
        error = QSerialPort::DeviceNotFoundError;
        break;
    case EACCES:
    case EPERM:
    case EBUSY:
    case EROFS:
        error = QSerialPort::PermissionError;
        break;
    case ENOTTY:
    case EINVAL:
    case EISDIR:
        error = QSerialPort::UnsupportedOperationError;
        break;
    default:
        break;
    }
    return PortOpenFailure(portName, error, QString::fromLocal8Bit(std::strerror(systemError)));
}
