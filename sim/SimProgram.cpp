/*
 * Turns command-line options into the settings of one virtual unit, starts it and keeps it running
 * until told to end. The options are checked before the device exists, and its settings and stored
 * OTP are applied before it starts. The device serves its port on threads of its own, while the Qt
 * event loop here handles signals and typed commands. A signal and "quit" both end that loop, so
 * either way the device is stopped after it.
 */
#include "sim/SimProgram.h"

#include "sim/VirtualDevice.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Read end first, write end second. Global because a signal handler is passed no context; -1 means
// not made yet, and a later call reuses the pair.
int g_signalPipe[2] = {-1, -1};

// Does nothing but write(), which is allowed inside a signal handler; Qt calls and stdio are not.
// The byte's value carries no meaning, only its arrival does.
void OnSignal(int)
{
    const char c = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_signalPipe[1], &c, 1);
}

// An option that was not given counts as success and leaves value at the caller's default. Text,
// an overflowing number or one out of range prints the limits and leaves value untouched: --baud 0
// fails against 1 to 100000000.
bool ReadNumber(const QCommandLineParser &args, const QString &name, long long low, long long high, long long &value)
{
    if (!args.isSet(name))
        return true;
    bool ok = false;
    const long long v = args.value(name).toLongLong(&ok);
    if (!ok || v < low || v > high) {
        std::fprintf(stderr, "fusemark-sim: --%s wants a number from %lld to %lld\n", qPrintable(name), low, high);
        return false;
    }
    value = v;
    return true;
}

} // namespace

int RunSimProgram(const QStringList &arguments)
{
    QCoreApplication *app = QCoreApplication::instance();
    if (!app) {
        std::fprintf(stderr, "fusemark-sim: no application object\n");
        return 1;
    }
    QCommandLineParser args;
    args.setApplicationDescription(QStringLiteral(
        "A virtual unit with 256 bytes of OTP on a pseudo-terminal. Prints \"port <path>\" first;\n"
        "reads commands on standard input: dump (hex dump of the OTP), quit."));
    args.addHelpOption();
    args.addVersionOption();
    args.addOptions({
        {QStringLiteral("otp-file"), QStringLiteral("Keep the OTP in <file>: loaded at start, saved after every change."), QStringLiteral("file")},
        {QStringLiteral("production"), QStringLiteral("Production line: after a disconnect the next blank unit takes its place.")},
        {QStringLiteral("stay-ms"), QStringLiteral("Manual production line: after its disconnect the unit stays in the fixture "
                                                   "for <ms>, announcing and answering as the same unit (default 0). "
                                                   "Implies --production."), QStringLiteral("ms")},
        {QStringLiteral("gone-ms"), QStringLiteral("Manual production line: after its stay the unit is gone for <ms>, silent, "
                                                   "before the next blank unit arrives (default 0). Implies --production."),
         QStringLiteral("ms")},
        {QStringLiteral("announce-ms"), QStringLiteral("Announce every <ms> while not connected; 0 never (default 200)."), QStringLiteral("ms")},
        {QStringLiteral("pace"), QStringLiteral("Carry bytes no faster than a real line at the baud rate.")},
        {QStringLiteral("baud"), QStringLiteral("Baud rate for --pace (default 115200)."), QStringLiteral("rate")},
        {QStringLiteral("refuse-writes"), QStringLiteral("Refuse every write; the OTP stays as it is.")},
        {QStringLiteral("silent"), QStringLiteral("Never announce, never answer.")},
    });
    // Ends the program itself on --help, --version or an unknown option, so the code below sees
    // only options that parsed.
    args.process(arguments);

    // These defaults are repeated in the help texts above; change both together.
    long long announceMs = 200;
    long long baud = 115200;
    long long stayMs = 0;
    long long goneMs = 0;
    // Stops at the first bad option, so one message is printed. The upper limits also keep the
    // later casts to int and uint32_t from losing anything.
    if (!ReadNumber(args, QStringLiteral("announce-ms"), 0, 3600000, announceMs)
        || !ReadNumber(args, QStringLiteral("baud"), 1, 100000000, baud)
        || !ReadNumber(args, QStringLiteral("stay-ms"), 0, 3600000, stayMs)
        || !ReadNumber(args, QStringLiteral("gone-ms"), 0, 3600000, goneMs))
        return 2;

    VirtualDevice device;
    VirtualDeviceFaults faults;
    faults.paceAtBaud = args.isSet(QStringLiteral("pace"));
    faults.baudRate = uint32_t(baud);
    faults.refuseWrites = args.isSet(QStringLiteral("refuse-writes"));
    faults.silent = args.isSet(QStringLiteral("silent"));
    device.SetFaults(faults);
    device.SetAnnounceIntervalMs(int(announceMs));
    // A stay or a gap means units come and go: that is a production line whatever else is given.
    device.SetProductionLine(args.isSet(QStringLiteral("production")) || args.isSet(QStringLiteral("stay-ms"))
                             || args.isSet(QStringLiteral("gone-ms")));
    // The gap starts where the stay ends: with 500 and 300 the next blank unit arrives 800 ms
    // after the disconnect.
    device.SetManualLine(int(stayMs), int(goneMs));
    QString error;
    // Done before the start, so that the unit's first answers already come from the stored bytes.
    // The file is also saved once here, so a path that cannot be written fails now.
    if (args.isSet(QStringLiteral("otp-file")) && !device.SetOtpFile(args.value(QStringLiteral("otp-file")), &error)) {
        std::fprintf(stderr, "fusemark-sim: %s\n", qPrintable(error));
        return 1;
    }
    if (!device.Start(&error)) {
        std::fprintf(stderr, "fusemark-sim: %s\n", qPrintable(error));
        return 1;
    }
    std::printf("port %s\n", qPrintable(device.PortName()));
    // Into a pipe, stdout is buffered in full; without the flush a program waiting for the port's
    // path would not get it.
    std::fflush(stdout);

    // Signals arrive through a pipe so that the event loop, not the handler, ends the program.
    if (g_signalPipe[0] < 0 && ::pipe2(g_signalPipe, O_CLOEXEC) != 0) {
        std::perror("fusemark-sim: pipe");
        return 1;
    }
    struct sigaction action = {};
    action.sa_handler = OnSignal;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    QSocketNotifier signalNotifier(g_signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, app, [] { QCoreApplication::quit(); });

    // Holds an unfinished line between reads. The lambda below refers to it and to the device,
    // which both outlive the loop run in this function.
    QByteArray pending;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, app, [&] {
        char buffer[256];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        // A descriptor at its end stays readable, so the notifier would fire without pause if left
        // on.
        if (n <= 0) {
            // End of input leaves the device running until a signal ends it.
            input.setEnabled(false);
            return;
        }
        pending.append(buffer, int(n));
        // One read may bring part of a line or several: "du" waits here, and a following
        // "mp\nquit\n" then runs dump and quit in turn.
        for (int end = int(pending.indexOf('\n')); end >= 0; end = int(pending.indexOf('\n'))) {
            const QByteArray command = pending.left(end).trimmed();
            pending.remove(0, end + 1);
            if (command == "dump") {
                std::fputs(qPrintable(device.HexDump()), stdout);
                std::fflush(stdout);
            } else if (command == "quit") {
                QCoreApplication::quit();
                // quit() only asks the loop to end; returning here keeps commands behind it in the
                // buffer from running.
                return;
            } else if (!command.isEmpty()) {
                std::fprintf(stderr, "fusemark-sim: unknown command \"%s\" (dump, quit)\n", command.constData());
            }
        }
    });

    const int result = QCoreApplication::exec();
    device.Stop();
    return result;
}
