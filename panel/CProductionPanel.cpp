#include "panel/CProductionPanel.h"

#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHash>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QStyle>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <QApplication>
#include <QSaveFile>
#include <QSettings>
#include <algorithm>

#include "items/ItemRows.h"
#include "link/ComportSetting.h"
#include "link/PortProblem.h"
#include "mac/DataPaths.h"
#include "mac/MacAddress.h"
#include "panel/CProductionTile.h"
#include "production/ShiftReport.h"
#include "panel/PortStation.h"
#include "widgets/Prompts.h"

namespace {

// At most this many ports, the window's included: each is a thread, a serial
// port and a ledger connection of its own, and a tile the operator must see.
const int kMostPorts = 32;

// The tiles scroll once there are more of them than the screen has room for;
// until then the area asks for room for every tile whole, so the panel opens
// as large as its tiles need.
class TileScroll : public QScrollArea
{
public:
    using QScrollArea::QScrollArea;
    QSize sizeHint() const override
    {
        const QWidget *inner = widget();
        if (!inner)
            return QScrollArea::sizeHint();
        const int frame = 2 * frameWidth();
        // A tile of wrapped texts may want less than it can be made.
        const QSize wanted = inner->sizeHint().expandedTo(inner->minimumSizeHint());
        return wanted + QSize(frame + verticalScrollBar()->sizeHint().width(), frame);
    }
};

const QString kShiftStartsKey = QStringLiteral("production/shiftStarts");
const QString kSoundKey = QStringLiteral("production/verdictSound");
// A shift begun by "New shift" counts this long; then, and without one, the
// figures are the day's.
constexpr qint64 kShiftSeconds = 12 * 3600;
// Units per hour change with the clock, not only with units.
constexpr int kShiftRefreshMs = 60 * 1000;

QString ShiftKey(const QString &job)
{
    return job.isEmpty() ? QStringLiteral("(no job)") : job;
}

// When New shift was last pressed for the job; invalid when never.
QDateTime StoredShiftStart(const QString &job)
{
    const QVariantMap starts = OpenUserSettings()->value(kShiftStartsKey).toMap();
    return QDateTime::fromString(starts.value(ShiftKey(job)).toString(), Qt::ISODateWithMs);
}

void StartShift(const QString &job, const QDateTime &now)
{
    const std::unique_ptr<QSettings> settings = OpenUserSettings();
    QVariantMap starts = settings->value(kShiftStartsKey).toMap();
    // Shifts long over are of no use to anyone: the map stays small.
    for (auto start = starts.begin(); start != starts.end();) {
        const QDateTime time = QDateTime::fromString(start.value().toString(), Qt::ISODateWithMs);
        start = !time.isValid() || time.secsTo(now) >= kShiftSeconds ? starts.erase(start) : std::next(start);
    }
    starts.insert(ShiftKey(job), now.toString(Qt::ISODateWithMs));
    settings->setValue(kShiftStartsKey, starts);
}

} // namespace

// Sizes an operator reads from across the bench, as multiples of the
// window's own font, so that they follow the desktop's scaling.
QFont CProductionPanel::Scaled(QFont font, double factor, bool bold)
{
    font.setPointSizeF(font.pointSizeF() * factor);
    font.setBold(bold);
    return font;
}

