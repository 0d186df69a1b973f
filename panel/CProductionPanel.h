#pragma once

#include <QString>
#include <QStringList>
#include <QWidget>
#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "ledger/LedgerService.h"
#include "panel/ProductionStation.h"
#include "production/ShiftReport.h"

class CProductionTile;
class PortStation;
class ShiftWatch;
class QCheckBox;
class QGridLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;

// Production mode: one press (or key) per unit, on one port or on several at
// once. The window's own port is always the first; more ports are named in
// the panel and each gets a station of its own (its own worker, serial port
// and ledger connection, the window's table, range, record file and session
// log). Each port shows as a tile with its own verdict, reason, MACs burnt,
// counters and step (see CProductionTile). With "Continuous" every tile
// waits for its next unit after each one. The first burn of a session is
// confirmed once for every port; a change of the table, its ticks or the MAC
// range asks again.
class CProductionPanel : public QWidget
{
    Q_OBJECT
public:
    explicit CProductionPanel(ProductionStation &station, QWidget *parent = nullptr);
    ~CProductionPanel() override;

    // "Program unit" ("Program all" with several ports): starts a unit on
    // every port that has none under way.
    void ProgramUnit();
    // A tile's own Program: a unit on that port only.
    void ProgramTile(CProductionTile *tile);
    // "Stop" ("Stop all"): every tile gives up its waiting step and lets its
    // unit go; "Continuous" waits for no further unit.
    void Stop();

    // The ports besides the window's, as the operator names them (blanks or
    // commas between). A port used by the window or named twice is refused
    // with a message, and the tiles stay as they were. A port named again
    // keeps its station and its counts. Only while no unit is under way;
    // false when refused.
    bool SetMorePorts(const QString &text);
    QStringList Ports() const;

    // The window ends: the units under way on the other ports end as the
    // window's own does (a write on its way is awaited, the rest stopped),
    // with their lines in the log, and their workers are joined.
    void EndStations();
    // The window's worker is gone too: its unit under way ends as stopped,
    // with its line in the log, and no further run starts.
    void Abandon();

    bool Busy() const;
    int Units() const;
    int Passed() const;
    int Failed() const;
    int Uncertain() const;

    // For the tiles.
    bool Continuous() const;
    bool PlanHolds() const;
    void PlanChanged();
    QString ProgramButtonText() const;
    // How long a unit still in the fixture must stay silent before the line
    // takes the next announcement as the next unit's.
    int DepartureQuietMs() const { return m_departureQuietMs; }
    void SetDepartureQuietMs(int ms) { m_departureQuietMs = std::max(100, ms); }
    static QFont Scaled(QFont font, double factor, bool bold = false);
    // A tile's texts grew (a reason of several lines): the panel grows to
    // show them whole, as far as the screen allows; beyond, the tiles scroll.
    void TileGrew();
    // A tile asks for a unit's code, or has it: the first tile that asks has
    // the keyboard, unless another that asks has it already (a scanner part
    // way through a code is not cut off).
    void FocusCodeEdit();
    // The MAC range has nothing left for the next unit: no tile starts
    // another, and once every unit under way has ended each tile and the
    // pane say so, once ("MAC range used up after N units: set a new
    // range"); a press refuses with it until the range changes.
    void RangeUsedUp();

    // The job the units run as (its label) and the operator running them,
    // shown above the tiles; empty where none.
    void SetRunBy(const QString &job, const QString &operatorId);
    // In operator mode the panel cannot be closed: closing it, or its
    // "Leave operator mode" button, asks the window to leave the mode.
    void SetOperatorMode(bool on);
    bool OperatorMode() const { return m_operatorMode; }
    QLabel *RunByLabel() const { return m_runBy; }
    QPushButton *LeaveButton() const { return m_leave; }

    // The panel wholly on the screen it is on, shrunk to it if need be.
    void KeepOnScreen();
    // Asks how many addresses the range has left and shows it, in the
    // warning's colour once fewer than the station's threshold of units
    // can be made of them.
    void ShowAddressesLeft();
    QString AddressesLeftText() const;
    bool FewAddressesLeft() const { return m_fewLeft; }
    // The per-unit counters' and lists' values left, as the ledger told them.
    QString ValuesLeftText() const;

    // The shift's figures: the job's units logged since the shift began (by
    // "New shift", for 12 hours; else since midnight), read back from the
    // session logs so that they survive a restart, with units per hour and
    // yield.
    void ShowShift();
    QString ShiftText() const;
    // "New shift": asked once, then the figures start again from now.
    void NewShift();
    // The shift's pass, fail and uncertain units at a port, for its tile.
    ShiftReport::Tally ShiftAt(const QString &port);
    // "Report": today's report of every unit logged, written to the data
    // folder's "reports" and opened (QDesktopServices, whose handler for
    // file URLs a test may set); the file's path, or empty when it could
    // not be written (said in a box).
    QString WriteReport();
    QPushButton *NewShiftButton() const { return m_newShift; }
    QPushButton *ReportButton() const { return m_report; }
    // A short sound for PASS and another for FAIL or UNCERTAIN, when the
    // setting is on (off unless the operator turned it on).
    QCheckBox *SoundBox() const { return m_sound; }

