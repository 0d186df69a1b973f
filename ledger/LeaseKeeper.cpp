#include "ledger/LeaseKeeper.h"

#include "ledger/MacLedger.h"
#include "mac/DataPaths.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QSettings>

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <utility>

namespace {

// How often the settled addresses go to the shared ledger, and in what batches.
constexpr int kPushEveryMs = 250;
constexpr int kPushBatch = 512;
// How much larger than the one before a lease may be.
constexpr int kLeaseGrowth = 8;
// How often a lease is marked as still in use.
constexpr int kRenewEveryMs = 30000;
// How often an unreachable shared ledger is tried again.
constexpr int kRetryEveryMs = 2000;
// A range the shared ledger has no addresses left in is asked again after this.
constexpr int kUsedUpRetryMs = 30000;
// The lines' pace is measured over this much of the recent past.
constexpr qint64 kPaceWindowMs = 60000;
// Journals of one ledger and station: one per running process of it.
constexpr int kSlots = 64;

} // namespace

LeaseSettings LeaseSettings::Read(const QSettings &settings)
{
    LeaseSettings read;
    const QString mode = settings.value(QStringLiteral("ledger/leases"), QStringLiteral("auto")).toString().trimmed();
    if (mode.compare(QLatin1String("on"), Qt::CaseInsensitive) == 0)
        read.mode = Mode::On;
    else if (mode.compare(QLatin1String("off"), Qt::CaseInsensitive) == 0)
        read.mode = Mode::Off;
    // A value that is no number, or out of bounds, keeps its default: no
    // setting makes a lease empty or endless.
    bool ok = false;
    const double minutes = settings.value(QStringLiteral("ledger/leaseMinutes")).toDouble(&ok);
    if (ok && minutes > 0 && minutes <= 24 * 60)
        read.minutes = minutes;
    const int least = settings.value(QStringLiteral("ledger/leaseMin")).toInt(&ok);
    if (ok && least >= 1 && least <= 1000000)
        read.least = least;
    const int most = settings.value(QStringLiteral("ledger/leaseMax")).toInt(&ok);
    if (ok && most >= 1 && most <= 1000000)
        read.most = most;
    read.most = std::max(read.most, read.least);
    return read;
}

LeaseSettings LeaseSettings::Read()
{
    // Only read: making the settings file here would come before the
    // window's start has moved an older one into its place.
    return Read(QSettings(SettingsFilePath(), QSettings::IniFormat));
}

bool LeaseSettings::AppliesTo(const LedgerSpec &spec) const
{
    switch (mode) {
    case Mode::On:
        return true;
    case Mode::Off:
        return false;
    case Mode::Auto:
        break;
    }
    return spec.kind == LedgerSpec::Postgres;
}

LeaseKeeper::LeaseKeeper(LedgerSpec shared, QString station, LeaseSettings settings)
    : m_spec(std::move(shared)), m_station(std::move(station)), m_settings(settings)
{
    QString reason;
    const QString data = UserDataFolder(&reason);
    const QString folder = data + QStringLiteral("/leases");
    if (data.isEmpty() || !MakePrivateFolder(folder, &reason)) {
        m_error = reason;
        return;
    }
    // One journal per ledger and station, and per process of it at once:
    // the name says which ledger without the ledger's name in it.
    const QByteArray key = QCryptographicHash::hash((m_spec.Display() + m_station).toUtf8(), QCryptographicHash::Sha256)
                               .toHex();
    for (int slot = 1; slot <= kSlots; ++slot) {
        const QString base = QStringLiteral("%1/%2-%3").arg(folder, QString::fromLatin1(key)).arg(slot);
        // Not followed when a link: the data folder's names are the program's.
        const int fd = ::open(QFile::encodeName(base + QStringLiteral(".lock")).constData(),
                              O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0)
            continue;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            continue;
        }
        m_lockFd = fd;
        m_holder = QStringLiteral("%1#%2").arg(m_station).arg(slot);
        m_journalPath = base + QStringLiteral(".sqlite");
        return;
    }
    m_error = QStringLiteral("no journal of the station's leases can be locked in %1").arg(folder);
}