CProductionPanel::CProductionPanel(ProductionStation &station, QWidget *parent)
    : QWidget(parent, Qt::Window), m_station(station)
{
    setWindowTitle(QStringLiteral("Fusemark - Production"));

    // The window's port comes first and is set in the window; the others are
    // named here and run with the window's line settings.
    auto *portsName = new QLabel(QStringLiteral("Ports"), this);
    portsName->setFont(Scaled(font(), 1.2));
    m_windowPort = new QLabel(this);
    m_windowPort->setFont(Scaled(font(), 1.2, true));
    m_windowPort->setToolTip(QStringLiteral("The window's port (Setting > COM Port)"));
    m_morePorts = new QLineEdit(this);
    m_morePorts->setFont(Scaled(font(), 1.2));
    m_morePorts->setPlaceholderText(QStringLiteral("more ports, e.g. /dev/ttyUSB1 /dev/ttyUSB2"));
    m_morePorts->setToolTip(QStringLiteral("Each port named here gets a tile of its own and programs its units "
                                           "beside the window's port, with the window's table, MAC range and baud rate"));
    portsName->setBuddy(m_morePorts);
    connect(m_morePorts, &QLineEdit::editingFinished, this, [this] {
        if (m_morePorts->text() != m_more.join(QLatin1Char(' ')))
            SetMorePorts(m_morePorts->text());
    });
    m_valuesLeft = new QLabel(this);
    m_valuesLeft->setFont(Scaled(font(), 1.2));
    m_valuesLeft->setToolTip(QStringLiteral("The values of the per-unit counters and lists that no unit has taken yet"));
    m_left = new QLabel(this);
    m_left->setFont(Scaled(font(), 1.2));
    m_left->setToolTip(QStringLiteral("The addresses of the MAC range that no station has handed out yet"));
    auto *ports = new QHBoxLayout;
    ports->addWidget(portsName);
    ports->addWidget(m_windowPort);
    ports->addWidget(m_morePorts, 1);
    ports->addWidget(m_valuesLeft);
    ports->addWidget(m_left);

    m_tileScroll = new TileScroll(this);
    m_tileScroll->setFrameShape(QFrame::NoFrame);
    m_tileScroll->setWidgetResizable(true);
    m_tileArea = new QWidget(m_tileScroll);
    m_tileGrid = new QGridLayout(m_tileArea);
    m_tileGrid->setContentsMargins(0, 0, 0, 0);
    m_tileScroll->setWidget(m_tileArea);

    const QFont buttonFont = Scaled(font(), 1.8, true);
    m_program = new QPushButton(QStringLiteral("Program unit"), this);
    m_program->setFont(buttonFont);
    m_program->setMinimumHeight(m_program->sizeHint().height() * 2);
    m_stop = new QPushButton(QStringLiteral("Stop"), this);
    m_stop->setFont(buttonFont);
    m_stop->setMinimumHeight(m_program->minimumHeight());
    m_continuous = new QCheckBox(QStringLiteral("Continuous"), this);
    m_continuous->setFont(Scaled(font(), 1.5));
    m_continuous->setToolTip(QStringLiteral("After each unit, wait for the next one"));
    m_openLogs = new QPushButton(QStringLiteral("Open log folder"), this);
    for (QPushButton *button : {m_program, m_stop, m_openLogs})
        button->setAutoDefault(false);
    connect(m_program, &QPushButton::clicked, this, &CProductionPanel::ProgramUnit);
    connect(m_stop, &QPushButton::clicked, this, &CProductionPanel::Stop);
    connect(m_openLogs, &QPushButton::clicked, this, &CProductionPanel::OpenLogFolder);
    for (const QKeySequence &key : {QKeySequence(Qt::Key_Return), QKeySequence(Qt::Key_Enter), QKeySequence(Qt::Key_F5)})
        connect(new QShortcut(key, this), &QShortcut::activated, this, &CProductionPanel::ProgramUnit);
    connect(new QShortcut(QKeySequence(Qt::Key_Escape), this), &QShortcut::activated, this, &CProductionPanel::Stop);

    m_runBy = new QLabel(this);
    m_runBy->setFont(Scaled(font(), 1.2, true));
    m_runBy->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_runBy->hide();
    m_leave = new QPushButton(QStringLiteral("Leave operator mode"), this);
    m_leave->setAutoDefault(false);
    // Never pressed by a key: Enter and Escape are the line's own keys.
    m_leave->setFocusPolicy(Qt::NoFocus);
    m_leave->hide();
    connect(m_leave, &QPushButton::clicked, this, &CProductionPanel::LeaveOperatorModeAsked);

    // The shift's figures, with what starts a new one and what reports it.
    m_shiftLine = new QLabel(this);
    m_shiftLine->setFont(Scaled(font(), 1.2));
    m_shiftLine->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_shiftLine->setToolTip(QStringLiteral("Every unit of this job logged since the shift began (New shift, or "
                                           "midnight), on every port and program of this station"));
    m_sound = new QCheckBox(QStringLiteral("Sound"), this);
    m_sound->setToolTip(QStringLiteral("A short sound for PASS, another for FAIL or UNCERTAIN"));
    m_sound->setChecked(OpenUserSettings()->value(kSoundKey, false).toBool());
    connect(m_sound, &QCheckBox::toggled, this, [](bool on) { OpenUserSettings()->setValue(kSoundKey, on); });
    m_newShift = new QPushButton(QStringLiteral("New shift"), this);
    m_newShift->setToolTip(QStringLiteral("Start the shift's figures again from zero; the session logs keep every unit"));
    m_report = new QPushButton(QStringLiteral("Report"), this);
    m_report->setToolTip(QStringLiteral("Write today's report (totals, yield, units per hour, failure reasons) and open it"));
    for (QPushButton *button : {m_newShift, m_report})
        button->setAutoDefault(false);
    connect(m_newShift, &QPushButton::clicked, this, &CProductionPanel::NewShift);
    connect(m_report, &QPushButton::clicked, this, [this] { WriteReport(); });
    auto *shiftClock = new QTimer(this);
    connect(shiftClock, &QTimer::timeout, this, [this] {
        if (isVisible())
            ShowShift();
    });
    shiftClock->start(kShiftRefreshMs);
    auto *shift = new QHBoxLayout;
    shift->addWidget(m_shiftLine, 1);
    shift->addWidget(m_sound);
    shift->addWidget(m_newShift);
    shift->addWidget(m_report);

    auto *buttons = new QHBoxLayout;
    buttons->addWidget(m_program, 3);
    buttons->addWidget(m_stop, 1);
    buttons->addWidget(m_continuous);
    buttons->addStretch();
    buttons->addWidget(m_openLogs);
    buttons->addWidget(m_leave);

    auto *layout = new QVBoxLayout(this);
    layout->addWidget(m_runBy);
    layout->addLayout(ports);
    layout->addWidget(m_tileScroll, 1);
    layout->addLayout(shift);
    layout->addLayout(buttons);

    BuildTiles({});
}

