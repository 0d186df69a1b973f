#include <QApplication>
#include <QCommandLineParser>
#include <cstdio>
#include <memory>

#include "app/CFusemarkApp.h"
#include "link/ui/CComportDlg.h"
#include "sim/VirtualDevice.h"

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Fusemark"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Programs a device's OTP memory over a serial port."));
    parser.addHelpOption();
    const QCommandLineOption simulate(QStringLiteral("simulate"),
                                      QStringLiteral("Start a virtual device and use it as the port."));
    const QCommandLineOption screenshot(QStringLiteral("screenshot"),
                                        QStringLiteral("Save a picture of the window to <file> and end."),
                                        QStringLiteral("file"));
    parser.addOption(simulate);
    parser.addOption(screenshot);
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