LeaseKeeper::~LeaseKeeper()
{
    Finish();
    if (m_lockFd >= 0)
        ::close(m_lockFd);
}

LedgerSpec LeaseKeeper::JournalSpec() const
{
    LedgerSpec spec;
    spec.kind = LedgerSpec::Sqlite;
    spec.path = m_journalPath;
    return spec;
}

void LeaseKeeper::Start()
{
    if (!Ok() || m_thread.joinable())
        return;
    m_thread = std::thread([this] { Run(); });
    pthread_setname_np(m_thread.native_handle(), "MAC leases");
}

void LeaseKeeper::Finish(int waitMs)
{
    if (!m_thread.joinable())
        return;
    std::unique_lock<std::mutex> guard(m_lock);
    m_stop = true;
    m_wake.notify_all();
    // A server that does not answer is not waited for past the bound: the
    // wait under way is cut short, and the journal keeps the rest.
    if (!m_wake.wait_for(guard, std::chrono::milliseconds(waitMs), [this] { return m_done; }) && m_shared)
        m_shared->Cancel();
    guard.unlock();
    m_thread.join();
}

QDateTime LeaseKeeper::UnreachableSince() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_unreachableSince;
}

void LeaseKeeper::NoteUnreachable(const QString &reason)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_unreachableSince.isValid())
        m_unreachableSince = QDateTime::currentDateTimeUtc();
    m_unreachableReason = reason;
}

QString LeaseKeeper::UnreachableReason() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_unreachableReason;
}

void LeaseKeeper::SetPassword(const QString &password)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_password = password;
    m_wake.notify_all();
}

QString LeaseKeeper::OutageText(qint64 left, const QString &cause) const
{
    const QDateTime since = UnreachableSince();
    const QString text = QStringLiteral("MAC ledger %1 unreachable since %2")
                             .arg(m_spec.Display(), (since.isValid() ? since : QDateTime::currentDateTimeUtc())
                                                        .toLocalTime()
                                                        .toString(QStringLiteral("HH:mm")));
    const QString outage =
        left < 0 ? text : QStringLiteral("%1: %2 addresses left in this station's lease").arg(text).arg(left);
    return cause.isEmpty() ? outage : QStringLiteral("%1. %2").arg(cause, outage);
}

bool LeaseKeeper::TakeOutageNotice()
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_unreachableSince.isValid() || m_noticeGiven)
        return false;
    m_noticeGiven = true;
    return true;
}

int LeaseKeeper::LeaseSize(int atLeast, bool dry) const
{
    double perSecond = 0;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        perSecond = m_perSecond;
    }
    const double wanted = std::ceil(perSecond * 60 * m_settings.minutes);
    int sized = int(std::clamp(wanted, double(m_settings.least), double(m_settings.most)));
    // Grown a step at a time: a lease holds its range's lock on the server
    // while its rows go in, and stations that start together would each
    // hold it for the largest lease, one after another, on a rate measured
    // over their first second.
    const int last = m_lastLeaseSize.load();
    const int step = std::min(m_settings.most, std::max(m_settings.least, last * kLeaseGrowth));
    sized = dry ? std::max(sized, step) : std::min(sized, step);
    m_lastLeaseSize = sized;
    return std::max(sized, atLeast);
}

void LeaseKeeper::RanDry(uint64_t first, uint64_t last, uint64_t count)
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_ranDry = true;
        m_linesLeased[{first, last}] += count;
    }
    m_wake.notify_all();
}

