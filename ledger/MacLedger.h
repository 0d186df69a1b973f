#pragma once

#include <QElapsedTimer>
#include <QSqlDatabase>
#include <QString>
#include <QVector>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "ledger/LedgerSpec.h"
#include "ledger/LedgerWaits.h"
#include "production/UnitHistory.h"

class QSqlError;
class QSqlQuery;

// The life of a MAC address in the ledger. An address the ledger holds no row
// for has never been handed out.
enum class MacStatus {
    Reserved,  // handed to a unit whose write frame is about to leave, or whose
               // station ended before it learnt the outcome
    Written,   // the unit acknowledged the write that carried it
    Uncertain, // the frame went out without a good answer: it may be in a unit
    Released   // the frame never went out: free to hand out again
};

QString MacStatusName(MacStatus status);
// "reserved", "written", "uncertain" or "released"; false for anything else.
bool MacStatusFromName(const QString &name, MacStatus &status);

struct LedgerEntry
{
    uint64_t mac = 0;
    MacStatus status = MacStatus::Reserved;
    QString station;
    QString port;
    qint64 reservation = 0; // the addresses handed to one unit share it
    // The station's number of the unit attempt at its port that took them
    // (as the session log numbers it), 0 where not known: taken before the
    // ledger kept it, from a record file, another ledger or a unit read.
    int unit = 0;
    QString reservedAt;     // ISO 8601, UTC
    QString settledAt;      // empty while reserved
};

// A range as applied by a station, with what became of its addresses (they
// may also have been handed out through another range that overlaps it).
struct LedgerRange
{
    uint64_t first = 0;
    uint64_t last = 0;
    qint64 reserved = 0;
    qint64 written = 0;
    qint64 uncertain = 0;
    qint64 released = 0;
    uint64_t left = 0; // addresses that may still be handed out
    QString appliedAt;
    QString appliedBy;

    qint64 handedOut() const { return reserved + written + uncertain; }
};

// What ImportFrom did.
struct ImportReport
{
    qint64 taken = 0;  // addresses now held as the other ledger has them
    qint64 kept = 0;   // addresses left as they were: as far handed out here already
    qint64 ranges = 0; // applied ranges new to this ledger
};

// What a read unit told about the addresses it holds.
struct ResolveReport
{
    QVector<uint64_t> settled;        // uncertain or reserved before, written now
    QVector<uint64_t> alreadyWritten; // written before
    QVector<uint64_t> unknown;        // never handed out: written now
    QVector<uint64_t> released;       // released (free again) before, written now
    QVector<LedgerEntry> stillOpen;   // uncertain at this station and port, not on the unit
};

// A block of a range's addresses the shared ledger holds for one running
// process of a station (its holder, "<station>#<slot>"), as Leases lists it.
struct LeaseInfo
{
    qint64 lease = 0;
    QString station;
    QString holder;
    uint64_t first = 0;
    uint64_t last = 0;
    qint64 held = 0; // addresses still reserved under it, not yet settled
    QString takenAt;   // ISO 8601, UTC
    QString renewedAt; // ISO 8601, UTC
};

// The station's durable memory of every MAC address handed out: no address
// that is reserved, written or uncertain is ever handed out again, by this
// station or any other using the same ledger. Allocation is one transaction
// that only one station at a time can be in (SQLite: an immediate
// transaction; PostgreSQL: a row lock), and the address is the table's unique
// key besides. A reservation is committed, and on the disk, when Reserve
// returns.
//
// One object is used on one thread only, the one that calls Open (Qt's
// database connections belong to their thread). Every operation opens the
// ledger when it is not open, and closes it again after a failure, so a
// server that comes back is used again. No operation throws; texts for the
// operator come from Error() and never hold the password.
class MacLedger
{
public:
    MacLedger(LedgerSpec spec, QString station);
    ~MacLedger();

    MacLedger(const MacLedger &) = delete;
    MacLedger &operator=(const MacLedger &) = delete;

    const LedgerSpec &Spec() const { return m_spec; }
    const QString &Station() const { return m_station; }
    // The password for a PostgreSQL ledger, for one asked of the operator;
    // takes effect at the next Open.
    void SetPassword(const QString &password);

