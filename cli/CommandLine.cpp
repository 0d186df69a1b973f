/*
 * Turns a command's arguments into checked values. ParseCommand must come first, since the readers
 * look options up in the parser it has filled; they print their own error and return false, so a
 * caller only has to stop. Port reading comes in two forms, one setting for a single-port command
 * and a list for several ports at once, and both take the baud rate through the same count check.
 * The record file's path falls back to the program's own, which matters only when there are MAC
 * rows.
 */
#include "cli/CommandLine.h"

#include "cli/CliOutput.h"
#include "mac/MacAddress.h"
#include "mac/MacRecordFile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <cstdio>

bool ParseCommand(QCommandLineParser &parser, const QStringList &arguments, int &exitCode, int positionals)
{
    const QCommandLineOption help = parser.addHelpOption();
    // Set ahead of every check, so the error returns below need not set it. It still holds this
    // value when the function returns true: the command takes its exit code from its own run, not
    // from here.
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
    // With positionals 0 and one stray word, 1 > 0 holds and value(0) names that word, the first
    // one too many.
    if (parser.positionalArguments().size() > positionals) {
        PrintError(QStringLiteral("unexpected argument \"%1\"").arg(parser.positionalArguments().value(positionals)));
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
    // An absent option is no error: value keeps what the caller put there, which is how defaults
    // work.
    if (!parser.isSet(name))
        return true;
    bool ok = false;
    const int v = parser.value(name).toInt(&ok);
    // toInt also clears ok for a number beyond int, so 3000000000 is refused like "abc", while 0
    // and -5 parse and fail the second test.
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
    if (parser.values(QStringLiteral("port")).size() > 1) {
        PrintError(QStringLiteral("give one --port; only write drives several ports at once"));
        return false;
    }
    setting.portName = parser.value(QStringLiteral("port"));
    int baud = int(setting.line.baudRate);
    if (!ReadCount(parser, QStringLiteral("baud"), baud))
        return false;
    setting.line.baudRate = uint32_t(baud);
    return true;
}

bool ReadPortList(const QCommandLineParser &parser, QVector<ComportSetting> &settings)
{
    const QStringList ports = parser.values(QStringLiteral("port"));
    // A null QString equals an empty one, so an empty --port among several good ones is refused
    // too.
    if (ports.isEmpty() || ports.contains(QString())) {
        PrintError(QStringLiteral("--port is required"));
        return false;
    }
    int baud = int(ComportSetting().line.baudRate);
    if (!ReadCount(parser, QStringLiteral("baud"), baud))
        return false;
    // Grows in step with ports, one identity for each port accepted, so an index found here is
    // also the index of the earlier spelling in ports.
    QStringList identities;
    for (const QString &port : ports) {
        const QString identity = PortIdentity(port);
        const qsizetype before = identities.indexOf(identity);
        if (before >= 0) {
            const QString &first = ports.at(before);
            PrintError(first == port ? QStringLiteral("the port %1 is given twice").arg(port)
                                     : QStringLiteral("--port %1 and --port %2 are one port, %3; give each port once")
                                           .arg(first, port, identity));
            return false;
        }
        identities << identity;
        ComportSetting setting;
        setting.portName = port;
        setting.line.baudRate = uint32_t(baud);
        // Appended as the loop goes: when a later port turns out to be a repeat, settings already
        // holds the ones before it, so callers must not use the list after false.
        settings << setting;
    }
    return true;
}

void AddRecordOption(QCommandLineParser &parser)
{
    parser.addOption({QStringLiteral("record"),
                      QStringLiteral("MAC record file (default RecordMacAdderss.txt beside the program or, for an "
                                     "installed program or one whose folder cannot be written, in "
                                     "~/.local/share/fusemark)."),
                      QStringLiteral("file")});
}

// A run that would record MAC addresses and has nowhere to put them ends
// before any unit is touched.
bool ChooseRecordFile(const QCommandLineParser &parser, const ItemRows &rows, QString &path)
{
    if (parser.isSet(QStringLiteral("record"))) {
        path = parser.value(QStringLiteral("record"));
        return true;
    }
    const ProgramFile record = RecordFilePath(QCoreApplication::applicationDirPath());
    // Filled in before the error is looked at, because a run without MAC rows goes on even when
    // the program has no place for a record file.
    path = record.path;
    if (CountMacRows(rows) == 0)
        return true;
    if (!record.error.isEmpty()) {
        PrintError(record.error + QStringLiteral(" Give the record file with --record."));
        return false;
    }
    if (record.inDataFolder)
        PrintMessage(QStringLiteral("MAC record file: %1").arg(record.path));
    return true;
}

