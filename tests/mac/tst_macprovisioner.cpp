/*
 * Drives a MacProvisioner through applying a range to the ticked MAC rows and, after a successful
 * write, recording the addresses and moving on to the next ones. The view, rows and address source
 * are in-memory fakes that the tests set up before a call and read after it, while the record goes
 * to a real file in a temporary directory. Tests that expect new addresses call ApplyMacRange
 * first, since it restarts the count that later steps go on from. Answers from a source arrive
 * through stored callbacks, so a test chooses when and in which order they come.
 */
#include <QtTest>

#include <sys/file.h>
#include <sys/mount.h>
#include <unistd.h>

#include "tests/support/RowsTestSupport.h"
#include "items/ItemRows.h"
#include "mac/MacAddress.h"
#include "mac/MacProvisioner.h"

namespace {

// The MAC group as the window shows it, recording what the user would see.
struct FakeRangeView : MacRangeView
{
    bool autoMode = true;
    QString start = QString::fromLatin1(kMacZeroEditText);
    QString end = QString::fromLatin1(kMacZeroEditText);
    QStringList messages;
    // Counted rather than flagged, so that a second reset in one call would also show up.
    int resets = 0;

    bool IsAutoMode() const override { return autoMode; }
    QString StartEditText() const override { return start; }
    QString EndEditText() const override { return end; }
    void ResetEdits() override
    {
        ++resets;
        start = end = QString::fromLatin1(kMacZeroEditText);
    }
    void ShowMessage(const QString &text) override { messages << text; }
    void ShowNote(const QString &text) override { notes << text; }
    // Kept apart from messages because a note goes with a range that is accepted, and tests count
    // the two separately.
    QStringList notes;
};

// Answers when the test says so, as a ledger on another thread does.
struct DeferredSource : MacAddressSource
{
    struct Question
    {
        // True when the question came through ApplyRange, false when it came through FindFree.
        bool apply;
        uint64_t first, last;
        int count;
        Done done;
    };
    // Answered questions stay in the list, so an index means the order of asking throughout a
    // test.
    QVector<Question> questions;
    void ApplyRange(uint64_t first, uint64_t last, int count, Done done) override
    {
        questions.append({true, first, last, count, std::move(done)});
    }
    void FindFree(uint64_t first, uint64_t last, int count, Done done) override
    {
        questions.append({false, first, last, count, std::move(done)});
    }
    // Runs the callback of one stored question before returning, so the rows can be checked right
    // after the call. An empty error makes the answer a success.
    void Answer(int question, QVector<uint64_t> free, const QString &error = QString())
    {
        // The qualified name is needed because the method Answer hides the inherited type of the
        // same name.
        MacAddressSource::Answer answer;
        answer.ok = error.isEmpty();
        answer.free = std::move(free);
        answer.error = error;
        questions[question].done(answer);
    }
};

// Rows from names; a leading "+" ticks the row. Every write text starts as "old".
void fillRows(MemoryItemRows &rows, const QStringList &names)
{
    FillNamedRows(rows, names, QStringLiteral("47:0"), QString());
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    // A file that cannot be opened gives the same empty result as an empty file; a test that cares
    // about the difference has to ask for the file's existence.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

const QString kNoRange = QStringLiteral("Please Input Start Address and  End Address!");
const QString kStartAboveEnd = QStringLiteral("Error!!Mac Address Start < End!");
const QString kOutOfRange = QStringLiteral("The automatically added MACAddress is out of range!");

} // namespace

class TestMacProvisioner : public QObject
{
    Q_OBJECT

private slots:
    void applyMacRange_data();
    void applyMacRange();
    void exhaustedRangeStaysExhaustedUntilApplied();
    void recordsThenAdvances();
    void manualModeRecordsButKeepsRows();
    void noMacRowCreatesNoFile();
    void unwritableRecordStillAdvances();
    void fullDiskLeavesNoHalfLine();
    void recordHeldLockedIsNotWaitedOnForGood();
    void recordsEveryRowBeyondSix();
    void locallyAdministeredSaidOncePerRange();
    void sourceAnswersFillTheRows();
};

void TestMacProvisioner::applyMacRange_data()
{
    QTest::addColumn<bool>("autoMode");
    QTest::addColumn<QString>("start");
    QTest::addColumn<QString>("end");
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QStringList>("writes");
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<bool>("editsReset");
    QTest::addColumn<int>("notes");

    const QStringList two{"+ETH0_MAC_ADDR", "+ETH1_MAC_ADDR"};
    // Rows start with the write text "old", so finding it again proves that the row was not
    // written, not even with an empty text.
    const QStringList untouched{"old", "old"};

    // The range runs backwards, from 5 to 1, and would bring a message and a reset if manual mode
    // looked at it at all.
    QTest::newRow("manual mode does nothing")
        << false << "00 : 00 : 00 : 00 : 00 : 05" << "00 : 00 : 00 : 00 : 00 : 01" << two << untouched
        << QStringList() << false << 0;
    QTest::newRow("zero start and end")
        << true << QString(kMacZeroEditText) << QString(kMacZeroEditText) << two << untouched
        << QStringList{kNoRange} << false << 0;
    // Blank fields read as zero, and a zero end counts as no range given. The start is 1 here, so
    // this also shows that the zero check wins over the one for an end below the start.
    QTest::newRow("empty end edit")
        << true << "00 : 00 : 00 : 00 : 00 : 01" << "__ : __ : __ : __ : __ : __" << two << untouched
        << QStringList{kNoRange} << false << 0;
    // 0x100 is above 0xff by one. Of the refused ranges in this table, this is the one that also
    // sets the edits back to zero.
    QTest::newRow("end below start")
        << true << "00 : 00 : 00 : 00 : 01 : 00" << "00 : 00 : 00 : 00 : 00 : ff" << two << untouched
        << QStringList{kStartAboveEnd} << true << 0;
    // The end belongs to the range, so one address is there to give. The two rows left over are
    // emptied instead of keeping "old", and each brings its own message.
    QTest::newRow("start equals end, three rows")
        << true << "00 : 00 : 00 : 00 : 00 : 07" << "00 : 00 : 00 : 00 : 00 : 07"
        << QStringList{"+ETH0_MAC_ADDR", "+ETH1_MAC_ADDR", "+ETH2_MAC_ADDR"}
        << QStringList{"0x000000000007", "", ""} << QStringList{kOutOfRange, kOutOfRange} << false << 0;
    // The address counts up as one number, so 0xff is followed by 0x100 and not by a wrap within
    // the last byte.
    QTest::newRow("carry into the next byte")
        << true << "00 : 00 : 00 : 00 : 00 : FF" << "00 : 00 : 00 : 00 : ff : ff" << two
        << QStringList{"0x0000000000ff", "0x000000000100"} << QStringList() << false << 0;
    // Case, tick and the end of the name all matter, while the digit after ETH may be absent.
    // Skipped rows use up no address: the fourth row gets ...01 and the sixth ...02. The one note
    // comes from the first byte 0x0a, whose bit of value 2 marks a locally administered address.
    QTest::newRow("only ticked rows with the exact name")
        << true << "0A : 00 : 00 : 00 : 00 : 01" << "0a : 00 : 00 : 00 : 00 : 09"
        << QStringList{"+OTP_SECURE_PUBKEY", "+eth0_MAC_ADDR", "ETH0_MAC_ADDR", "+ETH_MAC_ADDR",
                       "+ETH1_MAC_ADDR_X", "+ETH9_MAC_ADDR"}
        << QStringList{"old", "old", "old", "0x0a0000000001", "old", "0x0a0000000002"} << QStringList()
        << false << 1;
    const QString multicast = QStringLiteral("holds multicast addresses (first byte %1 has its lowest bit set)");
    QTest::newRow("multicast first byte")
        << true << "01 : 00 : 5e : 00 : 00 : 01" << "01 : 00 : 5e : 00 : 00 : ff" << two << untouched
        << QStringList{multicast.arg("01")} << false << 0;
    // The start's first byte 02 is fine by itself; the end's 03 has the lowest bit set and refuses
    // the whole range. No note about 02 is given for a refused range.
    QTest::newRow("range running into a multicast first byte")
        << true << "02 : ff : ff : ff : ff : f0" << "03 : 00 : 00 : 00 : 00 : 10" << two << untouched
        << QStringList{multicast.arg("03")} << false << 0;
}

void TestMacProvisioner::applyMacRange()
{
    QFETCH(bool, autoMode);
    QFETCH(QString, start);
    QFETCH(QString, end);
    QFETCH(QStringList, names);
    QFETCH(QStringList, writes);
    QFETCH(QStringList, messages);
    QFETCH(bool, editsReset);
    QFETCH(int, notes);

    FakeRangeView view;
    view.autoMode = autoMode;
    view.start = start;
    view.end = end;
    MemoryItemRows rows;
    fillRows(rows, names);
    MacProvisioner provisioner;

    provisioner.ApplyMacRange(view, rows);

    QCOMPARE(WriteTexts(rows), writes);
    // Comparing the sizes first keeps the loop below within both lists, since a failed QCOMPARE
    // leaves the function.
    QCOMPARE(view.messages.size(), messages.size());
    // Matched by part, because the multicast cases give only a fragment of the message.
    for (int i = 0; i < messages.size(); ++i)
        QVERIFY2(view.messages.at(i).contains(messages.at(i)), qPrintable(view.messages.at(i)));
    QCOMPARE(view.notes.size(), notes);
    QCOMPARE(view.resets, editsReset ? 1 : 0);
    if (editsReset) {
        QCOMPARE(view.start, QString::fromLatin1(kMacZeroEditText));
        QCOMPARE(view.end, QString::fromLatin1(kMacZeroEditText));
    }
    // Ticks must survive every case, including the rows that ran out of addresses.
    for (int row = 0; row < rows.rowCount(); ++row)
        QCOMPARE(rows.isTicked(row), names.at(row).startsWith(u'+'));
}

void TestMacProvisioner::exhaustedRangeStaysExhaustedUntilApplied()
{
    FakeRangeView view;
    view.start = QStringLiteral("00 : 00 : 00 : 00 : 00 : 01");
    view.end = QStringLiteral("00 : 00 : 00 : 00 : 00 : 02");
    MemoryItemRows rows;
    fillRows(rows, {"+ETH0_MAC_ADDR"});
    MacProvisioner provisioner;
    provisioner.ApplyMacRange(view, rows);

    QString text;
    // The row already holds the start address 1, so the first call here yields 2, the end of the
    // range.
    QVERIFY(provisioner.NextMacAddress(view, text));
    QCOMPARE(text, QStringLiteral("0x000000000002"));
    QVERIFY(!provisioner.NextMacAddress(view, text));
    // A failed call clears the text, so the address of the call before cannot be taken for a new
    // one.
    QVERIFY(text.isEmpty());
    // Widening the range afterwards does not step the counter back.
    view.end = QStringLiteral("00 : 00 : 00 : 00 : 00 : 03");
    QVERIFY(!provisioner.NextMacAddress(view, text));
    // Failed calls count as well. The three calls tried 1+1=2, 1+2=3 against the end 2, and 1+3=4
    // against the widened end 3.
    QCOMPARE(provisioner.macAdvanceCount(), quint64(3));
    QCOMPARE(view.messages, QStringList({kOutOfRange, kOutOfRange}));

    // Applying again is what restarts the count, and the row is back at the start address.
    provisioner.ApplyMacRange(view, rows);
    QCOMPARE(provisioner.macAdvanceCount(), quint64(0));
    QCOMPARE(rows.text(0, kColWrite), QStringLiteral("0x000000000001"));
}

void TestMacProvisioner::recordsThenAdvances()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QString::fromLatin1(RecordFileName));
    FakeRangeView view;
    view.start = QStringLiteral("00 : 11 : 22 : 33 : 44 : 55");
    view.end = QStringLiteral("00 : 11 : 22 : 33 : 45 : 00");
    MemoryItemRows rows;
    fillRows(rows, {"+ETH0_MAC_ADDR", "ETH1_MAC_ADDR", "+ETH2_MAC_ADDR"});
    MacProvisioner provisioner;
    provisioner.ApplyMacRange(view, rows);
    QCOMPARE(WriteTexts(rows), QStringList({"0x001122334455", "old", "0x001122334456"}));

    // The record has to be taken from the rows before they advance: the file shows 55 and 56,
    // which were just written, while the rows already show 57 and 58.
    QCOMPARE(provisioner.AfterSuccessfulWrite(view, rows, path).status, RecordOutcome::Recorded);
    // A line has the low byte first, the reverse of the row text, and ends in CR LF.
    QCOMPARE(readAll(path), QByteArray("55 : 44 : 33 : 22 : 11 : 00\r\n"
                                       "56 : 44 : 33 : 22 : 11 : 00\r\n"));
    QCOMPARE(WriteTexts(rows), QStringList({"0x001122334457", "old", "0x001122334458"}));

    // The next unit's addresses are appended after the first unit's.
    QCOMPARE(provisioner.AfterSuccessfulWrite(view, rows, path).status, RecordOutcome::Recorded);
    QCOMPARE(readAll(path), QByteArray("55 : 44 : 33 : 22 : 11 : 00\r\n"
                                       "56 : 44 : 33 : 22 : 11 : 00\r\n"
                                       "57 : 44 : 33 : 22 : 11 : 00\r\n"
                                       "58 : 44 : 33 : 22 : 11 : 00\r\n"));
    QCOMPARE(WriteTexts(rows), QStringList({"0x001122334459", "old", "0x00112233445a"}));
    QVERIFY(view.messages.isEmpty());
}

