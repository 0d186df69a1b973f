/*
 * Checks how the four command classes turn a request into frame bytes and a received byte stream
 * into a result code. Each table-driven test takes a row, creates the class through Make or
 * directly, passes bytes in through Feed and then asks the object for its verdict. ReceiveBytes
 * only reports that a frame is complete, and CheckReply then judges that frame, so a test feeds
 * first and checks afterwards. Parser progress and the requested range live in the command object,
 * so the tests share no state and each one begins with a fresh object.
 */
#include <QtTest>

#include <memory>

#include "link/CCommunication.h"

namespace {

// Maps a table's command name to its class. A name that matches none of the three comparisons
// yields the write command, so a misspelt row name would quietly test that class instead of
// failing.
std::unique_ptr<CCommunication> Make(const QString &name)
{
    if (name == "connect")
        return std::make_unique<CCommReadConnectOtpCmd>();
    if (name == "read")
        return std::make_unique<CCommReadOtp>();
    if (name == "disconnect")
        return std::make_unique<CCommWriteDisconnectOtpCmd>();
    return std::make_unique<CCommWriteOtp>();
}

// fromHex skips characters that are not hex digits, so the spaces in the tables only group the
// bytes for the reader.
QByteArray Hex(const char *text) { return QByteArray::fromHex(text); }

// A frame with a correct checksum around any header and payload.
QByteArray Frame(uint8_t kind, uint8_t command, const QByteArray &payload)
{
    return BuildFrame(kind, command, payload);
}

// Returns what ReceiveBytes returns: 1 once a frame is complete, 0 while none is.
int Feed(CCommunication &cmd, const QByteArray &bytes)
{
    return cmd.ReceiveBytes(reinterpret_cast<const uint8_t *>(bytes.constData()), int32_t(bytes.size()));
}

} // namespace

// Qt Test finds the private slots through the meta-object and runs a test once for each row its
// _data slot adds. The two are paired by name alone, so rename them together.
class TestCommands : public QObject
{
    Q_OBJECT

private slots:
    void buildRequest_data();
    void buildRequest();
    void buildWithoutBuffer();
    void oversizedPayloadRefused();
    void checkReply_data();
    void checkReply();
    void readAnswerNamesItsRange_data();
    void readAnswerNamesItsRange();
    void splitOneBytePerCall();
    void streamDamage_data();
    void streamDamage();
    void progressBelongsToObject();
};

void TestCommands::buildRequest_data()
{
    // The column names and types must match the QFETCH lines in buildRequest, because a mismatch
    // shows up only at run time.
    QTest::addColumn<QString>("command");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QByteArray>("frame");

    // A frame is FF FE, kind, command, the payload length with its low byte first, the payload,
    // and a checksum that is the XOR of all bytes before it. Here FF^FE gives 01, then 02, 01 and
    // 01 give 03, and the zero bytes leave 03. The row's payload is empty, so the class itself
    // supplies the single byte 00.
    QTest::newRow("connect") << "connect" << QByteArray() << Hex("FFFE0201010000 03");
    QTest::newRow("disconnect") << "disconnect" << QByteArray() << Hex("FFFE0101010001 01");
    QTest::newRow("read 0..127") << "read" << Hex("00007F00") << Hex("FFFE010204000000 7F00 79");
    QTest::newRow("write 0x34..0x35") << "write" << Hex("34003500AA55") << Hex("FFFE01030600 34003500AA55 FB");
    QByteArray full(kMaxPayload, char(0xA5));
    // The largest payload allowed. The expected bytes come from BuildFrame, so this row tests the
    // size limit, while the rows above pin the layout with literal bytes.
    QTest::newRow("write 260 bytes") << "write" << full << BuildFrame(0x01, 0x03, full);
}

