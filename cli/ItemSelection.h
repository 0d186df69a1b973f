#pragma once

#include <QCommandLineParser>
#include <QString>
#include <QStringList>

#include "items/ItemRows.h"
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
    MemoryItemRows rows;
    CliMacRange macView;
    MacProvisioner mac;
};

// --workbook FILE (also used by read).
void AddWorkbookOption(QCommandLineParser &parser);
// --workbook, --tick, --tick-all, --key, --mac-start, --mac-end.
void AddSelectionOptions(QCommandLineParser &parser);

// Imports the workbook named by --workbook into rows; false with the message printed.
bool LoadWorkbook(const QCommandLineParser &parser, ItemRows &rows);

// The workbook, the key, the ticks and the MAC range, in the order an
// operator at the window gives them. False with the message printed when any
// of them is refused.
bool PrepareSelection(const QCommandLineParser &parser, ItemSelection &selection);

