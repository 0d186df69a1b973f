/*
 * Turns the setup given as options into a checksummed job file, and prints a stored one after
 * checking it. RunJobCommand picks the action and passes the remaining arguments to Save or Show.
 * Save fills one JobSetup step by step from the workbook, the ticks, the key, the range, the
 * per-unit sources, the ledger and the line settings, and calls SaveJob last. Show gets the same
 * structure back from LoadJob and prints it field by field.
 */
#include "cli/CliOutput.h"
#include "cli/CommandLine.h"
#include "cli/Commands.h"
#include "cli/ItemSelection.h"
#include "cli/PerUnitOptions.h"
#include "ledger/LedgerSpec.h"
#include "production/JobFile.h"

#include <QDir>
#include <QFileInfo>

#include <cstdio>

namespace {

const char kJobHelp[] =
    "Usage: fusemark-cli job <action> [options]\n"
    "\n"
    "A job is a line's setup as an engineer approved it, in a .fmjob file with a SHA-256 of its content:\n"
    "  save      save the workbook's table, ticks, key fingerprint, per-unit sources, MAC range, ledger,\n"
    "            line settings, verify and settle time as a job (job save --out FILE)\n"
    "  show      check a job (its checksum, its key and list files) and show what it holds\n"
    "\n"
    "\"fusemark-cli write --job FILE\" runs one. \"fusemark-cli job <action> --help\" lists an action's options.\n";

// The first refusal returns, so nothing reaches the job file before SaveJob at the end. The table
// is loaded ahead of the ticks, the key and the per-unit sources because each of those steps works
// on job.rows.
int Save(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Saves the setup the options give as a job: the workbook's table as data (not its path) with the ticks,\n"
        "the key file's path and SHA-256 (never the key), the per-unit sources (a list by its path and SHA-256),\n"
        "the MAC range, the ledger (never a password), the baud rate, --verify and --settle-ms. The file is\n"
        "written whole or not at all. Exit 0 saved, 2 bad arguments or input."));
    AddSelectionOptions(parser);
    AddPerUnitOptions(parser, true);
    AddPortOptions(parser);
    parser.addOptions({
        {QStringLiteral("out"), QStringLiteral("The job file to write (.fmjob)."), QStringLiteral("file")},
        {QStringLiteral("name"), QStringLiteral("The job's name (default: the file's name)."), QStringLiteral("name")},
        {QStringLiteral("verify"), QStringLiteral("The line reads every unit back.")},
        {QStringLiteral("settle-ms"), QStringLiteral("A unit let go counts as gone once silent this long (default 1000)."),
         QStringLiteral("ms")},
        {QStringLiteral("passphrase-file"),
         QStringLiteral("The engineer's passphrase that leaves operator mode, on the file's first line (the job keeps "
                        "a salted hash of it, never the passphrase). Without it the job cannot run in operator mode."),
         QStringLiteral("file")},
    });
    int exitCode = kExitBadInput;
    if (!ParseCommand(parser, arguments, exitCode))
        return exitCode;
    const QString out = parser.value(QStringLiteral("out"));
    if (out.isEmpty()) {
        PrintError(QStringLiteral("job save wants --out FILE"));
        return kExitBadInput;
    }
    JobSetup job;
    // completeBaseName cuts only the last suffix: with --out line.3.fmjob and no --name the job is
    // called line.3.
    job.name = parser.isSet(QStringLiteral("name")) ? parser.value(QStringLiteral("name")) : QFileInfo(out).completeBaseName();
    if (!LoadWorkbook(parser, job.rows) || !TickRows(parser, job.rows))
        return kExitBadInput;
    if (parser.isSet(QStringLiteral("key"))) {
        // Made absolute because a relative path would name another file, or none, once the job is
        // run from a different directory. ApplyKey reads this same path, so the path kept is the
        // one that was read.
        job.keyPath = QFileInfo(parser.value(QStringLiteral("key"))).absoluteFilePath();
        if (!ApplyKey(job.keyPath, job.rows))
            return kExitBadInput;
    }
    // One end without the other is refused here, so below it is enough to ask for mac-start. With
    // neither given both texts stay empty, which Show prints as "-".
    if (parser.isSet(QStringLiteral("mac-start")) != parser.isSet(QStringLiteral("mac-end"))) {
        PrintError(QStringLiteral("--mac-start and --mac-end go together"));
        return kExitBadInput;
    }
    if (parser.isSet(QStringLiteral("mac-start"))
        && (!ReadMacOption(parser, QStringLiteral("mac-start"), job.macStart)
            || !ReadMacOption(parser, QStringLiteral("mac-end"), job.macEnd)))
        return kExitBadInput;
    if (!ReadPerUnitOptions(parser, job.rows, job.perUnit))
        return kExitBadInput;
    // Absolute for the same reason as the key's path. An empty path is kept empty, so that a
    // source without a file does not gain one.
    for (PerUnitSource &source : job.perUnit)
        source.path = source.path.isEmpty() ? QString() : QFileInfo(source.path).absoluteFilePath();
    // The text is parsed at save time, so a misspelt ledger is refused now and not when the job
    // runs. Without the option job.ledger stays empty, which Show tells as the station's own.
    if (parser.isSet(QStringLiteral("ledger"))) {
        LedgerSpec spec;
        QString error;
        if (!ParseLedgerSpec(parser.value(QStringLiteral("ledger")), spec, error)) {
            PrintError(error);
            return kExitBadInput;
        }
        // Never the password: each station keeps its own (~/.pgpass, PGPASSWORD).
        job.ledger = spec.Display();
    }
    // ReadCount fills an int while the line keeps its rate unsigned, hence the detour through a
    // local that starts from the preset rate.
    int baud = int(job.line.baudRate);
    if (!ReadCount(parser, QStringLiteral("baud"), baud) || !ReadCount(parser, QStringLiteral("settle-ms"), job.settleMs))
        return kExitBadInput;
    job.line.baudRate = uint32_t(baud);
    job.verify = parser.isSet(QStringLiteral("verify"));
    QString error;
    if (parser.isSet(QStringLiteral("passphrase-file"))) {
        // An empty passphrase ends the command as a refused one does; it is not taken as leaving
        // the option out.
        const QString passphrase = ReadPassphraseFile(parser.value(QStringLiteral("passphrase-file")), error);
        if (passphrase.isEmpty() || !SetJobPassphrase(job, passphrase, error)) {
            PrintError(error);
            return kExitBadInput;
        }
    }
    if (!SaveJob(out, job, error)) {
        PrintError(error);
        return kExitBadInput;
    }
    PrintLine(QStringLiteral("job %1 saved to %2").arg(job.Label(), QDir::toNativeSeparators(out)));
    return kExitDone;
}