CProductionPanel::~CProductionPanel()
{
    // The base class closes the panel after this class's members are gone;
    // the ports' field losing the focus then must not name ports any more.
    m_morePorts->blockSignals(true);
    // The tiles talk to their stations: they go first.
    for (CProductionTile *tile : m_tiles)
        delete tile;
    m_tiles.clear();
    m_stations.clear();
}

// ---- ports and tiles ----

QStringList CProductionPanel::Ports() const { return QStringList{m_station.PortName()} + m_more; }

bool CProductionPanel::SetMorePorts(const QString &text)
{
    const QStringList named = text.split(QRegularExpression(QStringLiteral("[\\s,;]+")), Qt::SkipEmptyParts);
    QString refusal;
    if (Busy())
        refusal = QStringLiteral("The ports can be changed once no unit is under way: press Stop all first.");
    else if (named.size() + 1 > kMostPorts)
        refusal = QStringLiteral("The panel takes at most %1 ports: the window's own and %2 more. %3 more were named; "
                                 "name at most %2, or run another panel on another PC.")
                      .arg(kMostPorts)
                      .arg(kMostPorts - 1)
                      .arg(named.size());
    const QString windowPort = m_station.PortName();
    QStringList identities{PortIdentity(windowPort)};
    for (const QString &port : named) {
        if (!refusal.isEmpty())
            break;
        const QString identity = PortIdentity(port);
        const qsizetype before = identities.indexOf(identity);
        if (before == 0)
            refusal = QStringLiteral("The port %1 is the window's own port (%2), which its first tile uses already. "
                                     "Name each port once.")
                          .arg(port, windowPort);
        else if (before > 0)
            refusal = QStringLiteral("The port %1 is named twice (%2 is the same port). Name each port once.")
                          .arg(port, named.at(before - 1));
        // A port not plugged in yet is kept: its tile shows NO UNIT until it is.
        else if (const QString problem = QFileInfo::exists(port) ? SerialDeviceProblem(port) : QString();
                 !problem.isEmpty())
            refusal = QStringLiteral("The port %1 cannot be used: %2. Name serial ports only.").arg(port, problem);
        identities << identity;
    }
    if (!refusal.isEmpty()) {
        ::ShowMessage(this, refusal, QMessageBox::Warning);
        m_morePorts->setText(m_more.join(QLatin1Char(' ')));
        return false;
    }
    m_morePorts->setText(named.join(QLatin1Char(' ')));
    if (named != m_more) {
        BuildTiles(named);
        emit PortsChanged();
    }
    return true;
}

void CProductionPanel::BuildTiles(const QStringList &more)
{
    // A port named again keeps its station and its counters, so that its
    // units go on being numbered where they left off. The old tiles go
    // before the new ones watch their stations.
    QHash<QString, CProductionTile::Counts> counts;
    for (CProductionTile *tile : m_tiles) {
        counts.insert(PortIdentity(tile->Station().PortName()), tile->CurrentCounts());
        delete tile;
    }
    m_tiles.clear();
    std::vector<std::unique_ptr<PortStation>> before = std::move(m_stations);
    m_stations.clear();
    m_more = more;

    const bool several = !more.isEmpty();
    const auto add = [&](ProductionStation &station) {
        auto *tile = new CProductionTile(station, *this, several, m_tileArea);
        tile->TakeCounts(counts.value(PortIdentity(station.PortName())));
        m_tiles.push_back(tile);
    };
    add(m_station);
    for (const QString &port : more) {
        const QString identity = PortIdentity(port);
        const auto kept = std::find_if(before.begin(), before.end(), [&](const std::unique_ptr<PortStation> &station) {
            return station && PortIdentity(station->PortName()) == identity;
        });
        m_stations.push_back(kept != before.end() ? std::move(*kept) : std::make_unique<PortStation>(port, m_station, m_ledgerEnds));
        add(*m_stations.back());
    }
    // The ports no longer named end here; their ledgers make their last
    // settles in the background.
    before.clear();
    // Side by side while they fit the screen's width, then in rows.
    const int count = int(m_tiles.size());
    int columns = count == 4 ? 2 : std::min(count, 3);
    int tileWidth = 0;
    for (const CProductionTile *tile : m_tiles)
        tileWidth = std::max({tileWidth, tile->sizeHint().width(), tile->minimumSizeHint().width()});
    const int gap = std::max(0, m_tileGrid->horizontalSpacing());
    const QMargins margins = layout()->contentsMargins();
    const int room = ScreenRoom().width() - Decoration().width() - margins.left() - margins.right()
                     - 2 * m_tileScroll->frameWidth() - m_tileScroll->verticalScrollBar()->sizeHint().width();
    while (columns > 1 && columns * tileWidth + (columns - 1) * gap > room)
        --columns;
    for (int column = 0; column < 3; ++column)
        m_tileGrid->setColumnStretch(column, column < columns ? 1 : 0);
    for (int i = 0; i < count; ++i) {
        CProductionTile *tile = m_tiles[size_t(i)];
        m_tileGrid->addWidget(tile, i / columns, i % columns);
        // Now, not at the layout's own later turn: the size below counts it.
        tile->show();
        connect(tile, &CProductionTile::UnitFinished, this, [this](int unit, const QString &verdict) {
            UpdateControls();
            // After the tile has shown its own end of the unit.
            QTimer::singleShot(0, this, [this] { TellRangeUsedUp(); });
            emit UnitFinished(unit, verdict);
            // Only a unit's verdict sounds: a tile that ended without one
            // (unit 0) still shows the last unit's.
            if (unit > 0)
                SoundVerdict(verdict);
            ShowShift();
            ShowAddressesLeft();
            ReleaseIdleStations();
        });
    }

    m_program->setText(several ? QStringLiteral("Program all") : QStringLiteral("Program unit"));
    m_stop->setText(several ? QStringLiteral("Stop all") : QStringLiteral("Stop"));
    m_program->setToolTip(several ? QStringLiteral("One unit on every port that waits for none (Enter or F5)")
                                  : QStringLiteral("Connect, check, write, verify and let go of one unit (Enter or F5)"));
    m_stop->setToolTip(several ? QStringLiteral("Every port gives up its waiting step and lets its unit go (Esc)")
                               : QStringLiteral("Give up the waiting step and let the unit go (Esc)"));
    ShowPorts();
    FitToScreen();
}

