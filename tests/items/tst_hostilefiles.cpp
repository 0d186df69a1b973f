// The window's two file commands on the GUI thread, offscreen, with the
// chooser answering a name that leads to a pipe or a device. Either must be
// refused at once with a box that says so, the table untouched: a pipe with
// no writer would otherwise hold the window for good, and /dev/zero would
// fill its memory.

#include "items/ui/CItemTable.h"
#include "items/ui/PublicKeyCommand.h"
#include "items/ui/WorkbookImportCommand.h"
#include "widgets/Prompts.h"

#include <QtTest>

#include <atomic>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// Opens the pipe for writing should the command still be at work after a
// while, so that a command that waits on it ends and the test can tell.
class PipeRescue
{
public:
    explicit PipeRescue(const QString &pipe) : m_pipe(QFile::encodeName(pipe))
    {
        m_thread = std::thread([this] {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (m_done.wait_for(lock, std::chrono::seconds(5), [this] { return m_finished; }))
                return;
            const int fd = ::open(m_pipe.constData(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) {
                m_rescued = true;
                const char line[] = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f\n";
                (void)!::write(fd, line, sizeof line - 1);
                ::close(fd);
            }
        });
    }
    // True when the command had to be let go.
    bool finish()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_finished = true;
        }
        m_done.notify_all();
        m_thread.join();
        return m_rescued;
    }

private:
    QByteArray m_pipe;
    std::mutex m_mutex;
    std::condition_variable m_done;
    bool m_finished = false;
    std::atomic<bool> m_rescued{false};
    std::thread m_thread;
};

} // namespace

class TestHostileFiles : public QObject
{
    Q_OBJECT

private slots:
    void cleanup()
    {
        SetOpenFileHandler(nullptr);
        SetMessageHandler(nullptr);
    }

    void refusedAtOnce_data()
    {
        QTest::addColumn<bool>("workbook"); // else the key command
        QTest::addColumn<QString>("kind");  // "pipe" or "device"
        QTest::addColumn<QString>("reason"); // a part of the box's text
        QTest::newRow("key from a pipe") << false << "pipe" << "it is a pipe (FIFO), not a file";
        QTest::newRow("key linked to /dev/zero") << false << "device" << "it is a device, not a file";
        QTest::newRow("workbook from a pipe") << true << "pipe" << "it is a pipe (FIFO), not a file";
        QTest::newRow("workbook linked to /dev/zero") << true << "device" << "it is a device, not a file";
    }

    void refusedAtOnce()
    {
        QFETCH(bool, workbook);
        QFETCH(QString, kind);
        QFETCH(QString, reason);

        QTemporaryDir dir;
        const QString path = dir.filePath(workbook ? QStringLiteral("map.xlsx") : QStringLiteral("key.hex"));
        if (kind == QLatin1String("pipe"))
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        else
            QVERIFY(QFile::link(QStringLiteral("/dev/zero"), path));

        QWidget window;
        CItemTable table(&window);
        AppendItemRow(table, {"255:0", "", "old", "OTP_SECURE_PUBKEY", "kept"});
        window.show();
        QList<MessageRequest> boxes;
        SetOpenFileHandler([&](const OpenFileRequest &) { return path; });
        SetMessageHandler([&](const MessageRequest &request) {
            boxes << request;
            return QMessageBox::Ok;
        });

        PipeRescue rescue(path);
        if (workbook)
            OpenWorkbookCommand(&window, table);
        else
            LoadPublicKeyCommand(&window, table);
        QVERIFY2(!rescue.finish(), "the GUI thread waited on the pipe");

        QCOMPARE(boxes.size(), 1);
        QVERIFY2(boxes[0].text.contains(reason), qPrintable(boxes[0].text));
        if (!workbook)
            QVERIFY2(boxes[0].text.contains(path), qPrintable(boxes[0].text));
        QCOMPARE(table.rowCount(), 1);
        QCOMPARE(table.text(0, kColWrite), QStringLiteral("old"));
        QCOMPARE(table.text(0, kColDescription), QStringLiteral("kept"));
    }
};

QTEST_MAIN(TestHostileFiles)
#include "tst_hostilefiles.moc"
