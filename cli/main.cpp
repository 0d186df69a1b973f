// fusemark-cli: the tool without its window, for production lines and test
// benches. The same link worker, codec, imports and MAC logic as the window.

#include "FusemarkBuild.h"
#include "cli/CliOutput.h"
#include "cli/CommandLine.h"
#include "cli/Commands.h"
#include "ledger/LedgerWaits.h"
#include "mac/DataPaths.h"
#include "sim/SimProgram.h"

#include <QCoreApplication>
#include <QSettings>
#include <QSerialPortInfo>

#include <cstdio>
#include <map>

namespace {

// Printed on standard output when help is asked for, and on standard error when the command is
// missing or unknown. The command list is plain text, separate from the table in main, so a new
// command has to be added in both places.
const char kProgramHelp[] =
    "Usage: fusemark-cli <command> [options]\n"
    "\n"
    "Commands:\n"
    "  ports     list the serial ports found, with their descriptions\n"
    "  read      read the device's OTP and show every item's value\n"
    "  write     write the ticked items to one unit or a run of units\n"
    "  preview   show what a write would change; without --port, print its payload\n"
    "  simulate  run the virtual device (the same program as fusemark-sim)\n"
    "  ledger    the MAC ledger: summary, list, export, resolve, find, unit\n"
    "  job       save a line's setup as a checksummed job, or show one\n"
    "  report    totals, yield, units per hour and failure reasons of the units' logs, as HTML or CSV\n"
    "\n"
    "\"fusemark-cli <command> --help\" lists a command's options;\n"
    "\"fusemark-cli --version\" prints the program's version.\n"
    "\n"
    "Standard output carries every debug line of the link exactly as the window's pane shows it\n"
    "(for example \"CONNECT Start......\", \"WRITE Success!\"), then what the command was asked for;\n"
    "messages and errors go to standard error.\n"
    "Exit codes: 0 done, 1 the device or the link failed, a unit failed (or Ctrl-C stopped the run),\n"
    "2 bad arguments or input, 3 the MAC ledger or the record file could not serve.\n";

} // namespace

// Expects a first element that stands for the program's name, as main builds it; the options start
// at the second.
int RunPortsCommand(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Lists the serial ports found, one a line: device path and description.\n"
        "Pseudo-terminals (fusemark-cli simulate) are never listed."));
    // Starts as bad input, so if ParseCommand returns false and leaves it untouched, the command
    // still ends with a failure code.
    int exitCode = kExitBadInput;
    if (!ParseCommand(parser, arguments, exitCode))
        return exitCode;
    QVector<QStringList> lines;
    for (const QSerialPortInfo &port : QSerialPortInfo::availablePorts())
        lines.append({port.systemLocation(), port.description()});
    // Finding no port is not a failure: the message is printed, the column list stays empty and
    // the exit code is still 0.
    if (lines.isEmpty())
        PrintMessage(QStringLiteral("No serial port found."));
    PrintColumns(lines);
    return kExitDone;
}

int RunSimulateCommand(const QStringList &arguments)
{
    return RunSimProgram(arguments);
}

int main(int argc, char *argv[])
{
    // Has to exist before arguments() is called below, which reads the command line through it.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("fusemark-cli"));
    QCoreApplication::setApplicationVersion(QLatin1String(kFusemarkVersion));
    const QStringList arguments = QCoreApplication::arguments();
    // value(1) gives an empty string when nothing follows the program's name, where at(1) would be
    // out of range. The empty text matches no command and is reported after the lookup.
    const QString command = arguments.value(1);
    // Only the first word is tested here, so "read --help" passes on to the read command. Help and
    // version return before the settings file is opened.
    if (command == QLatin1String("--help") || command == QLatin1String("-h") || command == QLatin1String("help")) {
        std::fputs(kProgramHelp, stdout);
        return kExitDone;
    }
    if (command == QLatin1String("--version") || command == QLatin1String("-v")) {
        std::printf("fusemark-cli %s\n", kFusemarkVersion);
        return kExitDone;
    }
    // Names match exactly, case included: "Read" is an unknown command.
    const std::map<QString, int (*)(const QStringList &)> commands{
        {QStringLiteral("ports"), RunPortsCommand},     {QStringLiteral("read"), RunReadCommand},
        {QStringLiteral("write"), RunWriteCommand},     {QStringLiteral("preview"), RunPreviewCommand},
        {QStringLiteral("simulate"), RunSimulateCommand}, {QStringLiteral("ledger"), RunLedgerCommand},
        {QStringLiteral("job"), RunJobCommand},     {QStringLiteral("report"), RunReportCommand},
    };
    // The ledger's waits are the station's settings, as the window reads them.
    SetLedgerWaits(ReadLedgerWaits(QSettings(SettingsFilePath(), QSettings::IniFormat)));
    // The lookup comes after the ledger's waits are set, so whichever command runs finds them in
    // place.
    const auto found = commands.find(command);
    if (found == commands.end()) {
        if (command.isEmpty())
            PrintError(QStringLiteral("no command given"));
        else
            PrintError(QStringLiteral("unknown command \"%1\"").arg(command));
        std::fputs(kProgramHelp, stderr);
        return kExitBadInput;
    }
    // QCommandLineParser skips the first element as the program's name, so program and command are
    // joined into one. For example, {"fusemark-cli", "ports", "--help"} becomes {"fusemark-cli
    // ports", "--help"}. Without the joined element the parser would swallow the first option.
    return found->second(QStringList{QStringLiteral("fusemark-cli ") + command} + arguments.mid(2));
}
