#include "link/PortProblem.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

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

QString Cause(const QString &portName, QSerialPort::SerialPortError error, const QString &systemText)
{
    if (portName.isEmpty())
        return QStringLiteral("no port chosen");
    const QByteArray path = QFile::encodeName(portName);
    struct stat info = {};
    if (::stat(path.constData(), &info) != 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return QStringLiteral("no such port");
        if (errno == EACCES)
            return QStringLiteral("permission denied on the folder that holds it");
        return systemText;
    }
    if (S_ISDIR(info.st_mode))
        return QStringLiteral("not a serial port (a directory)");
    if (S_ISREG(info.st_mode))
        return QStringLiteral("not a serial port (a regular file)");
    if (!S_ISCHR(info.st_mode))
        return QStringLiteral("not a serial port");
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
