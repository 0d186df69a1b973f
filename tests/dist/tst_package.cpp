// The Debian package as CPack makes it from this build: its control fields
// (dependencies from the linked libraries plus the plugins loaded at run
// time, the dialout advice), its file list, the copyright and changelog every
// Debian package carries, and what lintian, Debian's own checker, says of it.

#include "FusemarkBuild.h"
#include "tests/support/ProcessTestSupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QtTest>

namespace {

const int kPackTimeoutMs = 300000;
const int kLintianTimeoutMs = 280000;
const QString kDocDir = QStringLiteral("./usr/share/doc/fusemark/");

} // namespace

class TstPackage : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    QString m_deb;

    QString Field(const QString &name) const
    {
        return RunProcess(QStringLiteral("dpkg-deb"), {QStringLiteral("-f"), m_deb, name}).out.trimmed();
    }

    // One file of the package, as its bytes.
    QByteArray PackedFile(const QString &path) const
    {
        QProcess unpack;
        unpack.start(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("dpkg-deb --fsys-tarfile \"$1\" | tar -xOf - \"$2\""),
                                             QStringLiteral("sh"), m_deb, path});
        if (!unpack.waitForFinished(60000) || unpack.exitStatus() != QProcess::NormalExit || unpack.exitCode() != 0)
            return QByteArray();
        return unpack.readAllStandardOutput();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        const ProcessRun cpack = RunProcess(QStringLiteral(FUSEMARK_CPACK_COMMAND),
                                            {QStringLiteral("-G"), QStringLiteral("DEB"), QStringLiteral("-B"), m_dir.path(),
                                             QStringLiteral("--config"), QStringLiteral(FUSEMARK_BINARY_DIR "/CPackConfig.cmake")},
                                            QProcessEnvironment::systemEnvironment(), kPackTimeoutMs);
        if (cpack.exitCode != 0) {
            // CPack builds the whole project first and keeps what went wrong
            // in a file of the folder that goes with this test.
            QFile preinstall(m_dir.filePath(QStringLiteral("_CPack_Packages/Linux/DEB/PreinstallOutput.log")));
            const QString built = preinstall.open(QIODevice::ReadOnly) ? QString::fromUtf8(preinstall.readAll().right(4000)) : QString();
            QFAIL(qPrintable(cpack.out + cpack.err + built));
        }
        const QStringList debs = QDir(m_dir.path()).entryList({QStringLiteral("*.deb")}, QDir::Files);
        QCOMPARE(debs.size(), 1);
        m_deb = m_dir.filePath(debs.first());
        const QString architecture = RunProcess(QStringLiteral("dpkg"), {QStringLiteral("--print-architecture")}).out.trimmed();
        QCOMPARE(debs.first(), QStringLiteral("fusemark_%1_%2.deb").arg(Field(QStringLiteral("Version")), architecture));
    }

    void controlFields_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("value");
        QTest::newRow("Package") << "Package" << "fusemark";
        QTest::newRow("Section") << "Section" << "electronics";
        QTest::newRow("Priority") << "Priority" << "optional";
    }

    void controlFields()
    {
        QFETCH(QString, field);
        QFETCH(QString, value);
        QCOMPARE(Field(field), value);
    }

    void maintainerIsNamedWithAddress()
    {
        QVERIFY2(QRegularExpression(QStringLiteral("^[^<>]+ <[^<>@ ]+@[^<> ]+>$")).match(Field(QStringLiteral("Maintainer"))).hasMatch(),
                 qPrintable(Field(QStringLiteral("Maintainer"))));
    }

    // Libraries the programs link come in through dpkg-shlibdeps; the
    // plugins Qt loads at run time are named by the package itself.
    void dependsOnLinkedLibrariesAndPlugins_data()
    {
        QTest::addColumn<QString>("package");
        QTest::newRow("C library (linked)") << "libc6";
        QTest::newRow("Qt serial port (linked)") << "libqt6serialport6";
        QTest::newRow("FreeXL (linked)") << "libfreexl1";
        QTest::newRow("Qt widgets (linked)") << "libqt6widgets6";
        QTest::newRow("xcb platform plugin") << "libqt6gui6";
        QTest::newRow("SQLite driver") << "libqt6sql6-sqlite";
        QTest::newRow("PostgreSQL driver") << "libqt6sql6-psql";
    }

    void dependsOnLinkedLibrariesAndPlugins()
    {
        QFETCH(QString, package);
        const QStringList depends = Field(QStringLiteral("Depends")).split(QLatin1Char(','));
        bool found = false;
        for (const QString &entry : depends)
            found = found || entry.trimmed().section(QLatin1Char(' '), 0, 0) == package;
        QVERIFY2(found, qPrintable(Field(QStringLiteral("Depends"))));
    }

    void descriptionTellsToJoinDialout()
    {
        const QString description = Field(QStringLiteral("Description"));
        QVERIFY2(description.contains(QStringLiteral("dialout")), qPrintable(description));
        QVERIFY(description.contains(QStringLiteral("\n   sudo usermod -aG dialout $USER\n")));
    }

    // The version is the newest entry of the Debian changelog the package
    // carries: this source's version and a Debian revision, so that the
    // changelog is named as a package made from an upstream source names it.
    void versionIsTheChangelogsNewest()
    {
        const QByteArray packed = PackedFile(kDocDir + QStringLiteral("changelog.Debian.gz"));
        // gzip -9n: the best compression, no file name and no time, so that
        // two builds of one source give one file.
        QVERIFY2(packed.size() > 10, qPrintable(QString::number(packed.size())));
        QCOMPARE(quint8(packed.at(0)), quint8(0x1f));
        QCOMPARE(quint8(packed.at(1)), quint8(0x8b));
        QCOMPARE(quint8(packed.at(3)) & 0x08, 0);       // FNAME
        QCOMPARE(packed.mid(4, 4), QByteArray(4, '\0')); // MTIME
        QCOMPARE(quint8(packed.at(8)), quint8(2));       // XFL: slowest, best

        QTemporaryFile file;
        QVERIFY(file.open());
        file.write(packed);
        file.flush();
        const ProcessRun unpack = RunProcess(QStringLiteral("gzip"), {QStringLiteral("-dc"), file.fileName()});
        QCOMPARE(unpack.exitCode, 0);
        const QStringList lines = unpack.out.split(QLatin1Char('\n'));
        const QRegularExpressionMatch top = QRegularExpression(QStringLiteral("^fusemark \\(([^)]+)\\) [a-z-]+; urgency=[a-z]+$")).match(lines.first());
        QVERIFY2(top.hasMatch(), qPrintable(lines.first()));
        QCOMPARE(Field(QStringLiteral("Version")), top.captured(1));
        QVERIFY2(top.captured(1).startsWith(QLatin1String(kFusemarkVersion) + QLatin1Char('-')), qPrintable(top.captured(1)));
        // The entry's trailer: " -- name <address>  RFC 2822 date".
        const QRegularExpression trailer(QStringLiteral("^ -- [^<>]+ <[^<>@ ]+@[^<> ]+\\.[^<> ]+>  [A-Z][a-z]{2}, \\d{1,2} [A-Z][a-z]{2} \\d{4} \\d\\d:\\d\\d:\\d\\d [+-]\\d{4}$"));
        bool signedOff = false;
        for (const QString &line : lines)
            signedOff = signedOff || trailer.match(line).hasMatch();
        QVERIFY2(signedOff, qPrintable(unpack.out));
    }

    // The copyright file in the machine-readable form: its format line, and
    // a paragraph for every file with who holds the copyright and the terms.
    void copyrightIsMachineReadable()
    {
        const QString text = QString::fromUtf8(PackedFile(kDocDir + QStringLiteral("copyright")));
        QVERIFY2(text.startsWith(QStringLiteral("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n")),
                 qPrintable(text.left(200)));
        const QStringList paragraphs = text.split(QStringLiteral("\n\n"));
        bool everyFile = false;
        for (const QString &paragraph : paragraphs) {
            if (!paragraph.startsWith(QStringLiteral("Files: *\n")))
                continue;
            everyFile = true;
            QVERIFY2(QRegularExpression(QStringLiteral("^Copyright: \\d{4}"), QRegularExpression::MultilineOption).match(paragraph).hasMatch(),
                     qPrintable(paragraph));
            QVERIFY2(QRegularExpression(QStringLiteral("^License: \\S+\\n \\S"), QRegularExpression::MultilineOption).match(paragraph).hasMatch(),
                     qPrintable(paragraph));
        }
        QVERIFY2(everyFile, qPrintable(text));
    }

    // Debian's checker finds no error in the package. Its warnings are left
    // to the people who make a release: some only a Debian upload can clear.
    void lintianFindsNoError()
    {
        const QString lintian = QStandardPaths::findExecutable(QStringLiteral("lintian"));
        if (lintian.isEmpty())
            QSKIP("lintian is not installed (scripts/install-deps installs it): the package was not checked");
        const ProcessRun run = RunProcess(lintian, {QStringLiteral("--fail-on"), QStringLiteral("error"), m_deb},
                                          QProcessEnvironment::systemEnvironment(), kLintianTimeoutMs);
        QStringList errors;
        for (const QString &line : (run.out + run.err).split(QLatin1Char('\n')))
            if (line.startsWith(QStringLiteral("E: ")))
                errors << line;
        QVERIFY2(errors.isEmpty(), qPrintable(errors.join(QLatin1Char('\n'))));
        // Nor did it fail to look: a checker that could not run found nothing.
        QVERIFY2(run.exitCode == 0, qPrintable(run.out + run.err));
        qInfo().noquote() << run.out.trimmed();
    }

    // Exactly the installed tree, owned by root, under /usr.
    void filesAreTheInstalledTree()
    {
        const ProcessRun list = RunProcess(QStringLiteral("dpkg-deb"), {QStringLiteral("-c"), m_deb});
        QCOMPARE(list.exitCode, 0);
        QStringList files;
        for (const QString &line : list.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            const QStringList columns = line.simplified().split(QLatin1Char(' '));
            QVERIFY2(columns.size() >= 6, qPrintable(line));
            QCOMPARE(columns.at(1), QStringLiteral("root/root"));
            if (columns.first().startsWith(QLatin1Char('d')))
                continue;
            files << columns.at(5);
            QCOMPARE(columns.first(), columns.at(5).startsWith(QStringLiteral("./usr/bin/")) ? QStringLiteral("-rwxr-xr-x")
                                                                                         : QStringLiteral("-rw-r--r--"));
        }
        files.sort();
        const QString id = QLatin1String(kFusemarkAppId);
        QStringList expected{"./usr/bin/fusemark",
                             "./usr/bin/fusemark-cli",
                             "./usr/bin/fusemark-sim",
                             "./usr/lib/udev/rules.d/99-fusemark-ftdi-latency.rules",
                             "./usr/share/applications/" + id + ".desktop",
                             "./usr/share/applications/" + id + ".Operator.desktop",
                             "./usr/share/doc/fusemark/99-fusemark-ftdi-latency.rules",
                             "./usr/share/doc/fusemark/README.md",
                             "./usr/share/doc/fusemark/changelog.Debian.gz",
                             "./usr/share/doc/fusemark/copyright",
                             "./usr/share/doc/fusemark/docs/operator-mode.png",
                             "./usr/share/doc/fusemark/docs/panel-gang.png",
                             "./usr/share/doc/fusemark/docs/panel-scan.png",
                             "./usr/share/doc/fusemark/docs/panel.png",
                             "./usr/share/doc/fusemark/docs/report.png",
                             "./usr/share/doc/fusemark/docs/screenshot.png",
                             "./usr/share/doc/fusemark/examples/otp-map.xls",
                             "./usr/share/doc/fusemark/examples/otp-map.xlsx",
                             "./usr/share/icons/hicolor/scalable/apps/" + id + ".svg",
                             "./usr/share/man/man1/fusemark-cli.1.gz",
                             "./usr/share/man/man1/fusemark-sim.1.gz",
                             "./usr/share/man/man1/fusemark.1.gz",
                             "./usr/share/metainfo/" + id + ".metainfo.xml"};
        for (int size : {16, 22, 24, 32, 48, 64, 128, 256})
            expected << QStringLiteral("./usr/share/icons/hicolor/%1x%1/apps/%2.png").arg(size).arg(id);
        expected.sort();
        QCOMPARE(files, expected);
    }
};

QTEST_GUILESS_MAIN(TstPackage)
#include "tst_package.moc"
