#include "panel/CProductionTile.h"

#include <QDate>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <utility>
#include <algorithm>

#include "items/ItemRows.h"
#include "mac/MacAddress.h"
#include "mac/MacProvisioner.h"
#include "link/LinkWorker.h"
#include "panel/CProductionPanel.h"
#include "production/SessionLog.h"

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

// The field a barcode scanner types a unit's code into, and ends with Enter.
// That Enter takes the code and nothing else: the panel's own Enter
// (Program) never hears it, nor does any button or window around the field.
class CCodeEdit : public QLineEdit
{
public:
    using QLineEdit::QLineEdit;

protected:
    bool event(QEvent *event) override
    {
        if (event->type() == QEvent::ShortcutOverride && IsEnter(static_cast<QKeyEvent *>(event))) {
            event->accept();
            return true;
        }
        return QLineEdit::event(event);
    }
    void keyPressEvent(QKeyEvent *event) override
    {
        QLineEdit::keyPressEvent(event);
        if (IsEnter(event))
            event->accept();
    }

private:
    static bool IsEnter(const QKeyEvent *event) { return event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter; }
};

QString MacList(const QStringList &macs) { return macs.isEmpty() ? QStringLiteral("none") : macs.join(QLatin1String("  ")); }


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

    // Shown while the tile waits for the unit's code, apart from the unit's
    // texts below it.
    m_codeBox = new QWidget(this);
    m_codePrompt = new QLabel(m_codeBox);
    m_codePrompt->setFont(scaled(1.6, true));
    m_codeEdit = new CCodeEdit(m_codeBox);
    m_codeEdit->setFont(scaled(1.8));
    m_codeEdit->setPlaceholderText(QStringLiteral("scan the unit's label"));
    m_codeEdit->setToolTip(QStringLiteral("The unit's code, as the barcode scanner types it; Enter takes it"));
    m_codePrompt->setBuddy(m_codeEdit);
    m_codeRefusal = new QLabel(m_codeBox);
    m_codeRefusal->setFont(scaled(1.4, true));
    m_codeRefusal->setWordWrap(true);
    m_codeRefusal->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QPalette red = m_codeRefusal->palette();
    red.setColor(QPalette::WindowText, QColor(200, 0, 0));
    m_codeRefusal->setPalette(red);
    m_codeRefusal->hide();
    auto *code = new QVBoxLayout(m_codeBox);
    code->setContentsMargins(0, 0, 0, QFontMetrics(m_codePrompt->font()).height() / 2);
    code->addWidget(m_codePrompt);
    code->addWidget(m_codeEdit);
    code->addWidget(m_codeRefusal);
    m_codeBox->hide();
    connect(m_codeEdit, &QLineEdit::returnPressed, this, &CProductionTile::OnCodeEntered);

    m_stepLine = new QLabel(this);
    // The step is read at the bench too, tile or not.
    m_stepLine->setFont(CProductionPanel::Scaled(font(), 1.2));
    m_stepLine->setWordWrap(own);

    auto *layout = new QVBoxLayout(this);
    layout->addWidget(m_title);
    layout->addWidget(m_verdict);
    layout->addWidget(m_reason);
    layout->addWidget(m_codeBox);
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
    m_line = MakeLine();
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
QString CProductionTile::CodePromptText() const { return WaitsForCode() ? m_codePrompt->text() : QString(); }
QString CProductionTile::CodeRefusalText() const { return WaitsForCode() ? m_codeRefusal->text() : QString(); }

// ---- the run of one unit ----

void CProductionTile::StartUnit()
{
    m_halted = false;
    // The press is the one the tile asks the code for.
    if (WaitsForCode())
        return;
    // A unit of a press is one put in now: its label is scanned anew.
    m_codes.clear();
    BeginUnit(true);
}

void CProductionTile::TryAgainNow()
{
    if (!WaitsForRemoval() || m_stopping)
        return;
    m_tryAgain = true;
    m_halted = false;
    m_line->Stop();
}

