/*
 * Pins down how number text is read: plain decimal, hex or decimal, and bit texts such as 15:8. A
 * _data slot lists texts with their expected results, and the test of the same name runs once per
 * row, calling the functions directly. Bad input raises no error in these cases: it reads as 0, is
 * cut at the first unusable character, or is clamped or cut to size.
 */
#include <QtTest>

#include "items/NumberText.h"

class TestNumberText : public QObject
{
    Q_OBJECT

private slots:
    void decimal_data();
    void decimal();
    void hexOrDecimal_data();
    void hexOrDecimal();
    void bitText_data();
    void bitText();
};

void TestNumberText::decimal_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("value");

    QTest::newRow("empty") << "" << 0;
    QTest::newRow("plain") << "255" << 255;
    QTest::newRow("leading zeros") << "007" << 7;
    QTest::newRow("leading blanks") << " \t\n 42" << 42;
    QTest::newRow("minus") << "-17" << -17;
    QTest::newRow("plus") << "+5" << 5;
    // A sign counts when a digit follows it directly; otherwise the result is 0, as in the next
    // two rows.
    QTest::newRow("sign alone") << "-" << 0;
    QTest::newRow("blank after sign") << "- 5" << 0;
    QTest::newRow("two signs") << "+-5" << 0;
    QTest::newRow("stops at junk") << "12abc" << 12;
    QTest::newRow("trailing blank") << "12 3" << 12;
    QTest::newRow("junk first") << "abc12" << 0;
    QTest::newRow("hex is not read") << "0x10" << 0;
    QTest::newRow("max") << "2147483647" << 2147483647;
    QTest::newRow("above max clamps") << "2147483648" << 2147483647;
    QTest::newRow("far above max clamps") << "99999999999999999999999" << 2147483647;
    // Cut to 32 bits this number would be 0, so the row tells clamping from wrapping.
    QTest::newRow("2^32 does not wrap") << "4294967296" << 2147483647;
    // Written as a subtraction because 2147483648 does not fit an int, so the plain negative
    // literal would have a wider type.
    QTest::newRow("min") << "-2147483648" << int(-2147483647 - 1);
    QTest::newRow("below min clamps") << "-2147483649" << int(-2147483647 - 1);
    QTest::newRow("far below min clamps") << "-99999999999999999999999" << int(-2147483647 - 1);
}

void TestNumberText::decimal()
{
    QFETCH(QString, text);
    QFETCH(int, value);
    QCOMPARE(DecimalToInt(text), int32_t(value));
}

void TestNumberText::hexOrDecimal_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<qint64>("value");

    QTest::newRow("empty") << "" << qint64(0);
    QTest::newRow("hex lower") << "0x1f" << qint64(0x1f);
    QTest::newRow("hex upper prefix and digits") << "0X1F" << qint64(0x1f);
    QTest::newRow("hex mixed case") << "0xAbCdEf" << qint64(0xabcdef);
    QTest::newRow("decimal") << "123" << qint64(123);
    QTest::newRow("decimal stops at hex letter") << "12ab" << qint64(12);
    QTest::newRow("hex stops at junk") << "0x1fz9" << qint64(0x1f);
    QTest::newRow("prefix without digits") << "0x" << qint64(0);
    QTest::newRow("prefix then junk") << "0xg1" << qint64(0);
    // Without 0x the text is read as decimal, and F is no decimal digit.
    QTest::newRow("hex digits need the prefix") << "FF" << qint64(0);
    QTest::newRow("junk") << "junk" << qint64(0);
    QTest::newRow("leading white space") << " \t0x10" << qint64(16);
    QTest::newRow("minus decimal") << "-5" << qint64(-5);
    QTest::newRow("plus hex") << "+0x10" << qint64(16);
    QTest::newRow("minus hex") << "-0x10" << qint64(-16);
    QTest::newRow("blank inside prefix") << "0 x10" << qint64(0);
    QTest::newRow("48-bit MAC") << "0x001122334455" << qint64(0x001122334455);
    QTest::newRow("all 64 bits") << "0xFFFFFFFFFFFFFFFF" << qint64(-1);
    // Of seventeen hex digits the leading 1 is lost and the lower sixteen stay, whereas
    // DecimalToInt() clamps.
    QTest::newRow("beyond 64 bits keeps low bits") << "0x123456789abcdef01" << qint64(0x23456789abcdef01);
}

void TestNumberText::hexOrDecimal()
{
    QFETCH(QString, text);
    QFETCH(qint64, value);
    // The narrower reading checked next keeps the low half: 0x001122334455 becomes 0x22334455.
    QCOMPARE(HexOrDecimalToInt64(text), int64_t(value));
    // The 32-bit reading is the same number cut to its low 32 bits.
    QCOMPARE(HexOrDecimalToInt(text), int32_t(uint32_t(uint64_t(value))));
}

void TestNumberText::bitText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("tokens");
    QTest::addColumn<bool>("isRange");
    QTest::addColumn<bool>("hasTokens");
    QTest::addColumn<int>("high");
    QTest::addColumn<int>("low");

    QTest::newRow("15:8") << "15:8" << QStringList{"15", "8"} << true << true << 15 << 8;
    // The colon alone makes it a range, and a missing second token gives low 0. Empty pieces are
    // dropped, so :7 in the next row reads the same.
    QTest::newRow("7:") << "7:" << QStringList{"7"} << true << true << 7 << 0;
    QTest::newRow(":7") << ":7" << QStringList{"7"} << true << true << 7 << 0;
    QTest::newRow(":::") << ":::" << QStringList{} << true << false << 0 << 0;
    QTest::newRow("empty") << "" << QStringList{} << false << false << 0 << 0;
    // One number without a colon is both high and low. The hasTokens value is a filler here, as
    // bitText() compares it just for ranges.
    QTest::newRow("12") << "12" << QStringList{"12"} << false << false << 12 << 12;
    // Tokens are not sorted: the first is high even when it is the smaller number.
    QTest::newRow("0:255") << "0:255" << QStringList{"0", "255"} << true << true << 0 << 255;
    QTest::newRow("1:2:3") << "1:2:3" << QStringList{"1", "2", "3"} << true << true << 1 << 2;
    QTest::newRow("7::0") << "7::0" << QStringList{"7", "0"} << true << true << 7 << 0;
    // Tokens keep their blanks; reading the number skips those in front and stops at those behind.
    QTest::newRow("blanks") << " 15 : 8 " << QStringList{" 15 ", " 8 "} << true << true << 15 << 8;
    QTest::newRow("junk tokens") << "x:y" << QStringList{"x", "y"} << true << true << 0 << 0;
    QTest::newRow("huge clamps") << "99999999999:1" << QStringList{"99999999999", "1"} << true << true
                                 << 2147483647 << 1;
}

void TestNumberText::bitText()
{
    QFETCH(QString, text);
    QFETCH(QStringList, tokens);
    QFETCH(bool, isRange);
    QFETCH(bool, hasTokens);
    QFETCH(int, high);
    QFETCH(int, low);

    QCOMPARE(BitTextTokens(text), tokens);
    const BitText parsed = ParseBitText(text);
    QCOMPARE(parsed.isRange, isRange);
    if (isRange)
        QCOMPARE(parsed.hasTokens, hasTokens);
    QCOMPARE(parsed.high, int32_t(high));
    QCOMPARE(parsed.low, int32_t(low));
}

// No widgets are used, so a core application is enough and the test runs without a display.
QTEST_GUILESS_MAIN(TestNumberText)
#include "tst_numbertext.moc"