// ---- size and place ----

QRect CProductionPanel::ScreenRoom() const
{
    const QScreen *screen = QGuiApplication::screenAt(frameGeometry().center());
    if (!screen)
        screen = this->screen();
    return screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
}

QSize CProductionPanel::Decoration() const
{
    // What the window manager adds around the panel; known once it is shown,
    // a title bar's worth before.
    const QSize frame = frameGeometry().size() - size();
    if (isVisible() && frame.width() >= 0 && frame.height() > 0)
        return frame;
    return QSize(8, style()->pixelMetric(QStyle::PM_TitleBarHeight) + 8);
}

void CProductionPanel::RefreshSizeHint()
{
    // The tiles' area lies in the scroll area, outside the panel's layout,
    // which must hear that the area's wish has changed.
    m_tileGrid->activate();
    m_tileScroll->updateGeometry();
    layout()->invalidate();
    layout()->activate();
}

void CProductionPanel::FitToScreen()
{
    RefreshSizeHint();
    resize(sizeHint().boundedTo(ScreenRoom().size() - Decoration()));
    KeepOnScreen();
}

void CProductionPanel::KeepOnScreen()
{
    const QRect room = ScreenRoom();
    const QSize decoration = Decoration();
    if (width() + decoration.width() > room.width() || height() + decoration.height() > room.height())
        resize(size().boundedTo(room.size() - decoration));
    const QRect frame(pos(), size() + decoration);
    const int x = std::max(room.left(), std::min(frame.left(), room.right() + 1 - frame.width()));
    const int y = std::max(room.top(), std::min(frame.top(), room.bottom() + 1 - frame.height()));
    if (QPoint(x, y) != pos())
        move(x, y);
}

void CProductionPanel::TileGrew()
{
    if (!isVisible())
        return;
    // Wider tiles (longer words, more MACs) widen the panel first.
    RefreshSizeHint();
    const QSize grown = size().expandedTo(sizeHint()).boundedTo(ScreenRoom().size() - Decoration());
    if (grown != size())
        resize(grown);
    // The tiles' area at the viewport's width: as tall as its wrapped texts want.
    const int width = m_tileScroll->viewport()->width();
    const int wanted = m_tileArea->hasHeightForWidth() ? m_tileArea->heightForWidth(width) : m_tileArea->sizeHint().height();
    const int missing = wanted - m_tileScroll->viewport()->height();
    if (missing <= 0) {
        KeepOnScreen();
        return;
    }
    const int most = ScreenRoom().height() - Decoration().height();
    resize(width + (this->width() - width), std::min(most, height() + missing));
    KeepOnScreen();
}

void CProductionPanel::FocusCodeEdit()
{
    CProductionTile *first = nullptr;
    for (CProductionTile *tile : m_tiles) {
        if (!tile->WaitsForCode())
            continue;
        if (focusWidget() == tile->CodeEdit())
            return;
        if (!first)
            first = tile;
    }
    if (first)
        first->CodeEdit()->setFocus(Qt::OtherFocusReason);
}

