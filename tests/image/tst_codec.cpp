/*
 * Checks both directions between rows of bit fields and OTP bytes: BuildWritePayload packs ticked
 * rows into a payload, RowFieldMask marks the bits a Bit text covers, and DecodeReadBack turns
 * bytes from a device into the text of each row's read column. The expected payloads fix the
 * format: first and last byte address, two bytes each with the low byte first, then the data bytes
 * from first to last inclusive. Table-driven tests pin single cases as literal text, and the round
 * trip joins packing and decoding through a simulated 256-byte device filled with random fields.
 */
#include <QRandomGenerator>
#include <QtTest>

#include "image/ReadBackDecoder.h"
#include "image/WriteImageBuilder.h"
#include "items/ItemRows.h"

namespace {

// Rows are given as "bit|write", ticked, or "bit|write|off", not ticked.
MemoryItemRows MakeRows(const QStringList &specs)
{
    MemoryItemRows rows;
    for (const QString &s : specs) {
        const QStringList parts = s.split(u'|');
        const int row = AppendItemRow(rows, {parts.value(0), QString(), parts.value(1), QString(), QString()});
        // value(2) gives an empty string when a spec has no third part, so a row is ticked unless
        // "off" is spelled out.
        rows.setTicked(row, parts.value(2) != QLatin1String("off"));
    }
    return rows;
}

QString Hex(const uint8_t *bytes, int length)
{
    // Lower case with one space between bytes. The expected strings follow this form, and
    // writePayload() counts the spaces to get the length.
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(bytes), length).toHex(' '));
}

// The bytes a read of 0..127 returns in the table of decoded rows.
QByteArray ReadFixture()
{
    QByteArray data(128, '\0');
    data[0] = char(0xa5);
    data[1] = char(0x0f);
    data[2] = char(0xf0);
    // Lowest address first: bits 423:416 are byte 52 and hold 0xff, bits 463:456 are byte 57 and
    // hold 0xaa, so the field 463:416 reads as 0xaabbccddeeff.
    const char mac[] = {char(0xff), char(0xee), char(0xdd), char(0xcc), char(0xbb), char(0xaa)};
    for (int i = 0; i < 6; ++i)
        data[52 + i] = mac[i];
    data[127] = char(0x82);
    return data;
}

// Stands in the expected column for "the decoder left the row's old text alone"; readBack()
// translates it and the decoder never produces it.
const QString kUnchanged = QStringLiteral("unchanged");

} // namespace

// Qt Test finds the private slots by name and runs each slot once per row of the slot with the
// same name plus "_data", so the two names must stay in step.
class TestCodec : public QObject
{
    Q_OBJECT

private slots:
    void writePayload_data();
    void writePayload();
    void largestPayload();
    void fieldMask_data();
    void fieldMask();
    void readBack_data();
    void readBack();
    void roundTrip();
};

