/*
 * Turns a command's options, or a loaded job, into what a run works on: rows with their key and
 * ticks, a MAC range and the ledger its addresses come from. PrepareSelection drives the steps in
 * a fixed order: rows first, then the ledger, then the range, because whether a ledger is opened
 * depends on the MAC rows and the range. A step that fails prints its own message and returns
 * false or null, so callers only pass the failure on. CliMacRange stands in for the window's range
 * edits and collects the messages by which a refusal is recognised. Copies of a prepared selection
 * draw on one shared ledger.
 */
#include "cli/ItemSelection.h"

#include "cli/CliOutput.h"
#include "items/NumberText.h"
#include "items/PublicKey.h"
#include "items/workbook/WorkbookImport.h"
#include "mac/MacAddress.h"
#include "production/JobFile.h"

#include <QRegularExpression>

void CliMacRange::ResetEdits()
{
    m_start = m_end = QString::fromLatin1(kMacZeroEditText);
}

// The text is kept even while printing is held back, since PrepareSelection judges the range by
// whether any message was left.
void CliMacRange::ShowMessage(const QString &text)
{
    if (!m_hold)
        PrintMessage(text);
    m_messages << text;
}

void CliMacRange::SetRange(const QString &startEditText, const QString &endEditText)
{
    m_auto = true;
    m_start = startEditText;
    m_end = endEditText;
}

// Printed but not added to m_messages, so a note never makes PrepareSelection treat the range as
// refused.
void CliMacRange::ShowNote(const QString &text)
{
    PrintMessage(text);
}

// Hands the messages over and leaves the list empty, so a later call returns only what was shown
// since this one.
QStringList CliMacRange::TakeMessages()
{
    QStringList messages;
    messages.swap(m_messages);
    return messages;
}

void AddWorkbookOption(QCommandLineParser &parser)
{
    parser.addOption({QStringLiteral("workbook"),
                      QStringLiteral("Excel workbook (.xlsx or .xls) whose sheet FUSEMARK holds the items."),
                      QStringLiteral("file")});
}

// Already includes the workbook and ledger options. A command using this must not add those again,
// because QCommandLineParser rejects an option name that is already defined.
void AddSelectionOptions(QCommandLineParser &parser)
{
    AddWorkbookOption(parser);
    parser.addOptions({
        {QStringLiteral("tick"), QStringLiteral("Tick the item(s) with this Meaning; repeat for more."), QStringLiteral("name")},
        {QStringLiteral("tick-all"), QStringLiteral("Tick every item.")},
        {QStringLiteral("key"), QStringLiteral("Public key file for OTP_SECURE_PUBKEY (64 hex characters on its first line)."),
         QStringLiteral("file")},
        {QStringLiteral("mac-start"), QStringLiteral("First MAC address of the range, AA:BB:CC:DD:EE:FF."), QStringLiteral("mac")},
        {QStringLiteral("mac-end"), QStringLiteral("Last MAC address of the range."), QStringLiteral("mac")},
    });
    AddLedgerOptions(parser);
}

// Rows, range view and provisioner are copied, but the ledger object and the source built on it
// stay with the original. The copy gets a MacSupply of its own over a SharedLedger instead, so it
// does not use the original's ledger object.
ItemSelection::ItemSelection(const ItemSelection &other) : rows(other.rows), macView(other.macView), mac(other.mac)
{
    // The first copy creates the SharedLedger and stores it in the original; later copies find it
    // there. Three copies of one selection thus make three supplies over one shared ledger.
    if (other.ledger) {
        if (!other.shared)
            other.shared = std::make_shared<SharedLedger>(other.ledger->Spec(), other.ledger->Station());
        // Without a LedgerAddressSource the ledger was opened for typed addresses or for leasing,
        // and PrepareSelection does both only when ranges are recorded, hence true.
        supply = std::make_shared<MacSupply>(other.shared, !other.source || other.source->RecordsRanges());
    } else if (other.supply) {
        // A copy of a copy has no ledger of its own to start from, so it takes the shared one and
        // the recording choice from the supply.
        supply = std::make_shared<MacSupply>(other.supply->Ledger(), other.supply->RecordsRanges());
    }
    // The copied provisioner has to draw on this object's supply, whose lifetime matches its own,
    // not on a source the original owns.
    if (supply)
        mac.SetAddressSource(supply.get());
}