void CProductionPanel::OpenLogFolder()
{
    const QString folder = m_station.LogFolder();
    QDir().mkpath(folder);
    OpenOrShowPath(folder, QStringLiteral("No file manager could open the log folder. The session logs are in:"));
}

void CProductionPanel::OpenOrShowPath(const QString &path, const QString &what)
{
    if (QDesktopServices::openUrl(QUrl::fromLocalFile(path)))
        return;
    // No program to show it: the path, for the operator to copy.
    MessageRequest request;
    request.parent = this;
    request.icon = QMessageBox::Information;
    request.text = what;
    request.details = QDir::toNativeSeparators(path);
    request.buttons = QMessageBox::Ok | QMessageBox::Save;
    request.buttonTexts.insert(QMessageBox::Save, QStringLiteral("Copy"));
    request.defaultButton = QMessageBox::Ok;
    if (ShowMessage(request) == QMessageBox::Save)
        QGuiApplication::clipboard()->setText(request.details);
}

void CProductionPanel::ShowPorts()
{
    const QString port = m_station.PortName();
    m_windowPort->setText(port.isEmpty() ? QStringLiteral("(none set in the window)") : port);
}

void CProductionPanel::UpdateControls()
{
    // The ports stay as they are while a unit is under way on any of them.
    m_morePorts->setEnabled(!Busy());
}

void CProductionPanel::ReleaseIdleStations()
{
    // Not from inside a tile's run report: that runs within the worker's own call.
    QTimer::singleShot(0, this, [this] {
        if (isVisible() || Busy())
            return;
        for (const std::unique_ptr<PortStation> &station : m_stations)
            station->Shutdown();
    });
}

// ---- the run of units ----

void CProductionPanel::ProgramUnit()
{
    // Enter in the ports' edit names them first.
    if (m_morePorts->text() != m_more.join(QLatin1Char(' ')) && !SetMorePorts(m_morePorts->text()))
        return;
    std::vector<CProductionTile *> idle;
    for (CProductionTile *tile : m_tiles) {
        if (!tile->Busy())
            idle.push_back(tile);
        // A press tries the unit still in the fixture on purpose.
        else if (tile->WaitsForRemoval())
            tile->TryAgainNow();
    }
    Program(idle, m_program->text());
}

void CProductionPanel::ProgramTile(CProductionTile *tile)
{
    if (!tile->Busy())
        Program({tile}, tile->ProgramButton()->text());
    else if (tile->WaitsForRemoval())
        tile->TryAgainNow();
}

void CProductionPanel::Program(const std::vector<CProductionTile *> &tiles, const QString &press)
{
    if (tiles.empty())
        return;
    if (!m_usedUpRange.isEmpty() && m_station.MacRangeText() == m_usedUpRange) {
        for (CProductionTile *tile : tiles)
            tile->ShowNotStarted(RangeUsedUpText());
        return;
    }
    m_usedUpRange.clear();
    QString refusal = m_station.WriteRefusalText();
    ProductionStation::Hint hint;
    if (!refusal.isEmpty())
        hint = m_station.WhyMacRowIsEmpty(press);
    else
        refusal = GangRefusal();
    if (!refusal.isEmpty()) {
        // Told here, once for the press, not where the plan is looked at
        // again after every unit. The tiles' table is the window's, so the
        // window knows whether its ledger left the MAC rows empty; the pane
        // hears it once, from the first port refused.
        if (!hint.text.isEmpty()) {
            refusal += QLatin1Char('\n') + hint.text;
            tiles.front()->Station().PostDebugLine(hint.text, hint.level);
        }
        for (CProductionTile *tile : tiles)
            tile->ShowNotStarted(refusal);
        return;
    }
    const QString plan = BurnPlan();
    if (plan != m_confirmedPlan) {
        if (!ConfirmBurn(plan))
            return;
        m_confirmedPlan = plan;
    }
    // The per-unit values' pools are numbered by the ledger before the first
    // unit takes a value (at once when they are known already).
    std::vector<QPointer<CProductionTile>> starting(tiles.begin(), tiles.end());
    const QPointer<CProductionPanel> self(this);
    m_station.NumberValuePools([self, starting](const QString &error) {
        if (!self)
            return;
        for (const QPointer<CProductionTile> &tile : starting) {
            if (!tile || tile->Busy())
                continue;
            if (!error.isEmpty()) {
                tile->ShowNotStarted(error);
                continue;
            }
            tile->Station().TakePlan();
            tile->StartUnit();
        }
        self->UpdateControls();
    });
}

QString CProductionPanel::GangRefusal() const
{
    if (m_more.isEmpty())
        return {};
    const QString windowPort = PortIdentity(m_station.PortName());
    for (const QString &port : m_more) {
        if (PortIdentity(port) == windowPort)
            return QStringLiteral("The port %1 is the window's own port now: name another one.").arg(port);
    }
    ItemRows &rows = m_station.Rows();
    if (!m_station.IsMacAuto() && CountMacRows(rows) > 0)
        return QStringLiteral("%1 ports would burn the same MAC addresses into their units: choose Auto and a range "
                              "in the window's MAC Address group.")
            .arg(m_more.size() + 1);
    return {};
}