bool LeaseKeeper::PushOutbox(MacLedger &journal, MacLedger &shared, QString &error)
{
    for (;;) {
        QVector<LedgerEntry> entries;
        qint64 upTo = 0;
        if (!journal.ReadOutbox(kPushBatch, entries, upTo)) {
            error = journal.Error();
            return false;
        }
        if (upTo == 0)
            break;
        if (!entries.isEmpty() && !shared.SettleLeased(entries)) {
            error = shared.Error();
            return false;
        }
        // Only what the shared ledger holds now leaves the outbox; an
        // address settled again meanwhile is in it once more.
        if (!journal.ClearOutbox(upTo)) {
            error = journal.Error();
            return false;
        }
    }
    // The units' records follow their addresses. One the shared ledger took
    // whose clearing here failed goes there twice: a repeated record, never a
    // lost one.
    for (;;) {
        QVector<UnitHistory> records;
        if (!journal.ReadHistoryOutbox(kPushBatch, records)) {
            error = journal.Error();
            return false;
        }
        if (records.isEmpty())
            return true;
        if (!shared.AddUnitHistories(records)) {
            error = shared.Error();
            return false;
        }
        if (!journal.ClearHistoryOutbox(records.back().id)) {
            error = journal.Error();
            return false;
        }
    }
}

bool LeaseKeeper::Stopping()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_stop;
}

void LeaseKeeper::Run()
{
    // Both connections belong to this thread: made, used and closed here.
    MacLedger shared(m_spec, m_station);
    MacLedger journal(JournalSpec(), m_station);
    journal.SetJournal(true);
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_shared = &shared;
    }
    m_clock.start();
    // The first round also takes up what a process that ended on this slot
    // without giving its leases back left in the journal.
    qint64 renewAt = 0;
    qint64 tryAt = 0;
    for (;;) {
        {
            std::unique_lock<std::mutex> guard(m_lock);
            m_wake.wait_for(guard, std::chrono::milliseconds(kPushEveryMs),
                            [this] { return m_stop || m_password || m_ranDry; });
            if (m_stop)
                break;
            if (m_password) {
                shared.SetPassword(*m_password);
                m_password.reset();
                tryAt = 0;
            }
        }
        Measure(journal);
        const qint64 now = m_clock.elapsed();
        if (now < tryAt)
            continue;
        const bool renew = now >= renewAt;
        if (Round(shared, journal, renew)) {
            Reached();
            if (renew)
                renewAt = now + kRenewEveryMs;
        } else {
            Failed(shared);
            tryAt = m_clock.elapsed() + kRetryEveryMs;
        }
    }
    GiveBack(shared, journal);
    std::lock_guard<std::mutex> guard(m_lock);
    m_shared = nullptr;
    m_done = true;
    m_wake.notify_all();
}

bool LeaseKeeper::Round(MacLedger &shared, MacLedger &journal, bool renew)
{
    // After an outage the server is asked at once, not only once there is
    // something to bring in: the lines learn that it is back.
    if (UnreachableSince().isValid() && !shared.Open())
        return false;
    QString error;
    if (!PushOutbox(journal, shared, error))
        return false;
    if (renew && !Renew(shared, journal))
        return false;
    return TakeAhead(shared, journal);
}

bool LeaseKeeper::Renew(MacLedger &shared, MacLedger &journal)
{
    QVector<MacLedger::JournalLease> leases;
    if (!journal.OpenLeases(leases))
        return true; // the journal's trouble, not the server's: the next round sees it again
    for (const MacLedger::JournalLease &lease : leases) {
        bool held = true;
        if (!shared.RenewLease(lease.lease, held))
            return false;
        // Released by an engineer: its addresses may be in units of this
        // station's that the shared ledger does not know of, and count as
        // uncertain there; none is handed out here again.
        if (!held)
            journal.DropLease(lease.lease);
    }
    return true;
}

