#include <QApplication>
#include <QCommandLineParser>
#include <cstdio>
#include <memory>

#include "FusemarkBuild.h"
#include "app/CFusemarkApp.h"
#include "link/ui/CComportDlg.h"
#include "sim/VirtualDevice.h"

namespace {

// The virtual device behaves as a manual line at a bench: a hand takes the
// unit out a few seconds after it is let go and puts the next one in, so
// that the production panel's Continuous shows what it shows at a real line
// (the unit just done is not tried again; the next one is taken once it
// comes).
constexpr int kSimulatedStayMs = 3000;
constexpr int kSimulatedGoneMs = 2000;

void NameProgram()
{
    QCoreApplication::setApplicationName(QStringLiteral("Fusemark"));
    QCoreApplication::setApplicationVersion(QLatin1String(kFusemarkVersion));
}

// A program that cannot show its window says why in one line and where to
// turn instead, and ends as a failure, not as a crash.
[[noreturn]] void EndWithoutWindow(const QString &cause)
{
    std::fprintf(stderr, "fusemark: %s; fusemark-cli programs units without a display (fusemark-cli --help)\n",
                 qPrintable(cause));
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(1);
}

// While the window system is being reached, Qt's own words about it are held
// back: when it cannot be reached Qt ends the program with a page of advice
// that does not apply (reinstalling), and the one line above says it instead.
struct WindowSystemStart
{
    static inline QtMessageHandler previous = nullptr;
    static inline QString firstWord;           // the platform plugin's first complaint
    static inline QList<QPair<QtMsgType, QString>> held;
    static inline QString where;               // the display or plugin asked for

    static void Hold(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        if (type == QtFatalMsg) {
            QString cause = QStringLiteral("cannot open the window on %1").arg(where);
            if (!firstWord.isEmpty())
                cause += QStringLiteral(" (%1)").arg(firstWord);
            EndWithoutWindow(cause);
        }
        if (context.category && qstrncmp(context.category, "qt.qpa", 6) == 0) {
            if (firstWord.isEmpty())
                firstWord = message.simplified();
            held.append({type, message});
            return;
        }
        previous(type, context, message);
    }
};

// Where Qt's -platform option (also spelt --platform) is in arguments, or -1.
qsizetype PlatformOption(const QStringList &arguments)
{
    const qsizetype single = arguments.indexOf(QStringLiteral("-platform"));
    return single >= 0 ? single : arguments.indexOf(QStringLiteral("--platform"));
}

// The display the window system would be asked for, in words.
QString DisplayAskedFor(const QStringList &arguments)
{
    const qsizetype platform = PlatformOption(arguments);
    if (platform >= 0 && platform + 1 < arguments.size())
        return QStringLiteral("the platform %1").arg(arguments.at(platform + 1));
    if (qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        return QStringLiteral("the platform %1 (QT_QPA_PLATFORM)").arg(qEnvironmentVariable("QT_QPA_PLATFORM"));
    QStringList displays;
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        if (qEnvironmentVariableIsSet(name))
            displays << QLatin1String(name) + QLatin1Char('=') + qEnvironmentVariable(name);
    }
    return QStringLiteral("the display %1").arg(displays.join(QStringLiteral(" or ")));
}

} // namespace

int main(int argc, char *argv[])
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Programs a device's OTP memory over a serial port."));
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    const QCommandLineOption simulate(
        QStringLiteral("simulate"),
        QStringLiteral("Start a virtual device and use it as the port: a manual line of blank units with 256 "
                       "bytes of OTP each. A unit let go stays in the fixture for %1 s, then is gone for %2 s "
                       "before the next blank unit announces itself.")
            .arg(kSimulatedStayMs / 1000)
            .arg(kSimulatedGoneMs / 1000));
    const QCommandLineOption screenshot(QStringLiteral("screenshot"),
                                        QStringLiteral("Save a picture of the window to <file> and end."),
                                        QStringLiteral("file"));
    const QCommandLineOption job(QStringLiteral("job"), QStringLiteral("Open the job <file> (.fmjob) at the start."),
                                 QStringLiteral("file"));
    const QCommandLineOption operatorMode(
        QStringLiteral("operator"),
        QStringLiteral("Operator mode: the production panel alone, full screen, running the job (--job, else chosen at "
                       "the start) in the name of the operator ID asked for first; the engineer's passphrase leaves it."));
    parser.addOption(simulate);
    parser.addOption(screenshot);
    parser.addOption(job);
    parser.addOption(operatorMode);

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
                             || PlatformOption(arguments) >= 0;
        if (parsed ? parser.isSet(help) || parser.isSet(QStringLiteral("help-all")) || parser.isSet(version) : !display)
            parser.process(probe); // prints and ends the program
        if (!display)
            EndWithoutWindow(QStringLiteral("no display to open the window on: neither DISPLAY nor WAYLAND_DISPLAY "
                                            "is set, and no -platform is given"));
        WindowSystemStart::where = DisplayAskedFor(arguments);
    }

    WindowSystemStart::previous = qInstallMessageHandler(WindowSystemStart::Hold);
    QApplication app(argc, argv);
    qInstallMessageHandler(WindowSystemStart::previous);
    // The window system came up after all: what it said meanwhile is told.
    for (const auto &[type, message] : WindowSystemStart::held)
        WindowSystemStart::previous(type, QMessageLogContext(), message);
    NameProgram();
    // Wayland shells match the window to its desktop entry and icon by this.
    QGuiApplication::setDesktopFileName(QLatin1String(kFusemarkAppId));
    parser.process(app);

    CFusemarkApp::Options options;
    options.screenshotPath = parser.value(screenshot);
    options.jobPath = parser.value(job);
    options.operatorMode = parser.isSet(operatorMode);

    // The device outlives the window, so that the window's end can still say
    // goodbye to it.
    std::unique_ptr<VirtualDevice> device;
    if (parser.isSet(simulate)) {
        device = std::make_unique<VirtualDevice>();
        device->SetProductionLine(true);
        device->SetManualLine(kSimulatedStayMs, kSimulatedGoneMs);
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
