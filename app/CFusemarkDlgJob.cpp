// Jobs in the window: the engineer's setup saved as a checksummed job and
// opened again, and operator mode, in which a station runs one job in the
// name of the operator at it and nobody there can change what it burns.

#include "app/CFusemarkDlg.h"

#include <QComboBox>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QMenuBar>
#include <QSettings>
#include <QTimer>

#include "items/ItemRows.h"
#include "items/ui/CItemTable.h"
#include "ledger/LedgerService.h"
#include "ledger/LedgerSpec.h"
#include "mac/MacAddress.h"
#include "mac/MacProvisioner.h"
#include "panel/CProductionPanel.h"
#include "widgets/Prompts.h"

namespace {

const QString kJobPath = QStringLiteral("job/path");
const QString kWorkbookPath = QStringLiteral("workbook/path");
const QString kSettleMs = QStringLiteral("production/settleMs");
const QString kJobFilter = QStringLiteral("Fusemark job (*.fmjob) (*.fmjob);;All Files (*.*) (*)");

// Wrong passphrases in a row after which each further try waits.
constexpr int kFreeTries = 3;
constexpr int kPassphraseWaitMs = 30000;

// An operator ID as a badge's code or a name typed: printable, one line.
QString OperatorIdRefusal(const QString &id)
{
    if (id.isEmpty())
        return QStringLiteral("An operator ID is needed: every unit is run in its name.");
    if (id.size() > 64)
        return QStringLiteral("That operator ID is longer than 64 characters.");
    for (const QChar c : id) {
        if (!c.isPrint())
            return QStringLiteral("That operator ID holds a character that cannot be printed.");
    }
    return QString();
}

} // namespace

QString CFusemarkDlg::SetupFingerprint() const
{
    QStringList parts;
    const bool automatic = IsAutoMode();
    for (int row = 0; row < m_itemList->rowCount(); ++row) {
        const bool macFromRange = automatic && IsMacItemRow(*m_itemList, row);
        parts << QStringLiteral("%1|%2|%3|%4|%5")
                     .arg(m_itemList->text(row, kColBit), m_itemList->text(row, kColMeaning),
                          macFromRange ? QString() : m_itemList->text(row, kColWrite),
                          m_itemList->text(row, kColDescription))
                     .arg(m_itemList->isTicked(row));
    }
    for (const PerUnitSource &source : m_perUnit)
        parts << source.Describe();
    parts << (automatic ? StartEditText() + QLatin1Char('-') + EndEditText() : QStringLiteral("no auto"));
    parts << LedgerInUse().Display() << m_keyPath << QString::number(m_verify);
    {
        std::lock_guard<std::mutex> guard(m_settingLock);
        parts << QStringLiteral("%1 %2 %3 %4")
                     .arg(m_setting.line.baudRate)
                     .arg(m_setting.line.byteSize)
                     .arg(m_setting.line.parity)
                     .arg(m_setting.line.stopBits);
    }
    return parts.join(QLatin1Char('\n'));
}

JobSetup CFusemarkDlg::CurrentJob() const
{
    JobSetup job;
    job.name = m_job.name;
    job.rows = CopyItemRows(*m_itemList);
    // What a unit's frame carries and a read put there are not the setup.
    for (int row = 0; row < job.rows.rowCount(); ++row)
        job.rows.setText(row, kColRead, QString());
    job.perUnit = m_perUnit;
    if (IsAutoMode()) {
        job.macStart = StartEditText();
        job.macEnd = EndEditText();
    }
    // The station's own ledger is every station's own, not this one's path.
    const QString ledger = LedgerInUse().Display();
    job.ledger = ledger == DefaultLedgerSpec().Display() ? QString() : ledger;
    job.keyPath = m_keyPath;
    {
        std::lock_guard<std::mutex> guard(m_settingLock);
        job.line = m_setting.line;
    }
    job.verify = m_verify;
    job.settleMs = m_panel ? m_panel->DepartureQuietMs()
                 : m_settings ? m_settings->value(kSettleMs, m_settleMs).toInt()
                              : m_settleMs;
    return job;
}

QString CFusemarkDlg::JobLabel() const
{
    if (m_job.sha256.isEmpty() || SetupFingerprint() != m_jobFingerprint)
        return QString();
    return m_job.Label();
}