void CProductionPanel::Stop()
{
    m_continuous->setChecked(false);
    for (CProductionTile *tile : m_tiles)
        tile->Stop();
}

void CProductionPanel::EndStations()
{
    m_continuous->setChecked(false);
    // A write on its way decides what its unit holds and what is recorded:
    // it is awaited, as the window awaits its own, with the event loop
    // running (the worker reports through it). Bounded by the write's own
    // answer windows.
    const auto writing = [this] {
        return std::any_of(m_tiles.begin() + std::min<size_t>(1, m_tiles.size()), m_tiles.end(),
                           [](const CProductionTile *tile) { return tile->WriteUnderWay(); });
    };
    if (writing()) {
        QEventLoop loop;
        QTimer poll;
        poll.setInterval(5);
        connect(&poll, &QTimer::timeout, &loop, [&] {
            if (!writing())
                loop.quit();
        });
        poll.start();
        loop.exec();
    }
    for (const std::unique_ptr<PortStation> &station : m_stations)
        station->Shutdown();
    for (size_t i = 1; i < m_tiles.size(); ++i)
        m_tiles[i]->Abandon();
}

void CProductionPanel::Abandon()
{
    m_continuous->setChecked(false);
    for (CProductionTile *tile : m_tiles)
        tile->Abandon();
}

bool CProductionPanel::Busy() const
{
    return std::any_of(m_tiles.begin(), m_tiles.end(), [](const CProductionTile *tile) { return tile->Busy(); });
}

int CProductionPanel::Total(int (CProductionTile::*count)() const) const
{
    int sum = 0;
    for (const CProductionTile *tile : m_tiles)
        sum += (tile->*count)();
    return sum;
}

int CProductionPanel::Units() const { return Total(&CProductionTile::Units); }

int CProductionPanel::Passed() const { return Total(&CProductionTile::Passed); }

int CProductionPanel::Failed() const { return Total(&CProductionTile::Failed); }

int CProductionPanel::Uncertain() const { return Total(&CProductionTile::Uncertain); }

bool CProductionPanel::Continuous() const { return m_continuous->isChecked(); }

bool CProductionPanel::PlanHolds() const
{
    return m_station.WriteRefusalText().isEmpty() && GangRefusal().isEmpty() && BurnPlan() == m_confirmedPlan;
}

void CProductionPanel::RangeUsedUp()
{
    m_continuous->setChecked(false);
    if (m_station.MacRangeText() == m_usedUpRange)
        return;
    m_usedUpRange = m_station.MacRangeText();
    m_usedUpToTell = true;
    TellRangeUsedUp();
}

QString CProductionPanel::RangeUsedUpText() const
{
    return QStringLiteral("MAC range used up after %1 units: set a new range").arg(Units());
}

void CProductionPanel::TellRangeUsedUp()
{
    // Once the units under way have ended, so that N counts them.
    if (!m_usedUpToTell || Busy())
        return;
    m_usedUpToTell = false;
    const QString text = RangeUsedUpText();
    m_station.PostDebugLine(text, 2);
    for (CProductionTile *tile : m_tiles)
        tile->ShowRangeUsedUp(text);
}

void CProductionPanel::PlanChanged()
{
    m_continuous->setChecked(false);
    for (CProductionTile *tile : m_tiles) {
        if (!tile->Busy())
            tile->ShowPlanChanged();
    }
}

QString CProductionPanel::ProgramButtonText() const { return m_program->text(); }

QString CProductionPanel::VerdictText() const { return m_tiles.front()->VerdictText(); }
QString CProductionPanel::ReasonText() const { return m_tiles.front()->ReasonText(); }
QString CProductionPanel::BurntMacsText() const { return m_tiles.front()->BurntMacsText(); }
QString CProductionPanel::NextMacsText() const { return m_tiles.front()->NextMacsText(); }
QString CProductionPanel::UnitText() const { return m_tiles.front()->UnitText(); }
QString CProductionPanel::TotalsText() const { return m_tiles.front()->TotalsText(); }
QString CProductionPanel::StepText() const { return m_tiles.front()->StepText(); }

// ---- confirmation ----

QString CProductionPanel::BurnPlan() const
{
    const ItemRows &rows = m_station.Rows();
    const bool autoMac = m_station.IsMacAuto();
    // A row that takes a value per unit stands for its source, as the MAC
    // rows stand for the range.
    const QVector<PerUnitSource> perUnit = m_station.Plan().perUnit;
    QStringList lines;
    for (int row = 0; row < rows.rowCount(); ++row) {
        if (!rows.isTicked(row))
            continue;
        // In "Auto" the MAC rows move on after every unit; the range stands for them.
        QString value = autoMac && IsMacItemRow(rows, row) ? QStringLiteral("(from the MAC range)")
                                                           : rows.text(row, kColWrite);
        for (const PerUnitSource &source : perUnit) {
            if (source.row == rows.text(row, kColMeaning))
                value = QStringLiteral("(per unit: %1)").arg(source.Describe());
        }
        lines << QStringLiteral("%1   bit %2   %3").arg(rows.text(row, kColMeaning), rows.text(row, kColBit), value);
    }
    lines << QString() << QStringLiteral("MAC range: ") + m_station.MacRangeText();
    // One port a line: up to 32 of them are read down a list, not across one line.
    if (!m_more.isEmpty())
        lines << QStringLiteral("Ports:") + QStringLiteral("\n    ") + Ports().join(QLatin1String("\n    "));
    return lines.join(QLatin1Char('\n'));
}

