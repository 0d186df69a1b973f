// Where the record file goes: beside a program that may write there, in the
// user's data folder for one that may not, with the reason when that folder
// cannot be made. What the program keeps in that folder and in its settings
// file is the user's alone whatever the umask, a link planted at one of its
// names there is refused, and the files earlier versions kept elsewhere are
// moved in once.

#include "FusemarkBuild.h"
#include "items/ItemRows.h"
#include "ledger/MacLedger.h"
#include "mac/DataPaths.h"
#include "mac/MacRecordFile.h"
#include "production/SessionLog.h"
#include "tests/support/RowsTestSupport.h"

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QSettings>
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

// The files the program keeps for the user, each written the way the
// program writes it.
enum class Kept {
    Settings,
    SessionLog,
    Record,      // the batch of a unit's addresses
    RecordCheck, // the look before the frame leaves, which must refuse what the batch would
    Ledger,
    LedgerRead, // opened for reading alone, as summary, list and export do
};

// Keeps one entry in the file at path (the settings go where they go); the
// error, empty when it was kept.
QString KeepAt(Kept what, const QString &path)
{
    QString error;
    switch (what) {
    case Kept::Settings: {
        const std::unique_ptr<QSettings> settings = OpenUserSettings();
        settings->setValue(QStringLiteral("port/name"), QStringLiteral("/dev/ttyUSB0"));
        settings->sync();
        return settings->status() == QSettings::NoError ? QString() : QStringLiteral("settings not written");
    }
    case Kept::SessionLog: {
        const SessionLog log(QFileInfo(path).path());
        if (log.PathFor(QDate::currentDate()) != path)
            return QStringLiteral("not the log of the day: ") + path;
        log.Append(QJsonObject{{QStringLiteral("unit"), 1}}, error);
        return error;
    }
    case Kept::Record: {
        MemoryItemRows rows;
        FillNamedRows(rows, {QStringLiteral("+ETH1_MAC_ADDR")}, QStringLiteral("0"), QString(),
                      QStringLiteral("0x020000000001"));
        return AppendMacRecord(rows, path).error;
    }
    case Kept::RecordCheck:
        RecordFileWritable(path, error);
        return error;
    case Kept::Ledger:
    case Kept::LedgerRead: {
        LedgerSpec spec;
        spec.path = path;
        MacLedger ledger(spec, QStringLiteral("station"));
        ledger.SetReadOnly(what == Kept::LedgerRead);
        return ledger.Open() ? QString() : ledger.Error();
    }
    }
    return error;
}

QString DayLogName() { return QStringLiteral("fusemark-%1.jsonl").arg(QDate::currentDate().toString(Qt::ISODate)); }

// Where each kept file is, relative to the data home, or "config:" and
// relative to the config home.
QString KeptName(Kept what)
{
    switch (what) {
    case Kept::Settings:
        return QStringLiteral("config:fusemark/fusemark.conf");
    case Kept::SessionLog:
        return QStringLiteral("fusemark/logs/") + DayLogName();
    case Kept::Record:
    case Kept::RecordCheck:
        return QStringLiteral("fusemark/RecordMacAdderss.txt");
    case Kept::Ledger:
    case Kept::LedgerRead:
        return QStringLiteral("fusemark/mac-ledger.sqlite");
    }
    return QString();
}

mode_t ModeOf(const QString &path)
{
    struct stat status = {};
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_mode & 07777 : mode_t(-1);
}

QByteArray Contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(unreadable)");
}

bool WriteFile(const QString &path, const QByteArray &bytes, mode_t mode = 0644)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    const bool written = file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
    file.close();
    return written && ::chmod(QFile::encodeName(path).constData(), mode) == 0;
}

// Sets the umask for the life of the object.
class Umask
{
public:
    explicit Umask(mode_t mask) : m_before(::umask(mask)) {}
    ~Umask() { ::umask(m_before); }

private:
    mode_t m_before;
};

} // namespace

