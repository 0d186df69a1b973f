/*
 * Runs LoadPublicKeyCommand on an in-memory table, with handlers in place of the file chooser and
 * the message box. init() installs the recording message handler, runCommand() sets the chooser's
 * answer and returns the texts of the boxes shown, and cleanup() takes both handlers away. The
 * cases write a key file into a shared temporary folder, run the command and compare the boxes and
 * the write texts. The cancel case also builds the file dialog from the recorded request to check
 * what it would show.
 */
#include <QComboBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QtTest>
#include <QWidget>
#include <memory>

#include "items/ItemRows.h"
#include "items/ui/PublicKeyCommand.h"
#include "tests/support/RowsTestSupport.h"
#include "widgets/Prompts.h"

namespace {

// Pairs 00, 01, ... 1e and FF: the first byte is 00, the last FF, and the
// lower-case digits must survive.
const QByteArray kKeyLine = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1eFF";
// The 32 pairs of kKeyLine in reverse order: the file's last pair, FF, comes first and its first
// pair, 00, last. The two digits within a pair keep their order and their case.
const QString kKeyText = QStringLiteral("0xFF1e1d1c1b1a191817161514131211100f0e0d0c0b0a09080706050403020100");
const QString kMissing = QStringLiteral("There is no OTP_SECURE_PUBKEY item in the list!");
const QString kBadKey = QStringLiteral("OTP_SECURE_PUBKEY Error!");

// Rows from names; a leading "+" ticks the row. Every write text starts as "old".
void fillRows(MemoryItemRows &rows, const QStringList &names)
{
    // 255:0 is 256 bits, the size of the 64-digit key. 0x1 is the read text, which loadsKey()
    // later expects to find unchanged.
    FillNamedRows(rows, names, QStringLiteral("255:0"), QStringLiteral("0x1"));
}

} // namespace

class TestPublicKey : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void loadsKey_data();
    void loadsKey();
    void cancelChangesNothing();
    void unreadableFileIsNamed();

private:
    // Runs the command with the chooser answering path; returns what was shown.
    QStringList runCommand(ItemRows &rows, const QString &path);

    // One folder serves the whole run. loadsKey() rewrites key.hex for each data row, while the
    // folder made by unreadableFileIsNamed() is called keys.hex, so the two do not collide.
    QTemporaryDir m_dir;
    QWidget m_window;
    QList<OpenFileRequest> m_fileRequests;
    QList<MessageRequest> m_messages;
};

void TestPublicKey::init()
{
    // Qt Test uses one object for all tests, so the requests of the previous data row would
    // otherwise still be counted.
    m_fileRequests.clear();
    m_messages.clear();
    SetMessageHandler([this](const MessageRequest &request) {
        m_messages << request;
        return QMessageBox::Ok;
    });
}

void TestPublicKey::cleanup()
{
    SetMessageHandler(nullptr);
    SetOpenFileHandler(nullptr);
}

QStringList TestPublicKey::runCommand(ItemRows &rows, const QString &path)
{
    // The path is captured by value because the handler stays installed after this method returns,
    // until cleanup().
    SetOpenFileHandler([this, path](const OpenFileRequest &request) {
        m_fileRequests << request;
        return path;
    });
    LoadPublicKeyCommand(&m_window, rows);
    QStringList texts;
    for (const MessageRequest &message : std::as_const(m_messages)) {
        // A box with the wrong owner, caption or buttons replaces the whole result by a sentence
        // that no test expects. The caller's comparison then fails and prints the cause.
        if (message.parent != &m_window || message.caption != QLatin1String("Fusemark")
            || message.buttons != QMessageBox::Ok)
            return {QStringLiteral("box not owned by the window, captioned Fusemark, with OK only")};
        texts << message.text;
    }
    return texts;
}