void CProductionTile::BeginUnit(bool again)
{
    m_stopping = false;
    m_removing = false;
    m_tryAgain = false;
    m_connected = false;
    m_again = again;
    LinkWorker *const worker = m_station.Worker();
    UnitPlan plan = StationUnitPlan(m_station.Plan(), m_station.PortName());
    // The first unit of the day goes on from the day's lines, of a run
    // before a restart or a midnight that passed.
    if (m_day != QDate::currentDate())
        CountDay();
    plan.request.unit = m_units + 1;
    plan.departureQuietMs = m_panel.DepartureQuietMs();
    plan.showNext = true;
    // No addresses are reserved ahead for a next unit: a tile waits for a
    // person, and several tiles hand out the range's lowest addresses in
    // the order their units come.
    plan.next = UnitPlan::Next::None;
    if (!TakeCodes(plan, again))
        return;
    m_program->setEnabled(false);
    m_station.EndOperatorStop();
    m_station.UnitStarting();
    m_line->SetValueSupplies(m_station.ValueSupplies());
    if (worker && m_line->Start(*worker, plan, m_station.Supply(), again)) {
        ShowStep((again ? QStringLiteral("Waiting for the unit on %1 ...") : QStringLiteral("Waiting for the next unit on %1 ..."))
                     .arg(m_station.PortName()));
        return;
    }
    m_program->setEnabled(true);
    ShowVerdict(QStringLiteral("NOT STARTED"), Look::Neutral, QStringLiteral("The link could not start a run."));
    ShowStep(QStringLiteral("Idle"));
}

// ---- the unit's code ----

bool CProductionTile::TakeCodes(UnitPlan &plan, bool again)
{
    for (PerUnitSource &source : plan.perUnit) {
        if (source.kind != PerUnitSource::Kind::Scan)
            continue;
        const auto code = m_codes.constFind(source.row);
        if (code == m_codes.cend()) {
            AskForCode(source, again);
            return false;
        }
        source.code = *code;
    }
    return true;
}

void CProductionTile::AskForCode(const PerUnitSource &source, bool again)
{
    m_asking = source;
    m_askingAgain = again;
    // A press's instruction, or why a press before was refused, is past.
    const QString verdict = m_verdict->text();
    if (verdict == QLatin1String("READY") || verdict == QLatin1String("NOT STARTED"))
        ShowVerdict(QStringLiteral("READY"), Look::Neutral, QStringLiteral("The unit is programmed once its code is in."));
    m_codePrompt->setText(QStringLiteral("Scan the code for %1").arg(source.row));
    m_codeRefusal->clear();
    m_codeRefusal->hide();
    m_codeEdit->clear();
    m_codeBox->show();
    // Nothing is connected until the code is in.
    ShowStep(QStringLiteral("Waiting for the code for %1 ...").arg(source.row));
    m_panel.FocusCodeEdit();
    m_panel.TileGrew();
}

void CProductionTile::OnCodeEntered()
{
    if (!WaitsForCode())
        return;
    const QString code = m_codeEdit->text().trimmed();
    QString why;
    if (!CheckScannedCode(m_asking, code, why)) {
        // A misread label is scanned again; it is no unit.
        const QString text = QStringLiteral("Not taken: %1. Scan it again.").arg(why);
        m_codeRefusal->setText(text);
        m_codeRefusal->show();
        m_codeEdit->clear();
        m_station.PostDebugLine(text, 3);
        m_panel.TileGrew();
        return;
    }
    m_codes.insert(m_asking.row, code);
    m_station.PostDebugLine(QStringLiteral("Code for %1: %2").arg(m_asking.row, code), 4);
    const bool again = m_askingAgain;
    EndAsking();
    // The next tile that waits for a code has the scanner's keys now.
    m_panel.FocusCodeEdit();
    // The plan the press confirmed may have changed while the label was looked for.
    if (!m_panel.PlanHolds()) {
        m_codes.clear();
        ShowStep(QStringLiteral("Idle"));
        m_panel.PlanChanged();
        return;
    }
    BeginUnit(again);
}

void CProductionTile::EndAsking()
{
    m_asking = PerUnitSource();
    m_codeEdit->clear();
    m_codeBox->hide();
}

void CProductionTile::TakeCounts(const Counts &counts)
{
    // A port new to the panel starts from its lines of the day: a restart
    // keeps the day's totals.
    if (!counts.day.isValid()) {
        CountDay();
        return;
    }
    m_units = counts.units;
    m_passed = counts.passed;
    m_failed = counts.failed;
    m_uncertain = counts.uncertain;
    m_day = counts.day;
    ShowCounts();
}