    // For reading alone (summary, list, export): the ledger is opened
    // read-only, so a file, folder or database this user may only read
    // still serves, and nothing is made, changed or brought up to date (a
    // file that is not there is not made). Set before the first use.
    void SetReadOnly(bool readOnly) { m_readOnly = readOnly; }

    // Connects and brings the tables up to the version this program knows.
    bool Open();
    bool IsOpen() const;
    void Close();
    // This program made the ledger's file or tables when it opened it.
    bool Created() const { return m_created; }
    // The last failure, for the operator.
    QString Error() const { return m_error; }
    // The last failure was a PostgreSQL server asking for a password it did
    // not get, or refusing the one given.
    bool PasswordRefused() const { return m_passwordRefused; }
    // How many attempts to open the ledger have failed, for a caller that
    // queues work: one that failed just now tells it the ledger cannot be
    // reached at the moment.
    int OpenFailures() const { return m_openFailures; }

    // Any thread, while the ledger's own thread runs an operation: the wait
    // under way (for a lock, for a server that does not answer) ends within
    // a second, and the operation fails with "stopped" in its message, not
    // tried again; so does every operation after it until Resume(). The
    // work already on the disk stays; what was not is undone.
    void Cancel();
    // On the ledger's thread: operations run again after a Cancel.
    void Resume();
    // The last failure was a Cancel's.
    bool Stopped() const { return m_stopped; }

    // Records the range so that Summary lists it, and gives the lowest count
    // addresses of [first, last] that may be handed out, ascending. Reserves
    // nothing: another station may take them first.
    bool ApplyRange(uint64_t first, uint64_t last, int count, QVector<uint64_t> &free);
    // The lowest count addresses of [from, last] that may be handed out.
    bool FreeAddresses(uint64_t from, uint64_t last, int count, QVector<uint64_t> &free);
    // How many addresses of [first, last] may still be handed out, counted by
    // the database: any range in constant memory.
    bool CountFree(uint64_t first, uint64_t last, uint64_t &free);

    enum class ReserveOutcome { Reserved, RangeUsedUp, Failed };
    // Reserves the lowest count free addresses of [first, last] for one unit
    // at port, all or none. RangeUsedUp when fewer are left. Addresses this
    // station still held reserved at port, left by a run that ended before
    // it settled them, become uncertain first. unit: the unit attempt's
    // number they are for (see LedgerEntry), 0 when not known.
    ReserveOutcome Reserve(uint64_t first, uint64_t last, int count, const QString &port, QVector<uint64_t> &macs,
                           int unit = 0);
    // A unit that already holds addresses whose write got no sure answer
    // (uncertain, or reserved by a run that ended) takes them again: they
    // are reserved for it at port, and true is returned. False, with nothing
    // changed, when any of them is not such an address; then the unit is
    // stamped with something else and must not be written.
    bool Adopt(const QVector<uint64_t> &held, const QString &port, bool &adopted, int unit = 0);
    // How many such addresses the last Reserve or Resolve turned uncertain.
    int OrphansSettled() const { return m_orphans; }
    // Settles addresses that are still reserved (Written also those made
    // uncertain meanwhile); others are left as they are. to is Written,
    // Uncertain or Released.
    bool Settle(const QVector<uint64_t> &macs, MacStatus to);
    // Settle, then Reserve, in one transaction: one unit's fate and the next
    // unit's addresses take the ledger's lock and wait for the disk once.
    // The settle is made whatever the reservation's outcome.
    ReserveOutcome SettleThenReserve(const QVector<uint64_t> &settle, MacStatus to, uint64_t first, uint64_t last,
                                     int count, const QString &port, QVector<uint64_t> &macs, int unit = 0);
    // Addresses reserved for one unit attempt and taken by another (reserved
    // ahead for the next unit, which did not take them): they get the
    // number of the attempt that took them. Those no longer reserved keep
    // theirs.
    bool NumberUnit(const QVector<uint64_t> &macs, int unit);
    // Marks every address found in a unit read at port as written, whatever
    // the ledger held for it, and reports the addresses this station still
    // holds uncertain at that port (its reservations there, left by a run
    // that ended before it settled them, become uncertain first).
    bool Resolve(const QVector<uint64_t> &foundOnUnit, const QString &port, ResolveReport &report);
    // Addresses typed into a unit's MAC rows rather than handed out from a
    // range (given, in row order; held: what the unit's fields hold, 0 where
    // blank). An address that is on no unit yet is reserved for this one at
    // port (taken); one the ledger holds as handed out (reserved, written or
    // uncertain) that the unit does not hold already would put one address
    // on two units: it is listed in conflicts and nothing changes, unless
    // force, which burns it all the same and leaves its entry as it is.
    // An address the unit holds already is its own and is left as it is.
    bool TakeGiven(const QVector<uint64_t> &given, const QVector<uint64_t> &held, const QString &port, bool force,
                   QVector<uint64_t> &taken, QVector<LedgerEntry> &conflicts, int unit = 0);
    // Addresses that a record file shows went into units (ascending): those
    // the ledger does not hold as handed out (never handed out, or
    // released) become written, so that a ledger emptied, lost or switched
    // never hands them out again. taken: how many that was.
    bool TakeInRecorded(const QVector<uint64_t> &recorded, int &taken);
    // Takes in another ledger's addresses and applied ranges (source, best
    // opened read-only), in one write transaction of this one, batch by
    // batch, so any number of addresses fits in bounded memory. No address
    // may end up on two units: each address gets the status of the two
    // ledgers that has it furthest handed out (written, then uncertain,
    // then reserved, then released), with that ledger's station, port and
    // times; an address this ledger does not hold comes as the other has
    // it. Run again, it changes nothing.
    bool ImportFrom(MacLedger &source, ImportReport &report);