void TestCommands::buildRequest()
{
    QFETCH(QString, command);
    QFETCH(QByteArray, payload);
    QFETCH(QByteArray, frame);

    auto cmd = Make(command);
    // Connect and disconnect rows set no payload, which leaves the class to fill in its own.
    if (!payload.isEmpty())
        QCOMPARE(cmd->SetRequestPayload(reinterpret_cast<const uint8_t *>(payload.constData()), int32_t(payload.size())), 1);
    // Stale contents beyond the frame must stay untouched and unread.
    QByteArray buffer(kMaxFrame, char(0x5A));
    int32_t length = -1;
    QCOMPARE(cmd->BuildRequest(reinterpret_cast<uint8_t *>(buffer.data()), length), 1);
    QCOMPARE(length, int32_t(frame.size()));
    QCOMPARE(buffer.left(length).toHex(' '), frame.toHex(' '));
}

void TestCommands::buildWithoutBuffer()
{
    for (const char *name : {"connect", "read", "disconnect", "write"}) {
        auto cmd = Make(name);
        int32_t length = 77;
        QCOMPARE(cmd->BuildRequest(nullptr, length), 0);
    }
}

void TestCommands::oversizedPayloadRefused()
{
    CCommWriteOtp cmd;
    // One byte over the limit, the nearest size that must be refused. The negative length below
    // must be refused too.
    const QByteArray big(kMaxPayload + 1, 'x');
    QCOMPARE(cmd.SetRequestPayload(reinterpret_cast<const uint8_t *>(big.constData()), int32_t(big.size())), 0);
    QCOMPARE(cmd.SetRequestPayload(nullptr, -1), 0);
}

void TestCommands::checkReply_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<int>("code");

    // The codes expected below are 1 for connected, 2 for disconnected, 0 for a read or write that
    // succeeded, -1 for a write the other side refused and -2 for a frame the class does not
    // accept.
    const QByteArray announce = Hex("FFFE010101000000");
    QTest::newRow("connect: announcement") << "connect" << announce << 1;
    QTest::newRow("connect: kind 2 answer") << "connect" << Frame(0x02, 0x01, Hex("00")) << 1;
    QTest::newRow("connect: kind 3") << "connect" << Frame(0x03, 0x01, Hex("00")) << -2;
    QTest::newRow("connect: payload 01") << "connect" << Frame(0x01, 0x01, Hex("01")) << -2;
    QTest::newRow("connect: two payload bytes") << "connect" << Frame(0x01, 0x01, Hex("0000")) << -2;
    QTest::newRow("connect: bad checksum") << "connect" << Hex("FFFE010101000001") << -2;

    QTest::newRow("disconnect: answer") << "disconnect" << Hex("FFFE020101000102") << 2;
    QTest::newRow("disconnect: kind 1") << "disconnect" << Frame(0x01, 0x01, Hex("01")) << -2;
    QTest::newRow("disconnect: payload 00") << "disconnect" << Frame(0x02, 0x01, Hex("00")) << -2;

    QTest::newRow("write: success") << "write" << Hex("FFFE020301000001") << 0;
    QTest::newRow("write: refused") << "write" << Hex("FFFE020301000100") << -1;
    QTest::newRow("write: refused 05") << "write" << Frame(0x02, 0x03, Hex("05")) << -1;
    // The checksum outranks the payload: with a correct one, the same 05 counts as a refusal (-1),
    // but here the frame is rejected as -2.
    QTest::newRow("write: refused 05, bad checksum") << "write" << Hex("FFFE020301000500") << -2;
    QTest::newRow("write: other command") << "write" << Frame(0x02, 0x02, Hex("00")) << -2;
    QTest::newRow("write: kind 1") << "write" << Frame(0x01, 0x03, Hex("00")) << -2;
    QTest::newRow("write: two payload bytes") << "write" << Frame(0x02, 0x03, Hex("0000")) << -2;

    QTest::newRow("read: 5 bytes") << "read" << Frame(0x02, 0x02, Hex("0102030455")) << 0;
    QTest::newRow("read: 260 bytes") << "read" << Frame(0x02, 0x02, Hex("01020304") + QByteArray(kMaxPayload - 4, char(0xFF))) << 0;
    // Four bytes only repeat the range, so a read needs at least a fifth byte, of data, to
    // succeed.
    QTest::newRow("read: 4 bytes") << "read" << Frame(0x02, 0x02, Hex("01020304")) << -2;
    QTest::newRow("read: kind 1") << "read" << Frame(0x01, 0x02, Hex("0102030455")) << -2;

    // Seven bytes complete a frame, but no class takes it.
    for (const char *name : {"connect", "read", "disconnect", "write"})
        QTest::newRow(qPrintable(QString("%1: empty payload").arg(name))) << name << Frame(0x02, 0x01, QByteArray()) << -2;
}

