// The window's program as it starts: without a display it says why in one
// line and where to turn, and ends with 1 rather than Qt's abort; with one, it
// moves the files an earlier version kept at the old places and says so in
// its pane, whose lines it copies to standard output.

#include "tests/support/ProcessTestSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

namespace {

const QString kProgram = QStringLiteral(FUSEMARK_BINARY_DIR "/fusemark");

// The environment of a shell with no window system at all.
QProcessEnvironment WithoutDisplay()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        environment.remove(QLatin1String(name));
    return environment;
}

bool WriteFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

} // namespace

class TstStart : public QObject
{
    Q_OBJECT

private slots:
    void withoutDisplay_data()
    {
        QTest::addColumn<QString>("display"); // DISPLAY, or none
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("cause");
        QTest::newRow("no display named") << QString() << QStringList()
                                          << "neither DISPLAY nor WAYLAND_DISPLAY is set";
        // No X server answers at a display number this high.
        QTest::newRow("display that does not answer") << ":4093" << QStringList() << "the display DISPLAY=:4093";
        QTest::newRow("platform named, no display")
            << QString() << QStringList{QStringLiteral("-platform"), QStringLiteral("xcb")} << "the platform xcb";
        QTest::newRow("platform named the long way, no display")
            << QString() << QStringList{QStringLiteral("--platform"), QStringLiteral("xcb")} << "the platform xcb";
    }

    void withoutDisplay()
    {
        QFETCH(QString, display);
        QFETCH(QStringList, arguments);
        QFETCH(QString, cause);
        QProcessEnvironment environment = WithoutDisplay();
        if (!display.isEmpty())
            environment.insert(QStringLiteral("DISPLAY"), display);
        const ProcessRun run = RunProcess(kProgram, arguments, environment);
        QVERIFY2(run.exitCode == 1, qPrintable(QString::number(run.exitCode) + ' ' + run.err));
        // One line, naming the cause and the program that needs no display.
        QVERIFY2(run.err.startsWith(QLatin1String("fusemark: ")) && run.err.count(u'\n') == 1
                     && run.err.endsWith(u'\n'),
                 qPrintable(run.err));
        QVERIFY2(run.err.contains(cause), qPrintable(run.err));
        QVERIFY2(run.err.contains(QLatin1String("fusemark-cli")), qPrintable(run.err));
        QCOMPARE(run.out, QString());
    }

    // Settings and session logs kept by an earlier version are moved at the
    // first start, each move said once in the pane; the next start finds
    // nothing to move.
    void movesTheOldPlacesOnce()
    {
        QTemporaryDir homes;
        QVERIFY(homes.isValid());
        const QString config = homes.filePath(QStringLiteral("config"));
        const QString data = homes.filePath(QStringLiteral("data"));
        const QString oldSettings = config + QStringLiteral("/Local AppWizard-Generated Applications/Fusemark.conf");
        const QString oldLogs = data + QStringLiteral("/Local AppWizard-Generated Applications/Fusemark/logs");
        QVERIFY(WriteFile(oldSettings, "[mac]\nauto=true\nstart=02 : 00 : 00 : 00 : 07 : 00\nend=02 : 00 : 00 : 00 : 07 : ff\n"));
        QVERIFY(WriteFile(oldLogs + QStringLiteral("/fusemark-2026-01-01.jsonl"), "{\"unit\":1}\n"));
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), config);
        environment.insert(QStringLiteral("XDG_DATA_HOME"), data);

        const QStringList lines{
            QStringLiteral("Settings moved from %1 to %2").arg(oldSettings, config + QStringLiteral("/fusemark/fusemark.conf")),
            QStringLiteral("Session logs moved from %1 to %2").arg(oldLogs, data + QStringLiteral("/fusemark/logs")),
        };
        for (int start = 0; start < 2; ++start) {
            QProcess window;
            window.setProcessEnvironment(environment);
            window.start(kProgram, {QStringLiteral("-platform"), QStringLiteral("offscreen")});
            QVERIFY2(window.waitForStarted(), qPrintable(window.errorString()));
            // "Auto" kept in the settings names its ledger in the pane after
            // the moves, on every start.
            QString out;
            QTRY_VERIFY_WITH_TIMEOUT((out += QString::fromUtf8(window.readAllStandardOutput())).contains(QLatin1String("MAC ledger"))
                                         || window.state() == QProcess::NotRunning,
                                     20000);
            window.terminate();
            const ProcessRun run = FinishProcess(window);
            out += run.out;
            for (const QString &line : lines)
                QVERIFY2(out.count(line) == (start == 0 ? 1 : 0), qPrintable(out + run.err));
        }
        QFile settings(config + QStringLiteral("/fusemark/fusemark.conf"));
        QVERIFY(settings.open(QIODevice::ReadOnly));
        QVERIFY(settings.readAll().contains("07 : ff"));
        QVERIFY(QFile::exists(data + QStringLiteral("/fusemark/logs/fusemark-2026-01-01.jsonl")));
    }
};

QTEST_GUILESS_MAIN(TstStart)
#include "tst_start.moc"