    // Group commit: runs calls, each a piece of work made of the write
    // operations above (Reserve, Adopt, Settle, SettleThenReserve, Resolve,
    // ApplyRange), in one write transaction, so that several lines' work
    // takes the ledger's lock and waits for the disk once. Each operation
    // runs under a savepoint of its own: one that fails (a range used up, a
    // statement the database refused) is undone alone, with its own
    // outcome, and the others' work stays in. Nothing is on the disk before
    // this returns. When the transaction as a whole cannot be finished (a
    // savepoint or the commit failed, the connection broke, the server asks
    // for the transaction again), none of it counts and every call runs
    // again, each in transactions of its own, so each gets its own outcome;
    // a call must therefore give the same answer when run again. When no
    // transaction can be started at all, every call fails with that reason.
    void Together(const std::vector<std::function<void()>> &calls);
    // Runs calls as Together does when no transaction can be started: every
    // operation in them, Open included, fails at once with reason and
    // nothing tries to connect. For work that was queued behind an attempt
    // to open the ledger that has just failed, so that it is not made to
    // wait out the same time-out again.
    void Refusing(const QString &reason, const std::vector<std::function<void()>> &calls);

    // Leases, on a connection to the shared ledger. A leased address is a
    // row reserved under the lease's number with an empty port and no unit,
    // so every other station counts it as handed out.
    //
    // Takes the lowest count free addresses of [first, last] for holder in
    // one short transaction and numbers the lease. RangeUsedUp when fewer
    // are free: then what is left is leased all the same (macs says how
    // many; lease stays 0 when none was).
    ReserveOutcome TakeLease(uint64_t first, uint64_t last, int count, const QString &holder, qint64 &lease,
                             QVector<uint64_t> &macs);
    // Brings the station's settled addresses (from its journal) into the
    // shared ledger: each address keeps the furthest of the two statuses
    // (written, then uncertain, then reserved; written is never made
    // uncertain), with the entry's station, port, unit, reservation and
    // times. Run again, it changes nothing.
    bool SettleLeased(const QVector<LedgerEntry> &entries);
    // Gives back the addresses of unused still reserved under lease (they
    // may be handed out again) and ends the lease.
    bool EndLease(qint64 lease, const QVector<uint64_t> &unused);
    // Marks the lease as still in use. held: false when it has ended (an
    // engineer released it): its addresses must not be used.
    bool RenewLease(qint64 lease, bool &held);
    // The open leases, by number.
    bool Leases(QVector<LeaseInfo> &leases);
    // For a station that will not come back: every address still reserved
    // under its open leases becomes uncertain (it may be in a unit; a unit
    // read with Resolve settles it) and the leases end. leases: how many
    // ended; uncertain: how many addresses became uncertain.
    bool ReleaseLeases(const QString &station, int &leases, qint64 &uncertain);