void TestCodec::writePayload_data()
{
    QTest::addColumn<QStringList>("rows");
    QTest::addColumn<QString>("payload");

    // With no bit set the payload is still five bytes: range 0 to 0 and one zero data byte.
    QTest::newRow("no rows") << QStringList{} << "00 00 00 00 00";
    QTest::newRow("bit 0") << QStringList{"0|0x1"} << "00 00 00 00 01";
    // Bit 10 is bit 2 of byte 1, so first and last are both 1 and the data byte is 0x04.
    QTest::newRow("bit 10") << QStringList{"10|0x1"} << "01 00 01 00 04";
    QTest::newRow("bit 2047") << QStringList{"2047|0x1"} << "ff 00 ff 00 80";
    QTest::newRow("15:8") << QStringList{"15:8|0xAB"} << "01 00 01 00 ab";
    // Bits 4 to 7 fill the upper half of byte 0 and bits 8 to 11 the lower half of byte 1.
    QTest::newRow("11:4 across bytes") << QStringList{"11:4|0xFF"} << "00 00 01 00 f0 0f";
    QTest::newRow("value wider than field") << QStringList{"3:0|0x1FF"} << "00 00 00 00 0f";
    // The range runs from the lowest to the highest byte that is not zero, not over the whole
    // field, so byte 1 is not sent here.
    QTest::newRow("value narrower than field") << QStringList{"15:0|0x12"} << "00 00 00 00 12";
    QTest::newRow("odd digit count") << QStringList{"15:0|0x123"} << "00 00 01 00 23 01";
    // Zero bytes between two non-zero ones must stay, since the data has no addresses of its own
    // beyond first and last.
    QTest::newRow("zeros between fields") << QStringList{"7:0|0x01", "31:24|0xB3"} << "00 00 03 00 01 00 00 b3";
    QTest::newRow("overlap is a union") << QStringList{"7:0|0x0F", "7:0|0xF0"} << "00 00 00 00 ff";
    QTest::newRow("MAC1 layout") << QStringList{"463:416|0xaabbccddeeff"} << "34 00 39 00 ff ee dd cc bb aa";
    QTest::newRow("H below L") << QStringList{"0:7|0xFF"} << "00 00 00 00 00";
    QTest::newRow("7: is 7:0") << QStringList{"7:|0xFF"} << "00 00 00 00 ff";
    QTest::newRow(":7 is 7:0") << QStringList{":7|0xFF"} << "00 00 00 00 ff";
    // Without the 0x prefix "FF" sets no bit, while 255 in the next row is taken as decimal and
    // gives 0xff.
    QTest::newRow("two characters give no byte") << QStringList{"7:0|FF"} << "00 00 00 00 00";
    QTest::newRow("three decimal characters") << QStringList{"7:0|255"} << "00 00 00 00 ff";
    QTest::newRow("single bit takes lowest bit") << QStringList{"4|0x3"} << "00 00 00 00 10";
    QTest::newRow("single bit lowest bit 0") << QStringList{"4|0x2"} << "00 00 00 00 00";
    QTest::newRow("single bit decimal value") << QStringList{"9|1"} << "01 00 01 00 02";
    QTest::newRow("empty Bit text is bit 0") << QStringList{"|0x1"} << "00 00 00 00 01";
    QTest::newRow("unticked row ignored") << QStringList{"7:0|0xFF|off", "8|0x1"} << "01 00 01 00 01";
    // Read as 9:2, so 0xFF shifted up by two is 0x3fc, stored as fc 03.
    QTest::newRow("1:2:3 uses first two tokens") << QStringList{"9:2:3|0xFF"} << "00 00 01 00 fc 03";
    // 64 digits fill the 256 bits, but the 62 leading zeros leave only byte 96 (0x60) to send.
    QTest::newRow("public key width") << QStringList{"1023:768|0x" + QString(62, u'0') + "AB"}
                                      << "60 00 60 00 ab";

    // Bits the image has no place for are dropped one by one, never wrapped.
    QTest::newRow("bit 2048") << QStringList{"2048|0x1"} << "00 00 00 00 00";
    QTest::newRow("bit 2^32 does not wrap to 0") << QStringList{"4294967296|0x1"} << "00 00 00 00 00";
    QTest::newRow("huge bit number") << QStringList{"99999999999999999999|0x1"} << "00 00 00 00 00";
    QTest::newRow("negative bit") << QStringList{"-1|0x1"} << "00 00 00 00 00";
    QTest::newRow("field past the end keeps its inside bits")
        << QStringList{"2055:2040|0xFFFF"} << "ff 00 ff 00 ff";
    // Value bit 0 belongs to bit -8, so the low byte 0x12 falls away and 0xAB lands on bits 7 to
    // 0.
    QTest::newRow("field below 0 keeps its inside bits") << QStringList{"7:-8|0xAB12"} << "00 00 00 00 ab";
    QTest::newRow("huge range") << QStringList{"2147483647:2147483640|0xFF"} << "00 00 00 00 00";
    // A text of colons names no field at all, unlike the empty text above, which means bit 0.
    QTest::newRow("colons only") << QStringList{":::|0xFF", ":|0x1"} << "00 00 00 00 00";
}

void TestCodec::writePayload()
{
    QFETCH(QStringList, rows);
    QFETCH(QString, payload);

    const MemoryItemRows table = MakeRows(rows);
    // The spare bytes keep buffer[length] inside the array even for the largest payload, so the
    // last check can find a write past the end.
    uint8_t buffer[kWritePayloadRoom + 8];
    std::fill(std::begin(buffer), std::end(buffer), uint8_t(0xee));
    int32_t length = -1;
    BuildWritePayload(table, buffer, length);

    // The fill value 0xee shows up here if a byte within the length was never written, zero bytes
    // included.
    QCOMPARE(Hex(buffer, length), payload);
    QCOMPARE(length, int32_t(payload.count(u' ') + 1));
    QCOMPARE(buffer[length], uint8_t(0xee));
}

void TestCodec::largestPayload()
{
    // Setting the lowest and the highest bit forces the range 0 to 255: four address bytes plus
    // 256 data bytes must use up the whole of kWritePayloadRoom.
    const MemoryItemRows table = MakeRows({"2047|0x1", "0|0x1"});
    uint8_t buffer[kWritePayloadRoom];
    int32_t length = 0;
    BuildWritePayload(table, buffer, length);

    QCOMPARE(length, kWritePayloadRoom);
    QCOMPARE(Hex(buffer, 5), QStringLiteral("00 00 ff 00 01"));
    QCOMPARE(buffer[length - 1], uint8_t(0x80));
    QVERIFY(std::all_of(buffer + 5, buffer + length - 1, [](uint8_t b) { return b == 0; }));
}

