#pragma once

#include <QCommandLineParser>
#include <QString>
#include <QStringList>

#include <memory>

#include "items/ItemRows.h"
#include "ledger/MacLedger.h"
#include "ledger/MacSupply.h"
#include "ledger/UnitMacs.h"
#include "mac/MacProvisioner.h"

// The range edits of the window, filled from --mac-start and --mac-end. With
// a range given the view is in automatic mode; its messages go to standard
// error and are remembered so that a refused range stops the command.
class CliMacRange final : public MacRangeView
{
public:
    bool IsAutoMode() const override { return m_auto; }
    QString StartEditText() const override { return m_start; }
    QString EndEditText() const override { return m_end; }
    void ResetEdits() override;
    void ShowMessage(const QString &text) override;
    // Told on standard error; stops nothing.
    void ShowNote(const QString &text) override;

    void SetRange(const QString &startEditText, const QString &endEditText);
    // While held, messages are only remembered, for the caller to tell in
    // its own words.
    void HoldMessages(bool hold) { m_hold = hold; }
    // Messages shown since the last call.
    QStringList TakeMessages();

private:
    bool m_auto = false;
    bool m_hold = false;
    QString m_start;
    QString m_end;
    QStringList m_messages;
};

// The table a write or preview works on and the MAC state that moves on with it.
struct ItemSelection
{
    ItemSelection() = default;
    // A copy for a port line of a run: the same ledger, through a supply of
    // the line's own, which reserves each next unit's addresses ahead. The
    // lines copied from one selection share one connection on one thread,
    // whose transactions carry several lines' work at once.
    ItemSelection(const ItemSelection &other);
    ItemSelection &operator=(const ItemSelection &) = delete;

    MemoryItemRows rows;
    CliMacRange macView;
    MacProvisioner mac;
    // Set while a range hands out the ticked MAC rows' addresses: the
    // ledger and its source in the selection as prepared, used on one
    // thread only; the supply in a port line's copy.
    std::unique_ptr<MacLedger> ledger;
    std::unique_ptr<LedgerAddressSource> source;
    std::shared_ptr<MacSupply> supply;
    // The ledger's thread the copies share, made at the first copy.
    mutable std::shared_ptr<SharedLedger> shared;

    bool HandsOutMacs() const { return ledger != nullptr || supply != nullptr; }
    // Set when preparing it failed for the ledger, not for what was asked.
    bool ledgerUnavailable = false;
    // The ledger a job names, used when --ledger is not given.
    QString jobLedger;
};

// --ledger FILE|URI and --station NAME.
void AddLedgerOptions(QCommandLineParser &parser);
// The ledger the options name (the user's default file without --ledger),
// open; null with the message printed when it cannot be used. Says so when
// it made a new ledger. unavailable, when given, tells a ledger that was
// named well but could not be opened from one that was named wrongly.
// readOnly: for commands that only read it (see MacLedger::SetReadOnly).
// fallback: the ledger text used when --ledger is not given (a job's),
// empty for the user's default file.
std::unique_ptr<MacLedger> OpenLedger(const QCommandLineParser &parser, bool *unavailable = nullptr,
                                      bool readOnly = false, const QString &fallback = QString());

// --workbook FILE (also used by read).
void AddWorkbookOption(QCommandLineParser &parser);
// --workbook, --tick, --tick-all, --key, --mac-start, --mac-end.
void AddSelectionOptions(QCommandLineParser &parser);

// Imports the workbook named by --workbook into rows; false with the message printed.
bool LoadWorkbook(const QCommandLineParser &parser, ItemRows &rows);
// The key file at path into OTP_SECURE_PUBKEY; false with the messages printed.
bool ApplyKey(const QString &path, ItemRows &rows);
// --tick and --tick-all; false with the message printed.
bool TickRows(const QCommandLineParser &parser, ItemRows &rows);
// --mac-start or --mac-end as the range edit's text; false with the message printed.
bool ReadMacOption(const QCommandLineParser &parser, const QString &name, QString &editText);

// The workbook, the key, the ticks and the MAC range, in the order an
// operator at the window gives them. False with the message printed when any
// of them is refused. With a range and ticked MAC rows the ledger is opened
// and the rows show its lowest free addresses; recordRange false leaves the
// ledger as it was (a preview).
// With job, its table, ticks and key stand for the workbook's, and its range
// and ledger for those of the options, which override them when given.
struct JobSetup;
bool PrepareSelection(const QCommandLineParser &parser, ItemSelection &selection, bool recordRange = true,
                      const JobSetup *job = nullptr);

