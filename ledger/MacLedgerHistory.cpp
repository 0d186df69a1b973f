/*
 * Writes unit records into unit_history with their search keys beside them, and reads them back by
 * key, in pages, or as a journal's backlog. Writes run inside InWrite, while the reads go through
 * ReadHistory, whose ascending id order both the paging and the backlog depend on. On a journal,
 * searches and walks are answered by the shared ledger, whereas adding, reading the outbox and
 * clearing it work on the journal's own tables. A backlog is read first and then cleared up to an
 * id.
 */
#include "ledger/MacLedger.h"

#include "ledger/MacLedgerSql.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlQuery>
#include <QVariant>

// The units' history: one record per unit attempt, found again by each MAC
// address, value or code it holds through unit_history_keys.

namespace {

// Only the first equals sign splits, so "a=b=c" is kept as key "a" with value "b=c". A key given
// twice keeps its last value.
QString ValuesText(const QStringList &values)
{
    QJsonObject object;
    for (const QString &value : values) {
        const int equals = int(value.indexOf(QLatin1Char('=')));
        object.insert(value.left(equals), value.mid(equals + 1));
    }
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// The entries come back in the JSON object's key order, not the order they were given in. Empty or
// unparsable text gives an empty list.
QStringList ValuesOf(const QString &text)
{
    QStringList values;
    const QJsonObject object = QJsonDocument::fromJson(text.toUtf8()).object();
    for (auto value = object.constBegin(); value != object.constEnd(); ++value)
        values << value.key() + QLatin1Char('=') + value.value().toString();
    return values;
}

// A text column's value: the tables keep no NULL texts.
QVariant Text(const QString &text)
{
    return text.isNull() ? QVariant(QStringLiteral("")) : QVariant(text);
}

} // namespace

bool MacLedger::AddUnitHistory(const UnitHistory &record)
{
    return AddUnitHistories({record});
}

bool MacLedger::AddUnitHistories(const QVector<UnitHistory> &records)
{
    if (records.isEmpty())
        return true;
    // A journal keeps them until its shared ledger has them (see
    // ReadHistory): a unit's record never waits for the server.
    return InWrite("cannot keep the unit's history", [&] {
        for (const UnitHistory &record : records) {
            // Each number is taken after the previous record's insert, so MAX(id) + 1 counts up
            // within a batch too: 7 gives 8, then 9. An empty table starts at 1. The PostgreSQL
            // sequence keeps two connections writing at once from drawing the same number.
            QSqlQuery &next = m_spec.kind == LedgerSpec::Postgres && !m_journal
                                  ? Prepared("SELECT nextval('unit_history_seq')")
                                  : Prepared("SELECT COALESCE(MAX(id), 0) + 1 FROM unit_history");
            if (!Exec(next, "cannot keep the unit's history") || !next.next())
                return false;
            const qint64 id = next.value(0).toLongLong();
            next.finish();
            QSqlQuery &add = Prepared(
                "INSERT INTO unit_history (id, identity, station, port, unit, operator, job, at, verdict, reason, macs,"
                " unit_values, written_sha256, read_sha256) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
            // The order must match the column list above, since values are bound by position. A
            // unit of zero or less is stored as NULL, which ReadHistory turns back into 0.
            const QVariant values[] = {id,
                                       Text(record.identity),
                                       Text(record.station.isEmpty() ? m_station : record.station),
                                       Text(record.port),
                                       record.unit > 0 ? QVariant(record.unit) : QVariant(),
                                       Text(record.operatorId),
                                       Text(record.job),
                                       Text(record.at),
                                       Text(record.verdict),
                                       Text(record.reason),
                                       Text(record.macs.join(QLatin1Char(','))),
                                       Text(ValuesText(record.values)),
                                       Text(record.writtenSha256),
                                       Text(record.readSha256)};
            for (int i = 0; i < int(std::size(values)); ++i)
                add.bindValue(i, values[i]);
            if (!Exec(add, "cannot keep the unit's history"))
                return false;
            // These rows are what FindUnits searches; a record without them would be reached only
            // by walking the ids.
            QSqlQuery &key = Prepared("INSERT INTO unit_history_keys (key, id) VALUES (?, ?)");
            for (const QString &text : record.Keys()) {
                key.bindValue(0, text);
                key.bindValue(1, id);
                if (!Exec(key, "cannot keep the unit's history"))
                    return false;
            }
        }
        return true;
    });
}

// The condition is pasted into the SQL, so it must be fixed text with exactly one placeholder,
// filled from bound. Records are appended, not replaced, and on failure closing the ledger is left
// to the caller.
bool MacLedger::ReadHistory(const char *where, const QVariant &bound, int limit, QVector<UnitHistory> &records)
{
    QSqlQuery query(m_db);
    const QString sql =
        QStringLiteral("SELECT id, identity, station, port, unit, operator, job, at, verdict, reason, macs,"
                       " unit_values, written_sha256, read_sha256 FROM unit_history WHERE %1 ORDER BY id LIMIT %2")
            .arg(QLatin1String(where))
            .arg(limit);
    query.prepare(sql);
    query.bindValue(0, bound);
    if (!Exec(query, "cannot be read"))
        return false;
    while (query.next()) {
        UnitHistory record;
        record.id = query.value(0).toLongLong();
        record.identity = query.value(1).toString();
        record.station = query.value(2).toString();
        record.port = query.value(3).toString();
        record.unit = query.value(4).toInt();
        record.operatorId = query.value(5).toString();
        record.job = query.value(6).toString();
        record.at = query.value(7).toString();
        record.verdict = query.value(8).toString();
        record.reason = query.value(9).toString();
        // Skipping empty parts makes an empty column an empty list instead of one empty address.
        record.macs = query.value(10).toString().split(QLatin1Char(','), Qt::SkipEmptyParts);
        record.values = ValuesOf(query.value(11).toString());
        record.writtenSha256 = query.value(12).toString();
        record.readSha256 = query.value(13).toString();
        records << record;
    }
    return true;
}

bool MacLedger::FindUnits(const QString &value, QVector<UnitHistory> &records)
{
    records.clear();
    if (m_journal) {
        MacLedger *shared = SharedSide();
        return shared && Answered(*shared, shared->FindUnits(value, records));
    }
    if (!Ensure())
        return false;
    if (!m_valueTables)
        return true;
    // Keys are few per unit: every record of a busy line's year is found
    // through the key's index, never by a walk.
    constexpr int kMostRecords = 10000;
    // IN yields a record once even if several of its key rows match. Beyond the limit the newest
    // records are the ones left out, as the lowest ids come first.
    if (!ReadHistory("id IN (SELECT id FROM unit_history_keys WHERE key = ?)", UnitHistoryKey(value), kMostRecords,
                     records)) {
        Close();
        return false;
    }
    return true;
}

// A visitor returning false ends the walk early, which still counts as success; false from here
// means a failed read.
bool MacLedger::ForEachUnit(const std::function<bool(const UnitHistory &)> &visit)
{
    if (m_journal) {
        MacLedger *shared = SharedSide();
        return shared && Answered(*shared, shared->ForEachUnit(visit));
    }
    if (!Ensure())
        return false;
    if (!m_valueTables)
        return true;
    constexpr int kPage = 1024;
    qint64 after = 0;
    for (;;) {
        // A new list for each page, because ReadHistory appends. The page is fully read before the
        // first visit, so no query stays open while the visitor runs.
        QVector<UnitHistory> records;
        if (!ReadHistory("id > ?", after, kPage, records)) {
            Close();
            return false;
        }
        for (const UnitHistory &record : records) {
            if (!visit(record))
                return true;
        }
        // A short page is the last: 2500 records come as 1024, 1024 and 452. Exactly 1024 cost one
        // more, empty read.
        if (records.size() < kPage)
            return true;
        after = records.back().id;
    }
}

bool MacLedger::ReadHistoryOutbox(int limit, QVector<UnitHistory> &records)
{
    records.clear();
    if (!Ensure())
        return false;
    if (!ReadHistory("id > ?", qint64(0), limit, records)) {
        Close();
        return false;
    }
    return true;
}

// Records added since the read have higher ids and stay: after reading 1 to 50, clearing up to 50
// leaves 51.
bool MacLedger::ClearHistoryOutbox(qint64 upTo)
{
    if (upTo <= 0)
        return true;
    return InWrite("cannot clear the history's outbox", [&] {
        QSqlQuery &keys = Prepared("DELETE FROM unit_history_keys WHERE id <= ?");
        keys.bindValue(0, upTo);
        QSqlQuery &drop = Prepared("DELETE FROM unit_history WHERE id <= ?");
        drop.bindValue(0, upTo);
        return Exec(keys, "cannot clear the history's outbox") && Exec(drop, "cannot clear the history's outbox");
    });
}
