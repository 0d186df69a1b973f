#include "cli/PerUnitOptions.h"

#include "cli/CliOutput.h"
#include "items/ItemRows.h"

void AddPerUnitOptions(QCommandLineParser &parser, bool scan)
{
    parser.addOptions({
        {QStringLiteral("counter"),
         QStringLiteral("The ticked row ROW takes a serial number of its own per unit, counted from START to END "
                        "(decimal or 0x-hex) by STEP (default 1), in binary or, with :bcd, as decimal digits four "
                        "bits each; drawn from the MAC ledger as addresses are, so no value goes to two units at any "
                        "station. May be given for several rows."),
         QStringLiteral("ROW=START:END[:STEP][:bcd]")},
        {QStringLiteral("values"),
         QStringLiteral("The ticked row ROW takes the next line of FILE per unit (one value per line, decimal or "
                        "0x-hex), each line used once and in order, tracked in the MAC ledger by the file's SHA-256 "
                        "and line number, so a restart or another station goes on where the list stands. A line "
                        "that does not fit the row's bits is refused as the list is loaded. When the list is used "
                        "up the run stops (\"list used up\")."),
         QStringLiteral("ROW=FILE")},
    });
    if (!scan)
        return;
    parser.addOptions({
        {QStringLiteral("scan"),
         QStringLiteral("The ticked row ROW takes the unit's scanned code: before each unit a line is read from "
                        "standard input (a barcode scanner types the code and presses Enter). A number (decimal, or "
                        "hex after 0x) goes into the row as a number, any other code as its ASCII characters, the "
                        "first in the field's highest byte. The code is the unit's identity in the ledger's history; "
                        "one already on a unit is refused before anything is burnt (\"already on unit N, station S, "
                        "date\"). The run ends when standard input does. One port only."),
         QStringLiteral("ROW")},
        {QStringLiteral("scan-pattern"),
         QStringLiteral("A scanned code must match this regular expression whole; one that does not is said and read "
                        "again."),
         QStringLiteral("regex")},
    });
}

bool ReadPerUnitOptions(const QCommandLineParser &parser, const ItemRows &rows, QVector<PerUnitSource> &sources)
{
    sources.clear();
    QString error;
    const auto refuse = [&error] {
        PrintError(error);
        return false;
    };
    for (const QString &option : parser.values(QStringLiteral("counter"))) {
        PerUnitSource source;
        if (!ParseCounterSource(option, source, error))
            return refuse();
        sources << source;
    }
    for (const QString &option : parser.values(QStringLiteral("values"))) {
        PerUnitSource source;
        if (!LoadListSource(option, source, error))
            return refuse();
        sources << source;
    }
    const QStringList scans = parser.optionNames().contains(QStringLiteral("scan")) ? parser.values(QStringLiteral("scan"))
                                                                                   : QStringList();
    if (parser.optionNames().contains(QStringLiteral("scan-pattern")) && scans.isEmpty()) {
        error = QStringLiteral("--scan-pattern goes with --scan");
        return refuse();
    }
    if (scans.size() > 1) {
        error = QStringLiteral("--scan is given for one row");
        return refuse();
    }
    for (const QString &row : scans) {
        PerUnitSource source;
        if (!MakeScanSource(row, parser.value(QStringLiteral("scan-pattern")), source, error))
            return refuse();
        sources << source;
    }
    for (PerUnitSource &source : sources) {
        if (!FitSourceToRows(rows, source, error))
            return refuse();
    }
    if (!CheckSourcesApart(rows, sources, error))
        return refuse();
    return true;
}
