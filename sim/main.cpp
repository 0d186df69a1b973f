// fusemark-sim: a virtual OTP unit on a pseudo-terminal, for trying the tool
// without hardware. The first line printed names the port to open.

#include "FusemarkBuild.h"
#include "sim/SimProgram.h"

#include <QCoreApplication>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("fusemark-sim"));
    QCoreApplication::setApplicationVersion(QLatin1String(kFusemarkVersion));
    return RunSimProgram(QCoreApplication::arguments());
}