void TestMacProvisioner::manualModeRecordsButKeepsRows()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QString::fromLatin1(RecordFileName));
    FakeRangeView view;
    view.autoMode = false;
    MemoryItemRows rows;
    fillRows(rows, {"+ETH0_MAC_ADDR"});
    // Upper-case digits show that the record is formatted afresh in lower case while the row keeps
    // the text as it was typed.
    rows.setText(0, kColWrite, QStringLiteral("0x0000000000AB"));
    MacProvisioner provisioner;

    QCOMPARE(provisioner.AfterSuccessfulWrite(view, rows, path).status, RecordOutcome::Recorded);
    QCOMPARE(readAll(path), QByteArray("ab : 00 : 00 : 00 : 00 : 00\r\n"));
    QCOMPARE(rows.text(0, kColWrite), QStringLiteral("0x0000000000AB"));
    // The range edits are still zero, which would bring the "Please Input" message if manual mode
    // tried to advance.
    QVERIFY(view.messages.isEmpty());
}

void TestMacProvisioner::noMacRowCreatesNoFile()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QString::fromLatin1(RecordFileName));
    FakeRangeView view;
    MemoryItemRows rows;
    // Neither row qualifies: the first has the right name but no tick, the second a tick but
    // another name.
    fillRows(rows, {"ETH0_MAC_ADDR", "+OTP_SECURE_PUBKEY"});
    MacProvisioner provisioner;

    QCOMPARE(provisioner.AfterSuccessfulWrite(view, rows, path).status, RecordOutcome::NothingToRecord);
    // Checked by existence, since readAll returns the same for an empty file and for none.
    QVERIFY(!QFileInfo::exists(path));
}

