// The judgement of a unit before it is burnt: every ticked row against the
// unit's bytes, in the flow a write run takes (payload built, check range
// widened, unit read, payload reduced or refused).

#include <QtTest>

#include "image/PreBurnCheck.h"
#include "image/WriteImageBuilder.h"
#include "items/ItemRows.h"
#include "tests/support/OtpTestSupport.h"

namespace {

// "+463:416=0x020000000012 ETH1_MAC_ADDR": a leading "+" ticks the row.
void AddRows(MemoryItemRows &rows, const QStringList &specs)
{
    for (const QString &spec : specs) {
        // The row's name may contain spaces, since only the first space splits it from the field.
        // Without "=" in the field the Write text is empty.
        const bool ticked = spec.startsWith(u'+');
        const QString body = ticked ? spec.mid(1) : spec;
        const QString field = body.section(u' ', 0, 0);
        const int row = AppendItemRow(rows, {field.section(u'=', 0, 0), QString(), field.section(u'=', 1),
                                             body.section(u' ', 1), QString()});
        rows.setTicked(row, ticked);
    }
}

QString Hex(const uint8_t *bytes, int32_t length)
{
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(bytes), length).toHex(' '));
}

} // namespace

// judge() plays one write run per data row with a simulated unit; the last slot tests the widening
// of the check range alone.
class TestPreBurnCheck : public QObject
{
    Q_OBJECT

private slots:
    void judge_data();
    void judge();
    void checkRangeCoversZeroBytesOfFields();
};

void TestPreBurnCheck::judge_data()
{
    QTest::addColumn<QStringList>("rows");
    QTest::addColumn<QString>("otp");
    QTest::addColumn<int>("unitBytes"); // how many bytes the unit sends; -1 all asked for
    QTest::addColumn<QStringList>("verdicts");
    QTest::addColumn<QString>("toBurn");  // reduced payload; empty when refused
    QTest::addColumn<QString>("message"); // in the refusal's words; empty when none

    // Shared by the next four rows, which differ only in what byte 1 of the unit already holds.
    const QStringList byte1{"+15:8=0xAB BYTE1"};
    QTest::newRow("blank field: burnt whole") << byte1 << "" << -1 << QStringList{"blank"} << "01 00 01 00 ab" << "";
    QTest::newRow("exactly the value: nothing to burn")
        << byte1 << "1:ab" << -1 << QStringList{"equal"} << "00 00 00 00 00" << "";
    // 0x0b is contained in 0xab, so the payload shrinks to the missing bits: 0xab without 0x0b is
    // 0xa0.
    QTest::newRow("some of its 1 bits: only the rest")
        << byte1 << "1:0b" << -1 << QStringList{"subset"} << "01 00 01 00 a0" << "";
    // 0x4b has bit 6 of byte 1 set, which is bit 14 of the image, and 0xab has it clear.
    QTest::newRow("a 1 where 0 is wanted")
        << byte1 << "1:4b" << -1 << QStringList{"conflict"} << ""
        << "BYTE1 15:8: unit 0x4b, wanted 0xab (bit 14 is 1 where 0 is wanted; OTP bits cannot be cleared)";
    // A row that wants 0 sets nothing in the payload, yet it is judged: the unit's 0x08 has bit 3
    // set.
    QTest::newRow("a bit that must stay 0")
        << QStringList{"+3=0x0 LOCK", "+0=0x1 EN"} << "0:08" << -1 << QStringList{"conflict", "blank"} << ""
        << "LOCK 3: unit 0x1, wanted 0x0 (bit 3 is 1";
    // The unit's low byte 0x10 is a subset of 0x12, so an ordinary field would be topped up. A MAC
    // address that is neither blank nor equal is refused instead.
    QTest::newRow("MAC stamped before, bits a subset of the new one")
        << QStringList{"+463:416=0x020000000012 ETH1_MAC_ADDR"} << "52:100000000002" << -1 << QStringList{"stamped"}
        << "" << "ETH1_MAC_ADDR 463:416: unit 0x020000000010, wanted 0x020000000012 (already stamped with another MAC address)";
    QTest::newRow("MAC already holding the address about to be written")
        << QStringList{"+463:416=0x020000000012 ETH1_MAC_ADDR"} << "52:120000000002" << -1 << QStringList{"equal"}
        << "00 00 00 00 00" << "";
    QTest::newRow("MAC blank") << QStringList{"+463:416=0x020000000012 ETH1_MAC_ADDR"} << "" << -1
                               << QStringList{"blank"} << "34 00 39 00 12 00 00 00 00 02" << "";
    // The payload starts at byte 53; the stamp's low byte lies below it.
    QTest::newRow("MAC with a zero low byte over an old stamp")
        << QStringList{"+463:416=0x020000000100 ETH1_MAC_ADDR"} << "52:050100000002" << -1 << QStringList{"stamped"}
        << "" << "unit 0x020000000105, wanted 0x020000000100";
    // Three bytes from address 52 cover bits 416 to 439, so the field's upper half is unknown and
    // the write is refused even though the bytes that came are blank.
    QTest::newRow("unit sends fewer bytes than the fields span")
        << QStringList{"+463:416=0x020000000012 ETH1_MAC_ADDR"} << "" << 3 << QStringList{"not read"} << ""
        << "ETH1_MAC_ADDR 463:416: wanted 0x020000000012 (the unit's bits 463:440 could not be read)";
    // The table wants the union of rows that share bits; neither conflicts with the other.
    QTest::newRow("two rows sharing a byte")
        << QStringList{"+7:0=0x0F LOW", "+7:0=0xF0 HIGH"} << "0:ff" << -1 << QStringList{"equal", "equal"}
        << "00 00 00 00 00" << "";
    // OLD would be a conflict if it were ticked. It gets no verdict either, so the list holds one
    // entry for two rows.
    QTest::newRow("unticked rows are not judged")
        << QStringList{"15:8=0x00 OLD", "+7:0=0x01 NEW"} << "1:ff" << -1 << QStringList{"blank"} << "00 00 00 00 01"
        << "";
    QTest::newRow("one conflict refuses the whole write")
        << QStringList{"+7:0=0x01 NEW", "+15:8=0x01 OLD"} << "1:03" << -1 << QStringList{"blank", "conflict"} << ""
        << "Nothing was written and no MAC address was used.\nOLD 15:8: unit 0x03, wanted 0x01 (bit 9 is";
}

