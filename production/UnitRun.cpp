#include "production/UnitRun.h"

#include <algorithm>

#include <QCryptographicHash>
#include <QDateTime>

#include "image/PreBurnCheck.h"
#include "image/ReadBackDecoder.h"
#include "image/WriteImageBuilder.h"
#include "link/Frame.h"
#include "mac/MacAddress.h"
#include "mac/MacProvisioner.h"
#include "production/UnitSupply.h"
#include "production/UnitVerify.h"
#include "items/ItemRows.h"

namespace {

// The bytes two reads share, compared; false when they share none.
bool SameWhereBothRead(uint16_t firstA, const QByteArray &a, uint16_t firstB, const QByteArray &b)
{
    const int from = std::max<int>(firstA, firstB);
    const int to = std::min<int>(firstA + int(a.size()), firstB + int(b.size()));
    if (to <= from)
        return false;
    return a.mid(from - firstA, to - from) == b.mid(from - firstB, to - from);
}

QString WriteFailure(WriteFate fate)
{
    switch (fate) {
    case WriteFate::NotSent:
        return QStringLiteral("Write: nothing was sent to the unit; nothing was burnt.");
    case WriteFate::Refused:
        return QStringLiteral("Write: the unit refused it.");
    case WriteFate::NoAnswer:
        return QStringLiteral("Write: sent, but the unit gave no good answer; it may hold the new values. "
                              "Its MAC addresses are not used again.");
    case WriteFate::Acknowledged:
        break;
    }
    return QStringLiteral("Write failed.");
}


// Whether the unit whose bytes (from OTP byte first on) were just read is
// the line's last unit, still in the fixture.
bool IsLastUnit(const LastUnit *last, const ItemRows &rows, uint16_t first, const QByteArray &bytes)
{
    if (!last || last->Empty() || bytes.isEmpty())
        return false;
    const auto *unit = reinterpret_cast<const uint8_t *>(bytes.constData());
    return last->Is(first, bytes, HeldUnitMacs(rows, first, unit, int(bytes.size())));
}

// How a line knows the unit of an outcome again: the addresses that went
// into it, and its bytes as the read back found them, else as the frame left
// them (passed) or as they were before it (failed).
LastUnit KnownUnit(const UnitOutcome &out)
{
    LastUnit unit;
    if (out.fate == WriteFate::Acknowledged || out.fate == WriteFate::NoAnswer)
        unit.macs = out.macs;
    const bool passed = out.report.Passed();
    if (!out.after.isEmpty()) {
        // One first for both: the read back's.
        unit.first = kReadFirst;
        unit.after = out.after;
        if (!passed && out.unitFirst == kReadFirst)
            unit.before = out.unitBytes;
    } else {
        unit.first = out.unitFirst;
        if (passed)
            unit.after = out.expected;
        else
            unit.before = out.unitBytes;
    }
    return unit;
}

QString Sha256(const char *bytes, int length)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(QByteArrayView(bytes, std::max(length, 0)), QCryptographicHash::Sha256).toHex());
}

void AddReason(UnitReport &report, const QString &reason)
{
    if (reason.isEmpty())
        return;
    report.reason = report.reason.isEmpty() ? reason : report.reason + QLatin1Char('\n') + reason;
}

} // namespace

WriteFate WriteFateOf(const LinkReply &reply)
{
    switch (reply.answer) {
    case LinkReply::Answer::NotSent:
        return WriteFate::NotSent;
    case LinkReply::Answer::Ok:
        return WriteFate::Acknowledged;
    case LinkReply::Answer::Refused:
        return WriteFate::Refused;
    case LinkReply::Answer::NoAnswer:
        break;
    }
    return WriteFate::NoAnswer;
}

QString RecordStep(const RecordOutcome &record)
{
    switch (record.status) {
    case RecordOutcome::Recorded:
        return kStepOk;
    case RecordOutcome::Failed:
        return kStepFailed;
    case RecordOutcome::NothingToRecord:
        break;
    }
    return kStepSkipped;
}

bool LastUnit::Is(uint16_t unitFirst, const QByteArray &unit, const QVector<uint64_t> &held) const
{
    if (!macs.isEmpty() && held == macs)
        return true;
    return (!before.isEmpty() && SameWhereBothRead(first, before, unitFirst, unit))
           || (!after.isEmpty() && SameWhereBothRead(first, after, unitFirst, unit));
}

