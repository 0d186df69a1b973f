#include "mac/DataPaths.h"

#include "FusemarkBuild.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Earlier versions let Qt name their folders after the organisation and the
// application, which the window and the command line did not share.
const QString kOldOrganisation = QStringLiteral("Local AppWizard-Generated Applications");

QByteArray Native(const QString &path) { return QFile::encodeName(path); }

// Not a link: a link at an old place is left where it is.
bool IsRegularFile(const QString &path, struct stat &status)
{
    return ::lstat(Native(path).constData(), &status) == 0 && S_ISREG(status.st_mode);
}

// Moves one file, within a file system or across one; a copy keeps the
// file's time, so that a log still tells when it was last written.
bool MoveFile(const QString &from, const QString &to)
{
    if (::rename(Native(from).constData(), Native(to).constData()) == 0)
        return true;
    if (errno != EXDEV || !QFile::copy(from, to))
        return false;
    QFile copy(to);
    const QDateTime modified = QFileInfo(from).lastModified();
    if (copy.open(QIODevice::ReadWrite))
        copy.setFileTime(modified, QFileDevice::FileModificationTime);
    return QFile::remove(from);
}

void MakeFilePrivate(const QString &path) { ::chmod(Native(path).constData(), 0600); }

// Removes folder and then each parent up to stop while they are empty.
void RemoveEmptyFolders(QString folder, const QString &stop)
{
    while (folder.startsWith(stop + QLatin1Char('/')) && QDir().rmdir(folder))
        folder = QFileInfo(folder).path();
}

} // namespace

QString UserDataFolderPath()
{
    // Not the application's own data location: that follows the running
    // program's organisation and name, which differ between the window and
    // the command line, and they must find the same files.
    const QString home = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    return home.isEmpty() ? QString() : home + QStringLiteral("/fusemark");
}

QString UserDataFolder(QString *error)
{
    const QString folder = UserDataFolderPath();
    QString reason;
    if (folder.isEmpty())
        reason = QStringLiteral("No data folder: neither XDG_DATA_HOME nor HOME names a folder.");
    else if (!MakePrivateFolder(folder))
        reason = QStringLiteral("Cannot create the data folder %1: check that its parent folder can be written.").arg(folder);
    if (reason.isEmpty())
        return folder;
    if (error)
        *error = reason;
    return QString();
}