    // For tests and the screenshot: the panel's controls, its tiles (the
    // window's port first), and the first tile's texts.
    QPushButton *ProgramButton() const { return m_program; }
    QPushButton *StopButton() const { return m_stop; }
    QCheckBox *ContinuousBox() const { return m_continuous; }
    QPushButton *OpenLogsButton() const { return m_openLogs; }
    QWidget *TileArea() const { return m_tileArea; }
    QLineEdit *MorePortsEdit() const { return m_morePorts; }
    int TileCount() const { return int(m_tiles.size()); }
    CProductionTile *Tile(int index) const { return m_tiles.at(size_t(index)); }
    QString VerdictText() const;
    QString ReasonText() const;
    QString BurntMacsText() const;
    QString NextMacsText() const;
    QString UnitText() const;
    QString TotalsText() const;
    QString StepText() const;

signals:
    // A unit attempt on any port has its verdict (see CProductionTile).
    void UnitFinished(int unit, const QString &verdict);
    // The operator named other ports (see Ports()).
    void PortsChanged();
    // Closing the panel in operator mode, or its "Leave operator mode".
    void LeaveOperatorModeAsked();
    // The verdict's sound was played (with the sound on).
    void VerdictSounded(const QString &verdict);

protected:
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    // A counter summed over every tile.
    int Total(int (CProductionTile::*count)() const) const;
    // press: the button that asked, as the operator is told to press it again.
    void Program(const std::vector<CProductionTile *> &tiles, const QString &press);
    // The ticked rows, their values, the MAC range and, with several, the
    // ports as one text; the confirmation holds as long as this stays the same.
    QString BurnPlan() const;
    bool ConfirmBurn(const QString &plan);
    // Why several ports must not start, or empty.
    QString GangRefusal() const;
    void BuildTiles(const QStringList &more);
    // As large as its tiles want, within the screen's free area.
    void FitToScreen();
    void RefreshSizeHint();
    QRect ScreenRoom() const;
    QSize Decoration() const;
    // Shows the session logs' folder in the file manager, or its path to copy.
    void OpenLogFolder();
    // Opens path with the desktop's program for it; where there is none, a
    // box gives the path to copy, what naming what it is.
    void OpenOrShowPath(const QString &path, const QString &what);
    void SoundVerdict(const QString &verdict);
    void ShowPorts();
    void UpdateControls();
    // Once the panel is closed and its tiles are idle, the other ports'
    // workers are joined; a press after the panel is opened again makes new ones.
    void ReleaseIdleStations();

    ProductionStation &m_station;
    QString m_confirmedPlan;
    QString m_usedUpRange; // the range (as MacRangeText) found used up, or empty
    bool m_usedUpToTell = false;
    QString RangeUsedUpText() const;
    void TellRangeUsedUp();

    QStringList m_more; // the ports besides the window's, as applied
    int m_departureQuietMs = 1000;
    // The ledger connections of the stations that went end here, without the
    // window waiting; the last are awaited as the panel goes with the window.
    LedgerServiceEnds m_ledgerEnds;
    std::vector<std::unique_ptr<PortStation>> m_stations;
    std::vector<CProductionTile *> m_tiles; // the window's first

    QLabel *m_windowPort = nullptr;
    QLabel *m_left = nullptr; // the addresses the range has left
    QLabel *m_valuesLeft = nullptr;
    bool m_fewLeft = false;
    std::unique_ptr<ShiftWatch> m_shift;
    // The job whose New shift time is known, and that time (invalid: never pressed).
    std::optional<QString> m_shiftJob;
    QDateTime m_shiftPressed;
    QLabel *m_shiftLine = nullptr;
    QPushButton *m_newShift = nullptr;
    QPushButton *m_report = nullptr;
    QCheckBox *m_sound = nullptr;
    QLineEdit *m_morePorts = nullptr;
    QScrollArea *m_tileScroll = nullptr;
    QWidget *m_tileArea = nullptr;
    QGridLayout *m_tileGrid = nullptr;
    QPushButton *m_program = nullptr;
    QPushButton *m_stop = nullptr;
    QCheckBox *m_continuous = nullptr;
    QPushButton *m_openLogs = nullptr;
    QLabel *m_runBy = nullptr;
    QPushButton *m_leave = nullptr;
    bool m_operatorMode = false;
};
