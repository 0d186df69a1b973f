// Jobs: a line's setup saved by fusemark-cli job save, checked and run by
// fusemark-cli write --job against a virtual device on a production line.

#include <QtTest>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <memory>

#include "tests/support/CliTestSupport.h"
#include "tests/support/LineTestSupport.h"

namespace {

const QString kWorkbook = QStringLiteral(FUSEMARK_SOURCE_DIR "/examples/otp-map.xlsx");
const QByteArray kKey = QByteArray("0123456789abcdef").repeated(4);

} // namespace

class TstJob : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;

    QString Path(const QString &name) const { return m_dir.filePath(name); }

    static bool WriteFile(const QString &path, const QByteArray &bytes)
    {
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
    }

    static QByteArray ReadFile(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // A job of the example workbook: key, a MAC row from a range, the serial
    // number from a counter, a list for the board revision.
    CliResult SaveJob(const QString &job, const QStringList &more = {})
    {
        return RunCli(QStringList{"job", "save", "--out", job, "--name", "line-a", "--workbook", kWorkbook,
                                  "--tick", "OTP_SECURE_PUBKEY", "--tick", "ETH1_MAC_ADDR", "--tick", "SERIAL_NUMBER",
                                  "--tick", "BOARD_REV", "--key", Path("key.txt"), "--mac-start", "02:00:00:00:0a:00",
                                  "--mac-end", "02:00:00:00:0a:ff", "--counter", "SERIAL_NUMBER=500:900",
                                  "--values", "BOARD_REV=" + Path("revs.txt"), "--settle-ms", "100"}
                      + more);
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(QFile::exists(CliPath()), "fusemark-cli is not built");
        QVERIFY(m_dir.isValid());
        qputenv("XDG_DATA_HOME", QFile::encodeName(Path("data")));
        QVERIFY(WriteFile(Path("key.txt"), kKey + "\n"));
        QVERIFY(WriteFile(Path("revs.txt"), "0x07\n0x08\n"));
    }

    // Saved and run: the units get what the job holds (the key from its
    // file, the range's addresses, the counter's and the list's values),
    // every log line and the ledger's history carry the job's name and
    // checksum, and the job holds neither the key nor the ledger's password.
    void savedJobRuns()
    {
        const QString job = Path("line-a.fmjob");
        const CliResult saved = SaveJob(job, {"--ledger", "postgresql://line@db.example/macs?sslmode=disable"});
        QVERIFY2(saved.exitCode == 0, qPrintable(saved.Why()));
        const QByteArray text = ReadFile(job);
        QVERIFY(!text.contains(kKey));
        const QJsonObject content = QJsonDocument::fromJson(text).object();
        const QString label = QStringLiteral("line-a ") + content.value(QStringLiteral("sha256")).toString().left(8);
        QVERIFY2(saved.out.join('\n').contains(label), qPrintable(saved.out.join('\n')));

        const CliResult shown = RunCli({"job", "show", job});
        QVERIFY2(shown.exitCode == 0, qPrintable(shown.Why()));
        QVERIFY(shown.out.contains(QStringLiteral("ticked:   OTP_SECURE_PUBKEY, BOARD_REV, SERIAL_NUMBER, ETH1_MAC_ADDR")));
        QVERIFY(shown.out.contains(QStringLiteral("per unit: SERIAL_NUMBER: counter 500 to 900")));

        auto device = std::make_unique<VirtualDevice>();
        device->SetProductionLine(true);
        device->SetAnnounceIntervalMs(100);
        QVERIFY(device->Start());
        const QString log = Path("line-a.jsonl");
        // The job's ledger is a server this test has not: the station's own
        // file stands in, given beside the job.
        const CliResult run = RunCli({"write", "--job", job, "--port", device->PortName(), "--units", "2", "--log", log,
                                      "--record", Path("line-a-record.txt"), "--ledger", Path("line-a.sqlite")});
        QVERIFY2(run.exitCode == 0, qPrintable(run.Why()));
        QVERIFY2(run.err.contains(QStringLiteral("--ledger given beside the job %1 overrides it").arg(label)), qPrintable(run.err));
        const QVector<QByteArray> units = UnitOtps(*device);
        QCOMPARE(units.size(), 2);
        for (int i = 0; i < 2; ++i) {
            const QByteArray &otp = units.at(i);
            QCOMPARE(otp.left(32), QByteArray::fromHex(kKey));                  // OTP_SECURE_PUBKEY, bits 255:0
            QCOMPARE(uint8_t(otp.at(33)), uint8_t(7 + i));                       // BOARD_REV, bits 271:264
            QCOMPARE(otp.mid(44, 4), QByteArray::fromHex(i == 0 ? "f4010000" : "f5010000")); // 500, 501
            QCOMPARE(MacAt(otp, 52), uint64_t(0x020000000a00) + uint64_t(i));  // ETH1_MAC_ADDR
        }
        QVector<QJsonObject> lines;
        QVERIFY(LogLines(log, lines));
        QCOMPARE(lines.size(), 2);
        for (const QJsonObject &line : lines)
            QCOMPARE(line.value(QStringLiteral("job")).toString(), label);
        const CliResult history = RunCli({"ledger", "unit", "501", "--ledger", Path("line-a.sqlite"), "--json"});
        QVERIFY2(history.exitCode == 0, qPrintable(history.Why()));
        const QJsonArray records = QJsonDocument::fromJson(history.out.join('\n').toUtf8()).object().value("units").toArray();
        QCOMPARE(records.size(), 1);
        QCOMPARE(records.at(0).toObject().value(QStringLiteral("job")).toString(), label);
    }

    // A passphrase given in a file is kept as a salted hash only: two jobs
    // of the one passphrase share neither salt nor hash, and neither holds it.
    void passphraseKeptAsSaltedHash()
    {
        const QByteArray passphrase("plum Harbour 77");
        QVERIFY(WriteFile(Path("engineer.txt"), passphrase + "\n"));
        QStringList hashes;
        for (const char *name : {"first.fmjob", "second.fmjob"}) {
            const CliResult saved = SaveJob(Path(name), {"--passphrase-file", Path("engineer.txt")});
            QVERIFY2(saved.exitCode == 0, qPrintable(saved.Why()));
            const QByteArray text = ReadFile(Path(name));
            QVERIFY(!text.contains(passphrase));
            const QJsonObject kept = QJsonDocument::fromJson(text).object().value(QStringLiteral("passphrase")).toObject();
            QVERIFY(kept.value(QStringLiteral("iterations")).toInt() >= 100000);
            QCOMPARE(kept.value(QStringLiteral("salt")).toString().size(), 32);
            hashes << kept.value(QStringLiteral("salt")).toString() << kept.value(QStringLiteral("pbkdf2Sha256")).toString();
            const CliResult shown = RunCli({"job", "show", Path(name)});
            QVERIFY2(shown.out.contains(QStringLiteral("operator: yes, a passphrase leaves it")), qPrintable(shown.out.join('\n')));
            QVERIFY(!shown.out.join('\n').contains(QString::fromUtf8(passphrase)));
        }
        QCOMPARE(QSet<QString>(hashes.begin(), hashes.end()).size(), 4);
    }

    // A job is refused, naming both values, when its content no longer
    // matches its checksum, or its key or list file changed; the table is
    // not changed beside it.
    void changedJobRefused_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("named");
        QTest::newRow("edited by hand") << "edit" << "was changed after it was saved";
        QTest::newRow("key file changed") << "key" << "the key file";
        QTest::newRow("list file changed") << "list" << "the value list";
        QTest::newRow("a tick beside it") << "tick" << "--tick is not taken beside --job";
    }
    void changedJobRefused()
    {
        QFETCH(QString, change);
        QFETCH(QString, named);
        const QString job = Path(QStringLiteral("changed-%1.fmjob").arg(change));
        QVERIFY(WriteFile(Path("key.txt"), kKey + "\n"));
        QVERIFY(WriteFile(Path("revs.txt"), "0x07\n0x08\n"));
        const CliResult saved = SaveJob(job);
        QVERIFY2(saved.exitCode == 0, qPrintable(saved.Why()));
        const QString sha = QJsonDocument::fromJson(ReadFile(job)).object().value(QStringLiteral("sha256")).toString();
        QStringList extra;
        if (change == QLatin1String("edit"))
            QVERIFY(WriteFile(job, ReadFile(job).replace("\"500\"", "\"1\"")));
        else if (change == QLatin1String("key"))
            QVERIFY(WriteFile(Path("key.txt"), QByteArray("f").repeated(64) + "\n"));
        else if (change == QLatin1String("list"))
            QVERIFY(WriteFile(Path("revs.txt"), "0x07\n0x09\n"));
        else
            extra = QStringList{"--tick", "VENDOR_ID"};
        auto device = std::make_unique<VirtualDevice>();
        QVERIFY(device->Start());
        const CliResult run = RunCli(QStringList{"write", "--job", job, "--port", device->PortName(), "--ledger",
                                                 Path(QStringLiteral("changed-%1.sqlite").arg(change))}
                                     + extra);
        QCOMPARE(run.exitCode, 2);
        QVERIFY2(run.err.contains(named), qPrintable(run.err));
        // Both values are named: what the job says and what is there now.
        if (change == QLatin1String("edit") || change == QLatin1String("key") || change == QLatin1String("list")) {
            QCOMPARE(run.err.count(QRegularExpression(QStringLiteral("[0-9a-f]{64}"))), 2);
            if (change == QLatin1String("edit"))
                QVERIFY(run.err.contains(sha));
        }
        QVERIFY(device->AcceptedWrites().isEmpty());
    }
};

QTEST_GUILESS_MAIN(TstJob)
#include "tst_job.moc"