bool CProductionPanel::ConfirmBurn(const QString &plan)
{
    MessageRequest request;
    request.parent = this;
    request.icon = QMessageBox::Warning;
    request.text = QStringLiteral("Burn these items into every unit of this session? OTP bits can never be "
                                  "cleared again.");
    // However many rows and ports, the box and its buttons stay on the screen.
    request.details = plan;
    request.buttons = QMessageBox::Ok | QMessageBox::Cancel;
    request.buttonTexts.insert(QMessageBox::Ok, QStringLiteral("Burn"));
    request.buttonTexts.insert(QMessageBox::Cancel, QStringLiteral("Cancel"));
    request.defaultButton = QMessageBox::Cancel;
    return ShowMessage(request) == QMessageBox::Ok;
}

// ---- showing and closing ----

void CProductionPanel::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // The table or the window's port may have changed while the panel was away.
    ShowPorts();
    for (CProductionTile *tile : m_tiles)
        tile->ShowCounts();
    ShowShift();
    ShowAddressesLeft();
}

void CProductionPanel::ShowAddressesLeft()
{
    const QPointer<CProductionPanel> self(this);
    m_station.AskValuesLeft([self](const QStringList &left) {
        if (self)
            self->m_valuesLeft->setText(left.join(QStringLiteral("   ")));
    });
    const int perUnit = std::max(1, CountMacRows(m_station.Rows()));
    const int warnBelow = m_station.WarnUnitsLeft();
    m_station.AskAddressesLeft([self, perUnit, warnBelow](bool ok, uint64_t free) {
        if (!self)
            return;
        QLabel *const label = self->m_left;
        self->m_fewLeft = false;
        if (!ok) {
            label->clear();
            return;
        }
        const uint64_t units = free / uint64_t(perUnit);
        label->setText(QStringLiteral("Addresses left: %1 (%2 units)").arg(free).arg(units));
        const bool low = units < uint64_t(std::max(0, warnBelow));
        self->m_fewLeft = low;
        QFont font = label->font();
        font.setBold(low);
        label->setFont(font);
        QPalette palette = self->palette();
        if (low)
            palette.setColor(QPalette::WindowText, QColor(200, 90, 0));
        label->setPalette(palette);
        label->setToolTip(low ? QStringLiteral("Fewer than %1 units' worth of addresses are left: set a new range "
                                               "before this one runs out")
                                    .arg(warnBelow)
                              : QStringLiteral("The addresses of the MAC range that no station has handed out yet"));
    });
}

QString CProductionPanel::AddressesLeftText() const { return m_left->text(); }

QString CProductionPanel::ValuesLeftText() const { return m_valuesLeft->text(); }

// ---- the shift ----

void CProductionPanel::ShowShift()
{
    const QDateTime now = QDateTime::currentDateTime();
    const QString job = m_station.Plan().job;
    // The settings file is read once a job, not after every unit.
    if (!m_shiftJob || *m_shiftJob != job) {
        m_shiftJob = job;
        m_shiftPressed = StoredShiftStart(job);
    }
    const bool begun = m_shiftPressed.isValid() && m_shiftPressed <= now && m_shiftPressed.secsTo(now) < kShiftSeconds;
    const QDateTime since = begun ? m_shiftPressed : QDateTime(now.date(), QTime(0, 0));
    const QString folder = m_station.LogFolder();
    // A day that began at midnight by itself is measured from its first unit.
    if (!m_shift || m_shift->Job() != job || m_shift->Since() != since || m_shift->Folder() != folder)
        m_shift = std::make_unique<ShiftWatch>(folder, job, since, !begun);
    m_shift->Refresh(now);
    const ShiftFigures figures = m_shift->Figures(now);
    const ShiftReport::Tally &tally = figures.tally;
    const QString start = since.date() == now.date() ? since.toString(QStringLiteral("HH:mm"))
                                                     : since.toString(QStringLiteral("ddd HH:mm"));
    const int ended = tally.Units() - tally.stopped;
    QString text = QStringLiteral("Shift since %1: %2 units   Pass %3   Fail %4   Uncertain %5   Yield %6")
                       .arg(start)
                       .arg(tally.Units())
                       .arg(tally.pass)
                       .arg(tally.fail)
                       .arg(tally.uncertain)
                       .arg(ended > 0 ? QString::number(tally.Yield() * 100.0, 'f', 1) + QLatin1Char('%')
                                      : QStringLiteral("-"));
    // A rate only once a minute or more of the shift has passed.
    if (figures.unitsPerHour > 0)
        text += QStringLiteral("   %1 units/h").arg(QString::number(figures.unitsPerHour, 'f', 0));
    m_shiftLine->setText(text);
}

