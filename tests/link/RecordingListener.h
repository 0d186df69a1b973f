#pragma once

#include <QByteArray>
#include <QDeadlineTimer>
#include <QTest>
#include <QMutex>
#include <QMutexLocker>
#include <QStringList>

#include <atomic>
#include <cstring>
#include <functional>

#include "link/COnDebugListener.h"
#include "link/COnInfoListener.h"
#include "link/Frame.h"
#include "link/LinkWorker.h"

// Stands in for the main window: answers the worker's questions from plain
// fields and records, in order, every debug line and result it is handed.
// The worker calls it on its own thread while the test reads it. Strings and
// arrays cross the lock only as whole copies: one shared between the threads
// is counted inside QtCore, out of ThreadSanitizer's sight, so the worker's
// next append would seem to free what the test still holds.
class RecordingListener : public COnInfoListener, public COnDebugListener
{
public:
    std::atomic<CommandCode> command{kCommandNone};

    void SetPort(const QString &name, LineSettings line = LineSettings())
    {
        QMutexLocker lock(&m_mutex);
        m_port = QString(name.constData(), name.size());
        m_line = line;
    }
    void SetWriteData(const QByteArray &payload)
    {
        QMutexLocker lock(&m_mutex);
        m_writeData = QByteArray(payload.constData(), payload.size());
    }
    void SetReadRange(uint16_t first, uint16_t last)
    {
        QMutexLocker lock(&m_mutex);
        m_first = first;
        m_last = last;
    }
    // Runs on the worker thread inside OnCommandResult, before it is recorded.
    std::function<void()> onResult;

    // Every reason OnOpenPortFail was given.
    QStringList PortReasons() const { return Copy(m_portReasons); }
    // Debug lines about skipped stale frames, kept apart from Events() so
    // that a verdict's lines read the same however many came.
    QStringList StaleFrames() const { return Copy(m_stale); }

    QStringList Events() const { return Copy(m_events); }
    void Clear()
    {
        QMutexLocker lock(&m_mutex);
        m_events.clear();
        m_readData.clear();
        m_portReasons.clear();
        m_stale.clear();
    }
    QByteArray ReadData() const
    {
        QMutexLocker lock(&m_mutex);
        return QByteArray(m_readData.constData(), m_readData.size());
    }

    void OnGetComport(QString &portName, LineSettings &line) override
    {
        QMutexLocker lock(&m_mutex);
        portName = QString(m_port.constData(), m_port.size());
        line = m_line;
    }
    void OnSetComport(QString, LineSettings) override {}
    CommandCode OnGetCommand() override { return command.load(); }
    void OnGetWriteData(uint8_t *payload, int32_t &payloadLength) override
    {
        QMutexLocker lock(&m_mutex);
        payloadLength = int32_t(std::min<qsizetype>(m_writeData.size(), kMaxPayload));
        std::memcpy(payload, m_writeData.constData(), size_t(payloadLength));
    }
    void OnGetReadRange(uint16_t &first, uint16_t &last) override
    {
        QMutexLocker lock(&m_mutex);
        first = m_first;
        last = m_last;
    }
    void OnReadData(uint16_t first, uint16_t last, const uint8_t *data, int dataLength) override
    {
        QMutexLocker lock(&m_mutex);
        m_events << QStringLiteral("data %1 %2 %3").arg(first).arg(last).arg(dataLength);
        m_readData = QByteArray(reinterpret_cast<const char *>(data), dataLength);
    }
    void OnGetListItem(ListItemContent &, int) override {}
    void OnModifyListItem(ListItemContent, int) override {}
    void OnInsertListItem(ListItemContent, int) override {}
    void OnReserved(uint32_t) override {}
    void OnCommandResult(CommandCode cmd, int32_t result) override
    {
        if (onResult)
            onResult();
        QMutexLocker lock(&m_mutex);
        m_events << QStringLiteral("result %1 %2").arg(cmd).arg(result);
    }
    void OnDebugInfo(QString line, int level) override
    {
        QMutexLocker lock(&m_mutex);
        (line.startsWith(QLatin1String("Stale Frame Skipped: ")) ? m_stale : m_events)
            << QStringLiteral("%1 %2").arg(line).arg(level);
    }
    void OnOpenPortFail(QString reason) override
    {
        QMutexLocker lock(&m_mutex);
        m_portReasons << QString(reason.constData(), reason.size());
    }

private:
    QStringList Copy(const QStringList &list) const
    {
        QMutexLocker lock(&m_mutex);
        QStringList out;
        out.reserve(list.size());
        for (const QString &item : list)
            out << QString(item.constData(), item.size());
        return out;
    }

    mutable QMutex m_mutex;
    QStringList m_events;
    QStringList m_portReasons;
    QStringList m_stale;
    QString m_port;
    LineSettings m_line;
    QByteArray m_writeData;
    QByteArray m_readData;
    uint16_t m_first = 0;
    uint16_t m_last = 0;
};

// Starts one run with the listener's command and keeps the test's event loop
// turning, as the window's would, until the run has ended or the time is up.
// True when it ended.
inline bool RunToEnd(LinkWorker &worker, RecordingListener &listener, CommandCode command, int timeoutMs)
{
    listener.command = command;
    if (!worker.Start())
        return false;
    QDeadlineTimer deadline(timeoutMs);
    while (worker.IsRunning() && !deadline.hasExpired())
        QTest::qWait(2);
    return !worker.IsRunning();
}