UnitRun::UnitRun(LinkSession &link, UnitSupply *supply, UnitRunEvents &events, const std::atomic<bool> &stop)
    : m_link(link), m_supply(supply), m_events(events), m_stop(stop), m_abandon(m_never)
{
}

UnitRun::UnitRun(LinkSession &link, UnitSupply *supply, UnitRunEvents &events, const std::atomic<bool> &stop,
                 const std::atomic<bool> &abandon)
    : m_link(link), m_supply(supply), m_events(events), m_stop(stop), m_abandon(abandon)
{
}

UnitOutcome UnitRun::Run(const UnitPlan &plan, const LastUnit *last)
{
    UnitOutcome out;
    bool waited = false; // the line's last unit was found still there, and waited for
    for (;;) {
        out = UnitOutcome();
        out.written = plan.rows;
        UnitReport &report = out.report;
        if (plan.scope == UnitPlan::Scope::Unit) {
            if (!waited)
                m_events.OnStep(UnitStep::WaitingForUnit);
            const LinkReply reply = m_link.Exchange(LinkRequest::Connect(plan.setting), m_stop);
            if (!reply.Ok()) {
                report.connect = kStepFailed;
                out.portProblem = reply.portProblem;
                report.stopped = Stopped();
                report.reason = report.stopped           ? QStringLiteral("Stopped while waiting for the unit.")
                                : out.portProblem.isEmpty() ? QStringLiteral("Connect: the unit did not answer.")
                                                            : QStringLiteral("Connect: ") + out.portProblem;
                // A stopped connect keeps the port for the disconnect that lets
                // a unit go which may have connected meanwhile.
                if (report.stopped && reply.portProblem.isEmpty())
                    LetGo(out);
                // Between two looks at the last unit: it is still the one known.
                if (waited)
                    out.unit = *last;
                return out;
            }
            report.connect = kStepOk;
        }
        WriteSteps(plan, last, out);
        if (!out.stillThere)
            break;
        // Let go and wait for the unit to leave; the next announcement
        // after its silence is the next unit's.
        LetGo(out);
        if (!waited)
            m_events.OnStep(UnitStep::RemoveUnit);
        waited = true;
        // A unit swapped in without a silence long enough keeps the port
        // busy: the line looks again now and then, and takes a unit that is
        // not the last one at once.
        const LinkReply waitReply = m_link.Exchange(
            LinkRequest::AwaitDeparture(plan.setting, plan.departureQuietMs, std::max(plan.departureQuietMs * 3, 3000)),
            m_stop);
        const bool left = waitReply.Ok() && out.report.disconnect == kStepOk;
        out.report.stopped = Stopped();
        if (!left && !Stopped() && out.report.disconnect == kStepOk && waitReply.answer == LinkReply::Answer::NoAnswer)
            continue;
        // Once the port has been silent, the next unit to announce itself is
        // another, even one with the same bytes (a blank unit after a blank
        // one that failed); until then the line still knows this one.
        if (!left)
            out.unit = *last;
        return out;
    }
    UnitReport &report = out.report;
    out.attempted = true;
    if (plan.scope == UnitPlan::Scope::Unit) {
        if (out.fate == WriteFate::Acknowledged && plan.verify && !Stopped())
            Verify(out);
    }
    if (out.fate == WriteFate::Acknowledged) {
        // The record was on its way to the disk during the read back; the
        // addresses become written only once it is there.
        PendingRecord &pending = m_pendingRecord;
        out.record = AppendMacRecordWaiting(
            pending.Wait(), out.written, plan.request.recordPath, [this] { return Stopped(); },
            [this](const QString &waiting) { m_events.OnNote(waiting, 3); });
        m_pendingRecord = PendingRecord();
        report.record = RecordStep(out.record);
        if (out.record.status == RecordOutcome::Failed) {
            m_events.OnNote(QStringLiteral("Open file fail "), 2);
            m_events.OnNote(out.record.error, 2);
            AddReason(report, QStringLiteral("Record: ") + out.record.error);
        }
        if (m_supply)
            m_supply->Settle(FateAfterRecord(WriteFate::Acknowledged, out.record), m_ahead);
    }
    if (plan.scope == UnitPlan::Scope::Unit) {
        if (report.stopped || Stopped())
            report.stopped = true;
        LetGo(out);
    }
    SettleLedger(out);
    if (plan.showNext && m_supply && plan.request.fromLedger && !out.macs.isEmpty() && out.fate != WriteFate::NotSent) {
        out.nextAsked = true;
        out.next = m_supply->NextAddresses(plan.request.start, plan.request.end, int(out.macs.size()));
    }
    // How the line knows this unit while it stays in the fixture.
    out.unit = KnownUnit(out);
    RecordHistory(plan, out);
    return out;
}