void TestMacProvisioner::unwritableRecordStillAdvances()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QString::fromLatin1(RecordFileName));
    // A directory under the record's name makes opening it for writing fail even for root, whom
    // file permissions would not stop.
    QVERIFY(QDir(dir.path()).mkdir(QString::fromLatin1(RecordFileName)));
    FakeRangeView view;
    view.start = QStringLiteral("00 : 00 : 00 : 00 : 00 : 01");
    view.end = QStringLiteral("00 : 00 : 00 : 00 : 00 : 09");
    MemoryItemRows rows;
    fillRows(rows, {"+ETH0_MAC_ADDR"});
    MacProvisioner provisioner;
    provisioner.ApplyMacRange(view, rows);

    const RecordOutcome outcome = provisioner.AfterSuccessfulWrite(view, rows, path);
    QCOMPARE(outcome.status, RecordOutcome::Failed);
    QVERIFY2(outcome.error.contains(path), qPrintable(outcome.error));
    // The address 1 has been written to a unit by now, so it must not be handed out again just
    // because its record failed.
    QCOMPARE(rows.text(0, kColWrite), QStringLiteral("0x000000000002"));
}

// A disk that fills up in the middle of a batch: the lines that fit must not
// stay, or the next batch would run on from half a line.
void TestMacProvisioner::fullDiskLeavesNoHalfLine()
{
    QTemporaryDir dir;
    const QByteArray mountPoint = QFile::encodeName(dir.path());
    // The user check comes first, so mount is not tried without root. The small tmpfs covers the
    // temporary directory, and filling it leaves the real disk alone.
    if (::geteuid() != 0 || ::mount("tmpfs", mountPoint.constData(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") != 0)
        QSKIP("a small tmpfs to fill is needed, and only root may mount one");
    // Declared after dir, so the unmount runs before the temporary directory is removed.
    // MNT_DETACH lets it succeed even if a file there is still open.
    const auto unmount = qScopeGuard([&] { ::umount2(mountPoint.constData(), MNT_DETACH); });

    // Earlier units' lines fill the file's first page to 7 bytes short of its end.
    const QString path = dir.filePath(QString::fromLatin1(RecordFileName));
    // Each line has 29 bytes and 141 of them make 4089, so in a 4096-byte page only 7 bytes of the
    // next line fit. The append can therefore start but not finish.
    const QByteArray before = QByteArray("55 : 44 : 33 : 22 : 11 : 00\r\n").repeated(141);
    QFile record(path);
    QVERIFY(record.open(QIODevice::WriteOnly) && record.write(before) == before.size());
    // Closing flushes the buffered lines, so the record has its page before the filler takes the
    // rest.
    record.close();
    QFile filler(dir.filePath(QStringLiteral("filler")));
    // Unbuffered, so that each write reaches the file system and its result tells when the space
    // is gone; a buffered write could report success for bytes still in memory.
    QVERIFY(filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
    while (filler.write(QByteArray(4096, 'f')) == 4096) {
    }
    filler.close();

    FakeRangeView view;
    view.start = QStringLiteral("02 : 00 : 00 : 00 : 00 : 01");
    view.end = QStringLiteral("02 : 00 : 00 : 00 : 00 : 09");
    MemoryItemRows rows;
    fillRows(rows, {"+ETH0_MAC_ADDR", "+ETH1_MAC_ADDR"});
    MacProvisioner provisioner;
    provisioner.ApplyMacRange(view, rows);

    const RecordOutcome full = provisioner.AfterSuccessfulWrite(view, rows, path);
    QCOMPARE(full.status, RecordOutcome::Failed);
    QVERIFY2(full.error.contains(path) && full.error.contains(QLatin1String("No space left on device")),
             qPrintable(full.error));
    // The bytes that did fit must be cut off again, leaving the earlier units' lines exactly as
    // they were.
    QCOMPARE(readAll(path), before);

    QVERIFY(filler.remove());
    QCOMPARE(provisioner.AfterSuccessfulWrite(view, rows, path).status, RecordOutcome::Recorded);
    // The failed batch had 1 and 2, and the rows advanced all the same, so the next lines hold 3
    // and 4. The new text starts on a fresh line, right after the old content.
    QCOMPARE(readAll(path), before + "03 : 00 : 00 : 00 : 00 : 02\r\n04 : 00 : 00 : 00 : 00 : 02\r\n");
}

// The window's thread appends the record: another program that keeps the file
// locked must not hold it, and nothing may be written past its lock.
void TestMacProvisioner::recordHeldLockedIsNotWaitedOnForGood()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QString::fromLatin1(RecordFileName));
    QFile other(path);
    QVERIFY(other.open(QIODevice::WriteOnly));
    // A flock lock belongs to the open file, not to the process, so this handle blocks a second
    // opening of the file even from within the same test.
    QCOMPARE(::flock(other.handle(), LOCK_EX), 0);
    FakeRangeView view;
    view.autoMode = false;
    MemoryItemRows rows;
    fillRows(rows, {"+ETH0_MAC_ADDR"});
    MacProvisioner provisioner;

    const RecordOutcome outcome = provisioner.AfterSuccessfulWrite(view, rows, path);
    QCOMPARE(outcome.status, RecordOutcome::Failed);
    QVERIFY2(outcome.error.contains(path) && outcome.error.contains(QLatin1String("another program holds the file locked")),
             qPrintable(outcome.error));
    // The lock is advisory and does not stop this plain read. It is still held here, as other
    // stays open until the test ends.
    QCOMPARE(readAll(path), QByteArray());
}

void TestMacProvisioner::recordsEveryRowBeyondSix()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QString::fromLatin1(RecordFileName));
    FakeRangeView view;
    view.start = QStringLiteral("02 : 00 : 00 : 00 : 00 : 01");
    view.end = QStringLiteral("02 : 00 : 00 : 00 : 00 : ff");
    MemoryItemRows rows;
    QStringList names;
    for (int i = 0; i < 8; ++i)
        names << QStringLiteral("+ETH%1_MAC_ADDR").arg(i);
    fillRows(rows, names);
    MacProvisioner provisioner;
    provisioner.ApplyMacRange(view, rows);

    QCOMPARE(provisioner.AfterSuccessfulWrite(view, rows, path).status, RecordOutcome::Recorded);
    QByteArray expected;
    for (int i = 1; i <= 8; ++i)
        expected += QStringLiteral("%1 : 00 : 00 : 00 : 00 : 02\r\n").arg(i, 2, 10, QLatin1Char('0')).toLatin1();
    QCOMPARE(readAll(path), expected);
    // The first batch used 1 to 8 and the second runs from 9 to 16, so the eighth row holds 0x10.
    QCOMPARE(rows.text(7, kColWrite), QStringLiteral("0x020000000010"));
}

