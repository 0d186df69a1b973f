// fusemark-cli report of a known log (tests/fixtures/report/shift.jsonl):
// its totals, yield and ranking, its filters, and its page drawn by a real
// headless browser without a word in the browser's console.

#include <QtTest>

#include <QImage>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <unistd.h>

#include "tests/support/CliTestSupport.h"

namespace {

// Runs the command-line report over one fixed log and compares what comes back with numbers worked
// out from that log's lines. Each test goes through one helper that builds the command line, then
// checks the exit code before it looks at the output. The table and its filters are read as CSV
// from standard output, while the page is written to a temporary folder, searched as text and then
// drawn by headless Chromium. A change to the fixture's lines therefore means new expected values
// in nearly every test.
const QString kLog = QStringLiteral(FUSEMARK_SOURCE_DIR "/tests/fixtures/report/shift.jsonl");

// A file that cannot be opened reads as empty, so a missing page shows up as a failed text check
// in the caller.
QByteArray ReadFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TstReport : public QObject
{
    Q_OBJECT

private:
    // Holds the page, the screenshot and the browser's profile, and is deleted together with the
    // test object.
    QTemporaryDir m_dir;

    // The log goes last, after the caller's options. The station given here does not narrow the
    // report: bench-2's unit still counts in the expected total of 12.
    CliResult Report(const QStringList &more)
    {
        return RunCli(QStringList{"report", "--station", "test-station"} + more + QStringList{kLog});
    }

private slots:
    void initTestCase()
    {
        // A failure in initTestCase keeps the other tests from running, so a program that is not
        // built gives one clear message.
        QVERIFY2(QFile::exists(CliPath()), "fusemark-cli is not built");
        QVERIFY(m_dir.isValid());
        // The log's times fall on days and hours as UTC counts them.
        qputenv("TZ", "UTC");
    }

    // The totals and each group's, as the fixture's lines add up.
    void knownLogTotals()
    {
        const CliResult result = Report({"--csv", "-"});
        QVERIFY2(result.exitCode == 0, qPrintable(result.Why()));
        // Yield is pass / (pass + fail + uncertain), with stopped units left out: the total is 7 /
        // (7 + 3 + 1) = 0.6364, not 7 / 12. The whole list is compared, so the order of the groups
        // counts too. The "\r" is what remains of each CRLF line end.
        QCOMPARE(result.out, QStringList({"group,name,units,pass,fail,uncertain,stopped,yield\r",
                                          "total,,12,7,3,1,1,0.6364\r",
                                          "station,bench-2,1,1,0,0,0,1.0000\r",
                                          "station,test-station,11,6,3,1,1,0.6000\r",
                                          "port,/dev/ttyUSB0,7,5,1,1,0,0.7143\r",
                                          "port,/dev/ttyUSB1,5,2,2,0,1,0.5000\r",
                                          "operator,op-7,7,3,2,1,1,0.5000\r",
                                          "operator,op-9,5,4,1,0,0,0.8000\r",
                                          "job,line-a 9214c819,7,3,2,1,1,0.5000\r",
                                          "job,line-b 77aa01c3,5,4,1,0,0,0.8000\r"}));
        // The summary goes to standard error, which leaves standard output to the CSV alone.
        QVERIFY2(result.err.contains(QLatin1String("12 units reported (7 passed, yield 63.6%)")), qPrintable(result.err));
    }

    void filters_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QString>("total");
        QTest::newRow("a job by name") << QStringList{"--job", "line-b"} << "total,,5,4,1,0,0,0.8000\r";
        QTest::newRow("a job by label") << QStringList{"--job", "line-a 9214c819"} << "total,,7,3,2,1,1,0.5000\r";
        // Both day limits include the day they name, so the two rows split the log into 1 + 11 =
        // 12 units. The last unit, at 07:30 on the 5th, would fall on the 4th in a zone eight
        // hours behind UTC.
        QTest::newRow("from a day") << QStringList{"--from", "2027-01-05"} << "total,,1,1,0,0,0,1.0000\r";
        QTest::newRow("to a day") << QStringList{"--to", "2027-01-04"} << "total,,11,6,3,1,1,0.6000\r";
        // A filter that matches nothing is still a success, and its yield is written as 0.0000
        // although there is nothing to divide by.
        QTest::newRow("no unit") << QStringList{"--job", "line-c"} << "total,,0,0,0,0,0,0.0000\r";
    }
    void filters()
    {
        QFETCH(QStringList, options);
        QFETCH(QString, total);
        const CliResult result = Report(options + QStringList{"--csv", "-"});
        QVERIFY2(result.exitCode == 0, qPrintable(result.Why()));
        QCOMPARE(result.out.value(1), total);
    }

