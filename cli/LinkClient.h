#pragma once

#include <QByteArray>
#include <QEventLoop>
#include <QObject>
#include <QSocketNotifier>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "link/COnDebugListener.h"
#include "link/ComportSetting.h"
#include "link/LinkExchange.h"
#include "link/LinkWorker.h"

class LinkClient;

// SIGINT (Ctrl-C) and SIGTERM act as Stop Connect on every LinkClient of the
// process, on whatever thread each runs, while the watch is held. It is made
// by the first Hold(), which must come from the program's main thread; a
// signal is seen there whenever that thread's event loop runs, and by any
// client as it starts an exchange. A client made after a signal starts out
// stopped.
class StopSignals
{
public:
    static std::shared_ptr<StopSignals> Hold();
    ~StopSignals();

    StopSignals(const StopSignals &) = delete;
    StopSignals &operator=(const StopSignals &) = delete;

    // Takes in the signals that arrived: the first says "stopping", and each
    // stops every client.
    static void Take();

private:
    friend class LinkClient;
    StopSignals();
    static void Enlist(LinkClient *client);
    static void Discharge(LinkClient *client);

    std::unique_ptr<QSocketNotifier> m_notifier;
};

// The command line's side of one port: a link worker of its own, whose
// exchanges are waited for one at a time in the event loop of the thread
// that made the client (a thread without a window), and whose debug lines
// go to standard output with the output prefix of that thread
// (OutputPrefixScope). A unit line drives the same worker with its runs
// (Worker()). SIGINT and SIGTERM act as Stop Connect (see StopSignals): the
// exchange under way gives up, only a disconnect goes out after it, and a
// further signal gives up that disconnect's wait for its answer too.
class LinkClient final : private COnDebugListener
{
public:
    explicit LinkClient(const ComportSetting &setting);
    ~LinkClient() override;

    LinkClient(const LinkClient &) = delete;
    LinkClient &operator=(const LinkClient &) = delete;

    // Carries out one exchange and waits for its reply. After an interrupt
    // only a disconnect still goes out; anything else is not sent.
    LinkReply Exchange(const LinkRequest &request);

    // Connect to the port the client was made for; a port that would not
    // open is named on standard error. A connect given up on an interrupt
    // is followed by a disconnect, since the port stays open for it.
    bool Connect();

    // One whole visit: connect, read first..last, disconnect. bytes holds
    // what the read brought, from first on (empty when it failed); the
    // result tells whether the visit as a whole went well (the read, the
    // disconnect, and no interrupt).
    bool ReadVisit(uint16_t first, uint16_t last, QByteArray &bytes);

    bool Interrupted() const { return m_interrupted.load(); }
    // Stop Connect from any thread: the exchange under way gives up, and
    // only a disconnect goes out from now on; onInterrupt is told as well.
    void Interrupt();
    // What else an interrupt stops (a unit line's run on the worker); told
    // on the interrupting thread, so it must only raise a flag. Null for
    // nothing.
    void SetOnInterrupt(std::function<void()> stop);

    // The worker, for a unit line's runs.
    LinkWorker &Worker() { return m_worker; }

private:
    void OnDebugInfo(QString line, int level) override;

    ComportSetting m_setting;
    QString m_prefix;
    std::atomic<bool> m_interrupted{false};
    // The stop of the exchange under way, and what else an interrupt stops.
    std::mutex m_stopLock;
    std::shared_ptr<std::atomic<bool>> m_stop;
    std::function<void()> m_onInterrupt;
    // The reply of the exchange waited for, handed over on this thread.
    QEventLoop *m_loop = nullptr;
    bool m_done = false;
    LinkReply m_reply;
    QObject m_context; // lives on the client's thread; replies are delivered to it
    std::shared_ptr<StopSignals> m_signals;
    LinkWorker m_worker;
};
