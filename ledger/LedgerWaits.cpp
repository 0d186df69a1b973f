#include "ledger/LedgerWaits.h"

#include <QSettings>

#include <mutex>

namespace {

std::mutex g_lock;
LedgerWaits g_waits;

// A wait of its key, kept within [least, most].
void Read(const QSettings &settings, const char *key, int least, int most, int &wait)
{
    bool number = false;
    const int value = settings.value(QStringLiteral("ledger/") + QLatin1String(key)).toInt(&number);
    if (number && value >= least && value <= most)
        wait = value;
}

} // namespace

LedgerWaits ReadLedgerWaits(const QSettings &settings)
{
    // The least: a busy line's lock changes hands in milliseconds, and a
    // server across a plant's network answers in well under a tenth of a
    // second. The most: an hour, past which a wait is not a wait.
    constexpr int kHourMs = 3600 * 1000;
    LedgerWaits waits;
    Read(settings, "connectTimeoutS", 1, 3600, waits.connectTimeoutS);
    Read(settings, "lockTimeoutMs", 100, kHourMs, waits.lockTimeoutMs);
    Read(settings, "statementTimeoutMs", 500, kHourMs, waits.statementTimeoutMs);
    Read(settings, "idleInTransactionTimeoutMs", 1000, kHourMs, waits.idleInTransactionTimeoutMs);
    Read(settings, "networkTimeoutMs", 1000, kHourMs, waits.networkTimeoutMs);
    Read(settings, "busyTimeoutMs", 100, kHourMs, waits.busyTimeoutMs);
    return waits;
}

void SetLedgerWaits(const LedgerWaits &waits)
{
    const std::lock_guard<std::mutex> guard(g_lock);
    g_waits = waits;
}

LedgerWaits CurrentLedgerWaits()
{
    const std::lock_guard<std::mutex> guard(g_lock);
    return g_waits;
}
