// fusemark-sim: a virtual OTP unit on a pseudo-terminal, for trying the tool
// without hardware. The first line printed names the port to open.

#include "sim/SimProgram.h"

#include <QCoreApplication>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("fusemark-sim"));
    return RunSimProgram(QCoreApplication::arguments());
}
