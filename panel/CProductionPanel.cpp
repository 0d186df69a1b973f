#include "panel/CProductionPanel.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDir>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QShortcut>
#include <QUrl>
#include <QVBoxLayout>

#include "items/ItemRows.h"
#include "mac/MacAddress.h"
#include "production/UnitVerify.h"
#include "widgets/Prompts.h"

namespace {

// Sizes an operator reads from across the bench, as multiples of the
// window's own font, so that they follow the desktop's scaling.
QFont Scaled(QFont font, double factor, bool bold = false)
{
    font.setPointSizeF(font.pointSizeF() * factor);
    font.setBold(bold);
    return font;
}

QString MacList(const QStringList &macs) { return macs.isEmpty() ? QStringLiteral("none") : macs.join(QLatin1String("  ")); }

QString WriteFailure(const WriteReport &write)
{
    switch (write.fate) {
    case WriteReport::Fate::NotSent:
        return write.refusal.isEmpty() ? QStringLiteral("Write: nothing was sent to the unit; nothing was burnt.")
                                       : QStringLiteral("Write refused before anything was burnt:\n") + write.refusal;
    case WriteReport::Fate::Refused:
        return QStringLiteral("Write: the unit refused it.");
    case WriteReport::Fate::NoAnswer:
        return QStringLiteral("Write: sent, but the unit gave no good answer; it may hold the new values. "
                              "Its MAC addresses are not used again.");
    case WriteReport::Fate::Acknowledged:
    case WriteReport::Fate::Unknown:
        break;
    }
    return QStringLiteral("Write failed.");
}

} // namespace

CProductionPanel::CProductionPanel(ProductionStation &station, QWidget *parent)
    : QWidget(parent, Qt::Window), m_station(station)
{
    setWindowTitle(QStringLiteral("Fusemark - Production"));

    m_verdict = new QLabel(QStringLiteral("READY"), this);
    m_verdict->setAlignment(Qt::AlignCenter);
    m_verdict->setFont(Scaled(font(), 6.0, true));
    m_verdict->setAutoFillBackground(true);
    m_verdict->setMinimumHeight(m_verdict->sizeHint().height() * 3 / 2);

    m_reason = new QLabel(this);
    m_reason->setWordWrap(true);
    m_reason->setFont(Scaled(font(), 1.6));
    m_reason->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_reason->setMinimumHeight(QFontMetrics(m_reason->font()).lineSpacing() * 3);
    m_reason->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    const QFont infoFont = Scaled(font(), 1.5);
    const auto info = [&](const QString &caption, QLabel *&value, QGridLayout *grid, int row) {
        auto *name = new QLabel(caption, this);
        name->setFont(infoFont);
        value = new QLabel(this);
        value->setFont(Scaled(font(), 1.5, true));
        value->setTextInteractionFlags(Qt::TextSelectableByMouse);
        grid->addWidget(name, row, 0);
        grid->addWidget(value, row, 1);
    };
    auto *grid = new QGridLayout;
    info(QStringLiteral("Unit"), m_unit, grid, 0);
    info(QStringLiteral("MACs burnt"), m_burnt, grid, 1);
    info(QStringLiteral("Next MACs"), m_next, grid, 2);
    info(QStringLiteral("Totals"), m_totals, grid, 3);
    grid->setColumnStretch(1, 1);

    m_stepLine = new QLabel(this);
    m_stepLine->setFont(Scaled(font(), 1.2));

    const QFont buttonFont = Scaled(font(), 1.8, true);
    m_program = new QPushButton(QStringLiteral("Program unit"), this);
    m_program->setFont(buttonFont);
    m_program->setMinimumHeight(m_program->sizeHint().height() * 2);
    m_program->setToolTip(QStringLiteral("Connect, check, write, verify and let go of one unit (Enter or F5)"));
    m_stop = new QPushButton(QStringLiteral("Stop"), this);
    m_stop->setFont(buttonFont);
    m_stop->setMinimumHeight(m_program->minimumHeight());
    m_stop->setToolTip(QStringLiteral("Give up the waiting step and let the unit go (Esc)"));
    m_continuous = new QCheckBox(QStringLiteral("Continuous"), this);
    m_continuous->setFont(Scaled(font(), 1.5));
    m_continuous->setToolTip(QStringLiteral("After each unit, wait for the next one"));
    m_openLogs = new QPushButton(QStringLiteral("Open log folder"), this);
    connect(m_program, &QPushButton::clicked, this, &CProductionPanel::ProgramUnit);
    connect(m_stop, &QPushButton::clicked, this, &CProductionPanel::Stop);
    connect(m_openLogs, &QPushButton::clicked, this, [this] {
        QDir().mkpath(m_station.LogFolder());
        QDesktopServices::openUrl(QUrl::fromLocalFile(m_station.LogFolder()));
    });
    for (const QKeySequence &key : {QKeySequence(Qt::Key_Return), QKeySequence(Qt::Key_Enter), QKeySequence(Qt::Key_F5)})
        connect(new QShortcut(key, this), &QShortcut::activated, this, &CProductionPanel::ProgramUnit);
    connect(new QShortcut(QKeySequence(Qt::Key_Escape), this), &QShortcut::activated, this, &CProductionPanel::Stop);

    auto *buttons = new QHBoxLayout;
    buttons->addWidget(m_program, 3);
    buttons->addWidget(m_stop, 1);
    buttons->addWidget(m_continuous);
    buttons->addStretch();
    buttons->addWidget(m_openLogs);

    auto *layout = new QVBoxLayout(this);
    layout->addWidget(m_verdict);
    layout->addWidget(m_reason);
    layout->addLayout(grid);
    layout->addWidget(m_stepLine);
    layout->addStretch();
    layout->addLayout(buttons);

    ShowVerdict(QStringLiteral("READY"), Look::Neutral, QStringLiteral("Press Program unit (Enter) to program the first unit."));
    ShowStep(QStringLiteral("Idle"));
    ShowCounts();
    m_station.SetRunObserver(this);
}