void UnitRun::RecordHistory(const UnitPlan &plan, const UnitOutcome &out)
{
    UnitSupply *supply = m_supply;
    for (int i = 0; !supply && i < m_values.size(); ++i)
        supply = m_values.at(i);
    const UnitReport &report = out.report;
    // A unit stopped before anything went out holds nothing to find it by,
    // and a stop must not wait for a ledger that is locked.
    if (!supply || (report.stopped && report.writtenSha256.isEmpty()))
        return;
    UnitHistory record;
    // A unit is known by its scanned code, else by its serial number (its
    // first value per unit), else by its first address.
    if (!report.values.isEmpty()) {
        for (int i = 0; i < plan.perUnit.size() && record.identity.isEmpty(); ++i) {
            if (plan.perUnit.at(i).kind == PerUnitSource::Kind::Scan)
                record.identity = plan.perUnit.at(i).Identity(out.valueKeys.value(i));
        }
        if (record.identity.isEmpty() && !plan.perUnit.isEmpty())
            record.identity = plan.perUnit.front().Identity(out.valueKeys.value(0));
    }
    if (record.identity.isEmpty() && !report.macs.isEmpty())
        record.identity = report.macs.front();
    record.port = plan.request.port;
    record.unit = plan.request.unit;
    record.job = plan.job;
    record.operatorId = plan.operatorId;
    record.at = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
    record.verdict = OutcomeName(report.Verdict());
    record.reason = report.reason;
    record.macs = report.macs;
    record.values = report.values;
    record.writtenSha256 = report.writtenSha256;
    record.readSha256 = report.readSha256;
    supply->RecordUnit(record);
}