    // Journal mode (set before the first use): the ledger is a station's
    // local journal of its leases (an SQLite file) rather than a ledger of
    // its own. Only a leased address not yet handed out (a row released
    // under a lease) is free in it; an address it holds no row for is not
    // free, as it belongs to the shared ledger. Every write operation above
    // runs on it unchanged; what only the shared ledger can answer (the
    // reports, Lookup, TakeGiven, Resolve, TakeInRecorded, ImportFrom) goes
    // there through the hooks, and what a later settle here needs of it is
    // kept here too. An address written or made uncertain here is put in
    // the journal's outbox for the shared ledger (see ReadOutbox).
    void SetJournal(bool journal) { m_journal = journal; }
    bool IsJournal() const { return m_journal; }
    // The ledger's name for the operator: a journal's is its shared ledger's.
    QString Shown() const { return m_journal && !m_hooks.shown.isEmpty() ? m_hooks.shown : m_spec.Display(); }
    struct JournalHooks
    {
        // The connection to the shared ledger, with this journal's outbox
        // pushed to it; null, with the reason in error, when it cannot
        // serve now.
        std::function<MacLedger *(MacLedger &journal, QString &error)> shared;
        // Leases at least count addresses of [first, last] into the journal
        // (AddLeased). RangeUsedUp when the shared ledger has none left,
        // Failed with error when it cannot be reached.
        std::function<ReserveOutcome(MacLedger &journal, uint64_t first, uint64_t last, int count, QString &error)>
            lease;
        // The shared ledger as the operator knows it (LedgerSpec::Display).
        QString shown;
        // The password for the shared ledger (SetPassword).
        std::function<void(const QString &password)> password;
        // The shared ledger refused the user or password.
        std::function<bool()> passwordRefused;
        // Held by whoever moves addresses between the shared ledger and
        // this journal (a lease taken, a lease given back), so that a count
        // of both never sees them in neither or in both.
        std::timed_mutex *moving = nullptr;
    };
    void SetJournalHooks(JournalHooks hooks) { m_hooks = std::move(hooks); }
    // A lease taken from the shared ledger (macs: its addresses, ascending)
    // put into the journal, its addresses free here; [first, last] is the
    // range it was taken from.
    bool AddLeased(qint64 lease, uint64_t first, uint64_t last, const QVector<uint64_t> &macs);
    // Up to limit entries of the outbox (written or uncertain now, each
    // once, as the journal holds it), and the outbox's place up to which
    // they were read, for ClearOutbox once the shared ledger has them.
    bool ReadOutbox(int limit, QVector<LedgerEntry> &entries, qint64 &upTo);
    bool ClearOutbox(qint64 upTo);
    // The journal's leases not yet ended, each with its addresses still free.
    struct JournalLease
    {
        qint64 lease = 0;
        uint64_t first = 0;
        uint64_t last = 0;
        QVector<uint64_t> unused;
    };
    bool OpenLeases(QVector<JournalLease> &leases);
    // The lease ended (given back, or released by an engineer): its unused
    // addresses leave the journal, so they are never handed out here again.
    bool DropLease(qint64 lease);
    // The ranges units have asked addresses of through this journal.
    bool JournalRanges(QVector<std::pair<uint64_t, uint64_t>> &ranges);
    // How many leased addresses of [first, last] the journal still has free.
    bool CountLeased(uint64_t first, uint64_t last, uint64_t &free);

    // The number of the pool of per-unit values named name (see
    // PerUnitSource::PoolName), numbered now when no station has used it:
    // its values' keys start at ValuePoolBase(pool). Through a journal the
    // shared ledger numbers it, and the journal keeps the number.
    bool ValuePool(const QString &name, int &pool);
    // Every pool the ledger has numbered, by number.
    bool ValuePools(QVector<std::pair<int, QString>> &pools);

    // Keeps one unit attempt's record (its id is the ledger's own). In a
    // journal it waits there until the shared ledger has it (see
    // LeaseKeeper::PushOutbox).
    bool AddUnitHistory(const UnitHistory &record);
    bool AddUnitHistories(const QVector<UnitHistory> &records);
    // Every record holding value (a MAC address, a per-unit value or a
    // code, see UnitHistoryKey), oldest first.
    bool FindUnits(const QString &value, QVector<UnitHistory> &records);
    // Every record, oldest first, in pages as ForEachEntry walks addresses.
    bool ForEachUnit(const std::function<bool(const UnitHistory &)> &visit);
    // A journal's records not yet in the shared ledger, oldest first, up to
    // limit; ClearHistoryOutbox(upTo) once the shared ledger has those up
    // to id upTo.
    bool ReadHistoryOutbox(int limit, QVector<UnitHistory> &records);
    bool ClearHistoryOutbox(qint64 upTo);

