#include "cli/CommandLine.h"

#include "cli/CliOutput.h"

#include <QCoreApplication>

#include <cstdio>

bool ParseCommand(QCommandLineParser &parser, const QStringList &arguments, int &exitCode)
{
    const QCommandLineOption help = parser.addHelpOption();
    exitCode = kExitBadInput;
    if (!parser.parse(arguments)) {
        PrintError(parser.errorText());
        return false;
    }
    if (parser.isSet(help)) {
        // The parser names the executable's path; the usage line names the command.
        QString text = parser.helpText();
        const QString program = QCoreApplication::arguments().value(0);
        const qsizetype at = text.indexOf(program);
        if (!program.isEmpty() && at >= 0)
            text.replace(at, program.size(), arguments.value(0));
        std::fputs(qPrintable(text), stdout);
        std::fflush(stdout);
        exitCode = kExitDone;
        return false;
    }
    if (!parser.positionalArguments().isEmpty()) {
        PrintError(QStringLiteral("unexpected argument \"%1\"").arg(parser.positionalArguments().constFirst()));
        return false;
    }
    return true;
}

void AddPortOptions(QCommandLineParser &parser)
{
    parser.addOptions({
        {QStringLiteral("port"), QStringLiteral("Serial port device, e.g. /dev/ttyUSB0."), QStringLiteral("path")},
        {QStringLiteral("baud"), QStringLiteral("Baud rate (default 115200)."), QStringLiteral("n")},
    });
}

bool ReadCount(const QCommandLineParser &parser, const QString &name, int &value)
{
    if (!parser.isSet(name))
        return true;
    bool ok = false;
    const int v = parser.value(name).toInt(&ok);
    if (!ok || v < 1) {
        PrintError(QStringLiteral("--%1 wants a whole number above 0, not \"%2\"").arg(name, parser.value(name)));
        return false;
    }
    value = v;
    return true;
}

bool ReadPortOptions(const QCommandLineParser &parser, bool portRequired, ComportSetting &setting)
{
    if (portRequired && parser.value(QStringLiteral("port")).isEmpty()) {
        PrintError(QStringLiteral("--port is required"));
        return false;
    }
    setting.portName = parser.value(QStringLiteral("port"));
    int baud = int(setting.line.baudRate);
    if (!ReadCount(parser, QStringLiteral("baud"), baud))
        return false;
    setting.line.baudRate = uint32_t(baud);
    return true;
}