void UnitRun::WriteSteps(const UnitPlan &plan, const LastUnit *last, UnitOutcome &out)
{
    m_events.OnWriteUnderWay(true);
    struct WriteOver
    {
        UnitRunEvents &events;
        ~WriteOver() { events.OnWriteUnderWay(false); }
    } over{m_events};
    UnitReport &report = out.report;
    MemoryItemRows &rows = out.written;
    const bool wholeUnit = plan.scope == UnitPlan::Scope::Unit;
    uint8_t payload[kMaxPayload] = {};
    int32_t length = 0;
    BuildWritePayload(rows, payload, length);
    uint16_t first = 0;
    uint16_t lastByte = 0;
    if (length >= 4) {
        first = uint16_t(payload[0] | (payload[1] << 8));
        lastByte = uint16_t(payload[2] | (payload[3] << 8));
    }
    bool read = true;
    // Without the look at the unit, the read back's bytes before the write
    // are read on their own.
    if (!plan.check && plan.verify && wholeUnit) {
        const LinkReply reply = m_link.Exchange(LinkRequest::Read(kReadFirst, kReadLast), m_stop);
        if (reply.Ok())
            out.before = reply.bytes.left(kReadLast - kReadFirst + 1);
        else
            report.verify = kStepFailed;
        read = reply.Ok();
    }
    // A line without the look still reads the unit, only to know its last
    // unit again: burnt twice without looking, it would hold two units'
    // addresses.
    if (!plan.check && read && last && !last->Empty()) {
        uint16_t lookFirst = first;
        uint16_t lookLast = lastByte;
        UnitCheckRange(rows, lookFirst, lookLast);
        QByteArray bytes = out.before;
        uint16_t bytesFirst = kReadFirst;
        if (bytes.isEmpty()) {
            bytes = m_link.Exchange(LinkRequest::Read(lookFirst, lookLast, true), m_stop).bytes;
            bytesFirst = lookFirst;
        }
        if (IsLastUnit(last, rows, bytesFirst, bytes)) {
            out.stillThere = true;
            return;
        }
    }
    if (plan.check) {
        UnitCheckRange(rows, first, lastByte);
        // One read serves the look at the unit and the read back's "before".
        if (plan.verify && wholeUnit) {
            first = std::min<uint16_t>(first, kReadFirst);
            lastByte = std::max<uint16_t>(lastByte, kReadLast);
        }
        const LinkReply reply = m_link.Exchange(LinkRequest::Read(first, lastByte, true), m_stop);
        read = reply.Ok();
        if (read) {
            out.unitFirst = first;
            out.unitBytes = reply.bytes;
            if (first == kReadFirst)
                out.before = reply.bytes.left(kReadLast - kReadFirst + 1);
        }
        // The line's last unit, still in the fixture, is not tried again.
        if (read && IsLastUnit(last, rows, first, reply.bytes)) {
            out.stillThere = true;
            return;
        }
    }
    if (wholeUnit)
        m_events.OnStep(UnitStep::Writing);
    m_link.Debug(QStringLiteral("WRITE Start......"), 5);
    const auto notSent = [&](const QString &refusal, const char *line) {
        if (line)
            m_link.Debug(QString::fromLatin1(line), 2);
        out.refusal = refusal;
        out.fate = WriteFate::NotSent;
        if (m_supply)
            m_supply->Settle(WriteFate::NotSent, {});
        SettleValues(plan, WriteFate::NotSent, false);
        m_link.Debug(QStringLiteral("WRITE Fail!"), 2);
        report.write = kStepFailed;
        report.stopped = report.stopped || Stopped();
        AddReason(report, report.stopped && refusal.isEmpty() ? QStringLiteral("Stopped before the write; nothing was burnt.")
                          : refusal.isEmpty()                  ? WriteFailure(WriteFate::NotSent)
                                                               : QStringLiteral("Write refused before anything was burnt:\n")
                                                                     + refusal);
    };
    if (!read) {
        if (plan.check)
            report.check = kStepFailed;
        notSent(QString(), plan.check ? "Unit Read Fail!" : nullptr);
        if (!report.stopped)
            report.reason = QStringLiteral("The unit could not be read before its write; nothing was burnt.");
        return;
    }
    const uint8_t *unit = plan.check ? reinterpret_cast<const uint8_t *>(out.unitBytes.constData()) : nullptr;
    const int unitLength = plan.check ? int(out.unitBytes.size()) : 0;

    // The unit's values, taken now, go into its rows and its frame; a unit
    // whose values cannot be taken, or whose record or log line could not
    // be kept, is not written.
    UnitSupply *const supply = m_supply;
    UnitMacs addresses;
    if (plan.request.fromLedger && !supply && CountMacRows(rows) > 0) {
        addresses.ok = false;
        addresses.unavailable = true;
        addresses.message = QStringLiteral("The unit is not written: no MAC ledger hands out its addresses.");
    } else {
        const int number = plan.request.unit;
        const UnitMacsTaker take = [supply, number](uint64_t start, uint64_t end, const QVector<uint64_t> &held,
                                                    const QString &port) {
            return supply->Take(start, end, held, port, number);
        };
        const GivenMacsTaker takeGiven = supply ? GivenMacsTaker([supply, number](const QVector<uint64_t> &given,
                                                                                  const QVector<uint64_t> &held,
                                                                                  const QString &port, bool force) {
            return supply->TakeGiven(given, held, port, force, number);
        })
                                                : GivenMacsTaker();
        addresses = AddressUnit(rows, plan.request, take, takeGiven, out.unitFirst, unit, unitLength);
    }
    if (!addresses.note.isEmpty())
        m_events.OnNote(addresses.note, 3);
    if (!addresses.ok) {
        // A stop that ended the wait for the ledger ends the unit as
        // stopped, not as one the ledger could not serve.
        const bool stopped = Stopped();
        out.rangeUsedUp = addresses.message == QLatin1String(kMacOutOfRange);
        out.unavailable = addresses.unavailable && !stopped;
        out.conflict = addresses.conflict;
        notSent(stopped ? QString() : addresses.message, "Unit Check Fail!");
        return;
    }
    out.macs = addresses.macs;
    UnitMacs valueRefusal;
    if (!TakeValues(plan, rows, unit, unitLength, out, valueRefusal)) {
        const bool stopped = Stopped();
        out.unavailable = valueRefusal.unavailable && !stopped;
        notSent(stopped ? QString() : valueRefusal.message, "Unit Check Fail!");
        return;
    }
    if (!out.macs.isEmpty() || !out.values.isEmpty())
        BuildWritePayload(rows, payload, length);
    if (plan.check) {
        const PreBurnJudgement judgement = CheckUnitForWrite(rows, out.unitFirst, unit, unitLength, payload, length);
        report.check = judgement.Refused() ? kCheckConflict : kStepOk;
        if (judgement.Refused()) {
            notSent(PreBurnConflictMessage(judgement), "Unit Check Fail!");
            return;
        }
    }
    QString why;
    if (!m_events.MayBurn(why)) {
        out.unavailable = true;
        notSent(why, nullptr);
        return;
    }
    if (Stopped()) {
        notSent(QString(), nullptr);
        return;
    }
    out.fate = WriteFateOf(
        m_link.Exchange(LinkRequest::Write(QByteArray(reinterpret_cast<const char *>(payload), length)), m_stop));
    const bool acknowledged = out.fate == WriteFate::Acknowledged;
    m_link.Debug(acknowledged ? QStringLiteral("WRITE Success!") : QStringLiteral("WRITE Fail!"), acknowledged ? 4 : 2);
    report.write = acknowledged ? kStepOk : kStepFailed;
    report.uncertain = out.fate == WriteFate::NoAnswer;
    // Only a frame that went out put addresses into the unit.
    if (out.fate == WriteFate::Acknowledged || out.fate == WriteFate::NoAnswer) {
        report.macs = MacAddresses(rows);
        report.values = out.values;
        report.writtenSha256 = Sha256(reinterpret_cast<const char *>(payload) + 4, length - 4);
    }
    if (out.fate != WriteFate::NotSent && unit) {
        // What the unit holds now, as far as the frame tells: its bytes
        // before with the frame's bits added.
        out.expected = out.unitBytes;
        const OtpImage image = PayloadImage(payload, length);
        for (int i = 0; i < out.expected.size(); ++i) {
            const int at = out.unitFirst + i;
            if (at < OtpImage::kBytes)
                out.expected[i] = char(uint8_t(out.expected[i]) | image.bytes[size_t(at)]);
        }
    }
    m_ahead = UnitSupply::NextUnit();
    if (plan.request.fromLedger && !Stopped()
        && (plan.next == UnitPlan::Next::Always || (plan.next == UnitPlan::Next::IfWritten && acknowledged)))
        m_ahead = {plan.request.start, plan.request.end, CountMacRows(rows), plan.request.port,
                   plan.request.unit > 0 ? plan.request.unit + 1 : 0};
    // The values' trace is the ledger itself: they are settled with the
    // frame's fate, not after the record file, which holds addresses only.
    SettleValues(plan, out.fate,
                 !Stopped() && (plan.next == UnitPlan::Next::Always || (plan.next == UnitPlan::Next::IfWritten && acknowledged)));
    if (!acknowledged) {
        if (m_supply)
            m_supply->Settle(out.fate, m_ahead);
        report.stopped = Stopped() && out.fate == WriteFate::NotSent;
        AddReason(report, report.stopped ? QStringLiteral("Stopped before the write; nothing was burnt.")
                                         : WriteFailure(out.fate));
        return;
    }
    const QString macs = MacsWrittenLine(rows);
    if (!macs.isEmpty())
        m_events.OnNote(macs, 4);
    if (!out.values.isEmpty())
        m_events.OnNote(QStringLiteral("Values written: ") + out.values.join(QStringLiteral(", ")), 4);
    // The record goes to the disk while the unit is read back.
    m_pendingRecord = AppendMacRecordPending(rows, plan.request.recordPath);
}