void TestCommands::checkReply()
{
    QFETCH(QString, command);
    QFETCH(QByteArray, reply);
    QFETCH(int, code);

    auto cmd = Make(command);
    // The range the read rows' answers repeat.
    const QByteArray range = Hex("01020304");
    if (command == "read")
        QCOMPARE(cmd->SetRequestPayload(reinterpret_cast<const uint8_t *>(range.constData()), 4), 1);
    // Even the rows with a bad checksum expect 1 here, since a frame is complete by its length and
    // the checksum counts only in CheckReply.
    QCOMPARE(Feed(*cmd, reply), 1);
    QCOMPARE(cmd->ReceivedFrameLength(), int32_t(reply.size()));
    QCOMPARE(cmd->CheckReply(), code);
    if (command == "read" && code == 0) {
        // Cuts off the six header bytes and the checksum: a 12-byte reply leaves 5 payload bytes.
        // The range at the front is part of what ReplyPayload returns.
        const QByteArray payload = reply.mid(6, reply.size() - 7);
        QCOMPARE(cmd->ReplyPayloadLength(), int32_t(payload.size()));
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(cmd->ReplyPayload()), payload.size()), payload);
    }
}

// A read answer repeats the range it answers. One that names another range
// answers another read request (a late repeat, or one a process that died
// asked for): the transaction skips it as it skips any other command's
// answer, and it never passes as this read's.
void TestCommands::readAnswerNamesItsRange_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("another");
    QTest::addColumn<int>("code");

    // The request asks for 0x0010..0x008F.
    QTest::newRow("its own range") << Frame(0x02, 0x02, Hex("10008F00AA")) << false << 0;
    // Both kinds of mismatch give -2 from CheckReply, so only AnswersAnotherCommand tells an
    // answer to be skipped from one that fails the read.
    QTest::newRow("another first address") << Frame(0x02, 0x02, Hex("11008F00AA")) << true << -2;
    QTest::newRow("another last address") << Frame(0x02, 0x02, Hex("10008E00AA")) << true << -2;
    // Addresses are sent low byte first, so 10 01 is 0x0110. Comparing low bytes alone would take
    // this for the requested 0x0010.
    QTest::newRow("high bytes differ") << Frame(0x02, 0x02, Hex("10018F00AA")) << true << -2;
    // Four bytes are enough to name a range, so this counts as another request's answer even
    // though it carries no data.
    QTest::newRow("another range, no data") << Frame(0x02, 0x02, Hex("00007F00")) << true << -2;
    QTest::newRow("its own range, no data") << Frame(0x02, 0x02, Hex("10008F00")) << false << -2;
    // Too short to name a range: malformed, so it fails this read.
    QTest::newRow("three bytes") << Frame(0x02, 0x02, Hex("10008F")) << false << -2;
}

void TestCommands::readAnswerNamesItsRange()
{
    QFETCH(QByteArray, reply);
    CCommReadOtp cmd;
    const QByteArray range = Hex("10008F00");
    QCOMPARE(cmd.SetRequestPayload(reinterpret_cast<const uint8_t *>(range.constData()), 4), 1);
    QCOMPARE(Feed(cmd, reply), 1);
    QTEST(cmd.AnswersAnotherCommand(), "another");
    QTEST(cmd.CheckReply(), "code");
}