bool MakePrivateFolder(const QString &folder, QString *error)
{
    const QString absolute = QDir::cleanPath(QDir(folder).absolutePath());
    QString path;
    int failure = 0;
    for (const QString &part : absolute.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        path += QLatin1Char('/') + part;
        // A umask that takes the owner's own bits too would leave a folder
        // its owner cannot use.
        if (::mkdir(Native(path).constData(), 0700) == 0)
            ::chmod(Native(path).constData(), 0700);
        else if (errno != EEXIST)
            failure = errno;
    }
    // A link the user made to a folder elsewhere is followed: it is theirs.
    struct stat status;
    if (::stat(Native(absolute).constData(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        if (error)
            *error = QStringLiteral("Cannot create the folder %1: %2")
                         .arg(absolute, qt_error_string(failure != 0 ? failure : ENOTDIR));
        return false;
    }
    // Made world-writable by an earlier version under a lax umask.
    if (status.st_uid == ::geteuid() && (status.st_mode & 077) != 0)
        ::chmod(Native(absolute).constData(), 0700);
    return true;
}

bool InUserDataFolder(const QString &path)
{
    const QString folder = UserDataFolderPath();
    if (folder.isEmpty() || path.isEmpty())
        return false;
    const QString parent = QDir::cleanPath(QFileInfo(path).absolutePath());
    const QString data = QDir::cleanPath(folder);
    return parent == data || parent.startsWith(data + QLatin1Char('/'));
}

bool RefuseLinkInDataFolder(const QString &path, QString &error)
{
    struct stat status;
    if (!InUserDataFolder(path) || ::lstat(Native(path).constData(), &status) != 0 || !S_ISLNK(status.st_mode))
        return true;
    error = QStringLiteral("%1 is a symbolic link, and Fusemark follows none in its data folder: remove it")
                .arg(QDir::toNativeSeparators(path));
    return false;
}

void MakePrivateFile(const QString &path)
{
    // Exclusive: whatever is there already is left to what opens it next,
    // which tells its own reason.
    const int fd = ::open(Native(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
    if (fd >= 0)
        ::close(fd);
}

QString SettingsFilePath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
           + QStringLiteral("/fusemark/fusemark.conf");
}

std::unique_ptr<QSettings> OpenUserSettings()
{
    const QString path = SettingsFilePath();
    // Qt writes the settings through a new file that takes the old one's
    // mode, so the mode given here is the one the file keeps.
    if (MakePrivateFolder(QFileInfo(path).path())) {
        MakePrivateFile(path);
        struct stat status;
        if (IsRegularFile(path, status) && status.st_uid == ::geteuid() && (status.st_mode & 077) != 0)
            MakeFilePrivate(path);
    }
    return std::make_unique<QSettings>(path, QSettings::IniFormat);
}

OldPlacesMove MoveFromOldPlaces()
{
    OldPlacesMove result;
    const QString configHome = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    const QString dataHome = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (configHome.isEmpty() || dataHome.isEmpty())
        return result;

    struct stat status;
    const QString oldSettings = configHome + QLatin1Char('/') + kOldOrganisation + QStringLiteral("/Fusemark.conf");
    const QString settings = SettingsFilePath();
    if (IsRegularFile(oldSettings, status)) {
        if (QFileInfo::exists(settings) || QFileInfo(settings).isSymLink()) {
            result.left << QStringLiteral("Old settings left at %1: %2 is there already and is the one used")
                               .arg(oldSettings, settings);
        } else if (MakePrivateFolder(QFileInfo(settings).path()) && MoveFile(oldSettings, settings)) {
            MakeFilePrivate(settings);
            result.moved << QStringLiteral("Settings moved from %1 to %2").arg(oldSettings, settings);
            RemoveEmptyFolders(QFileInfo(oldSettings).path(), configHome);
        }
    }

    const QString oldLogs = dataHome + QLatin1Char('/') + kOldOrganisation + QStringLiteral("/Fusemark/logs");
    const QString logs = UserDataFolderPath() + QStringLiteral("/logs");
    if (QFileInfo(oldLogs).isDir() && !QFileInfo(oldLogs).isSymLink()) {
        int moved = 0;
        int kept = 0;
        if (MakePrivateFolder(logs)) {
            // Listed first: the folder is emptied as it is read.
            const QStringList names = QDir(oldLogs).entryList(QDir::Files | QDir::Hidden | QDir::System);
            for (const QString &name : names) {
                const QString from = oldLogs + QLatin1Char('/') + name;
                const QString to = logs + QLatin1Char('/') + name;
                if (!IsRegularFile(from, status))
                    continue;
                if (QFileInfo::exists(to) || QFileInfo(to).isSymLink()) {
                    ++kept;
                } else if (MoveFile(from, to)) {
                    MakeFilePrivate(to);
                    ++moved;
                }
            }
        }
        if (moved > 0)
            result.moved << QStringLiteral("Session logs moved from %1 to %2").arg(oldLogs, logs);
        if (kept > 0)
            result.left << QStringLiteral("Old session logs left in %1: %2 holds files of the same names (%3)")
                               .arg(oldLogs, logs)
                               .arg(kept);
        RemoveEmptyFolders(oldLogs, dataHome);
    }
    return result;
}

bool MayWriteBeside(const QString &programFolder)
{
    const QFileInfo folder(programFolder);
    if (!folder.isDir() || !folder.isWritable())
        return false;
    return !QFileInfo::exists(programFolder + QLatin1Char('/') + QLatin1String(kFusemarkInstalledMarker));
}

ProgramFile ProgramFilePath(const QString &programFolder, const QString &fileName)
{
    ProgramFile file;
    if (MayWriteBeside(programFolder)) {
        file.path = QDir(programFolder).filePath(fileName);
        return file;
    }
    file.inDataFolder = true;
    UserDataFolder(&file.error);
    const QString folder = UserDataFolderPath();
    if (!folder.isEmpty())
        file.path = folder + QLatin1Char('/') + fileName;
    return file;
}