void UnitRun::Verify(UnitOutcome &out)
{
    m_events.OnStep(UnitStep::Verifying);
    // A read that fails, or finds bits missing, is made once more before
    // the verdict: an answer that crossed the request (a late repeat of the
    // read before the write) must not scrap a good unit.
    VerifyResult result;
    bool read = false;
    for (int attempt = 1; attempt <= 2 && !Stopped(); ++attempt) {
        const LinkReply reply = m_link.Exchange(LinkRequest::Read(kReadFirst, kReadLast), m_stop);
        if (!reply.Ok())
            continue;
        read = true;
        out.after = reply.bytes;
        result = VerifyWrittenRows(out.written, out.before, reply.bytes);
        if (result.Ok())
            break;
    }
    out.verifyMessages = result.messages;
    if (read)
        out.report.readSha256 = Sha256(out.after.constData(), int(out.after.size()));
    if (!read) {
        out.report.verify = kStepFailed;
        AddReason(out.report, Stopped() ? QStringLiteral("Stopped before the unit was verified.")
                                        : QStringLiteral("Verify: the unit could not be read back."));
        return;
    }
    out.report.verify = result.Ok() ? kStepOk : kStepFailed;
    if (!result.Ok())
        AddReason(out.report, result.messages.join(QLatin1Char('\n')));
}