void TestCommands::splitOneBytePerCall()
{
    CCommReadOtp cmd;
    // The payload itself contains FF FE, which must be taken as data and not as the start of a new
    // frame. With 6 header bytes, 7 of payload and a checksum, the first 13 calls return 0 and the
    // fourteenth returns 1.
    const QByteArray reply = Frame(0x02, 0x02, Hex("00000000FFFEFF"));
    for (int i = 0; i < reply.size() - 1; ++i)
        QCOMPARE(Feed(cmd, reply.mid(i, 1)), 0);
    QCOMPARE(Feed(cmd, reply.right(1)), 1);
    QCOMPARE(cmd.CheckReply(), 0);
    QCOMPARE(cmd.ReplyPayloadLength(), 7);
}

void TestCommands::streamDamage_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<int>("result");
    QTest::addColumn<QByteArray>("thenFeed");   // fed after input
    QTest::addColumn<int>("code");               // write class code of the frame completed last

    const QByteArray ok = Hex("FFFE020301000001");
    const QByteArray refused = Hex("FFFE020301000100");
    QTest::newRow("noise before sync") << Hex("0012FE7F") + ok << 1 << QByteArray() << 0;
    // The byte after an FF is used up even when it is not FE, so FF 00 goes as a pair and the FE
    // that follows is noise.
    QTest::newRow("lone FF dropped with next byte") << Hex("FF00FE") + ok << 1 << QByteArray() << 0;
    // The second FF is dropped as the first one's failed partner, which leaves FE without a start.
    // The whole input is skipped, and the parser must still accept the next good frame.
    QTest::newRow("FF FF FE starts no frame") << Hex("FFFFFE020301000001") << 0 << ok << 0;
    // The first frame wins; the second, though complete, is gone.
    QTest::newRow("two frames in one call") << refused + ok << 1 << QByteArray() << -1;
    // Header with n = 261: dropped as soon as the length is in; its tail is
    // skipped until a fresh FF FE.
    QTest::newRow("length above 260") << Hex("FFFE020305010001") << 0 << ok << 0;
    // The cut falls between the two length bytes, so the parser has to keep a half-read length
    // from one call to the next.
    QTest::newRow("half frame then rest") << ok.left(5) << 0 << ok.mid(5) << 0;
}

void TestCommands::streamDamage()
{
    QFETCH(QByteArray, input);
    QFETCH(int, result);
    QFETCH(QByteArray, thenFeed);
    QFETCH(int, code);

    CCommWriteOtp cmd;
    QCOMPARE(Feed(cmd, input), result);
    // Rows that expect 0 from the input supply a second feed that must complete a frame, so
    // CheckReply below has a finished frame to judge in every row.
    if (!thenFeed.isEmpty()) {
        QCOMPARE(Feed(cmd, thenFeed), 1);
    }
    QCOMPARE(cmd.CheckReply(), code);
    // Whatever came after the completed frame in the same call is gone: the
    // parser waits for a new frame.
    QCOMPARE(Feed(cmd, Hex("020301000001")), 0);
}

void TestCommands::progressBelongsToObject()
{
    const QByteArray ok = Hex("FFFE020301000001");
    {
        CCommWriteOtp abandoned;
        // Six bytes are the whole header, so this object is left waiting for just one payload byte
        // and the checksum. Those are the two bytes fed to the fresh object below.
        QCOMPARE(Feed(abandoned, ok.left(6)), 0);
    }
    // A new transaction's object must not continue the abandoned frame: the
    // tail alone is noise, the whole frame completes.
    CCommWriteOtp fresh;
    QCOMPARE(Feed(fresh, ok.mid(6)), 0);
    QCOMPARE(Feed(fresh, ok), 1);
    QCOMPARE(fresh.CheckReply(), 0);
    // A null pointer or a zero length must report no frame, even right after one was completed.
    QCOMPARE(fresh.ReceiveBytes(nullptr, 5), 0);
    QCOMPARE(fresh.ReceiveBytes(reinterpret_cast<const uint8_t *>(ok.constData()), 0), 0);
}

// The tests run without an application object, which suffices because they call the classes
// directly and need no event loop. The moc file is included after the class because Q_OBJECT is
// used in a source file.
QTEST_APPLESS_MAIN(TestCommands)
#include "tst_commands.moc"