void TestMacProvisioner::locallyAdministeredSaidOncePerRange()
{
    FakeRangeView view;
    view.start = QStringLiteral("02 : 00 : 00 : 00 : 00 : 01");
    view.end = QStringLiteral("02 : 00 : 00 : 00 : 00 : 09");
    MemoryItemRows rows;
    fillRows(rows, {"+ETH0_MAC_ADDR"});
    MacProvisioner provisioner;
    provisioner.ApplyMacRange(view, rows);
    provisioner.ApplyMacRange(view, rows);
    // Applying the same range again adds no second note.
    QCOMPARE(view.notes.size(), 1);
    QVERIFY(view.notes.first().contains(QLatin1String("02:00:00:00:00:01 - 02:00:00:00:00:09 is locally administered")));
    view.end = QStringLiteral("02 : 00 : 00 : 00 : 00 : 0a");
    provisioner.ApplyMacRange(view, rows);
    // A changed end alone makes it a new range, which is announced again.
    QCOMPARE(view.notes.size(), 2);
    // A globally unique range says nothing.
    view.start = QStringLiteral("00 : 1b : 21 : 00 : 00 : 01");
    view.end = QStringLiteral("00 : 1b : 21 : 00 : 00 : 09");
    provisioner.ApplyMacRange(view, rows);
    QCOMPARE(view.notes.size(), 2);
    QVERIFY(view.messages.isEmpty());
}