CProductionPanel::~CProductionPanel() { m_station.SetRunObserver(nullptr); }

QString CProductionPanel::VerdictText() const { return m_verdict->text(); }
QString CProductionPanel::ReasonText() const { return m_reason->text(); }
QString CProductionPanel::BurntMacsText() const { return m_burnt->text(); }
QString CProductionPanel::NextMacsText() const { return m_next->text(); }
QString CProductionPanel::UnitText() const { return m_unit->text(); }
QString CProductionPanel::TotalsText() const { return m_totals->text(); }
QString CProductionPanel::StepText() const { return m_stepLine->text(); }

// ---- the run of one unit ----

void CProductionPanel::ProgramUnit()
{
    if (Busy())
        return;
    const QString refusal = m_station.WriteRefusalText();
    if (!refusal.isEmpty()) {
        ShowVerdict(QStringLiteral("NOT STARTED"), Look::Neutral, refusal);
        return;
    }
    const QString plan = BurnPlan();
    if (plan != m_confirmedPlan) {
        if (!ConfirmBurn(plan))
            return;
        m_confirmedPlan = plan;
    }
    m_stopping = false;
    StartUnit();
}

void CProductionPanel::StartUnit()
{
    m_report = UnitReport();
    Begin(Step::Connect, kCommandConnect);
    ShowStep(QStringLiteral("Waiting for the unit on %1 ...").arg(m_station.PortName()));
}

bool CProductionPanel::Begin(Step step, CommandCode command)
{
    m_step = step;
    m_program->setEnabled(false);
    if (m_station.BeginProductionRun(command))
        return true;
    m_report.reason = QStringLiteral("The link could not start a run.");
    FinishUnit();
    return false;
}

void CProductionPanel::Stop()
{
    m_continuous->setChecked(false);
    // A disconnect under way is seen through: the unit is done with, and a
    // second disconnect would wait for an answer from a port already closed.
    if (!Busy() || m_stopping || m_step == Step::Disconnect)
        return;
    m_stopping = true;
    m_report.stopped = true;
    ShowStep(QStringLiteral("Stopping ..."));
    m_resultsToSkip = 1;
    m_station.StopRuns();
}

void CProductionPanel::Abandon()
{
    m_continuous->setChecked(false);
    if (!Busy())
        return;
    m_stopping = true;
    m_report.stopped = true;
    if (m_report.reason.isEmpty())
        m_report.reason = QStringLiteral("The window was closed before the unit was done.");
    FinishUnit();
}

void CProductionPanel::OnRunEnded(CommandCode, int32_t result)
{
    if (!Busy())
        return; // a run of the window's own buttons
    if (m_stopping) {
        // The stopped run reports first, as a disconnect; then the disconnect run.
        if (m_resultsToSkip > 0) {
            --m_resultsToSkip;
            TakeStepResult(result != 0);
            return;
        }
        m_report.disconnect = result != 0 ? kStepOk : kStepFailed;
        FinishUnit();
        return;
    }
    TakeStepResult(result != 0);
}

