#include "ledger/MacLedger.h"

#include "ledger/MacLedgerSql.h"

#include <QSqlQuery>
#include <QVariant>


// The pools of per-unit values: one number per counter or list, the same at
// every station that shares the ledger, so that their values are keys of one
// table with the addresses.

bool MacLedger::FindValuePool(const QString &name, int &pool)
{
    pool = 0;
    QSqlQuery &find = Prepared("SELECT pool FROM value_pools WHERE name = ?");
    find.bindValue(0, name);
    if (!Exec(find, "cannot be read"))
        return false;
    if (find.next())
        pool = find.value(0).toInt();
    find.finish();
    return true;
}

bool MacLedger::ValuePool(const QString &name, int &pool)
{
    pool = 0;
    if (m_journal && !m_journalLocal) {
        // The shared ledger numbers the pools; the journal keeps the
        // numbers it was told, so a station whose server is away goes on
        // with the pools it used before.
        if (!Ensure())
            return false;
        if (!FindValuePool(name, pool)) {
            Close();
            return false;
        }
        if (pool > 0)
            return true;
        MacLedger *shared = SharedSide();
        if (!shared || !Answered(*shared, shared->ValuePool(name, pool)))
            return false;
        const int number = pool;
        return InWrite("cannot keep the value pool", [&] {
            QSqlQuery &keep = Prepared("INSERT INTO value_pools (pool, name, created_at, created_by) VALUES (?, ?, ?, ?)"
                                       " ON CONFLICT DO NOTHING");
            Bind(keep, {number, name, Now(), m_station});
            return Exec(keep, "cannot keep the value pool");
        });
    }
    const bool done = InWrite("cannot number the value pool", [&] {
        if (!FindValuePool(name, pool))
            return false;
        if (pool > 0)
            return true;
        QSqlQuery &highest = Prepared("SELECT COALESCE(MAX(pool), 0) FROM value_pools");
        if (!Exec(highest, "cannot be read") || !highest.next())
            return false;
        pool = highest.value(0).toInt() + 1;
        highest.finish();
        if (pool > kMaxValuePool)
            return Fail("cannot number the value pool",
                        QStringLiteral("it holds %1 pools of per-unit values already").arg(kMaxValuePool));
        // Two stations naming a new pool at once: the key or the name
        // refuses the second, whose transaction is tried again and finds
        // the first one's number.
        QSqlQuery &add = Prepared("INSERT INTO value_pools (pool, name, created_at, created_by) VALUES (?, ?, ?, ?)");
        Bind(add, {pool, name, Now(), m_station});
        if (!Exec(add, "cannot number the value pool")) {
            m_retryable = true;
            return false;
        }
        return true;
    });
    if (!done)
        pool = 0;
    return done;
}

bool MacLedger::ValuePools(QVector<std::pair<int, QString>> &pools)
{
    pools.clear();
    if (m_journal)
        return SharedValuePools(pools);
    if (!Ensure())
        return false;
    if (!m_valueTables)
        return true;
    QSqlQuery &list = Prepared("SELECT pool, name FROM value_pools ORDER BY pool");
    if (!Exec(list, "cannot be read")) {
        Close();
        return false;
    }
    while (list.next())
        pools.push_back({list.value(0).toInt(), list.value(1).toString()});
    list.finish();
    return true;
}

bool MacLedger::SharedValuePools(QVector<std::pair<int, QString>> &pools)
{
    MacLedger *shared = SharedSide();
    return shared && Answered(*shared, shared->ValuePools(pools));
}
