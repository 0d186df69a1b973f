/*
 * Pins down how MAC addresses are read from text and turned into it, with the address held as a
 * number whose top byte, of six, is the first field shown. Two tests take their cases from _data
 * tables, one for the edit text and one for record lines; the third compares fixed outputs and
 * reads an edit text back.
 */
#include <QtTest>

#include "mac/MacAddress.h"

class TestMacAddress : public QObject
{
    Q_OBJECT

private slots:
    void readsEditText_data();
    void readsEditText();
    void formatsAddress();
    void recordLine_data();
    void recordLine();
};

void TestMacAddress::readsEditText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<quint64>("mac");

    QTest::newRow("full") << "00 : 11 : 22 : 33 : 44 : 55" << quint64(0x001122334455);
    QTest::newRow("upper and lower case") << "aB : Cd : EF : ef : 0a : F0" << quint64(0xabcdefef0af0);
    QTest::newRow("first field only") << "12 : __ : __ : __ : __ : __" << quint64(0x120000000000);
    // The lone 3 still counts as the second field, with value 0x03 and not 0x30; the later fields
    // stay zero although they are complete.
    QTest::newRow("half a field ends the reading") << "12 : 3_ : 45 : 67 : 89 : ab" << quint64(0x120300000000);
    QTest::newRow("empty edit") << "__ : __ : __ : __ : __ : __" << quint64(0);
    QTest::newRow("separators without blanks") << "01:02:03:04:05:06" << quint64(0x010203040506);
    QTest::newRow("missing colon stops") << "01 : 02   03 : 04 : 05 : 06" << quint64(0x010200000000);
    // A field takes two digits at most, so the 3 stands where a colon is due and the reading stops
    // after 0x12.
    QTest::newRow("three digits split a field") << "123 : 45" << quint64(0x120000000000);
    QTest::newRow("garbage") << "zz : 11 : 22 : 33 : 44 : 55" << quint64(0);
    QTest::newRow("all ones") << "ff : ff : ff : ff : ff : ff" << quint64(0xffffffffffff);
}

void TestMacAddress::readsEditText()
{
    QFETCH(QString, text);
    QFETCH(quint64, mac);
    QCOMPARE(quint64(MacFromEditText(text)), mac);
}

void TestMacAddress::formatsAddress()
{
    QCOMPARE(MacRowText(0x00ab0c0d0e0f), QStringLiteral("0x00ab0c0d0e0f"));
    QCOMPARE(MacEditText(0x00ab0c0d0e0f), QStringLiteral("00 : ab : 0c : 0d : 0e : 0f"));
    QCOMPARE(MacEditText(0), QString::fromLatin1(kMacZeroEditText));
    // The edit form reads back as the same address.
    QCOMPARE(quint64(MacFromEditText(MacEditText(0xfedcba987654))), quint64(0xfedcba987654));
}

void TestMacAddress::recordLine_data()
{
    QTest::addColumn<QString>("rowText");
    QTest::addColumn<QString>("line");

    QTest::newRow("row text, low byte first") << "0x001122334455" << "55 : 44 : 33 : 22 : 11 : 00";
    QTest::newRow("upper-case hex") << "0X00AABBCCDDEE" << "ee : dd : cc : bb : aa : 00";
    // 258 is 0x0102, so the low byte 02 comes first.
    QTest::newRow("decimal") << "258" << "02 : 01 : 00 : 00 : 00 : 00";
    QTest::newRow("not a number") << "MAC" << "00 : 00 : 00 : 00 : 00 : 00";
    QTest::newRow("empty") << "" << "00 : 00 : 00 : 00 : 00 : 00";
    // As 64 bits, -2 is 0xfffffffffffffffe; its six low bytes, lowest first, give fe and then five
    // times ff.
    QTest::newRow("negative keeps two's complement") << "-2" << "fe : ff : ff : ff : ff : ff";
    QTest::newRow("bytes above six dropped") << "0x1122334455667788" << "88 : 77 : 66 : 55 : 44 : 33";
}

void TestMacAddress::recordLine()
{
    QFETCH(QString, rowText);
    QFETCH(QString, line);
    QCOMPARE(MacRecordLine(rowText), line);
}

QTEST_GUILESS_MAIN(TestMacAddress)
#include "tst_macaddress.moc"
