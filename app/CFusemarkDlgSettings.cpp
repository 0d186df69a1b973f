// The window's choices kept between starts. Each is saved as it changes, so
// that a program that is killed keeps what the operator did up to then, and
// read back once when the window is given its settings.

#include "app/CFusemarkDlg.h"

#include <QComboBox>
#include <QFileInfo>
#include <QHeaderView>
#include <QLineEdit>
#include <QSettings>
#include <QTimer>

#include "items/ItemRows.h"
#include "items/PublicKey.h"
#include "items/ui/CItemTable.h"
#include "items/workbook/WorkbookImport.h"
#include "ledger/LedgerService.h"
#include "ledger/LedgerSpec.h"
#include "ledger/LedgerWaits.h"
#include "mac/MacAddress.h"
#include "mac/MacProvisioner.h"
#include "panel/CProductionPanel.h"

namespace {

const QString kPortName = QStringLiteral("port/name");
const QString kBaudRate = QStringLiteral("port/baudRate");
const QString kWorkbook = QStringLiteral("workbook/path");
const QString kTicked = QStringLiteral("workbook/ticked");
const QString kKeyFile = QStringLiteral("key/path");
const QString kMacAuto = QStringLiteral("mac/auto");
const QString kMacStart = QStringLiteral("mac/start");
const QString kMacEnd = QStringLiteral("mac/end");
const QString kLedger = QStringLiteral("ledger/spec");
const QString kGeometry = QStringLiteral("window/geometry");
const QString kColumnWidths = QStringLiteral("window/columnWidths");
const QString kMorePorts = QStringLiteral("production/morePorts");
const QString kPanelGeometry = QStringLiteral("production/geometry");
const QString kJob = QStringLiteral("job/path");

// A ticked row is kept as its index and its name, and ticked again only where
// the reloaded workbook still has that name at that index: a workbook edited
// since must not get a tick on an item the operator never chose.
QString TickEntry(int row, const QString &name) { return QString::number(row) + QLatin1Char(':') + name; }

bool ParseTickEntry(const QString &entry, int &row, QString &name)
{
    const int colon = int(entry.indexOf(QLatin1Char(':')));
    bool ok = false;
    row = colon > 0 ? entry.left(colon).toInt(&ok) : -1;
    name = entry.mid(colon + 1);
    return ok && row >= 0;
}

} // namespace

void CFusemarkDlg::KeepSettings(std::unique_ptr<QSettings> settings)
{
    m_settings = std::move(settings);
    if (!m_settings)
        return;
    RestoreSettings();

    m_tickSave = new QTimer(this);
    m_tickSave->setSingleShot(true);
    m_tickSave->setInterval(0);
    connect(m_tickSave, &QTimer::timeout, this, &CFusemarkDlg::SaveTicks);
    const auto tableChanged = [this] { m_tickSave->start(); };
    connect(m_itemList, &QTableWidget::itemChanged, this, tableChanged);
    connect(m_itemList->model(), &QAbstractItemModel::rowsInserted, this, tableChanged);
    connect(m_itemList->model(), &QAbstractItemModel::rowsRemoved, this, tableChanged);
    connect(m_itemList->horizontalHeader(), &QHeaderView::sectionResized, this, [this] {
        QList<QVariant> widths;
        for (int column = 0; column < m_itemList->columnCount(); ++column)
            widths << m_itemList->columnWidth(column);
        m_settings->setValue(kColumnWidths, widths);
    });
}

void CFusemarkDlg::RestoreSettings()
{
    QSettings &settings = *m_settings;

    const QString port = settings.value(kPortName).toString();
    const uint baud = settings.value(kBaudRate).toUInt();
    if (!port.isEmpty() && baud != 0) {
        LineSettings line;
        line.baudRate = baud;
        OnSetComport(port, line);
    }

    // Each step silently keeps what the window has when its file is gone or
    // unreadable: a start must never stop at a box about last shift's files.
    const QString workbook = settings.value(kWorkbook).toString();
    if (!workbook.isEmpty() && QFileInfo(workbook).isFile()) {
        const WorkbookImportResult imported = ImportWorkbook(workbook, *m_itemList);
        if (imported.outcome == WorkbookImportResult::Imported) {
            for (const QString &entry : settings.value(kTicked).toStringList()) {
                int row = -1;
                QString name;
                if (ParseTickEntry(entry, row, name) && row < m_itemList->rowCount()
                    && m_itemList->text(row, kColMeaning) == name)
                    m_itemList->setTicked(row, true);
            }
            const QString keyFile = settings.value(kKeyFile).toString();
            if (!keyFile.isEmpty() && QFileInfo(keyFile).isFile()) {
                const KeyFileLine key = ReadKeyFileFirstLine(keyFile);
                if (key.ok && ApplyPublicKey(*m_itemList, key.line).isEmpty())
                    m_keyPath = keyFile;
            }
        } else if (imported.outcome != WorkbookImportResult::NoFile) {
            PostDebugLine(QStringLiteral("Workbook %1 not read again: %2").arg(workbook, imported.error), 2);
        }
    }

    // The ledger first: the range goes on from what it has handed out. One
    // that no longer reads as a ledger is told, and the user's own is used.
    // Whatever the file holds is kept only in the form the program writes:
    // a text that does not parse, or a password written in by hand, could
    // be a secret there for anyone to read.
    SetLedgerWaits(ReadLedgerWaits(settings));
    LedgerSpec ledger = DefaultLedgerSpec();
    const QString ledgerText = settings.value(kLedger).toString();
    QString ledgerError;
    if (!ledgerText.isEmpty() && !ParseLedgerSpec(ledgerText, ledger, ledgerError)) {
        PostDebugLine(QStringLiteral("The MAC ledger kept in the settings is dropped, and the default one used: %1")
                          .arg(ledgerError),
                      2);
        settings.remove(kLedger);
        ledger = DefaultLedgerSpec();
    } else if (!ledgerText.isEmpty() && ledger.Display() != ledgerText) {
        settings.setValue(kLedger, ledger.Display());
    }
    m_ledger->SetSpec(ledger);

    RestoreMacRange(settings);
    RestorePerUnit(settings);

    const QList<QVariant> widths = settings.value(kColumnWidths).toList();
    for (int column = 0; column < widths.size() && column < m_itemList->columnCount(); ++column) {
        const int width = widths[column].toInt();
        if (width > 0)
            m_itemList->setColumnWidth(column, width);
    }
    const QByteArray geometry = settings.value(kGeometry).toByteArray();
    if (!geometry.isEmpty())
        restoreGeometry(geometry);

    // A job opened last time is opened again, checked as any job is; one
    // refused now is said in the pane, and the table stays empty.
    const QString job = settings.value(kJob).toString();
    if (!job.isEmpty()) {
        QString error;
        if (!OpenJob(job, error)) {
            PostDebugLine(QStringLiteral("The job %1 opened last time is not opened again: %2").arg(job, error), 2);
            settings.remove(kJob);
        }
    }
}

