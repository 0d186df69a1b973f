#include "panel/CProductionTile.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <utility>
#include <algorithm>

#include "items/ItemRows.h"
#include "mac/MacAddress.h"
#include "mac/MacProvisioner.h"
#include "panel/CProductionPanel.h"
#include "production/UnitVerify.h"

namespace {

// The verdict as large as its tile allows: at its full size where the word
// fits, smaller where the tile is narrower, so that a long word such as
// PROGRAMMING never widens the tile, and with it the panel, past the screen.
class FitLabel : public QLabel
{
public:
    FitLabel(const QString &text, const QFont &full, QWidget *parent) : QLabel(text, parent), m_full(full)
    {
        setFont(full);
    }

    void SetText(const QString &text)
    {
        setText(text);
        Fit();
    }

    // As wide as the short verdicts at full size; the long ones shrink into it.
    QSize sizeHint() const override
    {
        const QFontMetrics metrics(m_full);
        return QSize(metrics.horizontalAdvance(QStringLiteral("PASS")) + Padding(), metrics.height() + Padding());
    }
    QSize minimumSizeHint() const override
    {
        const QFontMetrics metrics(m_full);
        return QSize(metrics.horizontalAdvance(QLatin1Char('M')) + Padding(), metrics.height() + Padding());
    }

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        QLabel::resizeEvent(event);
        Fit();
    }

private:
    int Padding() const { return 2 * (frameWidth() + margin()) + QFontMetrics(m_full).averageCharWidth(); }

    void Fit()
    {
        const int room = width() - Padding();
        QFont shown = m_full;
        const int wide = QFontMetrics(shown).horizontalAdvance(text());
        if (room > 0 && wide > room) {
            // Straight to the size that fits, then down in small steps for
            // what hinting adds.
            qreal size = std::max<qreal>(4.0, m_full.pointSizeF() * room / wide);
            shown.setPointSizeF(size);
            while (size > 4.0 && QFontMetrics(shown).horizontalAdvance(text()) > room) {
                size = std::max<qreal>(4.0, size * 0.95);
                shown.setPointSizeF(size);
            }
        }
        if (shown != font())
            setFont(shown);
    }

    QFont m_full;
};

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

CProductionTile::CProductionTile(ProductionStation &station, CProductionPanel &panel, bool own, QWidget *parent)
    : QFrame(parent), m_station(station), m_panel(panel)
{
    // Several tiles share the panel's width: their texts are a little smaller
    // than the one port's, their verdict still readable from across the bench.
    const double scale = own ? 0.8 : 1.0;
    const auto scaled = [&](double factor, bool bold = false) {
        return CProductionPanel::Scaled(font(), factor * scale, bold);
    };

    m_title = new QLabel(station.PortName(), this);
    m_title->setFont(scaled(1.8, true));
    m_title->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_title->setVisible(own);

    m_verdict = new FitLabel(QStringLiteral("READY"), scaled(6.0, true), this);
    m_verdict->setAlignment(Qt::AlignCenter);
    m_verdict->setAutoFillBackground(true);
    m_verdict->setMinimumHeight(m_verdict->sizeHint().height() * 3 / 2);

    m_reason = new QLabel(this);
    m_reason->setWordWrap(true);
    m_reason->setFont(scaled(1.6));
    m_reason->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_reason->setMinimumHeight(QFontMetrics(m_reason->font()).lineSpacing() * 3);
    m_reason->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    const QFont infoFont = scaled(1.5);
    const auto info = [&](const QString &caption, QLabel *&value, QGridLayout *grid, int row) {
        auto *name = new QLabel(caption, this);
        name->setFont(infoFont);
        name->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        value = new QLabel(this);
        value->setFont(scaled(1.5, true));
        value->setTextInteractionFlags(Qt::TextSelectableByMouse);
        // Two addresses side by side may not fit a tile's width.
        value->setWordWrap(own);
        grid->addWidget(name, row, 0);
        grid->addWidget(value, row, 1);
        return name;
    };
    auto *grid = new QGridLayout;
    info(QStringLiteral("Unit"), m_unit, grid, 0);
    info(QStringLiteral("MACs burnt"), m_burnt, grid, 1);
    // Which of several ports takes the next addresses is decided as each
    // unit is written, so only the one port shows them beforehand.
    QLabel *nextName = info(QStringLiteral("Next MACs"), m_next, grid, 2);
    nextName->setVisible(!own);
    m_next->setVisible(!own);
    info(QStringLiteral("Totals"), m_totals, grid, 3);
    grid->setColumnStretch(1, 1);

    m_stepLine = new QLabel(this);
    // The step is read at the bench too, tile or not.
    m_stepLine->setFont(CProductionPanel::Scaled(font(), 1.2));
    m_stepLine->setWordWrap(own);

    auto *layout = new QVBoxLayout(this);
    layout->addWidget(m_title);
    layout->addWidget(m_verdict);
    layout->addWidget(m_reason);
    layout->addLayout(grid);
    layout->addWidget(m_stepLine);

    const QFont buttonFont = scaled(1.8, true);
    m_program = new QPushButton(QStringLiteral("Program"), this);
    m_program->setFont(buttonFont);
    m_program->setToolTip(QStringLiteral("Connect, check, write, verify and let go of one unit on %1").arg(station.PortName()));
    m_stop = new QPushButton(QStringLiteral("Stop"), this);
    m_stop->setFont(buttonFont);
    m_stop->setToolTip(QStringLiteral("Give up the waiting step on %1 and let its unit go").arg(station.PortName()));
    for (QPushButton *button : {m_program, m_stop}) {
        button->setAutoDefault(false);
        button->setVisible(own);
    }
    connect(m_program, &QPushButton::clicked, this, [this] { m_panel.ProgramTile(this); });
    connect(m_stop, &QPushButton::clicked, this, &CProductionTile::Stop);
    if (own) {
        setFrameShape(QFrame::StyledPanel);
        auto *buttons = new QHBoxLayout;
        buttons->addWidget(m_program, 2);
        buttons->addWidget(m_stop, 1);
        layout->addStretch();
        layout->addLayout(buttons);
    } else {
        layout->setContentsMargins(0, 0, 0, 0);
    }

    ShowVerdict(QStringLiteral("READY"), Look::Neutral,
                own ? QStringLiteral("Press Program all (Enter) or Program to program the first unit.")
                    : QStringLiteral("Press Program unit (Enter) to program the first unit."));
    ShowStep(QStringLiteral("Idle"));
    ShowCounts();
    m_station.SetRunObserver(this);
}

