#pragma once

#include <QString>
#include <QWidget>

#include "panel/ProductionStation.h"
#include "production/UnitReport.h"

class QCheckBox;
class QLabel;
class QPushButton;

// Production mode: one press (or key) per unit. Each unit is connected
// (waiting for it to announce itself), judged and written, read back and
// verified, recorded and let go, on the station's own worker with the
// Write button's checks; with "Continuous" the panel then waits for the
// next unit. The verdict of the last unit stays large until the next unit
// is connected, with the reason in words, the MACs it got, the next MACs,
// the unit counter and the session's totals. The first burn of a session is
// confirmed once; a change of the table, its ticks or the MAC range asks
// again. Every attempt on a unit goes to the station's session log.
class CProductionPanel : public QWidget, private RunObserver
{
    Q_OBJECT
public:
    explicit CProductionPanel(ProductionStation &station, QWidget *parent = nullptr);
    ~CProductionPanel() override;

    // "Program unit": starts a unit unless one is under way.
    void ProgramUnit();
    // Stop at any step: the waiting step gives up and the unit is let go;
    // "Continuous" waits for no further unit.
    void Stop();

    // The station's worker is gone (the window closes): the unit under way
    // ends as stopped, with its line in the log, and no further run starts.
    void Abandon();

    bool Busy() const { return m_step != Step::Idle; }
    int Units() const { return m_units; }
    int Passed() const { return m_passed; }
    int Failed() const { return m_failed; }
    int Uncertain() const { return m_uncertain; }

    // For tests and the screenshot: the panel's controls and texts.
    QPushButton *ProgramButton() const { return m_program; }
    QPushButton *StopButton() const { return m_stop; }
    QCheckBox *ContinuousBox() const { return m_continuous; }
    QString VerdictText() const;
    QString ReasonText() const;
    QString BurntMacsText() const;
    QString NextMacsText() const;
    QString UnitText() const;
    QString TotalsText() const;
    QString StepText() const;

signals:
    // A unit attempt has its verdict ("PASS", "FAIL", "UNCERTAIN", "STOPPED",
    // "NO UNIT"); unit is its number in the session's count, 0 when it was
    // not counted.
    void UnitFinished(int unit, const QString &verdict);

protected:
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    enum class Step { Idle, Connect, Write, Verify, Disconnect };

    void OnRunEnded(CommandCode command, int32_t result) override;
    void OnMacRowsShown() override;
    // The result of the step under way, whatever the worker called it.
    void TakeStepResult(bool ok);
    void StartUnit();
    bool Begin(Step step, CommandCode command);
    void FinishUnit();

    // The ticked rows, their values and the MAC range as one text; the
    // session's confirmation holds as long as this stays the same.
    QString BurnPlan() const;
    bool ConfirmBurn(const QString &plan);

    enum class Look { Neutral, Pass, Fail, Uncertain };
    void ShowVerdict(const QString &verdict, Look look, const QString &reason);
    void ShowStep(const QString &text);
    void ShowCounts();

    ProductionStation &m_station;
    Step m_step = Step::Idle;
    bool m_stopping = false;
    int m_resultsToSkip = 0; // the stopped run's own result comes before the disconnect's
    UnitReport m_report;
    QString m_confirmedPlan;

    int m_units = 0;
    int m_passed = 0;
    int m_failed = 0;
    int m_uncertain = 0;

    QLabel *m_verdict = nullptr;
    QLabel *m_reason = nullptr;
    QLabel *m_unit = nullptr;
    QLabel *m_burnt = nullptr;
    QLabel *m_next = nullptr;
    QLabel *m_totals = nullptr;
    QLabel *m_stepLine = nullptr;
    QPushButton *m_program = nullptr;
    QPushButton *m_stop = nullptr;
    QCheckBox *m_continuous = nullptr;
    QPushButton *m_openLogs = nullptr;
};