void CProductionPanel::TakeStepResult(bool ok)
{
    // After a stop only what the step left is noted; no further step starts.
    const bool goOn = !m_stopping;
    switch (m_step) {
    case Step::Idle:
        return;
    case Step::Connect:
        m_report.connect = ok ? kStepOk : kStepFailed;
        if (!ok) {
            const QString problem = m_station.LastPortProblem();
            m_report.reason = m_stopping ? QStringLiteral("Stopped while waiting for the unit.")
                              : problem.isEmpty() ? QStringLiteral("Connect: the unit did not answer.")
                                                  : QStringLiteral("Connect: ") + problem;
            if (goOn)
                FinishUnit(); // a failed connect has let go of the port
            return;
        }
        ShowVerdict(QStringLiteral("PROGRAMMING"), Look::Neutral, QString());
        ShowStep(QStringLiteral("Checking and writing ..."));
        if (goOn)
            Begin(Step::Write, kCommandWrite);
        return;
    case Step::Write: {
        const WriteReport write = m_station.LastWrite();
        m_report.macs = MacAddresses(write.written);
        m_report.check = write.check;
        const bool acknowledged = write.fate == WriteReport::Fate::Acknowledged;
        m_report.write = acknowledged ? kStepOk : kStepFailed;
        m_report.uncertain = write.fate == WriteReport::Fate::NoAnswer;
        if (acknowledged) {
            m_report.record = write.record.status == RecordOutcome::Recorded ? kStepOk
                              : write.record.status == RecordOutcome::Failed ? kStepFailed
                                                                               : kStepSkipped;
            if (write.record.status == RecordOutcome::Failed)
                m_report.reason = QStringLiteral("Record: ") + write.record.error;
        } else {
            m_report.reason = m_stopping && write.fate == WriteReport::Fate::NotSent
                                  ? QStringLiteral("Stopped before the write; nothing was burnt.")
                                  : WriteFailure(write);
        }
        if (!goOn)
            return;
        if (acknowledged) {
            ShowStep(QStringLiteral("Verifying ..."));
            Begin(Step::Verify, kCommandRead);
        } else {
            ShowStep(QStringLiteral("Letting the unit go ..."));
            Begin(Step::Disconnect, kCommandDisconnect);
        }
        return;
    }
    case Step::Verify: {
        if (!ok) {
            m_report.verify = kStepFailed;
            if (m_report.reason.isEmpty())
                m_report.reason = m_stopping ? QStringLiteral("Stopped before the unit was verified.")
                                             : QStringLiteral("Verify: the unit could not be read back.");
        } else {
            const VerifyResult verified = VerifyWrittenRows(m_station.LastWrite().written, QByteArray(), m_station.LastRead());
            m_report.verify = verified.Ok() ? kStepOk : kStepFailed;
            if (!verified.Ok() && m_report.reason.isEmpty())
                m_report.reason = verified.messages.join(QLatin1Char('\n'));
        }
        if (goOn) {
            ShowStep(QStringLiteral("Letting the unit go ..."));
            Begin(Step::Disconnect, kCommandDisconnect);
        }
        return;
    }
    case Step::Disconnect:
        m_report.disconnect = ok ? kStepOk : kStepFailed;
        if (!ok && m_report.reason.isEmpty())
            m_report.reason = QStringLiteral("Disconnect: the unit did not answer.");
        FinishUnit();
        return;
    }
}