CProductionTile::~CProductionTile() { m_station.SetRunObserver(nullptr); }

QString CProductionTile::VerdictText() const { return m_verdict->text(); }
QString CProductionTile::ReasonText() const { return m_reason->text(); }
QString CProductionTile::BurntMacsText() const { return m_burnt->text(); }
QString CProductionTile::NextMacsText() const { return m_next->text(); }
QString CProductionTile::UnitText() const { return m_unit->text(); }
QString CProductionTile::TotalsText() const { return m_totals->text(); }
QString CProductionTile::StepText() const { return m_stepLine->text(); }

// ---- the run of one unit ----

void CProductionTile::StartUnit()
{
    m_halted = false;
    BeginUnit(QStringLiteral("Waiting for the unit on %1 ..."));
}

void CProductionTile::BeginUnit(const QString &waiting)
{
    m_stopping = false;
    m_verifyRetried = false;
    m_report = UnitReport();
    if (Begin(Step::Connect, kCommandConnect))
        ShowStep(waiting.arg(m_station.PortName()));
}

void CProductionTile::TakeCounts(const Counts &counts)
{
    m_units = counts.units;
    m_passed = counts.passed;
    m_failed = counts.failed;
    m_uncertain = counts.uncertain;
    ShowCounts();
}

void CProductionTile::ShowNotStarted(const QString &reason)
{
    ShowVerdict(QStringLiteral("NOT STARTED"), Look::Neutral, reason);
}

void CProductionTile::ShowRangeUsedUp(const QString &text)
{
    // A tile whose last unit has its verdict keeps it in view.
    const QString verdict = m_verdict->text();
    if (verdict == QLatin1String("READY") || verdict == QLatin1String("NOT STARTED"))
        ShowNotStarted(text);
    else
        ShowStep(text);
}

void CProductionTile::ShowPlanChanged()
{
    ShowStep(QStringLiteral("The table, its ticks or the MAC range changed: press %1 to confirm them.")
                 .arg(m_panel.ProgramButtonText()));
}

bool CProductionTile::Begin(Step step, CommandCode command)
{
    m_step = step;
    m_program->setEnabled(false);
    if (m_station.BeginProductionRun(command))
        return true;
    m_report.reason = QStringLiteral("The link could not start a run.");
    FinishUnit();
    return false;
}

