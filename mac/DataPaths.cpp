#include "mac/DataPaths.h"

#include "FusemarkBuild.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace {

// Not the application's own data location: that follows the running
// program's organisation and name, which differ between the window and the
// command line, and they must find the same files.
QString DataFolderPath()
{
    const QString home = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    return home.isEmpty() ? QString() : home + QStringLiteral("/fusemark");
}

} // namespace

QString UserDataFolder(QString *error)
{
    const QString folder = DataFolderPath();
    QString reason;
    if (folder.isEmpty())
        reason = QStringLiteral("No data folder: neither XDG_DATA_HOME nor HOME names a folder.");
    else if (!QDir().mkpath(folder))
        reason = QStringLiteral("Cannot create the data folder %1: check that its parent folder can be written.").arg(folder);
    if (reason.isEmpty())
        return folder;
    if (error)
        *error = reason;
    return QString();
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
    const QString folder = DataFolderPath();
    if (!folder.isEmpty())
        file.path = folder + QLatin1Char('/') + fileName;
    return file;
}