void LeaseKeeper::Measure(MacLedger &journal)
{
    QVector<std::pair<uint64_t, uint64_t>> ranges;
    if (!journal.JournalRanges(ranges))
        return;
    const qint64 now = m_clock.elapsed();
    uint64_t used = 0;
    for (const auto &range : ranges) {
        uint64_t free = 0;
        if (!journal.CountLeased(range.first, range.second, free))
            return;
        uint64_t brought = 0;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            brought = std::exchange(m_linesLeased[range], 0);
        }
        const auto seen = m_lastFree.find(range);
        // A new lease raises the count (the keeper's own are in the count
        // seen, the lines' are brought); only what went to units lowers it.
        if (seen != m_lastFree.end() && seen->second + brought > free)
            used += seen->second + brought - free;
        m_lastFree[range] = free;
    }
    m_used.emplace_back(now, used);
    while (!m_used.empty() && m_used.front().first < now - kPaceWindowMs)
        m_used.pop_front();
    uint64_t total = 0;
    for (const auto &sample : m_used)
        total += sample.second;
    const qint64 span = std::max<qint64>(now - m_used.front().first, 1000);
    std::lock_guard<std::mutex> guard(m_lock);
    m_perSecond = double(total) * 1000.0 / double(span);
}

bool LeaseKeeper::TakeAhead(MacLedger &shared, MacLedger &journal)
{
    double perSecond = 0;
    bool ranDry = false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        perSecond = m_perSecond;
        ranDry = std::exchange(m_ranDry, false);
    }
    // About a minute of the lines' use, and never so little that a line
    // that has just started waits for the server; but never more than half
    // the largest lease, or a busy station would lease again at every
    // round, each lease holding its range's lock and the journal's for
    // thousands of rows.
    uint64_t low = uint64_t(std::clamp(std::ceil(perSecond * 60), double(m_settings.least) / 2,
                                       std::max(double(m_settings.most) / 2, double(m_settings.least) / 2)));
    // The lease the lines just took is all they have: the next is taken now.
    if (ranDry)
        low = std::max<uint64_t>(low, uint64_t(m_lastLeaseSize.load()) + 1);
    for (const auto &[range, free] : m_lastFree) {
        if (free >= low || Stopping())
            continue;
        const auto usedUp = m_usedUpUntil.find(range);
        if (usedUp != m_usedUpUntil.end() && m_clock.elapsed() < usedUp->second)
            continue;
        qint64 lease = 0;
        QVector<uint64_t> macs;
        const std::lock_guard<std::timed_mutex> moving(m_moving);
        const MacLedger::ReserveOutcome outcome =
            shared.TakeLease(range.first, range.second, LeaseSize(0, ranDry), m_holder, lease, macs);
        if (outcome == MacLedger::ReserveOutcome::Failed)
            return false;
        if (outcome == MacLedger::ReserveOutcome::RangeUsedUp)
            m_usedUpUntil[range] = m_clock.elapsed() + kUsedUpRetryMs;
        // Not kept here, the lease's addresses stay reserved in the shared
        // ledger under it and go to nobody; the next start gives them back.
        if (!macs.isEmpty() && journal.AddLeased(lease, range.first, range.second, macs))
            m_lastFree[range] = free + uint64_t(macs.size());
    }
    return true;
}

void LeaseKeeper::GiveBack(MacLedger &shared, MacLedger &journal)
{
    if (UnreachableSince().isValid() && !shared.Open())
        return;
    QString error;
    if (!PushOutbox(journal, shared, error))
        return;
    QVector<MacLedger::JournalLease> leases;
    if (!journal.OpenLeases(leases))
        return;
    // The lines have ended: nothing hands these out any more, so they may
    // go back. A lease not given back stays in the journal for the next
    // start of this slot.
    for (const MacLedger::JournalLease &lease : leases) {
        const std::lock_guard<std::timed_mutex> moving(m_moving);
        if (!shared.EndLease(lease.lease, lease.unused) || !journal.DropLease(lease.lease))
            return;
    }
}

void LeaseKeeper::Failed(MacLedger &shared)
{
    // A statement that failed on a server that answers is no outage, and
    // nor is a password it refused: the operator is asked for that.
    if (shared.IsOpen() || shared.Open() || shared.PasswordRefused())
        return;
    NoteUnreachable(shared.Error());
}

void LeaseKeeper::Reached()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_unreachableSince = QDateTime();
    m_noticeGiven = false;
}