    // The page: the reasons ranked, the first and last unit, the ranges
    // used, the charts drawn into it and nothing fetched; a browser draws it
    // and says nothing in its console.
    void htmlPage()
    {
        const QString page = m_dir.filePath(QStringLiteral("report.html"));
        const CliResult result = Report({"--html", page});
        QVERIFY2(result.exitCode == 0, qPrintable(result.Why()));
        const QString html = QString::fromUtf8(ReadFile(page));
        const qsizetype a = html.indexOf(QLatin1String("Connect: the unit did not answer."));
        const qsizetype b = html.indexOf(QLatin1String("Verify failed: SERIAL_NUMBER"));
        const qsizetype c = html.indexOf(QLatin1String("Write: sent, but the unit gave no good answer"));
        // indexOf gives -1 for a text that is absent, so this one check covers both presence and
        // rank: a missing reason breaks the chain.
        QVERIFY(a > 0 && b > a && c > b);
        QVERIFY(html.contains(QLatin1String("First unit: 2027-01-04 08:05:00 unit 1 at /dev/ttyUSB0")));
        QVERIFY(html.contains(QLatin1String("Last unit: 2027-01-05 07:30:00 unit 1 at /dev/ttyUSB0")));
        QVERIFY(html.contains(QLatin1String("<td>MAC addresses</td><td>02:00:00:00:00:10</td><td>02:00:00:00:00:17</td>")));
        QVERIFY(html.contains(QLatin1String("<td>SERIAL_NUMBER</td><td>0x000003e8</td><td>0x000003ea</td>")));
        QVERIFY(html.contains(QLatin1String("1 log lines that are not JSON were left out.")));
        QCOMPARE(html.count(QLatin1String("<svg ")), 2);
        QVERIFY(!html.contains(QLatin1String("http://")) || !html.contains(QLatin1String("src=")));
        QVERIFY(!html.contains(QLatin1String("<script")));

        QString browser = QStandardPaths::findExecutable(QStringLiteral("chromium"));
        // The text checks above have already run by now; only the drawing is skipped.
        if (browser.isEmpty())
            QSKIP("chromium is not installed");
        const QString shot = m_dir.filePath(QStringLiteral("report.png"));
        // Logging to stderr is what brings console messages into run.err, where ":CONSOLE(" is
        // looked for below. The window size sets the size of the screenshot, so it must agree with
        // the QSize compared further down.
        QStringList arguments{"--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                              "--disable-background-networking", "--disable-component-update", "--disable-sync",
                              "--user-data-dir=" + m_dir.filePath(QStringLiteral("browser")),
                              "--enable-logging=stderr", "--v=0", "--window-size=1000,1600",
                              "--screenshot=" + shot, QUrl::fromLocalFile(page).toString()};
        // The browser's sandbox will not start as root; users are not root.
        if (::geteuid() == 0)
            arguments.prepend(QStringLiteral("--no-sandbox"));
        QProcess chromium;
        chromium.start(browser, arguments);
        const ProcessRun run = FinishProcess(chromium, 120000);
        QVERIFY2(run.exitCode == 0, qPrintable(run.err.right(2000)));
        QVERIFY2(!run.err.contains(QLatin1String(":CONSOLE(")), qPrintable(run.err.right(2000)));
        const QImage image(shot);
        QVERIFY(!image.isNull());
        QCOMPARE(image.size(), QSize(1000, 1600));
        // Drawn: the bars' green and red are in the picture.
        bool green = false;
        bool red = false;
        // Every second pixel of every second row is enough, since a solid block of 2 by 2 pixels
        // always holds one of those points. Colours must match exactly, so blended edge pixels do
        // not count.
        for (int y = 0; y < image.height() && !(green && red); y += 2) {
            for (int x = 0; x < image.width(); x += 2) {
                const QRgb pixel = image.pixel(x, y);
                green = green || pixel == qRgb(0x2e, 0x7d, 0x32);
                red = red || pixel == qRgb(0xc6, 0x28, 0x28);
            }
        }
        QVERIFY(green && red);
        const QString keep = qEnvironmentVariable("FUSEMARK_SCREENSHOT_DIR");
        if (!keep.isEmpty())
            QFile::copy(shot, QDir(keep).filePath(QStringLiteral("report.png")));
    }
};

// No GUI application is needed: QImage loads the picture and reads its pixels without a display,
// and Chromium draws in its own process.
QTEST_GUILESS_MAIN(TstReport)
#include "tst_report.moc"