void AddLedgerOptions(QCommandLineParser &parser)
{
    parser.addOptions({
        {QStringLiteral("ledger"),
         QStringLiteral("MAC ledger: an SQLite file, or postgresql://user@host[:port]/dbname for one shared by a line "
                        "of stations (password from PGPASSWORD or ~/.pgpass). Default: mac-ledger.sqlite in the "
                        "user's data folder (~/.local/share/fusemark)."),
         QStringLiteral("file|uri")},
        {QStringLiteral("station"),
         QStringLiteral("This station's name in the ledger (default: the host name)."), QStringLiteral("name")},
    });
}

// Returns null after printing the reason. unavailable is set only when opening fails, not for a
// ledger name that does not parse, so a caller can tell bad input from a ledger that may work
// later. It is never cleared here; the caller initialises it.
std::unique_ptr<MacLedger> OpenLedger(const QCommandLineParser &parser, bool *unavailable, bool readOnly,
                                      const QString &fallback)
{
    LedgerSpec spec = DefaultLedgerSpec();
    // --ledger wins over fallback, and with neither the default ledger is used. An empty --ledger
    // value also ends at the default, not at fallback.
    const QString named = parser.isSet(QStringLiteral("ledger")) ? parser.value(QStringLiteral("ledger")) : fallback;
    if (!named.isEmpty()) {
        QString error;
        if (!ParseLedgerSpec(named, spec, error)) {
            PrintError(error);
            return nullptr;
        }
    }
    if (spec.kind == LedgerSpec::Postgres && !spec.password.isEmpty())
        PrintError(QStringLiteral("the ledger's password on the command line can be seen by other users of this "
                                  "machine; ~/.pgpass or PGPASSWORD keep it private"));
    const QString station = parser.value(QStringLiteral("station")).trimmed();
    auto ledger = std::make_unique<MacLedger>(spec, station.isEmpty() ? DefaultStationName() : station);
    ledger->SetReadOnly(readOnly);
    if (!ledger->Open()) {
        PrintError(ledger->Error());
        if (unavailable)
            *unavailable = true;
        return nullptr;
    }
    // A notice rather than a failure: it goes to standard error, which keeps it out of the results
    // on standard output.
    if (ledger->Created())
        PrintError(QStringLiteral("new MAC ledger %1").arg(spec.Display()));
    return ledger;
}

bool LoadWorkbook(const QCommandLineParser &parser, ItemRows &rows)
{
    const QString path = parser.value(QStringLiteral("workbook"));
    if (path.isEmpty()) {
        PrintError(QStringLiteral("--workbook is required"));
        return false;
    }
    const WorkbookImportResult result = ImportWorkbook(path, rows);
    switch (result.outcome) {
    case WorkbookImportResult::Imported:
        return true;
    case WorkbookImportResult::NoFile:
        PrintError(QStringLiteral("no workbook at %1").arg(path));
        return false;
    case WorkbookImportResult::OpenFailed:
        PrintMessage(QStringLiteral("打开EXCEL文件失败!"));
        PrintError(QStringLiteral("%1: %2").arg(path, result.error));
        return false;
    case WorkbookImportResult::Failed:
        PrintMessage(result.error);
        return false;
    }
    // Reached only if the outcome is none of the listed values; it then counts as a failure.
    return false;
}

bool ApplyKey(const QString &path, ItemRows &rows)
{
    const KeyFileLine key = ReadKeyFileFirstLine(path);
    if (!key.ok) {
        PrintMessage(key.error);
        return false;
    }
    // At the window these are boxes the operator reads before writing; here
    // nobody reads them in time, so a key that did not go in stops the run.
    const QStringList messages = ApplyPublicKey(rows, key.line);
    for (const QString &message : messages)
        PrintMessage(message);
    return messages.isEmpty();
}

// Ticks are set from the options alone: whatever the rows held before is overwritten, and with
// neither option no row stays ticked. A name must equal the Meaning exactly, and every row bearing
// it is ticked. An unknown name fails the call, though names handled before it stay ticked.
bool TickRows(const QCommandLineParser &parser, ItemRows &rows)
{
    const bool all = parser.isSet(QStringLiteral("tick-all"));
    const QStringList names = parser.values(QStringLiteral("tick"));
    if (all && !names.isEmpty()) {
        PrintError(QStringLiteral("give either --tick or --tick-all"));
        return false;
    }
    for (int row = 0; row < rows.rowCount(); ++row)
        rows.setTicked(row, all);
    for (const QString &name : names) {
        bool found = false;
        for (int row = 0; row < rows.rowCount(); ++row) {
            if (rows.text(row, kColMeaning) == name) {
                rows.setTicked(row, true);
                found = true;
            }
        }
        if (!found) {
            PrintError(QStringLiteral("no item named \"%1\" in the workbook").arg(name));
            return false;
        }
    }
    return true;
}

