#include <QApplication>
#include <QCommandLineParser>
#include <cstdio>
#include <memory>

#include "FusemarkBuild.h"
#include "app/CFusemarkApp.h"
#include "link/ui/CComportDlg.h"
#include "sim/VirtualDevice.h"

namespace {

void NameProgram()
{
    QCoreApplication::setApplicationName(QStringLiteral("Fusemark"));
    QCoreApplication::setApplicationVersion(QLatin1String(kFusemarkVersion));
}

} // namespace

int main(int argc, char *argv[])
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Programs a device's OTP memory over a serial port."));
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    const QCommandLineOption simulate(QStringLiteral("simulate"),
                                      QStringLiteral("Start a virtual device and use it as the port."));
    const QCommandLineOption screenshot(QStringLiteral("screenshot"),
                                        QStringLiteral("Save a picture of the window to <file> and end."),
                                        QStringLiteral("file"));
    parser.addOption(simulate);
    parser.addOption(screenshot);

    // Help, version and a wrong option are answered before the window system
    // is asked for, so that they work without a display. Qt's own
    // window-system options (-platform, -style, ...) are known only to the
    // GUI application: where there is a display to start on, a command line
    // with an option unknown here is left to it.
    {
        QCoreApplication probe(argc, argv);
        NameProgram();
        const QStringList arguments = QCoreApplication::arguments();
        const bool parsed = parser.parse(arguments);
        const bool display = qEnvironmentVariableIsSet("DISPLAY") || qEnvironmentVariableIsSet("WAYLAND_DISPLAY")
                             || qEnvironmentVariableIsSet("QT_QPA_PLATFORM")
                             || arguments.contains(QStringLiteral("-platform"));
        if (parsed ? parser.isSet(help) || parser.isSet(QStringLiteral("help-all")) || parser.isSet(version) : !display)
            parser.process(probe); // prints and ends the program
    }

    QApplication app(argc, argv);
    NameProgram();
    // Wayland shells match the window to its desktop entry and icon by this.
    QGuiApplication::setDesktopFileName(QLatin1String(kFusemarkAppId));
    parser.process(app);

    CFusemarkApp::Options options;
    options.screenshotPath = parser.value(screenshot);

    // The device outlives the window, so that the window's end can still say
    // goodbye to it.
    std::unique_ptr<VirtualDevice> device;
    if (parser.isSet(simulate)) {
        device = std::make_unique<VirtualDevice>();
        QString error;
        if (!device->Start(&error)) {
            std::fprintf(stderr, "fusemark: virtual device: %s\n", qPrintable(error));
            return 1;
        }
        AddKnownPort(device->PortName());
        options.initialPort = device->PortName();
        std::fprintf(stderr, "fusemark: virtual device on %s\n", qPrintable(device->PortName()));
    }

    return CFusemarkApp().Run(options);
}