void CFusemarkDlg::SaveJobCommand()
{
    if (m_operatorMode)
        return;
    if (IsAutoMode()) {
        const QString refusal = MacProvisioner::RangeRefusal(*this);
        if (!refusal.isEmpty()) {
            ::ShowMessage(this, QStringLiteral("%1\n\nSet a MAC range the line may use, or No Auto, before the job is saved.").arg(refusal),
                          QMessageBox::Warning);
            return;
        }
    }
    OpenFileRequest choose;
    choose.parent = this;
    choose.caption = QStringLiteral("Save Job");
    choose.filter = kJobFilter;
    choose.defaultSuffix = QStringLiteral("fmjob");
    const QString path = ChooseSaveFile(choose);
    if (path.isEmpty())
        return;
    JobSetup job = CurrentJob();
    job.name = QFileInfo(path).completeBaseName();

    // Typed twice: a passphrase mistyped once would keep the line in
    // operator mode for good. Held in memory only, and only until hashed.
    PasswordRequest ask;
    ask.parent = this;
    ask.text = QStringLiteral("The engineer's passphrase that leaves operator mode with this job.\n"
                              "Leave it empty for none: the job then cannot run in operator mode.");
    QString passphrase;
    if (!AskPassword(ask, passphrase))
        return;
    QString error;
    if (!passphrase.isEmpty()) {
        ask.text = QStringLiteral("The same passphrase again:");
        QString again;
        const bool answered = AskPassword(ask, again);
        const bool same = answered && again == passphrase;
        again.fill(QLatin1Char(' '));
        if (!answered)
            return;
        if (!same) {
            passphrase.fill(QLatin1Char(' '));
            ::ShowMessage(this, QStringLiteral("The two passphrases differ: the job is not saved."), QMessageBox::Warning);
            return;
        }
        const bool hashed = SetJobPassphrase(job, passphrase, error);
        passphrase.fill(QLatin1Char(' '));
        if (!hashed) {
            ::ShowMessage(this, error, QMessageBox::Warning);
            return;
        }
    }
    // Read back as any station will read it: a job that would be refused
    // there is not left behind as if it were good.
    if (!SaveJob(path, job, error)) {
        ::ShowMessage(this, QStringLiteral("The job is not saved: %1").arg(error), QMessageBox::Critical);
        return;
    }
    JobSetup check;
    if (!LoadJob(path, check, error)) {
        QFile::remove(path);
        ::ShowMessage(this, QStringLiteral("The job is not saved: %1").arg(error), QMessageBox::Critical);
        return;
    }
    // What the window shows is this job now.
    m_job = job;
    m_jobFingerprint = SetupFingerprint();
    SaveJobPath(path);
    PostDebugLine(QStringLiteral("Job %1 saved to %2%3")
                      .arg(job.Label(), path,
                           job.passphraseHash.isEmpty() ? QStringLiteral(" (no passphrase: not for operator mode)") : QString()),
                  4);
    ShowJob();
}

void CFusemarkDlg::OpenJobCommand()
{
    if (m_operatorMode)
        return;
    OpenFileRequest choose;
    choose.parent = this;
    choose.caption = QStringLiteral("Open Job");
    choose.filter = kJobFilter;
    const QString path = ChooseOpenFile(choose);
    if (path.isEmpty())
        return;
    QString error;
    if (!OpenJob(path, error))
        ::ShowMessage(this, error, QMessageBox::Critical);
}

bool CFusemarkDlg::OpenJob(const QString &path, QString &error)
{
    if (m_operatorMode) {
        error = QStringLiteral("Operator mode runs the job it was started with.");
        return false;
    }
    if (IsRunning() || WriteUnderWay() || (m_panel && m_panel->Busy())) {
        error = QStringLiteral("A unit is under way: open the job once it is done.");
        return false;
    }
    JobSetup job;
    if (!LoadJob(path, job, error))
        return false;
    LedgerSpec ledger = DefaultLedgerSpec();
    if (!job.ledger.isEmpty() && !ParseLedgerSpec(job.ledger, ledger, error)) {
        error = QStringLiteral("The job %1 names a ledger that cannot be used: %2").arg(path, error);
        return false;
    }
    ApplyJob(job);
    // The ledger after the range, through the window's own switch: one that
    // knows nothing of addresses the one before handed out of the range is
    // asked about before anything is drawn from it.
    if (ledger.Display() != LedgerInUse().Display())
        UseLedger(ledger, true);
    m_job = job;
    m_jobFingerprint = SetupFingerprint();
    SaveJobPath(path);
    PostDebugLine(QStringLiteral("Job %1 opened from %2").arg(job.Label(), path), 4);
    ShowJob();
    return true;
}

void CFusemarkDlg::ApplyJob(const JobSetup &job)
{
    // Out of "Auto" while the table changes under the range.
    m_autoCombo->setCurrentIndex(0);
    m_itemList->removeAllRows();
    for (int row = 0; row < job.rows.rowCount(); ++row) {
        m_itemList->insertRow(row);
        for (int column = 0; column < kColumnCount; ++column)
            m_itemList->setText(row, column, job.rows.text(row, column));
        m_itemList->setTicked(row, job.rows.isTicked(row));
    }
    m_keyPath = job.keyPath;
    m_perUnit = job.perUnit;
    ShowPerUnitMarks();
    SavePerUnit();
    {
        std::lock_guard<std::mutex> guard(m_settingLock);
        m_setting.line = job.line;
    }
    SavePort();
    m_verify = job.verify;
    m_settleMs = job.settleMs;
    if (m_settings)
        m_settings->setValue(kSettleMs, job.settleMs);
    if (m_panel)
        m_panel->SetDepartureQuietMs(job.settleMs);
    if (job.macStart.isEmpty()) {
        ResetEdits();
    } else {
        m_macStart->setText(MacEditText(MacFromEditText(job.macStart)));
        m_macEnd->setText(MacEditText(MacFromEditText(job.macEnd)));
        m_autoCombo->setCurrentIndex(1);
    }
    SaveMacRange();
    SaveKeyFile(job.keyPath);
}

