// The Debian package as CPack makes it from this build: its control fields
// (dependencies from the linked libraries plus the plugins loaded at run
// time, the dialout advice) and its file list.

#include "FusemarkBuild.h"
#include "tests/support/ProcessTestSupport.h"

#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

namespace {

const int kPackTimeoutMs = 300000;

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

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        const ProcessRun cpack = RunProcess(QStringLiteral(FUSEMARK_CPACK_COMMAND),
                                            {QStringLiteral("-G"), QStringLiteral("DEB"), QStringLiteral("-B"), m_dir.path(),
                                             QStringLiteral("--config"), QStringLiteral(FUSEMARK_BINARY_DIR "/CPackConfig.cmake")},
                                            QProcessEnvironment::systemEnvironment(), kPackTimeoutMs);
        QVERIFY2(cpack.exitCode == 0, qPrintable(cpack.out + cpack.err));
        const QStringList debs = QDir(m_dir.path()).entryList({QStringLiteral("*.deb")}, QDir::Files);
        QCOMPARE(debs.size(), 1);
        m_deb = m_dir.filePath(debs.first());
        const QString architecture = RunProcess(QStringLiteral("dpkg"), {QStringLiteral("--print-architecture")}).out.trimmed();
        QCOMPARE(debs.first(), QStringLiteral("fusemark_%1_%2.deb").arg(QLatin1String(kFusemarkVersion), architecture));
    }

    void controlFields_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("value");
        QTest::newRow("Package") << "Package" << "fusemark";
        QTest::newRow("Version") << "Version" << QString::fromLatin1(kFusemarkVersion);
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
                             "./usr/share/doc/fusemark/99-fusemark-ftdi-latency.rules",
                             "./usr/share/doc/fusemark/README.md",
                             "./usr/share/doc/fusemark/docs/panel-gang.png",
                             "./usr/share/doc/fusemark/docs/panel.png",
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
