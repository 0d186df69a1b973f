#pragma once

#include <QDialog>
#include <QString>
#include <QStringList>

class COnInfoListener;
class QComboBox;

// Ports the system does not list but that may be opened all the same, such
// as the virtual device's pseudo-terminal. The port dialog offers them after
// the system's ports. Thread-safe.
void AddKnownPort(const QString &devicePath);
void RemoveKnownPort(const QString &devicePath);
QStringList KnownPorts();

// Lets the user pick the port and the baud rate for the next connect. Only
// ports that can be opened right now are listed; OK hands the choice to the
// listener, Cancel hands over nothing.
class CComportDlg : public QDialog
{
    Q_OBJECT
public:
    enum : int { kIdPortList = 1003, kIdBaudList = 1004 };
    static constexpr int kBaudRateCount = 19;
    static const unsigned kBaudRates[kBaudRateCount];

    // connected: the port this program holds open now, if any. No second
    // open of it can succeed, yet it is the operator's port: it stays
    // listed, marked, and chosen when it is the current setting.
    explicit CComportDlg(COnInfoListener &listener, const QString &connected = QString(), QWidget *parent = nullptr);

    // A port as the list shows it: its name, then what the system knows of
    // the adapter, so that two alike adapters on one bench can be told apart.
    static QString PortLabel(const QString &name, const QString &description, const QString &serialNumber);

    QComboBox *PortList() const { return m_portList; }
    QComboBox *BaudList() const { return m_baudList; }

    void accept() override;

private:
    void Fill();

    COnInfoListener &m_listener;
    QString m_connected;
    QComboBox *m_portList;
    QComboBox *m_baudList;
};
