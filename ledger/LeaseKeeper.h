#pragma once

#include <QDateTime>
#include <QElapsedTimer>
#include <QString>

#include <atomic>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "ledger/LedgerSpec.h"

class MacLedger;
class QSettings;

// Whether and how a station leases blocks of addresses from a shared ledger,
// from the settings under "ledger/".
struct LeaseSettings
{
    enum class Mode { Auto, On, Off };
    Mode mode = Mode::Auto; // leases: "auto" (PostgreSQL only), "on", "off"
    double minutes = 3;     // leaseMinutes: a lease lasts about this long at the lines' pace
    int least = 32;         // leaseMin: addresses
    int most = 4096;        // leaseMax: addresses

    static LeaseSettings Read(const QSettings &settings);
    // From the user's settings file.
    static LeaseSettings Read();
    bool AppliesTo(const LedgerSpec &spec) const;
};

// Keeps a process's leases on a shared ledger, on a thread of its own with
// its own connections to the shared ledger and to the station's journal (a
// local SQLite file the process holds locked: see JournalPath). It takes a
// new lease before the lines run short (sized to a few minutes of their
// use), brings what the lines settle into the shared ledger every quarter
// of a second, renews the leases, gives back what was not used when the
// process ends, and at its start takes up the journal a crash left behind:
// what it had settled is brought in, a lease still held goes on, a lease an
// engineer released is dropped. While the shared ledger cannot be reached
// it tries again every couple of seconds and the lines go on from the
// journal.
class LeaseKeeper final
{
public:
    // Takes the first journal slot of this ledger and station no running
    // process holds; Ok() false, with Error(), when none can be had (no
    // data folder). The thread starts with Start().
    LeaseKeeper(LedgerSpec shared, QString station, LeaseSettings settings);
    // Finish().
    ~LeaseKeeper();

    LeaseKeeper(const LeaseKeeper &) = delete;
    LeaseKeeper &operator=(const LeaseKeeper &) = delete;

    bool Ok() const { return m_lockFd >= 0; }
    const QString &Error() const { return m_error; }
    // "<station>#<slot>": the holder of this process's leases.
    const QString &Holder() const { return m_holder; }
    const QString &JournalPath() const { return m_journalPath; }
    LedgerSpec JournalSpec() const;

    void Start();
    // Brings in what is settled, gives the unused addresses back and ends
    // the thread, within about waitMs whatever the server does; what could
    // not be given back is taken up by the next start of this slot.
    void Finish(int waitMs = 5000);

    // Any thread. The shared ledger has not answered since (UTC), or an
    // invalid time while it does.
    QDateTime UnreachableSince() const;
    // Another connection found the shared ledger unreachable (reason):
    // counts as this keeper's own finding.
    void NoteUnreachable(const QString &reason);
    // "MAC ledger <name> unreachable since 10:42: 412 addresses left in this
    // station's lease"; without the count when left is negative. With a
    // cause (the failure that tells the outage), that comes first.
    QString OutageText(qint64 left, const QString &cause = QString()) const;
    // Why the shared ledger was last found unreachable.
    QString UnreachableReason() const;
    // The password for the shared ledger, from the next attempt on.
    void SetPassword(const QString &password);
    // True once per outage, for the caller that tells the operator.
    bool TakeOutageNotice();
    // How many addresses a lease taken now gets: about leaseMinutes of the
    // lines' use, within leaseMin and leaseMax, and at least atLeast.
    // dry: the lines ran dry, so the pace measured so far is too low to go
    // by: the lease is a growth step larger than the last whatever it says.
    int LeaseSize(int atLeast, bool dry = false) const;
    // The lines ran dry and took a lease of their own: the pace was
    // underrated. The keeper takes the next lease now, a growth step larger,
    // rather than at its next round.
    // count: the addresses of [first, last] that lease brought, which the
    // measure of the lines' pace must not take for addresses given back.
    void RanDry(uint64_t first, uint64_t last, uint64_t count);

    // Brings the journal's outbox into the shared ledger (both on the
    // calling thread), batch by batch; false with the shared ledger's or the
    // journal's reason in error.
    static bool PushOutbox(MacLedger &journal, MacLedger &shared, QString &error);
    // Held while addresses move between the shared ledger and the journal.
    std::timed_mutex &Moving() { return m_moving; }

private:
    void Run();
    // One round: push, renew when due, take ahead. False when the shared
    // ledger failed.
    bool Round(MacLedger &shared, MacLedger &journal, bool renew);
    bool Renew(MacLedger &shared, MacLedger &journal);
    bool TakeAhead(MacLedger &shared, MacLedger &journal);
    void Measure(MacLedger &journal);
    void GiveBack(MacLedger &shared, MacLedger &journal);
    // After a failure: is the server there at all?
    void Failed(MacLedger &shared);
    void Reached();
    bool Stopping();

    const LedgerSpec m_spec;
    const QString m_station;
    const LeaseSettings m_settings;
    QString m_holder;
    QString m_journalPath;
    int m_lockFd = -1;
    QString m_error;

    mutable std::mutex m_lock;
    std::timed_mutex m_moving;
    std::condition_variable m_wake;
    bool m_stop = false;
    bool m_done = false;
    QDateTime m_unreachableSince;
    QString m_unreachableReason;
    std::optional<QString> m_password; // given, not yet taken by the thread
    bool m_noticeGiven = false;
    bool m_ranDry = false; // under m_lock: RanDry() since the last round
    std::map<std::pair<uint64_t, uint64_t>, uint64_t> m_linesLeased; // under m_lock: what those leases brought
    double m_perSecond = 0; // the lines' use of addresses
    mutable std::atomic<int> m_lastLeaseSize{0}; // the size of the lease asked for last
    MacLedger *m_shared = nullptr; // the thread's connection, for Finish to cancel
    std::thread m_thread;

    // The thread's own: the free count seen last per range, the use seen in
    // the last minute, and ranges found used up (not asked again before).
    std::map<std::pair<uint64_t, uint64_t>, uint64_t> m_lastFree;
    std::deque<std::pair<qint64, uint64_t>> m_used; // (ms since start, addresses)
    std::map<std::pair<uint64_t, uint64_t>, qint64> m_usedUpUntil;
    QElapsedTimer m_clock;
};
