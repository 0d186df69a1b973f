/*
 * Reduces a port path to one comparable form, whether or not it exists.
 */
#include "link/ComportSetting.h"

#include <QDir>
#include <QFileInfo>

QString PortIdentity(const QString &path)
{
    const QFileInfo info(path);
    const QString canonical = info.canonicalFilePath();
    // canonicalFilePath returns an empty string for a missing path.
    return canonical.isEmpty() ? QDir::cleanPath(info.absoluteFilePath()) : canonical;
}
