// Where the record file goes: beside a program that may write there, in the
// user's data folder for one that may not, with the reason when that folder
// cannot be made.

#include "FusemarkBuild.h"
#include "mac/DataPaths.h"
#include "mac/MacRecordFile.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

enum class Folder {
    Writable,      // a build folder
    Installed,     // bin/ of a tree that holds the desktop entry
    ReadOnly,      // a folder the user cannot write
    Missing,       // a path that is no folder
};

// Root writes into any folder; what an ordinary user may is asked of a
// child that runs as one.
bool MayWriteBesideAsUser(const QString &folder)
{
    if (::geteuid() != 0)
        return MayWriteBeside(folder);
    const pid_t child = ::fork();
    if (child == 0) {
        const bool dropped = ::setgid(65534) == 0 && ::setuid(65534) == 0;
        ::_exit(!dropped ? 2 : MayWriteBeside(folder) ? 1 : 0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

} // namespace

class TstDataPaths : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;

    QString Make(Folder kind)
    {
        const QString root = m_dir.filePath(QString::number(int(kind)));
        QDir().mkpath(root + QStringLiteral("/bin"));
        const QString bin = root + QStringLiteral("/bin");
        switch (kind) {
        case Folder::Writable:
            // The user's own folder, also for the child that stands in for that user.
            if (::geteuid() == 0 && ::chown(QFile::encodeName(bin).constData(), 65534, 65534) != 0)
                return QString();
            break;
        case Folder::Installed: {
            const QString marker = bin + QLatin1Char('/') + QLatin1String(kFusemarkInstalledMarker);
            QDir().mkpath(QFileInfo(marker).path());
            QFile entry(marker);
            entry.open(QIODevice::WriteOnly);
            break;
        }
        case Folder::ReadOnly:
            ::chmod(QFile::encodeName(root).constData(), 0755);
            ::chmod(QFile::encodeName(bin).constData(), 0555);
            break;
        case Folder::Missing:
            return root + QStringLiteral("/gone");
        }
        return bin;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // The child that runs as an ordinary user must reach the folders.
        ::chmod(QFile::encodeName(m_dir.path()).constData(), 0755);
    }

    void recordGoesWhereTheProgramMayWrite_data()
    {
        QTest::addColumn<int>("folder");
        QTest::addColumn<bool>("beside");
        QTest::newRow("build folder") << int(Folder::Writable) << true;
        QTest::newRow("installed tree") << int(Folder::Installed) << false;
        QTest::newRow("read-only folder") << int(Folder::ReadOnly) << false;
        QTest::newRow("no such folder") << int(Folder::Missing) << false;
    }

    void recordGoesWhereTheProgramMayWrite()
    {
        QFETCH(int, folder);
        QFETCH(bool, beside);
        const QString program = Make(Folder(folder));
        QCOMPARE(MayWriteBesideAsUser(program), beside);
        if (Folder(folder) == Folder::ReadOnly && ::geteuid() == 0)
            return; // root may write there after all, and its path follows that

        const QString dataHome = m_dir.filePath(QStringLiteral("data-") + QString::number(folder));
        qputenv("XDG_DATA_HOME", QFile::encodeName(dataHome));
        const ProgramFile record = RecordFilePath(program);
        QVERIFY2(record.error.isEmpty(), qPrintable(record.error));
        QCOMPARE(record.inDataFolder, !beside);
        const QString expected = beside ? program + QStringLiteral("/RecordMacAdderss.txt")
                                        : dataHome + QStringLiteral("/fusemark/RecordMacAdderss.txt");
        QCOMPARE(record.path, expected);
        // The data folder is there to be written when it is the place, and
        // is not made for a program that records beside itself.
        QCOMPARE(QFileInfo(dataHome + QStringLiteral("/fusemark")).isDir(), !beside);
    }

    // A data home that cannot hold a folder: the reason names the folder, and
    // the path still says where the record was to go.
    void dataFolderThatCannotBeMade()
    {
        const QString blocker = m_dir.filePath(QStringLiteral("a-file"));
        QFile file(blocker);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        qputenv("XDG_DATA_HOME", QFile::encodeName(blocker + QStringLiteral("/data")));

        QString error;
        QCOMPARE(UserDataFolder(&error), QString());
        QVERIFY2(error.contains(blocker + QStringLiteral("/data/fusemark")), qPrintable(error));

        const ProgramFile record = RecordFilePath(Make(Folder::Installed));
        QVERIFY(record.inDataFolder);
        QCOMPARE(record.error, error);
        QCOMPARE(record.path, blocker + QStringLiteral("/data/fusemark/RecordMacAdderss.txt"));
    }
};

QTEST_GUILESS_MAIN(TstDataPaths)
#include "tst_datapaths.moc"