// With a source the rows show what it answers, whenever it answers; an
// answer to a range applied before the latest one changes nothing.
void TestMacProvisioner::sourceAnswersFillTheRows()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QString::fromLatin1(RecordFileName));
    FakeRangeView view;
    view.start = QStringLiteral("00 : 1b : 21 : 00 : 00 : 10");
    view.end = QStringLiteral("00 : 1b : 21 : 00 : 00 : 1f");
    MemoryItemRows rows;
    fillRows(rows, {"+ETH0_MAC_ADDR", "+ETH1_MAC_ADDR"});
    DeferredSource source;
    MacProvisioner provisioner;
    // The test owns the source and declares it before the provisioner, so it outlives the
    // provisioner that was given its address.
    provisioner.SetAddressSource(&source);

    provisioner.ApplyMacRange(view, rows);
    // Applied twice without an answer in between, which leaves two questions open, the first of
    // them outdated.
    provisioner.ApplyMacRange(view, rows);
    QCOMPARE(source.questions.size(), 2);
    QVERIFY(source.questions[1].apply);
    QCOMPARE(source.questions[1].first, 0x001b21000010ull);
    QCOMPARE(source.questions[1].last, 0x001b2100001full);
    QCOMPARE(source.questions[1].count, 2);
    // Until an answer comes the rows keep their old text.
    QCOMPARE(WriteTexts(rows), QStringList({"old", "old"}));
    source.Answer(1, {0x001b21000013ull, 0x001b21000016ull});
    // The outdated answer comes last and brings other addresses; if it were taken, the rows would
    // end at ...10 and ...11.
    source.Answer(0, {0x001b21000010ull, 0x001b21000011ull});
    QCOMPARE(WriteTexts(rows), QStringList({"0x001b21000013", "0x001b21000016"}));

    // After a write the next addresses are looked up, not counted on.
    QCOMPARE(provisioner.AfterSuccessfulWrite(view, rows, path).status, RecordOutcome::Recorded);
    QCOMPARE(readAll(path), QByteArray("13 : 00 : 00 : 21 : 1b : 00\r\n16 : 00 : 00 : 21 : 1b : 00\r\n"));
    QCOMPARE(source.questions.size(), 3);
    // After a write the source is asked through FindFree, as the range itself has not been applied
    // anew.
    QVERIFY(!source.questions[2].apply);
    // One address for two rows: the first row takes it, the second is emptied and a single message
    // says that the range is used up.
    source.Answer(2, {0x001b2100001full});
    QCOMPARE(WriteTexts(rows), QStringList({"0x001b2100001f", ""}));
    QCOMPARE(view.messages, QStringList{kOutOfRange});

    // A source that cannot answer says why and leaves the rows alone.
    provisioner.ApplyMacRange(view, rows);
    // This answers the question raised by the apply just above. The error text reaches the user
    // unchanged, and the rows keep even the empty second text.
    source.Answer(3, {}, QStringLiteral("MAC ledger /x: cannot connect"));
    QCOMPARE(view.messages.last(), QStringLiteral("MAC ledger /x: cannot connect"));
    QCOMPARE(WriteTexts(rows), QStringList({"0x001b2100001f", ""}));
}

QTEST_GUILESS_MAIN(TestMacProvisioner)
#include "tst_macprovisioner.moc"