void CProductionTile::CountDay()
{
    // Units are numbered by the day's count at the port; the totals are the
    // shift's.
    const QDate today = QDate::currentDate();
    const SessionLog::Counts day = SessionLog(m_station.LogFolder()).DayCounts(m_station.PortName(), today);
    const ShiftReport::Tally shift = m_panel.ShiftAt(m_station.PortName());
    TakeCounts({day.units, shift.pass, shift.fail, shift.uncertain, today});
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

void CProductionTile::Stop()
{
    m_halted = true;
    m_codes.clear();
    if (WaitsForCode()) {
        EndAsking();
        ShowStep(QStringLiteral("Idle"));
    }
    if (!Busy() || m_stopping)
        return;
    m_stopping = true;
    ShowStep(QStringLiteral("Stopping ..."));
    // A write stopped on its way may have burnt the unit: its failure stays red.
    if (!m_line->WriteUnderWay())
        m_station.RaiseOperatorStop();
    m_line->Stop();
}

void CProductionTile::Abandon()
{
    // The worker has ended: a run's end it told before is heard first.
    m_line->Flush();
    if (WaitsForCode()) {
        EndAsking();
        m_halted = true;
        ShowStep(QStringLiteral("Idle"));
    }
    if (!Busy())
        return;
    // The worker is gone: the run's end is not heard any more.
    m_line = MakeLine();
    UnitOutcome outcome;
    outcome.report.stopped = true;
    outcome.report.connect = m_connected ? kStepOk : kStepSkipped;
    outcome.attempted = m_connected;
    outcome.report.reason = QStringLiteral("The window was closed before the unit was done.");
    m_stopping = true;
    m_halted = true;
    FinishUnit(outcome);
}

std::unique_ptr<UnitLine> CProductionTile::MakeLine()
{
    auto line = std::make_unique<UnitLine>();
    UnitLine::Handlers handlers;
    handlers.step = [this](UnitStep step) { TakeStep(step); };
    handlers.done = [this](const UnitOutcome &outcome) { FinishUnit(outcome); };
    ProductionStation *const station = &m_station;
    // The station's pane takes lines from any thread.
    handlers.note = [station](const QString &text, int level) { station->PostDebugLine(text, level); };
    line->SetHandlers(std::move(handlers));
    return line;
}

void CProductionTile::TakeStep(UnitStep step)
{
    if (m_stopping && step != UnitStep::RemoveUnit)
        return;
    switch (step) {
    case UnitStep::WaitingForUnit:
        break;
    case UnitStep::Writing:
        m_connected = true;
        ShowVerdict(QStringLiteral("PROGRAMMING"), Look::Neutral, QString());
        ShowStep(QStringLiteral("Checking and writing ..."));
        break;
    case UnitStep::Verifying:
        ShowStep(QStringLiteral("Verifying ..."));
        break;
    case UnitStep::LettingGo:
        ShowStep(QStringLiteral("Letting the unit go ..."));
        break;
    case UnitStep::RemoveUnit:
        m_removing = true;
        m_connected = false;
        ShowStep(QStringLiteral("Remove the unit: it is the one just done. The next unit is taken once it has gone."));
        break;
    }
}

bool CProductionTile::GoesOn() const { return !m_stopping && !m_halted && m_panel.Continuous(); }

void CProductionTile::FinishUnit(const UnitOutcome &outcome)
{
    const bool stopped = m_stopping;
    m_stopping = false;
    m_program->setEnabled(true);
    m_station.EndOperatorStop();
    UnitReport report = outcome.report;
    m_station.UnitEnded(outcome);
    // A code belongs to the unit it was scanned for: only the wait for that
    // unit to come (the line's last unit still there) keeps it.
    const QHash<QString, QString> codes = std::exchange(m_codes, {});

    // A unit refused because the range has nothing left for it was not
    // attempted: the panel says so once for every tile.
    if (outcome.rangeUsedUp) {
        ShowNotStarted(QString());
        ShowStep(QStringLiteral("Idle"));
        m_panel.RangeUsedUp();
        emit UnitFinished(0, m_verdict->text());
        return;
    }
    // A counter or list with nothing left refuses every later unit too:
    // nothing was burnt, the unit is not set aside, and this tile waits for
    // the operator to set a new source.
    if (outcome.valuesUsedUp) {
        m_halted = true;
        m_station.PostDebugLine(outcome.refusal, 2);
        ShowNotStarted(outcome.refusal);
        ShowStep(QStringLiteral("Idle"));
        emit UnitFinished(0, m_verdict->text());
        return;
    }
    // The line's last unit, still in the fixture, has gone now: nothing was
    // tried, counted or logged; the line takes the next unit.
    m_removing = false;
    if (outcome.stillThere) {
        if (std::exchange(m_tryAgain, false) && m_panel.PlanHolds()) {
            m_codes = codes;
            BeginUnit(true);
            return;
        }
        if (GoesOn() && !stopped && m_panel.PlanHolds()) {
            m_codes = codes;
            BeginUnit(false);
            return;
        }
        ShowStep(QStringLiteral("Idle"));
        // The tile is idle now: the panel hears it as after a unit, so that
        // a range used up meanwhile is told and the ports may change.
        emit UnitFinished(0, m_verdict->text());
        return;
    }
    const UnitVerdictKind verdict = report.Verdict();
    const QString shown = m_verdict->text();
    const bool keepsVerdict = shown == QLatin1String("PASS") || shown == QLatin1String("FAIL")
                              || shown == QLatin1String("UNCERTAIN");
    // Without a unit that answered (stopped while waiting, a port that would
    // not open) no unit was touched: nothing to count or log.
    const bool unitSeen = outcome.attempted;
    if (unitSeen) {
        ++m_units;
        QString error;
        if (!m_station.LogUnit(m_units, report, error))
            report.reason += (report.reason.isEmpty() ? QString() : QStringLiteral("\n")) + error;
    }
    switch (unitSeen ? verdict : UnitVerdictKind::Stopped) {
    case UnitVerdictKind::Pass:
        ++m_passed;
        ShowVerdict(QStringLiteral("PASS"), Look::Pass,
                    report.reason.isEmpty() ? QStringLiteral("Unit %1 written, recorded and verified.").arg(m_units)
                                            : report.reason);
        break;
    case UnitVerdictKind::Fail:
        ++m_failed;
        ShowVerdict(QStringLiteral("FAIL"), Look::Fail, report.reason);
        break;
    case UnitVerdictKind::Uncertain:
        ++m_uncertain;
        ShowVerdict(QStringLiteral("UNCERTAIN"), Look::Uncertain, report.reason);
        break;
    case UnitVerdictKind::Stopped:
        // The verdict of the unit before stays, its colour too, until the
        // next unit comes: a wait given up touched no unit.
        if (!unitSeen && keepsVerdict && (stopped || report.stopped)) {
            ShowStep(QStringLiteral("Stopped before the next unit came: the verdict is unit %1's.").arg(m_units));
            emit UnitFinished(0, m_verdict->text());
            return;
        }
        if (stopped || unitSeen || report.stopped)
            ShowVerdict(QStringLiteral("STOPPED"), Look::Neutral, report.reason);
        else
            ShowVerdict(QStringLiteral("NO UNIT"), Look::Fail, report.reason);
        break;
    }
    // The unit's per-unit values beside its addresses, as its log line has
    // them; a scanned code as it was scanned.
    QStringList values = report.values;
    for (QString &value : values) {
        const QString row = value.section(QLatin1Char('='), 0, 0);
        if (codes.contains(row))
            value = row + QLatin1Char('=') + codes.value(row);
    }
    m_burnt->setText(values.isEmpty() ? MacList(report.macs) : QStringList(report.macs + values).join(QLatin1String("  ")));
    ShowCounts();
    emit UnitFinished(unitSeen ? m_units : 0, m_verdict->text());

    // A station that could not reach a unit needs the operator, not a retry.
    if (stopped || !GoesOn() || !unitSeen) {
        ShowStep(QStringLiteral("Idle"));
        return;
    }
    // The next unit only under the plan the operator confirmed.
    if (m_panel.PlanHolds()) {
        BeginUnit(false);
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