// LoadJob does the checking before the first line is printed, so a refused job shows its reason
// and none of its content.
int Show(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Checks the job FILE (its checksum, its key's and lists' fingerprints) and shows its name, checksum,\n"
        "ticked rows, per-unit sources, MAC range and ledger. Exit 0 good, 2 refused (the reason names both\n"
        "values)."));
    parser.addPositionalArgument(QStringLiteral("FILE"), QStringLiteral("The job."));
    int exitCode = kExitBadInput;
    if (!ParseCommand(parser, arguments, exitCode, 1))
        return exitCode;
    JobSetup job;
    QString error;
    if (!LoadJob(parser.positionalArguments().value(0), job, error)) {
        PrintError(error);
        return kExitBadInput;
    }
    PrintLine(QStringLiteral("job:      %1").arg(job.name));
    PrintLine(QStringLiteral("sha256:   %1").arg(job.sha256));
    QStringList ticked;
    // Ticked rows are named by their kColMeaning text in table order.
    for (int row = 0; row < job.rows.rowCount(); ++row) {
        if (job.rows.isTicked(row))
            ticked << job.rows.text(row, kColMeaning);
    }
    PrintLine(QStringLiteral("ticked:   %1").arg(ticked.join(QStringLiteral(", "))));
    for (const PerUnitSource &source : job.perUnit)
        PrintLine(QStringLiteral("per unit: %1").arg(source.Describe()));
    PrintLine(QStringLiteral("range:    %1").arg(job.macStart.isEmpty() ? QStringLiteral("-") : job.macStart + QStringLiteral(" - ") + job.macEnd));
    PrintLine(QStringLiteral("ledger:   %1").arg(job.ledger.isEmpty() ? QStringLiteral("the station's own") : job.ledger));
    PrintLine(QStringLiteral("key:      %1").arg(job.keyPath.isEmpty() ? QStringLiteral("-") : job.keyPath + QStringLiteral(" (sha256 ") + job.keySha256 + QLatin1Char(')')));
    PrintLine(QStringLiteral("operator: %1").arg(job.passphraseHash.isEmpty() ? QStringLiteral("no (no passphrase)")
                                                                              : QStringLiteral("yes, a passphrase leaves it")));
    PrintLine(QStringLiteral("line:     %1 baud, verify %2, settle %3 ms").arg(job.line.baudRate).arg(job.verify ? QStringLiteral("on") : QStringLiteral("off")).arg(job.settleMs));
    return kExitDone;
}

} // namespace

int RunJobCommand(const QStringList &arguments)
{
    // Index 0 is the command and 1 the action; value() gives an empty string past the end. Help
    // that was asked for goes to standard output with kExitDone, while a missing action gets the
    // same text on standard error with kExitBadInput.
    const QString action = arguments.value(1);
    if (action.isEmpty() || action == QLatin1String("--help") || action == QLatin1String("-h")) {
        std::fputs(kJobHelp, action.isEmpty() ? stderr : stdout);
        return action.isEmpty() ? kExitBadInput : kExitDone;
    }
    // The parser takes the first entry as the program's name, so command and action are joined
    // into it: job, save, --out, a.fmjob becomes "job save", --out, a.fmjob.
    const QStringList rest = QStringList{arguments.value(0) + QLatin1Char(' ') + action} + arguments.mid(2);
    if (action == QLatin1String("save"))
        return Save(rest);
    if (action == QLatin1String("show"))
        return Show(rest);
    PrintError(QStringLiteral("unknown job action \"%1\"").arg(action));
    std::fputs(kJobHelp, stderr);
    return kExitBadInput;
}