void UnitRun::LetGo(UnitOutcome &out)
{
    m_events.OnStep(UnitStep::LettingGo);
    // A stop does not keep the unit from being let go: one left connected
    // would not announce itself to the next run. Only abandon ends the wait.
    out.report.NoteDisconnect(m_link.Exchange(LinkRequest::Disconnect(), m_abandon).Ok());
}

void UnitRun::SettleLedger(UnitOutcome &out)
{
    if ((!m_supply && m_values.isEmpty()) || out.report.write == kStepSkipped)
        return;
    // No unit counts as done before the ledger knows its fate.
    QVector<UnitSupply *> supplies = m_values;
    if (m_supply)
        supplies.prepend(m_supply);
    out.report.ledger = kStepOk;
    for (UnitSupply *supply : supplies) {
        if (!supply || supply->Settled())
            continue;
        out.unsettled = true;
        out.report.ledger = kStepFailed;
        m_events.OnNote(supply->Error(), 2);
        AddReason(out.report, supply->Error());
    }
}

bool UnitRun::TakeValues(const UnitPlan &plan, MemoryItemRows &rows, const uint8_t *unit, int unitLength,
                         UnitOutcome &out, UnitMacs &refusal)
{
    for (int i = 0; i < plan.perUnit.size(); ++i) {
        const PerUnitSource &source = plan.perUnit.at(i);
        UnitSupply *const supply = m_values.value(i);
        const int row = TickedRowNamed(rows, source.row);
        if (!supply || source.pool <= 0 || row < 0) {
            refusal.ok = false;
            refusal.unavailable = true;
            refusal.message = QStringLiteral("The unit is not written: no ledger hands out the values of %1.").arg(source.row);
            return false;
        }
        // A unit whose write got no sure answer holds its value already, and
        // takes it again rather than a second one over it.
        uint64_t held = 0;
        QString field;
        if (unit && DecodeRowText(rows.text(row, kColBit), out.unitFirst, unit, unitLength, field))
            held = source.KeyOfHeld(field);
        UnitMacs taken;
        if (source.kind == PerUnitSource::Kind::Scan) {
            // The code is the unit's own: the ledger holds it once, and one
            // already on a unit is refused.
            QString why;
            if (!CheckScannedCode(source, source.code, why)) {
                refusal.ok = false;
                refusal.message = QStringLiteral("The unit is not written: ") + why + QLatin1Char('.');
                return false;
            }
            taken = supply->TakeGiven({source.CodeKey()}, {held}, plan.request.port, false, plan.request.unit);
            if (!taken.ok && taken.conflict)
                taken.message = QStringLiteral("The unit is not written: the code %1 scanned for %2 is already on %3.")
                                    .arg(source.code, source.row, taken.conflicts.join(QStringLiteral("; ")));
            if (taken.ok && taken.macs.isEmpty())
                taken.macs << source.CodeKey(); // the unit holds it already
        } else {
            taken = supply->Take(source.FirstKey(), source.LastKey(), {held}, plan.request.port, plan.request.unit);
        }
        if (!taken.note.isEmpty())
            m_events.OnNote(taken.note, 3);
        if (!taken.ok || taken.macs.size() != 1) {
            refusal = taken;
            refusal.ok = false;
            // A pool used up is news for the line, not a ledger that failed.
            if (taken.message == QLatin1String(kMacOutOfRange)) {
                refusal.message = source.UsedUpText();
                out.valuesUsedUp = true;
            }
            return false;
        }
        const QString text = source.ValueText(taken.macs.front());
        rows.setText(row, kColWrite, text);
        out.values << source.row + QLatin1Char('=') + text;
        out.valueKeys << taken.macs.front();
    }
    return true;
}

void UnitRun::SettleValues(const UnitPlan &plan, WriteFate fate, bool ahead)
{
    for (int i = 0; i < plan.perUnit.size() && i < m_values.size(); ++i) {
        if (!m_values.at(i))
            continue;
        const PerUnitSource &source = plan.perUnit.at(i);
        UnitSupply::NextUnit next;
        // A code comes with its unit: nothing is reserved ahead for it.
        if (ahead && source.kind != PerUnitSource::Kind::Scan)
            next = {source.FirstKey(), source.LastKey(), 1, plan.request.port,
                    plan.request.unit > 0 ? plan.request.unit + 1 : 0};
        m_values.at(i)->Settle(fate, next);
    }
}