void TestPreBurnCheck::judge()
{
    QFETCH(QStringList, rows);
    QFETCH(QString, otp);
    QFETCH(int, unitBytes);
    QFETCH(QString, message);
    MemoryItemRows table;
    AddRows(table, rows);

    uint8_t payload[kWritePayloadRoom];
    int32_t length = 0;
    BuildWritePayload(table, payload, length);
    uint16_t first = uint16_t(payload[0] | (payload[1] << 8));
    uint16_t last = uint16_t(payload[2] | (payload[3] << 8));
    // Widens first and last in place; the payload keeps its own, narrower range. CheckUnitForWrite
    // therefore needs both the new first, which is the address of unit byte 0, and the payload
    // with its own header.
    UnitCheckRange(table, first, last);
    // Plays the unit's reply to a read of the widened range, cut short when the data row gives a
    // byte count.
    const QByteArray unit = OtpFromSpec(otp).mid(first, unitBytes < 0 ? last - first + 1 : unitBytes);

    // Reduces payload and length in place to the bits still to be burnt, so both must be read
    // after this call.
    const PreBurnJudgement judgement = CheckUnitForWrite(
        table, first, reinterpret_cast<const uint8_t *>(unit.constData()), int(unit.size()), payload, length);
    QStringList verdicts;
    for (const RowJudgement &row : judgement.rows)
        verdicts << UnitVerdictName(row.verdict);
    QTEST(verdicts, "verdicts");
    QFETCH(QString, toBurn);
    // An empty toBurn means a refusal. A write with nothing left to burn is not refused and is
    // given as the five zero bytes of an empty payload.
    QCOMPARE(judgement.Refused(), toBurn.isEmpty());
    if (!toBurn.isEmpty())
        QCOMPARE(Hex(payload, length), toBurn);
    const QString said = PreBurnConflictMessage(judgement);
    // Every text contains the empty string, so the check below would pass for an unexpected
    // message without this one.
    QCOMPARE(said.isEmpty(), message.isEmpty());
    QVERIFY2(said.contains(message), qPrintable(said));
}

void TestPreBurnCheck::checkRangeCoversZeroBytesOfFields()
{
    MemoryItemRows table;
    // The MAC's low byte is zero, so its payload would start at 53 though the field starts at 52.
    // Bit 1023 is in byte 127, and the unticked row must not stretch the range to byte 255.
    AddRows(table, {"+463:416=0x020000000100 ETH1_MAC_ADDR", "+1023=0x1 LOCK", "2047=0x1 UNTICKED"});
    uint16_t first = 53;
    uint16_t last = 57;
    UnitCheckRange(table, first, last);
    QCOMPARE(first, uint16_t(52));
    QCOMPARE(last, uint16_t(127));
}

// The checks work on tables in memory, so a QCoreApplication without a display is enough.
QTEST_GUILESS_MAIN(TestPreBurnCheck)
#include "tst_preburncheck.moc"
