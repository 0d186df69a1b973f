#include "ledger/LedgerService.h"

#include "ledger/UnitMacs.h"

#include <algorithm>
#include <chrono>

LedgerService::LedgerService(QObject *context, LedgerSpec spec, QString station)
    : m_context(context), m_home(new QObject), m_station(std::move(station)), m_spec(std::move(spec))
{
    m_thread.setObjectName(QStringLiteral("MAC ledger"));
    m_home->moveToThread(&m_thread);
    m_thread.start();
}

LedgerService::~LedgerService()
{
    // The connection belongs to the ledger's thread: it is closed there.
    RunBlockingOn(m_home, [this] { m_ledger.reset(); });
    m_thread.quit();
    m_thread.wait();
    delete m_home;
}

LedgerSpec LedgerService::Spec() const
{
    std::lock_guard<std::mutex> guard(m_specLock);
    return m_spec;
}

void LedgerService::SetSpec(const LedgerSpec &spec)
{
    {
        std::lock_guard<std::mutex> guard(m_specLock);
        m_spec = spec;
    }
    // In turn with the work given before, which is still for the ledger it
    // was given for: a unit's settle goes where its reservation went.
    PostTo(m_home, [this, spec] {
        m_ledger = std::make_unique<MacLedger>(spec, m_station);
        ForgetRefusal();
    });
}

void LedgerService::SetPassword(const QString &password)
{
    {
        std::lock_guard<std::mutex> guard(m_specLock);
        m_spec.password = password;
    }
    PostTo(m_home, [this, password] {
        Ledger().SetPassword(password);
        ForgetRefusal();
    });
}

MacLedger &LedgerService::Ledger()
{
    if (!m_ledger)
        m_ledger = std::make_unique<MacLedger>(Spec(), m_station);
    return *m_ledger;
}

void LedgerService::Run(uint64_t given, const std::function<void(MacLedger &)> &work)
{
    MacLedger &ledger = Ledger();
    if (given <= m_refusedThrough) {
        ledger.Refusing(m_refusal, {[&] { work(ledger); }});
        return;
    }
    const int failures = ledger.OpenFailures();
    work(ledger);
    if (ledger.OpenFailures() == failures)
        return;
    // Everything given while this attempt was under way, a press that
    // queued behind it included, is told the same reason at once.
    m_refusedThrough = m_given.load();
    m_refusal = ledger.Error();
}

void LedgerService::ForgetRefusal()
{
    m_refusedThrough = 0;
    m_refusal.clear();
}

void LedgerService::SetRecordFile(const QString &path)
{
    std::lock_guard<std::mutex> guard(m_specLock);
    m_recordFile = path;
}

void LedgerService::ApplyRange(uint64_t first, uint64_t last, int count, Done done)
{
    QString record;
    {
        std::lock_guard<std::mutex> guard(m_specLock);
        record = m_recordFile;
    }
    Ask([=](MacLedger &ledger) { return LedgerFreeAddresses(ledger, first, last, count, true, record); },
        std::move(done));
}

void LedgerService::FindFree(uint64_t first, uint64_t last, int count, Done done)
{
    Ask([=](MacLedger &ledger) { return LedgerFreeAddresses(ledger, first, last, count, false); }, std::move(done));
}

void LedgerService::PostSettle(QVector<uint64_t> macs, WriteFate fate, bool adopted,
                               std::function<void(const QString &)> tell)
{
    if (macs.isEmpty())
        return;
    const MacStatus status = MacStatusAfter(fate, adopted);
    Post([macs = std::move(macs), status, tell = std::move(tell)](MacLedger &ledger) {
        if (!ledger.Settle(macs, status))
            tell(SettleFailureText(macs, status, ledger.Error()));
    });
}

LedgerServiceEnds::~LedgerServiceEnds()
{
    for (std::future<void> &ending : m_ending)
        ending.wait();
}

void LedgerServiceEnds::End(std::unique_ptr<LedgerService> service)
{
    if (!service)
        return;
    auto shared = std::make_shared<std::unique_ptr<LedgerService>>(std::move(service));
    EndWork([shared] { shared->reset(); });
}

void LedgerServiceEnds::EndWork(std::function<void()> work)
{
    // Those that have ended are let go, so a long session keeps none.
    m_ending.erase(std::remove_if(m_ending.begin(), m_ending.end(),
                                  [](const std::future<void> &ending) {
                                      return ending.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
                                  }),
                   m_ending.end());
    m_ending.push_back(std::async(std::launch::async, std::move(work)));
}