    bool Summary(QVector<LedgerRange> &ranges);
    // Every address with one of statuses (all when empty), ascending.
    bool List(const QVector<MacStatus> &statuses, QVector<LedgerEntry> &entries);
    // The same one entry at a time, in pages read by the key, so that a ledger
    // of any size is walked in constant memory and a writer is never held up
    // for the whole walk. visit returns false to stop the walk early (that is
    // no failure of the ledger: true is returned). An entry changed while the
    // walk is under way is seen as it was when its page was read.
    bool ForEachEntry(const QVector<MacStatus> &statuses, const std::function<bool(const LedgerEntry &)> &visit);
    // The entries of the given addresses that the ledger holds.
    bool Lookup(const QVector<uint64_t> &macs, QVector<LedgerEntry> &entries);

private:
    bool OpenSqlite();
    bool OpenSqliteForReading();
    // Why the folder of an SQLite ledger is not there, naming it.
    QString MissingFolderReason(const QString &folder) const;
    bool OpenPostgres();
    // Migrate's check alone, for a ledger opened read-only.
    bool CheckReadable();
    bool Migrate();
    bool ProbeWritable();
    bool Begin();
    bool Commit();
    void Rollback();
    // Runs body in a write transaction, once more when the server asks for a
    // retry (a serialization failure or a deadlock it broke up).
    template <typename Body>
    bool InWriteTransaction(const char *what, Body body);
    // The same inside the transaction Together holds.
    template <typename Body>
    bool InSavepoint(const char *what, Body body);
    bool Savepoint(const char *statement);
    bool FindFree(uint64_t from, uint64_t last, int count, QVector<uint64_t> &free);
    bool RegisterRange(uint64_t first, uint64_t last, uint64_t &lowWater);
    bool LowerLowWater(uint64_t mac);
    // Settles this station's orphans at port in the pool of key inPoolOf.
    bool SettleOrphans(const QString &port, uint64_t inPoolOf);
    // The bodies of Settle and Reserve, inside a write transaction.
    bool SettleIn(const QVector<uint64_t> &macs, MacStatus to);
    bool ReserveIn(uint64_t first, uint64_t last, int count, const QString &port, QVector<uint64_t> &macs,
                   bool &usedUp, int unit);
    bool NextReservation(qint64 &reservation);
    bool NextLease(qint64 &lease);
    bool ReadEntries(QSqlQuery &query, QVector<LedgerEntry> &entries);
    bool LookupOpen(const QVector<uint64_t> &macs, QVector<LedgerEntry> &entries);
    // At most limit entries of [from, last], ascending.
    bool ReadSpan(uint64_t from, uint64_t last, int limit, QVector<LedgerEntry> &entries);
    // The bodies of ImportFrom, inside this ledger's write transaction.
    bool ImportRangesIn(MacLedger &source, qint64 &added);
    bool ImportAddressesIn(MacLedger &source, ImportReport &report);
    bool InsertImported(const QVector<LedgerEntry> &entries, qint64 unitBase);
    QSqlQuery &Prepared(const char *sql);
    bool Exec(QSqlQuery &query, const char *what);
    bool Fail(const char *what, const QString &detail);
    // Fail for what the database answered, its cause in words an engineer
    // acts on where it is a wait that ran out, a lost server or a Cancel.
    bool Failed(const char *what, const QSqlError &error);
    // The database's own words for error, or the cause the wait's end gives.
    QString CauseOf(const QSqlError &error);
    bool SqliteHandle();
    bool PostgresHandle();
    bool Ensure();
    // Journal mode (MacLedgerJournal.cpp): the branches of the operations
    // above, and the journal's own tables, made by Migrate.
    bool MigrateJournal(QSqlQuery &query);
    bool FindLeasedFree(uint64_t from, uint64_t last, int count, QVector<uint64_t> &free);
    bool CountFreeWithShared(uint64_t first, uint64_t last, uint64_t &free);
    // Too few addresses free here: a lease is taken, then the reservation
    // (or the look at the free addresses) is made again.
    ReserveOutcome ReserveAfterLease(uint64_t first, uint64_t last, int count, const QString &port,
                                     QVector<uint64_t> &macs, int unit);
    bool FreeAfterLease(uint64_t first, uint64_t last, int count, bool record, QVector<uint64_t> &free);
    // The shared ledger for an operation only it answers; null with m_error.
    MacLedger *SharedSide();
    // ok, taking shared's error for this ledger's when not.
    bool Answered(const MacLedger &shared, bool ok);
    bool SharedSummary(QVector<LedgerRange> &ranges);
    bool FindValuePool(const QString &name, int &pool);
    // The records WHERE where (one bound value), oldest first.
    bool ReadHistory(const char *where, const QVariant &bound, int limit, QVector<UnitHistory> &records);
    bool SharedValuePools(QVector<std::pair<int, QString>> &pools);
    bool SharedForEachEntry(const QVector<MacStatus> &statuses, const std::function<bool(const LedgerEntry &)> &visit);
    bool SharedLookup(const QVector<uint64_t> &macs, QVector<LedgerEntry> &entries);
    bool SharedTakeGiven(const QVector<uint64_t> &given, const QVector<uint64_t> &held, const QString &port,
                         bool force, QVector<uint64_t> &taken, QVector<LedgerEntry> &conflicts, int unit);
    bool SharedResolve(const QVector<uint64_t> &foundOnUnit, const QString &port, ResolveReport &report);
    bool SharedAdopt(const QVector<uint64_t> &held, const QString &port, bool &adopted, int unit);
    // Opening a journal: false only when the shared ledger refused the
    // password (an unreachable one leaves the lines to the journal).
    bool SharedAnswers();
    // Of macs, those the journal holds (any status), and those of them free in a lease.
    bool HeldHere(const QVector<uint64_t> &macs, QVector<uint64_t> &held, QVector<uint64_t> &leasedFree);
    bool SharedTakeInRecorded(const QVector<uint64_t> &recorded, int &taken);
    bool SharedImportFrom(MacLedger &source, ImportReport &report);
    // InWriteTransaction for the members in other files.
    bool InWrite(const char *what, const std::function<bool()> &body);

