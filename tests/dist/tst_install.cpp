// The installed program as a production PC gets it: the tree that
// "cmake --install" lays into a staging folder, checked with the desktop's own
// validators, and the installed programs run from there: without a display
// for --help and --version, and provisioning a unit from a program folder the
// user cannot write, the record landing in the user's data folder.

#include "FusemarkBuild.h"
#include "tests/support/ProcessTestSupport.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kPrefix = QStringLiteral("/usr");
const QString kRecordName = QStringLiteral("RecordMacAdderss.txt");
const uint kUser = 65534; // nobody, nogroup

// Lines "key=value" of a desktop entry's main group.
QMap<QString, QString> DesktopEntry(const QString &path)
{
    QMap<QString, QString> entry;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return entry;
    const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        if (equals > 0 && !line.startsWith(QLatin1Char('#')))
            entry.insert(line.left(equals), line.mid(equals + 1));
    }
    return entry;
}

void SetMode(const QString &path, mode_t mode) { ::chmod(QFile::encodeName(path).constData(), mode); }

} // namespace

class TstInstall : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    QString m_stage; // the DESTDIR
    QString m_home;  // the user's home, with the XDG data home in it
    bool m_installed = false;

    QString Installed(const QString &relative) const { return m_stage + kPrefix + QLatin1Char('/') + relative; }
    QString Bin(const QString &program) const { return Installed(QStringLiteral("bin/") + program); }
    QString DataHome() const { return m_home + QStringLiteral("/.local/share"); }

    // An installed manual page's roff source.
    QString ManPage(const QString &page) const
    {
        const ProcessRun unpack = RunProcess(QStringLiteral("gzip"),
                                             {QStringLiteral("-dc"), Installed(QStringLiteral("share/man/man1/%1.1.gz").arg(page))});
        return unpack.exitCode == 0 ? unpack.out : QString();
    }
    // Text as a page has it: roff prints a bare "-" as a hyphen, "\-" as the
    // minus sign a command line needs.
    static QString Roff(QString text) { return text.replace(QLatin1Char('-'), QStringLiteral("\\-")); }

    // Root writes into any folder, so as root the programs run as an
    // ordinary user, whom a read-only folder stops as it would an operator.
    static bool AsRoot() { return ::geteuid() == 0; }
    QStringList AsUser(const QString &program, const QStringList &arguments) const
    {
        if (!AsRoot())
            return QStringList{program} + arguments;
        return QStringList{QStringLiteral("setpriv"), QStringLiteral("--reuid=%1").arg(kUser),
                           QStringLiteral("--regid=%1").arg(kUser), QStringLiteral("--clear-groups"),
                           QStringLiteral("--"), program}
               + arguments;
    }
    void StartAsUser(QProcess &process, const QString &program, const QStringList &arguments) const
    {
        const QStringList command = AsUser(program, arguments);
        process.setProcessEnvironment(UserEnvironment());
        process.start(command.first(), command.mid(1));
    }

    // The user's own environment: no display, a home of its own, and the
    // sanitizers' suppression files where that user can read them.
    QProcessEnvironment UserEnvironment() const
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_DATA_HOME", "XDG_CONFIG_HOME",
                                 "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"})
            environment.remove(QLatin1String(name));
        environment.insert(QStringLiteral("HOME"), m_home);
        environment.insert(QStringLiteral("XDG_DATA_HOME"), DataHome());
        for (const char *name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"}) {
            QString options = environment.value(QLatin1String(name));
            const QRegularExpression suppressions(QStringLiteral("suppressions=([^:]+)"));
            const QRegularExpressionMatch match = suppressions.match(options);
            if (!match.hasMatch())
                continue;
            const QString copy = m_dir.filePath(QLatin1String(name) + QStringLiteral(".supp"));
            QFile::remove(copy);
            QFile::copy(match.captured(1), copy);
            SetMode(copy, 0644);
            options.replace(match.capturedStart(1), match.capturedLength(1), copy);
            environment.insert(QLatin1String(name), options);
        }
        return environment;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        SetMode(m_dir.path(), 0755);
        m_stage = m_dir.filePath(QStringLiteral("stage"));
        m_home = m_dir.filePath(QStringLiteral("home"));
        QVERIFY(QDir().mkpath(m_home));
        if (AsRoot())
            QVERIFY(::chown(QFile::encodeName(m_home).constData(), kUser, kUser) == 0);

        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DESTDIR"), m_stage);
        const ProcessRun install = RunProcess(QStringLiteral(FUSEMARK_CMAKE_COMMAND),
                                       {QStringLiteral("--install"), QStringLiteral(FUSEMARK_BINARY_DIR),
                                        QStringLiteral("--prefix"), kPrefix},
                                       environment);
        QVERIFY2(install.exitCode == 0, qPrintable(install.out + install.err));
        m_installed = true;
    }

    void cleanupTestCase()
    {
        // A folder made read-only by a test must still be removable.
        if (m_installed)
            SetMode(Installed(QStringLiteral("bin")), 0755);
    }

    void treeHoldsEveryPart_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("pixels"); // a PNG of this size; 0 any other file
        QTest::addColumn<bool>("executable");
        const QString id = QLatin1String(kFusemarkAppId);
        for (const char *program : {"fusemark", "fusemark-cli", "fusemark-sim"})
            QTest::newRow(program) << QStringLiteral("bin/") + QLatin1String(program) << 0 << true;
        QTest::newRow("desktop entry") << QStringLiteral("share/applications/%1.desktop").arg(id) << 0 << false;
        QTest::newRow("operator desktop entry") << QStringLiteral("share/applications/%1.Operator.desktop").arg(id) << 0 << false;
        QTest::newRow("metainfo") << QStringLiteral("share/metainfo/%1.metainfo.xml").arg(id) << 0 << false;
        QTest::newRow("icon svg") << QStringLiteral("share/icons/hicolor/scalable/apps/%1.svg").arg(id) << 0 << false;
        for (int size : {16, 22, 24, 32, 48, 64, 128, 256})
            QTest::addRow("icon %d", size) << QStringLiteral("share/icons/hicolor/%1x%1/apps/%2.png").arg(size).arg(id)
                                           << size << false;
        for (const char *page : {"fusemark", "fusemark-cli", "fusemark-sim"})
            QTest::addRow("man %s", page) << QStringLiteral("share/man/man1/%1.1.gz").arg(QLatin1String(page)) << 0 << false;
        QTest::newRow("udev rule") << QStringLiteral("lib/udev/rules.d/99-fusemark-ftdi-latency.rules") << 0 << false;
        QTest::newRow("udev rule, doc") << QStringLiteral("share/doc/fusemark/99-fusemark-ftdi-latency.rules") << 0 << false;
        QTest::newRow("readme") << QStringLiteral("share/doc/fusemark/README.md") << 0 << false;
        QTest::newRow("readme picture") << QStringLiteral("share/doc/fusemark/docs/screenshot.png") << 0 << false;
        QTest::newRow("operator mode picture") << QStringLiteral("share/doc/fusemark/docs/operator-mode.png") << 0 << false;
        QTest::newRow("example xlsx") << QStringLiteral("share/doc/fusemark/examples/otp-map.xlsx") << 0 << false;
        QTest::newRow("example xls") << QStringLiteral("share/doc/fusemark/examples/otp-map.xls") << 0 << false;
    }

    void treeHoldsEveryPart()
    {
        QFETCH(QString, path);
        QFETCH(int, pixels);
        QFETCH(bool, executable);
        const QFileInfo file(Installed(path));
        QVERIFY2(file.isFile() && file.size() > 0, qPrintable(file.filePath()));
        QCOMPARE(file.isExecutable(), executable);
        QVERIFY(file.permissions() & QFileDevice::ReadOther);
        if (pixels > 0) {
            const QImage image(file.filePath());
            QCOMPARE(image.size(), QSize(pixels, pixels));
            QVERIFY(image.hasAlphaChannel());
        }
    }

    // The programs' tree holds nothing else: no test, benchmark or build tool.
    void binHoldsOnlyThePrograms()
    {
        QStringList names = QDir(Installed(QStringLiteral("bin"))).entryList(QDir::Files);
        names.sort();
        QCOMPARE(names, QStringList({"fusemark", "fusemark-cli", "fusemark-sim"}));
    }

    // The desktop's validator passes each entry, and what it names is there:
    // the program it starts and the icon in every size; the operator's
    // starts the program in operator mode.
    void desktopEntryStartsTheInstalledProgram_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("arguments");
        QTest::newRow("engineer") << QStringLiteral("%1.desktop") << QString();
        QTest::newRow("operator") << QStringLiteral("%1.Operator.desktop") << QStringLiteral("--operator");
    }
    void desktopEntryStartsTheInstalledProgram()
    {
        QFETCH(QString, name);
        QFETCH(QString, arguments);
        const QString path = Installed(QStringLiteral("share/applications/") + name.arg(QLatin1String(kFusemarkAppId)));
        const ProcessRun validate = RunProcess(QStringLiteral("desktop-file-validate"), {path});
        QVERIFY2(validate.exitCode == 0 && validate.out.isEmpty(), qPrintable(validate.out + validate.err));

        const QMap<QString, QString> entry = DesktopEntry(path);
        QCOMPARE(entry.value(QStringLiteral("Type")), QStringLiteral("Application"));
        const QString exec = entry.value(QStringLiteral("Exec"));
        QVERIFY(QFileInfo(Bin(exec.section(QLatin1Char(' '), 0, 0))).isExecutable());
        QCOMPARE(exec.section(QLatin1Char(' '), 1), arguments);
        const QString icon = entry.value(QStringLiteral("Icon"));
        QCOMPARE(icon, QLatin1String(kFusemarkAppId));
        QVERIFY(QFile::exists(Installed(QStringLiteral("share/icons/hicolor/scalable/apps/%1.svg").arg(icon))));
        const QStringList categories = entry.value(QStringLiteral("Categories")).split(QLatin1Char(';'));
        QVERIFY(categories.contains(QStringLiteral("Development")) || categories.contains(QStringLiteral("Electronics")));
    }

    void metainfoIsValid()
    {
        const QString path = Installed(QStringLiteral("share/metainfo/%1.metainfo.xml").arg(QLatin1String(kFusemarkAppId)));
        const ProcessRun validate = RunProcess(QStringLiteral("appstreamcli"), {QStringLiteral("validate"), QStringLiteral("--no-net"), path});
        QVERIFY2(validate.exitCode == 0, qPrintable(validate.out + validate.err));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(file.readAll());
        QVERIFY(text.contains(QStringLiteral("<release version=\"%1\"").arg(QLatin1String(kFusemarkVersion))));
        QVERIFY(text.contains(QStringLiteral("<launchable type=\"desktop-id\">%1.desktop<").arg(QLatin1String(kFusemarkAppId))));
    }

    // Each page tells its program's options, as the program itself does.
    void manPagesTellTheOptions_data()
    {
        QTest::addColumn<QString>("page");
        QTest::addColumn<QStringList>("texts");
        QTest::newRow("fusemark") << "fusemark" << QStringList{"\\-\\-simulate", "\\-\\-version", "dialout"};
        QTest::newRow("fusemark-cli") << "fusemark-cli"
                                      << QStringList{".SS \"fusemark\\-cli write\"", "\\-\\-record", ".SS \"fusemark\\-cli read\"",
                                                     "~/.local/share/fusemark", "\\-\\-version"};
        QTest::newRow("fusemark-sim") << "fusemark-sim" << QStringList{"\\-\\-otp\\-file", "\\-\\-production"};
    }

    void manPagesTellTheOptions()
    {
        QFETCH(QString, page);
        QFETCH(QStringList, texts);
        const QString text = ManPage(page);
        QVERIFY2(text.contains(QStringLiteral(".SH NAME\n%1 \\- ").arg(page)), qPrintable(text.left(400)));
        QVERIFY2(text.contains(QStringLiteral(".TH ")) && text.contains(QLatin1String(kFusemarkVersion)), qPrintable(text.left(400)));
        for (const QString &expected : texts)
            QVERIFY2(text.contains(expected), qPrintable(expected));
        // The build folder the pages were made in is no part of them.
        QVERIFY(!text.contains(QStringLiteral(FUSEMARK_BINARY_DIR)));
    }

    // Whatever the installed program's --help lists, and each of its
    // commands' (the commands its help lists, and theirs), its page lists:
    // an option or command added to a program cannot be missing from it.
    // Options are looked for as roff writes them for the terminal, with
    // minus signs, so that they can be copied from the page.
    void manPagesListEveryOptionTheHelpLists_data()
    {
        QTest::addColumn<QString>("program");
        for (const char *program : {"fusemark", "fusemark-cli", "fusemark-sim"})
            QTest::newRow(program) << QString::fromLatin1(program);
    }

    void manPagesListEveryOptionTheHelpLists()
    {
        QFETCH(QString, program);
        const QString text = ManPage(program);
        const QRegularExpression commandLine(QStringLiteral("^  ([a-z][a-z0-9-]*)  "), QRegularExpression::MultilineOption);
        const QRegularExpression option(QStringLiteral("(?<![\\w-])(--?[A-Za-z][A-Za-z0-9-]*)"));
        QList<QStringList> commands{{}};
        int options = 0;
        while (!commands.isEmpty()) {
            const QStringList command = commands.takeFirst();
            const ProcessRun help = RunProcess(Bin(program), command + QStringList{QStringLiteral("--help")}, UserEnvironment());
            const QString name = (QStringList{program} + command).join(QLatin1Char(' '));
            QVERIFY2(help.exitCode == 0, qPrintable(name + QStringLiteral(": ") + help.err));
            if (!command.isEmpty())
                QVERIFY2(text.contains(QStringLiteral(".SS \"%1\"").arg(Roff(name))), qPrintable(name));
            for (const QRegularExpressionMatch &match : commandLine.globalMatch(help.out))
                commands << command + QStringList{match.captured(1)};
            for (const QRegularExpressionMatch &match : option.globalMatch(help.out)) {
                // Whole: --log is not found in --login.
                const QRegularExpression onPage(QRegularExpression::escape(Roff(match.captured(1)))
                                                + QStringLiteral("(?![A-Za-z0-9]|\\\\-)"));
                QVERIFY2(text.contains(onPage), qPrintable(name + QStringLiteral(": ") + match.captured(1)));
                ++options;
            }
        }
        // The pattern found options at all: one that matched nothing would pass any page.
        QVERIFY(options > 0);
    }

    // Every page says where the programs keep their files.
    void manPagesNameTheFiles_data()
    {
        QTest::addColumn<QString>("page");
        for (const char *page : {"fusemark", "fusemark-cli", "fusemark-sim"})
            QTest::newRow(page) << QString::fromLatin1(page);
    }

    void manPagesNameTheFiles()
    {
        QFETCH(QString, page);
        const QString text = ManPage(page);
        const qsizetype files = text.indexOf(QStringLiteral("\n.SH FILES\n"));
        QVERIFY2(files >= 0, qPrintable(page));
        const qsizetype next = text.indexOf(QStringLiteral("\n.SH "), files + 1);
        const QString section = text.mid(files, next < 0 ? -1 : next - files);
        for (const char *path : {"~/.local/share/fusemark/mac-ledger.sqlite", "~/.local/share/fusemark/logs/",
                                 "~/.config/fusemark/fusemark.conf", "RecordMacAdderss.txt", "~/.local/share/fusemark/"})
            QVERIFY2(section.contains(Roff(QLatin1String(path))), path);
    }

    // Help, version and a wrong option are answered without a display; the
    // window's program used to abort there.
    void programsAnswerWithoutDisplay_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("option");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("start"); // of standard output, or of standard error for a failure
        const QString version = QLatin1String(kFusemarkVersion);
        QTest::newRow("fusemark --version") << "fusemark" << "--version" << 0 << "Fusemark " + version + "\n";
        QTest::newRow("fusemark --help") << "fusemark" << "--help" << 0 << "Usage: ";
        QTest::newRow("fusemark --bogus") << "fusemark" << "--bogus" << 1 << "Fusemark: Unknown option 'bogus'.";
        QTest::newRow("fusemark-cli --version") << "fusemark-cli" << "--version" << 0 << "fusemark-cli " + version + "\n";
        QTest::newRow("fusemark-cli --help") << "fusemark-cli" << "--help" << 0 << "Usage: fusemark-cli";
        QTest::newRow("fusemark-sim --version") << "fusemark-sim" << "--version" << 0 << "fusemark-sim " + version + "\n";
        QTest::newRow("fusemark-sim --help") << "fusemark-sim" << "--help" << 0 << "Usage: ";
    }

    void programsAnswerWithoutDisplay()
    {
        QFETCH(QString, program);
        QFETCH(QString, option);
        QFETCH(int, exitCode);
        QFETCH(QString, start);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            environment.remove(QLatin1String(name));
        const ProcessRun run = RunProcess(Bin(program), {option}, environment);
        QVERIFY2(run.exitCode == exitCode, qPrintable(run.err));
        const QString text = exitCode == 0 ? run.out : run.err;
        QVERIFY2(text.startsWith(start), qPrintable(text));
        if (option == QLatin1String("--version"))
            QCOMPARE(run.out, start);
        else if (option == QLatin1String("--help"))
            QVERIFY(run.out.contains(QStringLiteral("--version")));
    }

    // One unit provisioned by the installed command line from a program
    // folder the user cannot write, against the installed virtual device:
    // the record is in the user's data folder and the run says so.
    void provisionsFromReadOnlyProgramFolder()
    {
        const QString bin = Installed(QStringLiteral("bin"));
        SetMode(bin, 0555);
        const QString record = DataHome() + QStringLiteral("/fusemark/") + kRecordName;

        QProcess sim;
        StartAsUser(sim, Bin(QStringLiteral("fusemark-sim")), {});
        QVERIFY2(sim.waitForStarted(), qPrintable(sim.errorString()));
        QTRY_VERIFY_WITH_TIMEOUT(sim.canReadLine() || sim.state() == QProcess::NotRunning, 20000);
        const QString first = QString::fromUtf8(sim.readLine()).trimmed();
        QVERIFY2(first.startsWith(QStringLiteral("port /dev/")), qPrintable(first + sim.readAllStandardError()));
        const QString port = first.mid(5);

        QProcess cli;
        StartAsUser(cli, Bin(QStringLiteral("fusemark-cli")),
                    {"write", "--port", port, "--workbook", Installed(QStringLiteral("share/doc/fusemark/examples/otp-map.xlsx")),
                     "--tick", "ETH1_MAC_ADDR", "--tick", "ETH2_MAC_ADDR", "--mac-start", "02:00:00:00:00:10",
                     "--mac-end", "02:00:00:00:00:1f", "--verify"});
        const ProcessRun write = FinishProcess(cli);
        sim.write("quit\n");
        QVERIFY(sim.waitForFinished(20000));
        QVERIFY2(write.exitCode == 0, qPrintable(write.out + write.err));
        QVERIFY2(write.out.contains(QStringLiteral("WRITE Success!")), qPrintable(write.out));
        QVERIFY2(write.err.contains(QStringLiteral("MAC record file: ") + record), qPrintable(write.err));

        QFile file(record);
        QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(record));
        QCOMPARE(file.readAll(), QByteArray("10 : 00 : 00 : 00 : 00 : 02\r\n11 : 00 : 00 : 00 : 00 : 02\r\n"));
        QVERIFY(!QFile::exists(bin + QLatin1Char('/') + kRecordName));
    }

    // The window of the installed program names the record file once in
    // its debug pane, whose lines are copied to standard output.
    void windowNamesTheRecordFile()
    {
        QProcess window;
        StartAsUser(window, Bin(QStringLiteral("fusemark")),
                    {"-platform", "offscreen", "--screenshot", m_home + QStringLiteral("/window.png")});
        const ProcessRun run = FinishProcess(window);
        QVERIFY2(run.exitCode == 0, qPrintable(run.err));
        const QString line = QStringLiteral("MAC record file: ") + DataHome() + QStringLiteral("/fusemark/") + kRecordName;
        QCOMPARE(run.out.count(line), 1);
    }
};

QTEST_GUILESS_MAIN(TstInstall)
#include "tst_install.moc"