void TestCodec::fieldMask_data()
{
    QTest::addColumn<QString>("bitText");
    QTest::addColumn<QString>("bytes"); // the mask's bytes 0 to 3

    QTest::newRow("single bit") << "10" << "00 04 00 00";
    // Bits 4 to 19 take the upper half of byte 0, all of byte 1 and the lower half of byte 2.
    QTest::newRow("range") << "19:4" << "f0 ff 0f 00";
    QTest::newRow("H below L") << "4:19" << "00 00 00 00";
    QTest::newRow("colons only") << ":::" << "00 00 00 00";
    QTest::newRow("below 0 clipped") << "3:-5" << "0f 00 00 00";
}

void TestCodec::fieldMask()
{
    QFETCH(QString, bitText);
    QFETCH(QString, bytes);
    const OtpImage mask = RowFieldMask(bitText);
    QCOMPARE(Hex(mask.bytes.data(), 4), bytes);
    QVERIFY(std::all_of(mask.bytes.begin() + 4, mask.bytes.end(), [](uint8_t b) { return b == 0; }));
    // Clipping at the upper end: bits 2046 and 2047 are the top two of byte 255, and 2048 and 2049
    // are dropped. It does not depend on the data row.
    QCOMPARE(RowFieldMask("2049:2046").bytes[255], uint8_t(0xc0));
}

void TestCodec::readBack_data()
{
    QTest::addColumn<int>("first");
    QTest::addColumn<int>("last");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QString>("bitText");
    QTest::addColumn<QString>("read");

    const QByteArray fixture = ReadFixture();
    // A range prints whole bytes with leading zeros, a single bit just one digit: "0:0" gives 0x01
    // but "0" gives 0x1. The nine bits of 8:0 therefore take four digits. Decoding is all or
    // nothing, so 1024:1016 and 7:-1 keep the old text, whereas packing keeps the inside bits of
    // such fields.
    const struct {
        const char *bit;
        const char *read;
    } fixed[] = {
        {"7:0", "0xa5"},         {"11:4", "0xfa"},       {"3:0", "0x05"},
        {"8:0", "0x01a5"},       {"23:8", "0xf00f"},     {"0:0", "0x01"},
        {"0", "0x1"},            {"463:416", "0xaabbccddeeff"},
        {"1023:1016", "0x82"},   {"1016", "0x0"},        {"1023", "0x1"},
        {"1024", "unchanged"},   {"1031:1024", "unchanged"},
        {"1024:1016", "unchanged"},
        {"7:", "0xa5"},          {":7", "0xa5"},         {"", "0x1"},
        {"9:2:3", "0xe9"},
        // Rows that name no field, or only bits outside the image, keep their text.
        {":::", "unchanged"},    {"0:7", "unchanged"},   {"-1", "unchanged"},
        {"7:-1", "unchanged"},   {"4294967296", "unchanged"},
    };
    for (const auto &c : fixed) {
        QTest::addRow("0..127 %s", c.bit) << int(kReadFirst) << int(kReadLast) << fixture << c.bit << c.read;
    }

    // A reply that held fewer bytes than asked for is decoded as far as it goes.
    const QByteArray four = fixture.left(4);
    QTest::newRow("short reply, field inside") << 0 << 127 << four << "31:0" << "0x00f00fa5";
    QTest::newRow("short reply, bit inside") << 0 << 127 << four << "31" << "0x0";
    QTest::newRow("short reply, field beyond") << 0 << 127 << four << "39:32" << "unchanged";
    QTest::newRow("short reply, field straddling") << 0 << 127 << four << "39:24" << "unchanged";
    QTest::newRow("short reply, bit beyond") << 0 << 127 << four << "32" << "unchanged";
    QTest::newRow("empty reply") << 0 << 127 << QByteArray() << "0" << "unchanged";
    // Bit 8 is in the second data byte, which is present but lies above last, so the range limits
    // decoding as well as the data size.
    QTest::newRow("data beyond the range ignored") << 0 << 0 << QByteArray("\x01\x02", 2) << "8" << "unchanged";

    // The range need not start at byte 0: data byte 0 is then OTP byte first.
    const QByteArray pair("\x12\x34", 2);
    // Data byte 0 is OTP byte 1 and holds bits 8 to 15, so 0x12 becomes the low half of the value.
    QTest::newRow("offset range, field") << 1 << 2 << pair << "23:8" << "0x3412";
    QTest::newRow("offset range, bit") << 1 << 2 << pair << "9" << "0x1";
    QTest::newRow("offset range, below first") << 1 << 2 << pair << "15:0" << "unchanged";
    QTest::newRow("last below first") << 2 << 1 << pair << "16" << "unchanged";
}