void TestPublicKey::loadsKey_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QStringList>("names");
    // One expected write text for each name, in the same order.
    QTest::addColumn<QStringList>("writes");
    QTest::addColumn<QStringList>("messages");

    const QString row = QStringLiteral("+OTP_SECURE_PUBKEY");
    QTest::newRow("CR LF line, later lines ignored")
        << kKeyLine + "\r\nzz\n" << QStringList{row} << QStringList{kKeyText} << QStringList();
    // The key goes to the row by its name, whether or not it is ticked, and the row beside it
    // keeps "old".
    QTest::newRow("no line feed, unticked row")
        << kKeyLine << QStringList{"Other", "OTP_SECURE_PUBKEY"} << QStringList{"old", kKeyText} << QStringList();
    // Burnt, such a key would be one that nobody holds.
    QTest::newRow("64 characters, one no hex digit: refused")
        << "9g" + QByteArray("ab").repeated(31) + "\n" << QStringList{row, "OTP_SECURE_PUBKEY"}
        << QStringList{"old", "old"} << QStringList{kBadKey, kBadKey};
    // Only the line ending is dropped. The blank stays, so the line has 65 characters and is no
    // key.
    QTest::newRow("trailing blank refused")
        << kKeyLine + " \r\n" << QStringList{row} << QStringList{"old"} << QStringList{kBadKey};
    QTest::newRow("two rows both get it")
        << kKeyLine + "\n" << QStringList{row, "OTP_SECURE_PUBKEY"} << QStringList{kKeyText, kKeyText}
        << QStringList();
    // The error comes once for each matching row, here two, and not once for the file. The row
    // between them adds none.
    QTest::newRow("two rows, short line: error twice")
        << QByteArray("abcd\n") << QStringList{row, "Other", "OTP_SECURE_PUBKEY"}
        << QStringList{"old", "old", "old"} << QStringList{kBadKey, kBadKey};
    QTest::newRow("empty file") << QByteArray() << QStringList{row} << QStringList{"old"} << QStringList{kBadKey};
    // Only the first few KiB are read; a first line longer than that is no key.
    QTest::newRow("key line beyond the read bound")
        << kKeyLine + QByteArray(8192, 'a') + "\n" + kKeyLine << QStringList{row} << QStringList{"old"}
        << QStringList{kBadKey};
    QTest::newRow("empty table") << kKeyLine << QStringList() << QStringList() << QStringList{kMissing};
    // Neither another case nor a longer name counts as the item.
    QTest::newRow("name must match exactly")
        << kKeyLine << QStringList{"+otp_secure_pubkey", "+OTP_SECURE_PUBKEY_2"} << QStringList{"old", "old"}
        << QStringList{kMissing};
    // The content is no valid key either, yet only the missing item is reported, not a key error.
    QTest::newRow("missing item whatever the file holds")
        << QByteArray("x") << QStringList{"+ETH0_MAC_ADDR"} << QStringList{"old"} << QStringList{kMissing};
}

void TestPublicKey::loadsKey()
{
    QFETCH(QByteArray, content);
    QFETCH(QStringList, names);
    QFETCH(QStringList, writes);
    QFETCH(QStringList, messages);

    const QString path = m_dir.filePath(QStringLiteral("key.hex"));
    QFile file(path);
    // Truncated because the path is reused: the content of a longer earlier case must not remain
    // behind a short one.
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(content), content.size());
    // Closed before the command runs, so that buffered bytes are in the file when it is read.
    file.close();
    MemoryItemRows rows;
    fillRows(rows, names);

    QCOMPARE(runCommand(rows, path), messages);
    QCOMPARE(WriteTexts(rows), writes);
    for (int r = 0; r < rows.rowCount(); ++r) {
        // The command may change the write text only. Ticks and read texts must be as fillRows()
        // left them.
        QCOMPARE(rows.isTicked(r), names.at(r).startsWith(u'+'));
        QCOMPARE(rows.text(r, kColRead), QStringLiteral("0x1"));
    }
}

void TestPublicKey::cancelChangesNothing()
{
    MemoryItemRows rows;
    fillRows(rows, {"+OTP_SECURE_PUBKEY"});

    // A null path is the chooser's answer for Cancel. No box may follow, and the chooser must have
    // been asked once.
    QCOMPARE(runCommand(rows, QString()), QStringList());
    QCOMPARE(WriteTexts(rows), QStringList{"old"});
    QCOMPARE(m_fileRequests.size(), 1);
    const OpenFileRequest &request = m_fileRequests.constFirst();
    QCOMPARE(request.parent, &m_window);

    // What the user sees in the real dialog: one filter, labelled as the
    // original's, and the name field holding the pattern.
    const std::unique_ptr<QFileDialog> dialog = MakeOpenFileDialog(request);
    // These are object names inside Qt's own widget file dialog, not names given by this program,
    // so they are checked for null before use.
    const auto *types = dialog->findChild<QComboBox *>(QStringLiteral("fileTypeCombo"));
    const auto *name = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
    QVERIFY(types && name);
    QCOMPARE(types->count(), 1);
    QCOMPARE(types->itemText(0), QStringLiteral("Header Files (*.hex)"));
    QCOMPARE(dialog->nameFilters(), QStringList{QStringLiteral("Header Files (*.hex)")});
    QCOMPARE(name->text(), QStringLiteral("*.hex"));
    QCOMPARE(dialog->defaultSuffix(), QStringLiteral("hex"));
    QCOMPARE(dialog->fileMode(), QFileDialog::ExistingFile);
}

void TestPublicKey::unreadableFileIsNamed()
{
    // A directory cannot be read as a file, also not by root.
    const QString path = m_dir.filePath(QStringLiteral("keys.hex"));
    // The folder has the suffix of a key file, so its name alone does not give it away.
    QVERIFY(QDir(m_dir.path()).mkdir(QStringLiteral("keys.hex")));
    MemoryItemRows rows;
    fillRows(rows, {"+OTP_SECURE_PUBKEY"});

    const QStringList shown = runCommand(rows, path);
    QCOMPARE(shown.size(), 1);
    // The box must name both the path and the reason, and the row must keep its text.
    QVERIFY2(shown.constFirst().contains(path), qPrintable(shown.constFirst()));
    QVERIFY2(shown.constFirst().contains("folder"), qPrintable(shown.constFirst()));
    QCOMPARE(WriteTexts(rows), QStringList{"old"});
}

QTEST_MAIN(TestPublicKey)
#include "tst_publickey.moc"
