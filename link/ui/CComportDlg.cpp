#include "link/ui/CComportDlg.h"

#include <QComboBox>
#include <QAbstractItemView>
#include <QLabel>
#include <QMutex>
#include <QPushButton>
#include <QSerialPortInfo>

#include "link/COnInfoListener.h"
#include "link/SerialLine.h"
#include "widgets/DialogUnits.h"
#include "widgets/ProportionalLayout.h"

// 380400 is what the tool has always offered at this place, not 384000.
const unsigned CComportDlg::kBaudRates[kBaudRateCount] = {110,   300,   600,    1200,   2400,   4800,   9600,
                                                          14400, 19200, 38400,  56000,  57600,  115200, 128000,
                                                          230400, 256000, 380400, 460800, 921600};

namespace {

QMutex &KnownPortsLock()
{
    static QMutex lock;
    return lock;
}

QStringList &KnownPortList()
{
    static QStringList list;
    return list;
}

struct PortChoice
{
    QString path;
    QString label;
};


QList<PortChoice> PresentPorts(const QString &connected)
{
    QList<PortChoice> choices;
    QStringList seen;
    const auto consider = [&](const QString &path, const QString &label) {
        if (path.isEmpty() || seen.contains(path))
            return;
        seen.append(path);
        if (path == connected) {
            choices.append({path, label + QStringLiteral(" (connected)")});
            return;
        }
        // A port counts as present only if it can be opened now; a port in
        // use, this program's own connection included, is left out. The
        // link's exclusive open decides, and the port's line state is left
        // as it is.
        if (!SerialLine::CanOpen(path))
            return;
        choices.append({path, label});
    };
    const QList<QSerialPortInfo> system = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo &info : system)
        consider(info.systemLocation(), CComportDlg::PortLabel(info.portName(), info.description(), info.serialNumber()));
    // The system knows nothing about these (pseudo-terminals are never
    // listed), so they go by their path under /dev.
    const QStringList known = KnownPorts();
    for (const QString &path : known) {
        QString name = path;
        if (name.startsWith(QLatin1String("/dev/")))
            name.remove(0, 5);
        consider(path, name);
    }
    // Held by this program and known to neither list (a port named by hand).
    consider(connected, connected);
    return choices;
}

} // namespace

QString CComportDlg::PortLabel(const QString &name, const QString &description, const QString &serialNumber)
{
    QStringList details;
    if (!description.trimmed().isEmpty())
        details << description.trimmed();
    if (!serialNumber.trimmed().isEmpty())
        details << QStringLiteral("S/N %1").arg(serialNumber.trimmed());
    return details.isEmpty() ? name : QStringLiteral("%1 (%2)").arg(name, details.join(QLatin1String(", ")));
}

void AddKnownPort(const QString &devicePath)
{
    QMutexLocker guard(&KnownPortsLock());
    if (!KnownPortList().contains(devicePath))
        KnownPortList().append(devicePath);
}

void RemoveKnownPort(const QString &devicePath)
{
    QMutexLocker guard(&KnownPortsLock());
    KnownPortList().removeAll(devicePath);
}

QStringList KnownPorts()
{
    QMutexLocker guard(&KnownPortsLock());
    return KnownPortList();
}

CComportDlg::CComportDlg(COnInfoListener &listener, const QString &connected, QWidget *parent)
    : QDialog(parent), m_listener(listener), m_connected(connected)
{
    setWindowTitle(QStringLiteral("Comport"));
    QFont dialogFont = font();
    dialogFont.setPointSize(11);
    setFont(dialogFont);
    const DialogUnits du(dialogFont);
    setFixedSize(du.x(132), du.y(68));

    auto *ok = new QPushButton(QStringLiteral("OK"), this);
    ok->setGeometry(du.rect(11, 47, 50, 14));
    ok->setDefault(true);
    ProportionalLayout::SetControlId(ok, 1);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);

    auto *cancel = new QPushButton(QStringLiteral("Cancel"), this);
    cancel->setGeometry(du.rect(71, 46, 50, 14));
    cancel->setAutoDefault(false);
    ProportionalLayout::SetControlId(cancel, 2);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);

    auto *portLabel = new QLabel(QStringLiteral("Com Port"), this);
    portLabel->setGeometry(du.rect(19, 13, 36, 8));
    auto *baudLabel = new QLabel(QStringLiteral("Baudrate"), this);
    baudLabel->setGeometry(du.rect(19, 29, 34, 8));

    // A closed combo box is one line high; the 30 units are the open list.
    m_portList = new QComboBox(this);
    m_portList->setGeometry(du.x(65), du.y(11), du.x(48), m_portList->sizeHint().height());
    ProportionalLayout::SetControlId(m_portList, kIdPortList);
    m_baudList = new QComboBox(this);
    m_baudList->setGeometry(du.x(65), du.y(27), du.x(48), m_baudList->sizeHint().height());
    ProportionalLayout::SetControlId(m_baudList, kIdBaudList);

    Fill();
}

void CComportDlg::Fill()
{
    QString current;
    LineSettings line;
    m_listener.OnGetComport(current, line);

    m_portList->clear();
    int selected = 0;
    const QList<PortChoice> ports = PresentPorts(m_connected);
    for (const PortChoice &port : ports) {
        if (port.path == current)
            selected = m_portList->count();
        m_portList->addItem(port.label, port.path);
    }
    if (m_portList->count() > 0)
        m_portList->setCurrentIndex(selected);
    // The closed list is as narrow as the original's; its open list and its
    // tooltip show each label whole.
    m_portList->view()->setMinimumWidth(m_portList->view()->sizeHintForColumn(0) + 2 * m_portList->view()->frameWidth());
    m_portList->setToolTip(m_portList->currentText());
    connect(m_portList, &QComboBox::currentTextChanged, m_portList, &QWidget::setToolTip, Qt::UniqueConnection);

    m_baudList->clear();
    int baudIndex = 0;
    for (int i = 0; i < kBaudRateCount; ++i) {
        m_baudList->addItem(QString::number(kBaudRates[i]));
        if (kBaudRates[i] == line.baudRate)
            baudIndex = i;
    }
    m_baudList->setCurrentIndex(baudIndex);
}

void CComportDlg::accept()
{
    // With no port to take a path from, keeping the old setting is the only
    // choice that cannot point the next connect at nothing.
    const int port = m_portList->currentIndex();
    const int baud = m_baudList->currentIndex();
    if (port >= 0 && baud >= 0 && baud < kBaudRateCount) {
        LineSettings line;
        line.baudRate = kBaudRates[baud];
        m_listener.OnSetComport(m_portList->itemData(port).toString(), line);
    }
    QDialog::accept();
}