void CFusemarkDlg::RestoreMacRange(QSettings &settings)
{
    const QString start = settings.value(kMacStart).toString();
    const QString end = settings.value(kMacEnd).toString();
    if (start.isEmpty() || end.isEmpty())
        return;
    m_macStart->setText(start);
    m_macEnd->setText(end);
    // Zeros are the edits as the window first shows them: never entered.
    if (MacFromEditText(StartEditText()) == 0 && MacFromEditText(EndEditText()) == 0)
        return;
    // A range that would be refused is dropped with a line in the pane: a
    // box of its own would come up before the window does, and a bad range
    // must not become "Auto" again.
    const QString refusal = MacProvisioner::RangeRefusal(*this);
    if (!refusal.isEmpty()) {
        PostDebugLine(QStringLiteral("The MAC range kept in the settings (%1 to %2) is dropped: %3 Enter the range "
                                     "again.")
                          .arg(StartEditText(), EndEditText(), refusal),
                      2);
        m_macStart->clear();
        m_macEnd->clear();
        settings.remove(kMacStart);
        settings.remove(kMacEnd);
        settings.remove(kMacAuto);
        return;
    }
    // "Auto" comes back too, and applies the range: the ledger keeps it from
    // going back over an address an earlier session handed out.
    if (settings.value(kMacAuto).toBool())
        m_autoCombo->setCurrentIndex(1);
}

void CFusemarkDlg::SavePort()
{
    if (!m_settings)
        return;
    QString port;
    LineSettings line;
    OnGetComport(port, line);
    m_settings->setValue(kPortName, port);
    m_settings->setValue(kBaudRate, line.baudRate);
}

void CFusemarkDlg::SaveWorkbook(const QString &path)
{
    if (!m_settings || path.isEmpty())
        return;
    // A new table has no ticks and no key yet.
    m_settings->setValue(kWorkbook, QFileInfo(path).absoluteFilePath());
    m_settings->remove(kKeyFile);
    m_settings->remove(kJob);
    SaveTicks();
}

void CFusemarkDlg::SaveKeyFile(const QString &path)
{
    if (m_settings && !path.isEmpty())
        m_settings->setValue(kKeyFile, QFileInfo(path).absoluteFilePath());
}

void CFusemarkDlg::SaveMacRange()
{
    if (!m_settings)
        return;
    m_settings->setValue(kMacAuto, IsAutoMode());
    m_settings->setValue(kMacStart, StartEditText());
    m_settings->setValue(kMacEnd, EndEditText());
}

void CFusemarkDlg::SaveLedger(const LedgerSpec &spec)
{
    // Its display form never holds the password.
    if (m_settings)
        m_settings->setValue(kLedger, spec.Display());
}

void CFusemarkDlg::SaveTicks()
{
    if (!m_settings)
        return;
    QStringList ticked;
    for (int row = 0; row < m_itemList->rowCount(); ++row)
        if (m_itemList->isTicked(row))
            ticked << TickEntry(row, m_itemList->text(row, kColMeaning));
    m_settings->setValue(kTicked, ticked);
}

void CFusemarkDlg::SaveWindowState()
{
    if (!m_settings)
        return;
    SaveTicks();
    SaveMacRange();
    m_settings->setValue(kGeometry, saveGeometry());
    if (m_panel && m_panel->isVisible())
        SavePanelGeometry();
    m_settings->sync();
}

void CFusemarkDlg::RestorePanelGeometry()
{
    if (!m_settings || !m_panel)
        return;
    const QByteArray geometry = m_settings->value(kPanelGeometry).toByteArray();
    if (!geometry.isEmpty())
        m_panel->restoreGeometry(geometry);
}

void CFusemarkDlg::SavePanelGeometry()
{
    if (m_settings && m_panel)
        m_settings->setValue(kPanelGeometry, m_panel->saveGeometry());
}

void CFusemarkDlg::RestoreMorePorts()
{
    // A port that has become the window's own since is refused with its message.
    if (m_settings && m_panel)
        m_panel->SetMorePorts(m_settings->value(kMorePorts).toStringList().join(QLatin1Char(' ')));
}

void CFusemarkDlg::SaveMorePorts()
{
    if (m_settings && m_panel)
        m_settings->setValue(kMorePorts, m_panel->Ports().mid(1));
}