void CFusemarkDlg::SaveJobPath(const QString &path)
{
    if (!m_settings)
        return;
    // The table is the job's, not a workbook's: the next start opens the job again.
    m_settings->setValue(kJobPath, QFileInfo(path).absoluteFilePath());
    m_settings->remove(kWorkbookPath);
}

void CFusemarkDlg::ShowJob()
{
    const QString label = JobLabel();
    if (!m_job.sha256.isEmpty() && label.isEmpty()) {
        PostDebugLine(QStringLiteral("The setup was changed after the job %1 was opened: the units are no longer "
                                     "run as that job's. Save it as a job to run it as one.")
                          .arg(m_job.Label()),
                      3);
        m_job = JobSetup();
        m_jobFingerprint.clear();
    }
    setWindowTitle(label.isEmpty() ? QStringLiteral("Fusemark") : QStringLiteral("Fusemark - %1").arg(label));
    if (m_panel)
        m_panel->SetRunBy(label, m_operatorId);
}

bool CFusemarkDlg::EnterOperatorMode(QString &error)
{
    const QString label = JobLabel();
    if (label.isEmpty()) {
        error = QStringLiteral("Operator mode runs a job: open one (fusemark --operator --job FILE).");
        return false;
    }
    if (m_job.passphraseHash.isEmpty()) {
        error = QStringLiteral("The job %1 has no engineer's passphrase, so operator mode could not be left again: "
                               "it cannot run in operator mode. Save it with one (File > Save Job..., or "
                               "fusemark-cli job save --passphrase-file FILE).")
                    .arg(label);
        return false;
    }
    // A scanner ends the badge's code with Enter; an Enter with nothing
    // before it (a second one) asks again, and never leaves the prompt.
    CodeRequest ask;
    ask.parent = this;
    ask.text = QStringLiteral("Job %1\n\nScan your operator badge or type your operator ID, then press Enter.").arg(label);
    QString id;
    for (;;) {
        if (!AskCode(ask, id)) {
            error = QStringLiteral("No operator ID was given: operator mode was not started.");
            return false;
        }
        ask.refused = OperatorIdRefusal(id);
        if (ask.refused.isEmpty())
            break;
    }
    m_operatorId = id;
    m_operatorMode = true;
    m_wrongPassphrases = 0;
    // Nothing that changes the setup is within reach: the window with its
    // table, range and menus is hidden and takes no input.
    m_menuBar->setEnabled(false);
    m_client->setEnabled(false);
    hide();
    OpenProductionPanel();
    m_panel->SetOperatorMode(true);
    m_panel->showFullScreen();
    ShowJob();
    PostDebugLine(QStringLiteral("Operator mode: job %1, operator %2").arg(label, id), 4);
    return true;
}

bool CFusemarkDlg::LeaveOperatorMode()
{
    if (!m_operatorMode)
        return true;
    QWidget *parent = m_panel ? static_cast<QWidget *>(m_panel) : this;
    if (m_wrongPassphrases >= kFreeTries && !m_passphraseWait.hasExpired()) {
        const qint64 seconds = (m_passphraseWait.remainingTime() + 999) / 1000;
        ::ShowMessage(parent,
                      QStringLiteral("%1 wrong passphrases: wait %2 s before the next try.").arg(m_wrongPassphrases).arg(seconds),
                      QMessageBox::Warning);
        return false;
    }
    PasswordRequest ask;
    ask.parent = parent;
    ask.text = QStringLiteral("The engineer's passphrase leaves operator mode:");
    QString passphrase;
    // An empty answer (an Enter from a scanner) is no try at all.
    if (!AskPassword(ask, passphrase) || passphrase.isEmpty())
        return false;
    const bool right = JobPassphraseMatches(m_job, passphrase);
    passphrase.fill(QLatin1Char(' '));
    if (!right) {
        ++m_wrongPassphrases;
        QString text = QStringLiteral("Wrong passphrase: the station stays in operator mode.");
        if (m_wrongPassphrases >= kFreeTries) {
            m_passphraseWait.setRemainingTime(kPassphraseWaitMs);
            text += QStringLiteral(" %1 wrong passphrases: wait %2 s before the next try.")
                        .arg(m_wrongPassphrases)
                        .arg(kPassphraseWaitMs / 1000);
        }
        PostDebugLine(text, 2);
        ::ShowMessage(parent, text, QMessageBox::Warning);
        return false;
    }
    PostDebugLine(QStringLiteral("Operator mode left (operator %1)").arg(m_operatorId), 4);
    m_operatorMode = false;
    m_operatorId.clear();
    m_wrongPassphrases = 0;
    m_menuBar->setEnabled(true);
    m_client->setEnabled(true);
    if (m_panel) {
        m_panel->SetOperatorMode(false);
        m_panel->showNormal();
    }
    ShowJob();
    show();
    emit OperatorModeLeft();
    return true;
}