void CProductionTile::Stop()
{
    m_halted = true;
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

void CProductionTile::Abandon()
{
    if (!Busy())
        return;
    m_stopping = true;
    m_report.stopped = true;
    if (m_report.reason.isEmpty())
        m_report.reason = QStringLiteral("The window was closed before the unit was done.");
    FinishUnit();
}

void CProductionTile::OnRunEnded(CommandCode, int32_t result)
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

void CProductionTile::TakeStepResult(bool ok)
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
        m_rangeUsedUp = write.fate == WriteReport::Fate::NotSent && write.refusal == QLatin1String(kMacOutOfRange);
        m_report.write = acknowledged ? kStepOk : kStepFailed;
        m_report.uncertain = write.fate == WriteReport::Fate::NoAnswer;
        if (acknowledged) {
            m_report.record = RecordStep(write.record);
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
        // A read that failed or found bits missing is made once more before
        // the verdict: an answer that crossed the request must not scrap a
        // good unit.
        const bool verified = ok && VerifyWrittenRows(m_station.LastWrite().written, QByteArray(), m_station.LastRead()).Ok();
        if (!verified && goOn && !m_verifyRetried) {
            m_verifyRetried = true;
            Begin(Step::Verify, kCommandRead);
            return;
        }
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
        m_report.NoteDisconnect(ok);
        FinishUnit();
        return;
    }
}

void CProductionTile::FinishUnit()
{
    m_step = Step::Idle;
    const bool stopped = m_stopping;
    m_stopping = false;
    m_resultsToSkip = 0;
    m_program->setEnabled(true);

    const UnitVerdictKind verdict = m_report.Verdict();
    // A unit refused because the range has nothing left for it was not
    // attempted: the panel says so once for every tile.
    const bool rangeUsedUp = std::exchange(m_rangeUsedUp, false);
    if (rangeUsedUp) {
        m_step = Step::Idle;
        ShowNotStarted(QString());
        ShowStep(QStringLiteral("Idle"));
        m_panel.RangeUsedUp();
        emit UnitFinished(0, m_verdict->text());
        return;
    }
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
    if (stopped || m_halted || !unitSeen || !m_panel.Continuous()) {
        ShowStep(QStringLiteral("Idle"));
        return;
    }
    // The next unit only under the plan the operator confirmed.
    if (m_panel.PlanHolds()) {
        BeginUnit(QStringLiteral("Waiting for the next unit on %1 ..."));
        return;
    }
    m_panel.PlanChanged();
}

void CProductionTile::ShowVerdict(const QString &verdict, Look look, const QString &reason)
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
    static_cast<FitLabel *>(m_verdict)->SetText(verdict);
    const QString todo = WhatToDo(verdict);
    m_reason->setText(reason.isEmpty() || todo.isEmpty() ? reason + todo : reason + QLatin1Char('\n') + todo);
    // A reason of several lines is shown whole: the panel makes room for it.
    m_panel.TileGrew();
}

QString CProductionTile::WhatToDo(const QString &verdict) const
{
    // The press that programs the next unit, as this tile offers it.
    const QString press = !m_program->isHidden()
                              ? QStringLiteral("%1 (Enter) or Program").arg(m_panel.ProgramButtonText())
                              : QStringLiteral("%1 (Enter)").arg(m_panel.ProgramButtonText());
    const QString next = m_panel.Continuous() ? QStringLiteral("Then put in the next unit: it is programmed as it announces itself.")
                                              : QStringLiteral("Then put in the next unit and press %1.").arg(press);
    QString todo;
    if (verdict == QLatin1String("FAIL"))
        todo = QStringLiteral("Set the unit aside; it must not be programmed again until someone has looked at it. ") + next;
    else if (verdict == QLatin1String("UNCERTAIN"))
        todo = QStringLiteral("Set the unit aside; it may hold the new values: read it (Read in the window, or "
                              "fusemark-cli ledger resolve) before it is programmed again. ")
               + next;
    else if (verdict == QLatin1String("NO UNIT"))
        todo = QStringLiteral("Check the port, the cable and the unit's power, then press %1.").arg(press);
    return todo;
}

void CProductionTile::ShowStep(const QString &text) { m_stepLine->setText(text); }

void CProductionTile::ShowCounts()
{
    m_title->setText(m_station.PortName());
    m_unit->setText(QString::number(m_units));
    m_totals->setText(QStringLiteral("Pass %1   Fail %2   Uncertain %3").arg(m_passed).arg(m_failed).arg(m_uncertain));
    OnMacRowsShown();
}

void CProductionTile::OnMacRowsShown() { m_next->setText(MacList(MacAddresses(m_station.Rows()))); }