QString CProductionPanel::ShiftText() const { return m_shiftLine->text(); }

ShiftReport::Tally CProductionPanel::ShiftAt(const QString &port)
{
    ShowShift();
    return m_shift->Report().By(QStringLiteral("port")).value(port);
}

void CProductionPanel::NewShift()
{
    MessageRequest request;
    request.parent = this;
    request.icon = QMessageBox::Question;
    request.text = QStringLiteral("Start a new shift? The shift's figures and the tiles' totals start again from "
                                  "zero; the session logs keep every unit.");
    request.buttons = QMessageBox::Ok | QMessageBox::Cancel;
    request.buttonTexts.insert(QMessageBox::Ok, QStringLiteral("New shift"));
    request.defaultButton = QMessageBox::Cancel;
    if (ShowMessage(request) != QMessageBox::Ok)
        return;
    const QString job = m_station.Plan().job;
    const QDateTime now = QDateTime::currentDateTime();
    StartShift(job, now);
    m_shiftJob = job;
    m_shiftPressed = now;
    ShowShift();
    for (CProductionTile *tile : m_tiles) {
        if (!tile->Busy())
            tile->CountDay();
    }
    m_station.PostDebugLine(QStringLiteral("New shift: the figures start again from zero"), 4);
}

QString CProductionPanel::WriteReport()
{
    const QDate today = QDate::currentDate();
    ShiftReport::Filter filter;
    filter.from = filter.to = today;
    const StationPlan plan = m_station.Plan();
    ShiftReport report(filter, plan.station);
    QString error;
    const QString folder = UserDataFolder(&error);
    const QString path = folder.isEmpty() ? QString()
                                          : folder + QStringLiteral("/reports/fusemark-report-%1.html").arg(today.toString(Qt::ISODate));
    QSaveFile file(path);
    if (!folder.isEmpty() && report.AddFolder(m_station.LogFolder(), error) && MakePrivateFolder(QFileInfo(path).path(), &error)) {
        const QByteArray page = report.Html(ShiftReport::Title(filter));
        if (file.open(QIODevice::WriteOnly) && file.write(page) == page.size() && file.commit()) {
            m_station.PostDebugLine(QStringLiteral("Report written: %1").arg(QDir::toNativeSeparators(path)), 4);
            OpenOrShowPath(path, QStringLiteral("No program could open the report. It is:"));
            return path;
        }
        error = QStringLiteral("cannot write %1: %2").arg(QDir::toNativeSeparators(path), file.errorString());
    }
    m_station.PostDebugLine(QStringLiteral("No report: ") + error, 2);
    ::ShowMessage(this, QStringLiteral("The report could not be written: %1. Free some disk space or check the data "
                                       "folder, then press Report again.")
                            .arg(error),
                  QMessageBox::Warning);
    return QString();
}

void CProductionPanel::SoundVerdict(const QString &verdict)
{
    if (!m_sound->isChecked())
        return;
    const bool pass = verdict == QLatin1String("PASS");
    if (!pass && verdict != QLatin1String("FAIL") && verdict != QLatin1String("UNCERTAIN"))
        return;
    // The system bell: once for a pass, twice for a unit to set aside.
    QApplication::beep();
    if (!pass)
        QTimer::singleShot(250, this, [] { QApplication::beep(); });
    emit VerdictSounded(verdict);
}

void CProductionPanel::SetRunBy(const QString &job, const QString &operatorId)
{
    QStringList parts;
    if (!job.isEmpty())
        parts << QStringLiteral("Job %1").arg(job);
    if (!operatorId.isEmpty())
        parts << QStringLiteral("Operator %1").arg(operatorId);
    m_runBy->setText(parts.join(QStringLiteral("    ")));
    m_runBy->setVisible(!parts.isEmpty());
}

void CProductionPanel::SetOperatorMode(bool on)
{
    m_operatorMode = on;
    m_leave->setVisible(on);
    setWindowTitle(on ? QStringLiteral("Fusemark - Operator") : QStringLiteral("Fusemark - Production"));
}

void CProductionPanel::closeEvent(QCloseEvent *event)
{
    // The station stays in operator mode until the engineer's passphrase
    // says otherwise; the window's answer comes after this event.
    if (m_operatorMode) {
        event->ignore();
        QTimer::singleShot(0, this, &CProductionPanel::LeaveOperatorModeAsked);
        return;
    }
    // The units under way are let go; their results still reach the log,
    // and the other ports' workers end once they have.
    Stop();
    QWidget::closeEvent(event);
    ReleaseIdleStations();
}