class TstDataPaths : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    QString m_dataHome;
    QString m_configHome;

    // Config and data homes of their own for the test row, as the program
    // finds them through the XDG variables.
    void FreshHomes()
    {
        const QString base = m_dir.filePath(QStringLiteral("homes/") + QLatin1String(QTest::currentTestFunction())
                                            + QLatin1Char('-') + QLatin1String(QTest::currentDataTag()));
        m_dataHome = base + QStringLiteral("/data");
        m_configHome = base + QStringLiteral("/config");
        qputenv("XDG_DATA_HOME", QFile::encodeName(m_dataHome));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_configHome));
    }
    QString HomePath(const QString &name) const
    {
        return name.startsWith(QLatin1String("config:")) ? m_configHome + QLatin1Char('/') + name.mid(7)
                                                         : m_dataHome + QLatin1Char('/') + name;
    }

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

    // Under umask 000 every file the program keeps would be anyone's to read
    // and write, and its folders anyone's to plant files in.
    void keptFilesAreTheUsersAloneWhateverTheUmask_data()
    {
        QTest::addColumn<int>("kept");
        QTest::addColumn<QStringList>("files");   // 0600
        QTest::addColumn<QStringList>("folders"); // 0700
        QTest::newRow("settings") << int(Kept::Settings) << QStringList{QStringLiteral("config:fusemark/fusemark.conf")}
                                  << QStringList{QStringLiteral("config:fusemark")};
        QTest::newRow("session log") << int(Kept::SessionLog) << QStringList{KeptName(Kept::SessionLog)}
                                     << QStringList{QStringLiteral("fusemark"), QStringLiteral("fusemark/logs")};
        QTest::newRow("record file") << int(Kept::Record) << QStringList{KeptName(Kept::Record)}
                                     << QStringList{QStringLiteral("fusemark")};
        // SQLite makes its journal files with the database file's own mode.
        const QString ledger = KeptName(Kept::Ledger);
        QTest::newRow("ledger") << int(Kept::Ledger) << QStringList{ledger, ledger + "-wal", ledger + "-shm"}
                                << QStringList{QStringLiteral("fusemark")};
    }

    void keptFilesAreTheUsersAloneWhateverTheUmask()
    {
        QFETCH(int, kept);
        QFETCH(QStringList, files);
        QFETCH(QStringList, folders);
        FreshHomes();
        const Umask lax(0);
        // The record and the ledger are in the data folder once it is made.
        QVERIFY(!UserDataFolder().isEmpty());
        const QString path = HomePath(KeptName(Kept(kept)));
        if (Kept(kept) == Kept::Ledger) {
            // Its journal files are there while it is open.
            LedgerSpec spec;
            spec.path = path;
            MacLedger ledger(spec, QStringLiteral("station"));
            QVERIFY2(ledger.Open(), qPrintable(ledger.Error()));
            for (const QString &file : files)
                QVERIFY2(ModeOf(HomePath(file)) == 0600, qPrintable(QString::number(ModeOf(HomePath(file)), 8) + ' ' + file));
        } else {
            const QString error = KeepAt(Kept(kept), path);
            QVERIFY2(error.isEmpty(), qPrintable(error));
            for (const QString &file : files)
                QVERIFY2(ModeOf(HomePath(file)) == 0600, qPrintable(QString::number(ModeOf(HomePath(file)), 8) + ' ' + file));
        }
        for (const QString &folder : folders)
            QVERIFY2(ModeOf(HomePath(folder)) == 0700, qPrintable(QString::number(ModeOf(HomePath(folder)), 8) + ' ' + folder));
    }

    // What an earlier version made open to others under a lax umask is the
    // user's alone again once the program uses it.
    void openPlacesAreTakenBack_data()
    {
        QTest::addColumn<bool>("settings"); // else the data folder
        QTest::newRow("data folder") << false;
        QTest::newRow("settings file") << true;
    }

    void openPlacesAreTakenBack()
    {
        QFETCH(bool, settings);
        FreshHomes();
        if (settings) {
            const QString file = m_configHome + QStringLiteral("/fusemark/fusemark.conf");
            QVERIFY(WriteFile(file, "[port]\nname=/dev/ttyUSB3\n", 0666));
            QCOMPARE(OpenUserSettings()->value(QStringLiteral("port/name")).toString(), QStringLiteral("/dev/ttyUSB3"));
            QCOMPARE(ModeOf(file), mode_t(0600));
            return;
        }
        const QString folder = m_dataHome + QStringLiteral("/fusemark");
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0777) == 0);
        QCOMPARE(UserDataFolder(), folder);
        QCOMPARE(ModeOf(folder), mode_t(0700));
    }

    // In the data folder the program picks every name itself, so a link
    // there was planted by someone else, to make it write where they want:
    // it is refused, naming the link, and its target is left as it was.
    // Elsewhere the user named the path, and a link is the user's own.
    void plantedLinkIsRefused_data()
    {
        QTest::addColumn<int>("kept");
        QTest::addColumn<bool>("inDataFolder");
        QTest::addColumn<bool>("targetExists");
        QTest::addColumn<QString>("linkSuffix"); // after the kept file's name
        QTest::newRow("session log") << int(Kept::SessionLog) << true << true << QString();
        QTest::newRow("record file") << int(Kept::Record) << true << true << QString();
        QTest::newRow("record file, looked at before the frame") << int(Kept::RecordCheck) << true << true << QString();
        QTest::newRow("record file, link to nowhere, before the frame")
            << int(Kept::RecordCheck) << true << false << QString();
        QTest::newRow("ledger") << int(Kept::Ledger) << true << true << QString();
        QTest::newRow("ledger, link to nowhere") << int(Kept::Ledger) << true << false << QString();
        QTest::newRow("ledger's write-ahead log") << int(Kept::Ledger) << true << true << "-wal";
        QTest::newRow("ledger read for a summary") << int(Kept::LedgerRead) << true << true << QString();
        QTest::newRow("ledger's shared index, read for a summary") << int(Kept::LedgerRead) << true << true << "-shm";
        QTest::newRow("log the user named") << int(Kept::SessionLog) << false << true << QString();
        QTest::newRow("record beside the program") << int(Kept::Record) << false << true << QString();
    }

    void plantedLinkIsRefused()
    {
        QFETCH(int, kept);
        QFETCH(bool, inDataFolder);
        QFETCH(bool, targetExists);
        QFETCH(QString, linkSuffix);
        FreshHomes();
        QVERIFY(!UserDataFolder().isEmpty());
        const QString name = KeptName(Kept(kept));
        const QString path = inDataFolder ? HomePath(name) : m_dataHome + QStringLiteral("/../elsewhere/") + QFileInfo(name).fileName();
        const QString link = path + linkSuffix;
        const QString target = m_dataHome + QStringLiteral("/../victim");
        const QByteArray before("someone else's file\n");
        if (targetExists)
            QVERIFY(WriteFile(target, before));
        QVERIFY(QDir().mkpath(QFileInfo(link).path()));
        QVERIFY(QFile::link(target, link));

        const QString error = KeepAt(Kept(kept), path);
        if (!inDataFolder) {
            QVERIFY2(error.isEmpty(), qPrintable(error));
            QVERIFY(Contents(target).size() > before.size());
            return;
        }
        QVERIFY2(error.contains(QDir::toNativeSeparators(link)) && error.contains(QLatin1String("symbolic link")),
                 qPrintable(error));
        if (targetExists)
            QCOMPARE(Contents(target), before);
        else
            QVERIFY(!QFileInfo::exists(target));
        QVERIFY(QFileInfo(link).isSymLink());
    }

    // Earlier versions kept the settings and the session logs below a folder
    // named after Qt's default organisation. They are moved to the new places
    // once; what is there already is never replaced, and the old file stays
    // where it is, said every time till the user deals with it.
    void oldPlacesAreMovedOnce_data()
    {
        QTest::addColumn<bool>("newPlacesHeld");
        QTest::newRow("new places empty") << false;
        QTest::newRow("new places hold files") << true;
    }

    void oldPlacesAreMovedOnce()
    {
        QFETCH(bool, newPlacesHeld);
        FreshHomes();
        const QString oldSettings = m_configHome + QStringLiteral("/Local AppWizard-Generated Applications/Fusemark.conf");
        const QString oldLogs = m_dataHome + QStringLiteral("/Local AppWizard-Generated Applications/Fusemark/logs");
        const QString settings = m_configHome + QStringLiteral("/fusemark/fusemark.conf");
        const QString logs = m_dataHome + QStringLiteral("/fusemark/logs");
        const QByteArray oldChoices("[port]\nname=/dev/ttyUSB7\n");
        QVERIFY(WriteFile(oldSettings, oldChoices));
        QVERIFY(WriteFile(oldLogs + QStringLiteral("/fusemark-2026-01-01.jsonl"), "{\"unit\":1}\n"));
        QVERIFY(WriteFile(oldLogs + QStringLiteral("/fusemark-2026-01-02.jsonl"), "{\"unit\":2}\n"));
        if (newPlacesHeld) {
            QVERIFY(WriteFile(settings, "[port]\nname=/dev/ttyUSB1\n", 0600));
            QVERIFY(WriteFile(logs + QStringLiteral("/fusemark-2026-01-02.jsonl"), "{\"unit\":9}\n", 0600));
        }

        const OldPlacesMove first = MoveFromOldPlaces();
        const QString movedLogs = QStringLiteral("Session logs moved from %1 to %2").arg(oldLogs, logs);
        if (!newPlacesHeld) {
            QCOMPARE(first.moved, (QStringList{QStringLiteral("Settings moved from %1 to %2").arg(oldSettings, settings),
                                                movedLogs}));
            QCOMPARE(first.left, QStringList());
            QCOMPARE(Contents(settings), oldChoices);
            QCOMPARE(OpenUserSettings()->value(QStringLiteral("port/name")).toString(), QStringLiteral("/dev/ttyUSB7"));
            QCOMPARE(Contents(logs + QStringLiteral("/fusemark-2026-01-02.jsonl")), QByteArray("{\"unit\":2}\n"));
            // Nothing is left of the old places.
            QVERIFY(!QFileInfo::exists(m_configHome + QStringLiteral("/Local AppWizard-Generated Applications")));
            QVERIFY(!QFileInfo::exists(m_dataHome + QStringLiteral("/Local AppWizard-Generated Applications")));
        } else {
            QCOMPARE(first.moved, QStringList{movedLogs});
            QCOMPARE(first.left.size(), 2);
            QVERIFY2(first.left.at(0).contains(oldSettings) && first.left.at(0).contains(settings),
                     qPrintable(first.left.at(0)));
            QVERIFY2(first.left.at(1).contains(oldLogs), qPrintable(first.left.at(1)));
            QCOMPARE(Contents(settings), QByteArray("[port]\nname=/dev/ttyUSB1\n"));
            QCOMPARE(Contents(logs + QStringLiteral("/fusemark-2026-01-02.jsonl")), QByteArray("{\"unit\":9}\n"));
            QCOMPARE(Contents(oldSettings), oldChoices);
            QCOMPARE(Contents(oldLogs + QStringLiteral("/fusemark-2026-01-02.jsonl")), QByteArray("{\"unit\":2}\n"));
        }
        QCOMPARE(Contents(logs + QStringLiteral("/fusemark-2026-01-01.jsonl")), QByteArray("{\"unit\":1}\n"));
        for (const QString &file : {settings, logs + QStringLiteral("/fusemark-2026-01-01.jsonl")})
            QCOMPARE(ModeOf(file), mode_t(0600));

        // Once: a second start moves nothing more.
        const OldPlacesMove second = MoveFromOldPlaces();
        QCOMPARE(second.moved, QStringList());
        QCOMPARE(second.left, first.left);
    }
};

QTEST_GUILESS_MAIN(TstDataPaths)
#include "tst_datapaths.moc"
