#pragma once

#include <QDate>
#include <QFrame>
#include <QHash>
#include <QString>

#include <memory>

#include "panel/ProductionStation.h"
#include "production/UnitLine.h"
#include "production/UnitReport.h"

class CProductionPanel;
class QLabel;
class QLineEdit;
class QPushButton;

// One port of the production panel: the run of one unit at a time on its
// station (connected while it waits for the unit to announce itself, judged
// and written, read back and verified, recorded and let go), and what the
// operator reads of it: the verdict of the last unit, large, with the reason
// in words, the MACs it got, the station's unit counter and totals, and the
// step under way. Every attempt on a unit goes to the station's session log.
// The panel decides whether a unit may start (the confirmed plan) and whether
// the tile goes on with the next one (Continuous). A plan with a row that
// takes the unit's scanned code asks for the code first, in a field of the
// tile's that a barcode scanner types into: nothing is connected or burnt
// until a code the row may take is in.
class CProductionTile : public QFrame, private RunObserver
{
    Q_OBJECT
public:
    // own: the tile has a title and buttons of its own (one of several
    // ports); else it is the whole panel's one port, as the panel has always
    // looked.
    CProductionTile(ProductionStation &station, CProductionPanel &panel, bool own, QWidget *parent);
    ~CProductionTile() override;

    ProductionStation &Station() const { return m_station; }

    // Starts a unit; the panel has checked and confirmed the plan. A tile
    // that waits for a code goes on waiting for it.
    void StartUnit();
    // The tile asks for the code of the unit to come (see CodeEdit).
    bool WaitsForCode() const { return !m_asking.row.isEmpty(); }
    // The tile waits for its last unit to leave the fixture: a press of the
    // operator tries the unit there now, on purpose.
    bool WaitsForRemoval() const { return Busy() && m_removing; }
    void TryAgainNow();
    // Stop at any step: the waiting step gives up and the unit is let go;
    // this tile starts no further unit of its own, Continuous or not.
    void Stop();
    // The station's worker is gone: the unit under way ends as stopped, with
    // its line in the log, and no further run starts.
    void Abandon();
    // The unit was not started: why, in the verdict's place.
    void ShowNotStarted(const QString &reason);
    // The range has nothing left: said where the tile shows it best.
    void ShowRangeUsedUp(const QString &text);
    // The table, its ticks or the MAC range changed: no unit starts on its own.
    void ShowPlanChanged();

    // The unit counter and totals, which the port's next tile takes on when
    // the operator names other ports beside it: the session goes on.
    struct Counts
    {
        int units = 0;
        int passed = 0;
        int failed = 0;
        int uncertain = 0;
        QDate day; // the day they count; none: the port's lines of today are counted
    };
    Counts CurrentCounts() const { return {m_units, m_passed, m_failed, m_uncertain, m_day}; }
    void TakeCounts(const Counts &counts);
    // The counter from the port's lines in the day's session log (another
    // program's, or the window's Write, count too): a unit is numbered by the
    // station's count of the day at its port; the totals are the panel's
    // shift's at the port (see CProductionPanel::ShowShift).
    void CountDay();

    bool Busy() const { return m_line->Busy(); }
    // A write frame may be on its way: its answer decides what the unit
    // holds and the record, so an end of the program waits for it.
    bool WriteUnderWay() const { return m_line->WriteUnderWay(); }
    int Units() const { return m_units; }
    int Passed() const { return m_passed; }
    int Failed() const { return m_failed; }
    int Uncertain() const { return m_uncertain; }

    QPushButton *ProgramButton() const { return m_program; }
    // The field the unit's code is scanned into, shown while the tile waits
    // for it; Enter takes the code and does nothing else.
    QLineEdit *CodeEdit() const { return m_codeEdit; }
    QString CodePromptText() const;
    // Why the code scanned last was not taken, or empty.
    QString CodeRefusalText() const;
    QPushButton *StopButton() const { return m_stop; }
    QString VerdictText() const;
    QString ReasonText() const;
    QString BurntMacsText() const;
    QString NextMacsText() const;
    QString UnitText() const;
    QString TotalsText() const;
    QString StepText() const;

    // The counters and the next MACs as the station has them now.
    void ShowCounts();

signals:
    // A unit attempt has its verdict ("PASS", "FAIL", "UNCERTAIN", "STOPPED",
    // "NO UNIT"); unit is its number in the station's count, 0 when it was
    // not counted.
    void UnitFinished(int unit, const QString &verdict);

private:
    void OnMacRowsShown() override;
    // again: the operator asked for this unit, so whatever unit is in the
    // fixture is tried; else the line's last unit is left alone while it stays.
    void BeginUnit(bool again);
    void TakeStep(UnitStep step);
    void FinishUnit(const UnitOutcome &outcome);
    // Whether the tile goes on with the next unit by itself.
    bool GoesOn() const;
    std::unique_ptr<UnitLine> MakeLine();
    // Gives the plan's scanned rows the codes scanned for the unit; false
    // when one is still to be scanned, which the tile then asks for.
    bool TakeCodes(UnitPlan &plan, bool again);
    void AskForCode(const PerUnitSource &source, bool again);
    void OnCodeEntered();
    void EndAsking();

    enum class Look { Neutral, Pass, Fail, Uncertain };
    void ShowVerdict(const QString &verdict, Look look, const QString &reason);
    // What the operator does after that verdict, on a line of its own; empty
    // where nothing is to be done.
    QString WhatToDo(const QString &verdict) const;
    void ShowStep(const QString &text);

    ProductionStation &m_station;
    CProductionPanel &m_panel;
    std::unique_ptr<UnitLine> m_line;
    bool m_stopping = false;
    bool m_halted = false;    // stopped by the operator: no unit follows on its own
    bool m_connected = false; // the unit under way answered
    bool m_again = true;      // the unit under way was asked for by a press
    bool m_removing = false;  // the line waits for its last unit to leave
    bool m_tryAgain = false;  // then the operator pressed: the unit there is tried once the wait has ended
    // The codes scanned for the unit to come, by row, and the source whose
    // code is asked for (none: no code is asked for), with how its unit
    // starts once the code is in.
    QHash<QString, QString> m_codes;
    PerUnitSource m_asking;
    bool m_askingAgain = true;

    int m_units = 0;
    int m_passed = 0;
    int m_failed = 0;
    int m_uncertain = 0;
    QDate m_day;

    QLabel *m_title = nullptr;
    QLabel *m_verdict = nullptr;
    QLabel *m_reason = nullptr;
    QLabel *m_unit = nullptr;
    QLabel *m_burnt = nullptr;
    QLabel *m_next = nullptr;
    QLabel *m_totals = nullptr;
    QLabel *m_stepLine = nullptr;
    QWidget *m_codeBox = nullptr; // the three below
    QLabel *m_codePrompt = nullptr;
    QLineEdit *m_codeEdit = nullptr;
    QLabel *m_codeRefusal = nullptr;
    QPushButton *m_program = nullptr;
    QPushButton *m_stop = nullptr;
};