// Six two-digit fields joined by colons, blanks allowed around them: the
// usual form and the range edit's own.
bool ReadMacOption(const QCommandLineParser &parser, const QString &name, QString &editText)
{
    // Each field needs both digits: "02:00:00:00:00:0a" passes, "2:0:0:0:0:a" does not.
    static const QRegularExpression form(
        QStringLiteral("^\\s*[0-9A-Fa-f]{2}(\\s*:\\s*[0-9A-Fa-f]{2}){5}\\s*$"));
    const QString value = parser.value(name);
    if (!form.match(value).hasMatch()) {
        PrintError(QStringLiteral("--%1 wants a MAC address like AA:BB:CC:DD:EE:FF, not \"%2\"").arg(name, value));
        return false;
    }
    // Going through the numeric address and back gives the edit's own spelling whatever blanks or
    // letter case were typed. editText is untouched on failure.
    editText = MacEditText(MacFromEditText(value));
    return true;
}

// False means a message was printed and the selection must not be run; ledgerUnavailable then
// tells a ledger failure from bad input. With a job, the workbook, key and tick options are not
// consulted, while a range given by option replaces the job's.
bool PrepareSelection(const QCommandLineParser &parser, ItemSelection &selection, bool recordRange, const JobSetup *job)
{
    const bool optionStart = parser.isSet(QStringLiteral("mac-start"));
    const bool hasEnd = parser.isSet(QStringLiteral("mac-end"));
    // One end alone is refused before any file or ledger is touched.
    if (optionStart != hasEnd) {
        PrintError(QStringLiteral("--mac-start and --mac-end go together"));
        return false;
    }
    QString start, end;
    if (optionStart
        && (!ReadMacOption(parser, QStringLiteral("mac-start"), start)
            || !ReadMacOption(parser, QStringLiteral("mac-end"), end)))
        return false;
    bool hasStart = optionStart;
    if (job) {
        selection.rows = job->rows;
        selection.jobLedger = job->ledger;
        if (!optionStart && !job->macStart.isEmpty()) {
            start = job->macStart;
            end = job->macEnd;
            hasStart = true;
        }
    } else {
        if (!LoadWorkbook(parser, selection.rows))
            return false;
        if (parser.isSet(QStringLiteral("key")) && !ApplyKey(parser.value(QStringLiteral("key")), selection.rows))
            return false;
        if (!TickRows(parser, selection.rows))
            return false;
    }
    // With recordRange false and no range, no ledger is opened here and the rows keep their
    // addresses.
    if (!hasStart && recordRange && CountMacRows(selection.rows) > 0) {
        // Addresses typed into the table go through the ledger as well, so
        // that none is burnt into a second unit.
        selection.ledger = OpenLedger(parser, &selection.ledgerUnavailable, false, selection.jobLedger);
        if (!selection.ledger)
            return false;
    }
    if (hasStart) {
        selection.macView.SetRange(start, end);
        // Only a range that is good and hands out addresses needs the ledger.
        if (CountMacRows(selection.rows) > 0 && MacProvisioner::RangeRefusal(selection.macView).isEmpty()) {
            selection.ledger = OpenLedger(parser, &selection.ledgerUnavailable, false, selection.jobLedger);
            if (!selection.ledger)
                return false;
            if (recordRange && LeaseSettings::Read().AppliesTo(selection.ledger->Spec())) {
                // A station that leases hands out from its journal, and may
                // hold the range's free addresses in it (a run that ended
                // without giving them back): the range is applied where the
                // lines will take from it.
                selection.shared = std::make_shared<SharedLedger>(selection.ledger->Spec(), selection.ledger->Station());
                // Copies made later find shared already set and reuse it, so they take from the
                // same ledger object the range was applied to.
                selection.supply = std::make_shared<MacSupply>(selection.shared, recordRange);
                selection.mac.SetAddressSource(selection.supply.get());
            } else {
                selection.source = std::make_unique<LedgerAddressSource>(*selection.ledger, recordRange);
                selection.mac.SetAddressSource(selection.source.get());
            }
        }
        // Runs even when no ledger was opened: a bad range is then reported through macView and
        // caught below.
        selection.mac.ApplyMacRange(selection.macView, selection.rows);
        // A refused range leaves the rows with the workbook's addresses,
        // which must not reach a unit.
        if (!selection.macView.TakeMessages().isEmpty()) {
            // Messages can stem from the range itself or from the address source; only a source
            // failure counts as the ledger being unavailable.
            selection.ledgerUnavailable = !selection.mac.SourceFailure().isEmpty();
            return false;
        }
    }
    return true;
}