    LedgerSpec m_spec;
    QString m_station;
    QString m_connection;
    QSqlDatabase m_db;
    std::map<const char *, std::unique_ptr<QSqlQuery>> m_prepared;
    // Statements whose prepare failed, kept for the callers using them until
    // the connection is closed.
    std::vector<std::unique_ptr<QSqlQuery>> m_unprepared;
    bool m_created = false;
    bool m_readOnly = false;
    bool m_fileExisted = false; // an SQLite ledger's file was there before this open
    // The tables keep each address's unit number: false only for an older
    // ledger opened read-only, which is read as it is.
    bool m_unitColumn = true;
    // The tables hold leases: false only for a ledger older still, read as it is.
    bool m_leaseTables = true;
    bool m_valueTables = true; // value_pools, unit_history (version 4)
    int m_orphans = 0;
    bool m_passwordRefused = false;
    int m_openFailures = 0;
    bool m_retryable = false; // the server asks for the transaction again
    bool m_broken = false;    // the connection failed: open it afresh
    // While Together runs its calls.
    enum class Shared { No, Open, Failed, Refused };
    Shared m_shared = Shared::No;
    bool m_sharedBroken = false; // a call in it failed: the connection is opened afresh after
    QString m_sharedError;       // why no transaction could be started, while Refused
    // The waits taken at the last Open (see LedgerWaits).
    LedgerWaits m_waits;
    // What another thread may reach while this one waits: the handles that
    // Cancel acts on, and the watch that ends a statement past its time.
    struct Watch;
    class Armed;
    std::unique_ptr<Watch> m_watch;
    bool m_stopped = false;  // the last failure was a Cancel's
    bool m_lockWait = false; // the last failure was a lock waited for past its time
    QElapsedTimer m_waited;  // since the write operation under way first asked for the ledger
    QString m_error;
    bool m_journal = false;
    JournalHooks m_hooks;
    // A journal operation is running on its own terms: it neither goes to
    // the shared ledger nor asks for a lease again.
    bool m_journalLocal = false;
};