void CProductionPanel::FinishUnit()
{
    m_step = Step::Idle;
    const bool stopped = m_stopping;
    m_stopping = false;
    m_resultsToSkip = 0;
    m_program->setEnabled(true);

    const UnitVerdictKind verdict = m_report.Verdict();
    // Without a unit that answered (stopped while waiting, a port that would
    // not open) no unit was touched: nothing to count or log.
    const bool unitSeen = m_report.connect == kStepOk;
    if (unitSeen) {
        ++m_units;
        QString error;
        if (!m_station.LogUnit(m_units, m_report, error))
            m_report.reason += (m_report.reason.isEmpty() ? QString() : QStringLiteral("\n")) + error;
    }
    switch (unitSeen ? verdict : UnitVerdictKind::Stopped) {
    case UnitVerdictKind::Pass:
        ++m_passed;
        ShowVerdict(QStringLiteral("PASS"), Look::Pass,
                    m_report.reason.isEmpty() ? QStringLiteral("Unit %1 written, recorded and verified.").arg(m_units)
                                              : m_report.reason);
        break;
    case UnitVerdictKind::Fail:
        ++m_failed;
        ShowVerdict(QStringLiteral("FAIL"), Look::Fail, m_report.reason);
        break;
    case UnitVerdictKind::Uncertain:
        ++m_uncertain;
        ShowVerdict(QStringLiteral("UNCERTAIN"), Look::Uncertain, m_report.reason);
        break;
    case UnitVerdictKind::Stopped:
        if (stopped || unitSeen)
            ShowVerdict(QStringLiteral("STOPPED"), Look::Neutral, m_report.reason);
        else
            ShowVerdict(QStringLiteral("NO UNIT"), Look::Fail, m_report.reason);
        break;
    }
    m_burnt->setText(m_report.write == kStepOk || m_report.uncertain ? MacList(m_report.macs) : QStringLiteral("none"));
    ShowCounts();
    emit UnitFinished(unitSeen ? m_units : 0, m_verdict->text());

    // A station that could not reach a unit needs the operator, not a retry.
    if (stopped || !unitSeen || !m_continuous->isChecked()) {
        ShowStep(QStringLiteral("Idle"));
        return;
    }
    // The next unit only under the plan the operator confirmed.
    if (m_station.WriteRefusalText().isEmpty() && BurnPlan() == m_confirmedPlan) {
        StartUnit();
        ShowStep(QStringLiteral("Waiting for the next unit on %1 ...").arg(m_station.PortName()));
        return;
    }
    m_continuous->setChecked(false);
    ShowStep(QStringLiteral("The table, its ticks or the MAC range changed: press Program unit to confirm them."));
}

// ---- confirmation ----

QString CProductionPanel::BurnPlan() const
{
    const ItemRows &rows = m_station.Rows();
    const bool autoMac = m_station.IsMacAuto();
    QStringList lines;
    for (int row = 0; row < rows.rowCount(); ++row) {
        if (!rows.isTicked(row))
            continue;
        // In "Auto" the MAC rows move on after every unit; the range stands for them.
        const QString value = autoMac && IsMacItemRow(rows, row) ? QStringLiteral("(from the MAC range)")
                                                                 : rows.text(row, kColWrite);
        lines << QStringLiteral("%1   bit %2   %3").arg(rows.text(row, kColMeaning), rows.text(row, kColBit), value);
    }
    lines << QString() << QStringLiteral("MAC range: ") + m_station.MacRangeText();
    return lines.join(QLatin1Char('\n'));
}

bool CProductionPanel::ConfirmBurn(const QString &plan)
{
    MessageRequest request;
    request.parent = this;
    request.icon = QMessageBox::Warning;
    request.text = QStringLiteral("Burn these items into every unit of this session? OTP bits can never be "
                                  "cleared again.\n\n")
                   + plan;
    request.buttons = QMessageBox::Ok | QMessageBox::Cancel;
    request.buttonTexts.insert(QMessageBox::Ok, QStringLiteral("Burn"));
    request.buttonTexts.insert(QMessageBox::Cancel, QStringLiteral("Cancel"));
    request.defaultButton = QMessageBox::Cancel;
    return ShowMessage(request) == QMessageBox::Ok;
}

// ---- what the operator sees ----

void CProductionPanel::ShowVerdict(const QString &verdict, Look look, const QString &reason)
{
    QColor background;
    QColor text(Qt::white);
    switch (look) {
    case Look::Pass:
        background = QColor(0, 140, 0);
        break;
    case Look::Fail:
        background = QColor(200, 0, 0);
        break;
    case Look::Uncertain:
        background = QColor(230, 120, 0);
        break;
    case Look::Neutral:
        background = palette().color(QPalette::Window);
        text = palette().color(QPalette::WindowText);
        break;
    }
    QPalette pal = m_verdict->palette();
    pal.setColor(QPalette::Window, background);
    pal.setColor(QPalette::WindowText, text);
    m_verdict->setPalette(pal);
    m_verdict->setText(verdict);
    m_reason->setText(reason);
}

void CProductionPanel::ShowStep(const QString &text) { m_stepLine->setText(text); }

void CProductionPanel::ShowCounts()
{
    m_unit->setText(QString::number(m_units));
    m_totals->setText(QStringLiteral("Pass %1   Fail %2   Uncertain %3").arg(m_passed).arg(m_failed).arg(m_uncertain));
    OnMacRowsShown();
}

void CProductionPanel::OnMacRowsShown() { m_next->setText(MacList(MacAddresses(m_station.Rows()))); }

void CProductionPanel::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    ShowCounts(); // the table may have changed while the panel was away
}

void CProductionPanel::closeEvent(QCloseEvent *event)
{
    // The unit under way is let go; its result still reaches the log.
    Stop();
    QWidget::closeEvent(event);
}