void TestCodec::readBack()
{
    QFETCH(int, first);
    QFETCH(int, last);
    QFETCH(QByteArray, data);
    QFETCH(QString, bitText);
    QFETCH(QString, read);

    // Not ticked: decoding covers every row.
    MemoryItemRows table = MakeRows({bitText + "|0x77|off"});
    // A known old text tells a row left alone from one that was set to something, the empty string
    // included.
    table.setText(0, kColRead, "old");
    DecodeReadBack(table, uint16_t(first), uint16_t(last), reinterpret_cast<const uint8_t *>(data.constData()),
                   int(data.size()));

    QCOMPARE(table.text(0, kColRead), read == kUnchanged ? QStringLiteral("old") : read);
    QCOMPARE(table.text(0, kColWrite), QStringLiteral("0x77"));
    QVERIFY(!table.isTicked(0));
}

// Whatever fits its field comes back from a device image as the decoder's form
// of the same value, and packing sends each byte to its own address.
void TestCodec::roundTrip()
{
    // The fixed seed makes each run of the test build the same tables, so a failure can be
    // repeated.
    QRandomGenerator random(20240611);
    for (int run = 0; run < 300; ++run) {
        MemoryItemRows table;
        QStringList expected;
        int64_t cursor = random.bounded(16);
        while (true) {
            // About one field in four may be up to 256 bits wide, the others stay within 40 so
            // that many fit in one table.
            const int width = random.bounded(4) == 0 ? 1 + random.bounded(256) : 1 + random.bounded(40);
            // Fields stay within the 128 bytes the decoder is given below. As the cursor only
            // moves up, they never share bits, which would turn the packed value into a union.
            if (cursor + width > 1024)
                break;
            const int low = int(cursor);
            const int high = low + width - 1;
            cursor += width + random.bounded(24);

            // The other half of the one-bit fields go on as a range such as "5:5", for which two
            // digits are expected.
            if (width == 1 && random.bounded(2) == 0) {
                const QString value = random.bounded(2) ? "0x1" : "0x0";
                AppendItemRow(table, {QString::number(low), "?", value, QString(), QString()});
                expected << value;
                continue;
            }
            QString digits;
            const int bytes = (width + 7) / 8;
            for (int j = 0; j < bytes; ++j) {
                int b = random.bounded(256);
                // The top byte comes first and keeps only the bits that fit: at width 12 it is
                // masked with 0x0f. Packing would cut wider values, and they would not come back.
                if (j == 0 && width % 8)
                    b &= (1 << (width % 8)) - 1;
                digits += QStringLiteral("%1").arg(b, 2, 16, QLatin1Char('0'));
            }
            expected << "0x" + digits;
            // Users write leading zeros or not, and either case.
            QString written = digits;
            if (random.bounded(2)) {
                while (written.size() > 1 && written.startsWith(u'0'))
                    written.remove(0, 1);
            }
            if (random.bounded(2))
                written = written.toUpper();
            AppendItemRow(table, {QStringLiteral("%1:%2").arg(high).arg(low), "?", "0x" + written, QString(), QString()});
        }
        // Packing takes ticked rows only.
        for (int row = 0; row < table.rowCount(); ++row)
            table.setTicked(row, true);

        uint8_t payload[kWritePayloadRoom];
        int32_t length = 0;
        BuildWritePayload(table, payload, length);
        QVERIFY(length >= 5 && length <= kWritePayloadRoom);
        const int first = payload[0] | payload[1] << 8;
        const int last = payload[2] | payload[3] << 8;
        QCOMPARE(length, last - first + 5);
        uint8_t device[256] = {};
        // Does what a device would with the payload: data byte 0 goes to address first. Bytes
        // outside the range stay zero, which is right because packing leaves out only zero bytes
        // there.
        std::copy(payload + 4, payload + length, device + first);

        DecodeReadBack(table, kReadFirst, kReadLast, device, kReadLast - kReadFirst + 1);
        for (int row = 0; row < table.rowCount(); ++row) {
            // Compared by hand first so that the run and the row are logged before QCOMPARE leaves
            // the function.
            if (table.text(row, kColRead) != expected.at(row)) {
                qWarning() << "run" << run << "row" << table.text(row, kColBit) << table.text(row, kColWrite);
                QCOMPARE(table.text(row, kColRead), expected.at(row));
            }
        }
    }
}

// Runs on a QCoreApplication, so no display is needed. The include below it brings in the
// meta-object code that Q_OBJECT in a .cpp file requires.
QTEST_GUILESS_MAIN(TestCodec)
#include "tst_codec.moc"
