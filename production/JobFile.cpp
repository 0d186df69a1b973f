/*
 * Saves a job as JSON text and reads it back, refusing what no longer matches what was saved.
 * Saving turns a JobSetup into one content object, hashes its compact form, then adds the hash and
 * writes the file. Loading checks format, version and checksum, then fills the plain fields, and
 * last takes up the key and the per-unit sources, whose files are read again and compared with
 * their stored SHA-256. That order matters, since sources are fitted to ticked rows that must
 * exist by then. The passphrase functions share the job's salt, hash and iteration fields, which
 * travel in the same content.
 */
#include "production/JobFile.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPasswordDigestor>
#include <QRandomGenerator>
#include <QSaveFile>

#include "items/PublicKey.h"

namespace {

const QString kFormat = QStringLiteral("fusemark-job");
// LoadJob takes exactly this number, so raising it makes every job saved under the old one
// unreadable.
constexpr int kVersion = 1;
// The row whose write text comes from the key file: Content leaves it blank when the job has a
// key, and LoadJob fills it again through ApplyPublicKey.
const QString kKeyRow = QStringLiteral("OTP_SECURE_PUBKEY");

// Lower-case hex, 64 digits. The checksums are compared as strings, so both sides must keep this
// one spelling.
QString Sha256Of(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// The bytes the checksum is taken over: the content's compact JSON, whose
// keys Qt writes sorted, so one content has one checksum.
QByteArray Canonical(const QJsonObject &content)
{
    return QJsonDocument(content).toJson(QJsonDocument::Compact);
}

// Builds what the checksum covers, so the "sha256" entry itself must stay out of it. LoadJob
// hashes the object it parsed, not one rebuilt here, so an entry added here is covered by the
// checksum without a change there.
QJsonObject Content(const JobSetup &job)
{
    QJsonArray rows;
    for (int row = 0; row < job.rows.rowCount(); ++row) {
        // The text is blanked only when a key path is set. Without one, nothing would fill the row
        // on loading, so its write text is stored like that of other rows.
        const bool key = !job.keyPath.isEmpty() && job.rows.text(row, kColMeaning) == kKeyRow;
        rows << QJsonObject{{QStringLiteral("bit"), job.rows.text(row, kColBit)},
                            {QStringLiteral("write"), key ? QString() : job.rows.text(row, kColWrite)},
                            {QStringLiteral("meaning"), job.rows.text(row, kColMeaning)},
                            {QStringLiteral("description"), job.rows.text(row, kColDescription)},
                            {QStringLiteral("ticked"), job.rows.isTicked(row)}};
    }
    QJsonArray perUnit;
    for (const PerUnitSource &source : job.perUnit) {
        // The row is stored by name, not by index; FitSourceToRows looks the name up again on
        // loading.
        QJsonObject object{{QStringLiteral("row"), source.row}};
        switch (source.kind) {
        case PerUnitSource::Kind::Counter:
            object.insert(QStringLiteral("kind"), QStringLiteral("counter"));
            // As text: JSON numbers lose digits past 2^53.
            object.insert(QStringLiteral("start"), QString::number(source.start));
            object.insert(QStringLiteral("end"), QString::number(source.end));
            object.insert(QStringLiteral("step"), QString::number(source.step));
            object.insert(QStringLiteral("bcd"), source.bcd);
            break;
        case PerUnitSource::Kind::List:
            object.insert(QStringLiteral("kind"), QStringLiteral("list"));
            object.insert(QStringLiteral("path"), source.path);
            object.insert(QStringLiteral("sha256"), source.sha256);
            break;
        case PerUnitSource::Kind::Scan:
            object.insert(QStringLiteral("kind"), QStringLiteral("scan"));
            object.insert(QStringLiteral("pattern"), source.pattern);
            break;
        }
        perUnit << object;
    }
    QJsonObject content{
        {QStringLiteral("format"), kFormat},
        {QStringLiteral("version"), kVersion},
        {QStringLiteral("name"), job.name},
        {QStringLiteral("rows"), rows},
        {QStringLiteral("perUnit"), perUnit},
        {QStringLiteral("macStart"), job.macStart},
        {QStringLiteral("macEnd"), job.macEnd},
        {QStringLiteral("ledger"), job.ledger},
        {QStringLiteral("verify"), job.verify},
        {QStringLiteral("settleMs"), job.settleMs},
        {QStringLiteral("line"),
         QJsonObject{{QStringLiteral("baud"), qint64(job.line.baudRate)},
                     {QStringLiteral("byteSize"), int(job.line.byteSize)},
                     {QStringLiteral("parity"), int(job.line.parity)},
                     {QStringLiteral("stopBits"), int(job.line.stopBits)}}},
    };
    // Left out when no passphrase is set. LoadJob then reads an empty hash and 0 iterations, which
    // JobPassphraseMatches answers with false.
    if (!job.passphraseHash.isEmpty())
        content.insert(QStringLiteral("passphrase"),
                       QJsonObject{{QStringLiteral("salt"), job.passphraseSalt},
                                   {QStringLiteral("pbkdf2Sha256"), job.passphraseHash},
                                   {QStringLiteral("iterations"), job.passphraseIterations}});
    if (!job.keyPath.isEmpty())
        content.insert(QStringLiteral("key"), QJsonObject{{QStringLiteral("path"), job.keyPath},
                                                          {QStringLiteral("sha256"), job.keySha256}});
    return content;
}

// Rebuilds each source through the same parsers that take the option texts, so a loaded job passes
// the same range and syntax checks. It stops at the first failure, with the sources before it
// already in job.perUnit. job.rows must hold its rows and ticks before the call.
bool ReadSources(const QJsonArray &array, JobSetup &job, QString &error)
{
    for (const QJsonValue &value : array) {
        const QJsonObject object = value.toObject();
        const QString kind = object.value(QStringLiteral("kind")).toString();
        const QString row = object.value(QStringLiteral("row")).toString();
        PerUnitSource source;
        if (kind == QLatin1String("counter")) {
            // Puts the option text together again: row SN with start 7, end 20 and step 5 becomes
            // "SN=7:20:5". A missing entry leaves an empty part, which the parser refuses as no
            // number.
            QString option = QStringLiteral("%1=%2:%3:%4")
                                 .arg(row, object.value(QStringLiteral("start")).toString(),
                                      object.value(QStringLiteral("end")).toString(),
                                      object.value(QStringLiteral("step")).toString());
            // This has to come last, because ParseCounterSource looks for "bcd" in the final part
            // and removes it before counting the numbers.
            if (object.value(QStringLiteral("bcd")).toBool())
                option += QStringLiteral(":bcd");
            if (!ParseCounterSource(option, source, error))
                return false;
        } else if (kind == QLatin1String("list")) {
            const QString wanted = object.value(QStringLiteral("sha256")).toString();
            if (!LoadListSource(row + QLatin1Char('=') + object.value(QStringLiteral("path")).toString(), source, error))
                return false;
            // LoadListSource hashes the very bytes it took the values from, so a match here covers
            // the values now in memory. A job without a stored hash fails too, as an empty text
            // equals no digest.
            if (source.sha256 != wanted) {
                error = QStringLiteral("the value list %1 for %2 changed since the job was saved: its SHA-256 is %3, "
                                       "the job's %4")
                            .arg(source.path, row, source.sha256, wanted);
                return false;
            }
        } else if (kind == QLatin1String("scan")) {
            if (!MakeScanSource(row, object.value(QStringLiteral("pattern")).toString(), source, error))
                return false;
        } else {
            error = QStringLiteral("the job names a per-unit source of an unknown kind \"%1\"").arg(kind);
            return false;
        }
        // Sets source.width from the row's bits, so it must run before the source is copied into
        // job.perUnit.
        if (!FitSourceToRows(job.rows, source, error))
            return false;
        job.perUnit << source;
    }
    // Needs the full list, since it looks for two sources on one row.
    return CheckSourcesApart(job.rows, job.perUnit, error);
}

// Returns 32 raw bytes, the length of one SHA-256 digest. The salt is taken as raw bytes as well,
// so callers decode the stored hex first.
QByteArray Pbkdf2(const QString &passphrase, const QByteArray &salt, int iterations)
{
    return QPasswordDigestor::deriveKeyPbkdf2(QCryptographicHash::Sha256, passphrase.toUtf8(), salt, iterations, 32);
}

} // namespace

bool SetJobPassphrase(JobSetup &job, const QString &passphrase, QString &error)
{
    if (passphrase.isEmpty()) {
        error = QStringLiteral("the passphrase is empty");
        return false;
    }
    // 16 random bytes from the system's generator, stored as 32 hex digits. Setting the same
    // passphrase twice therefore gives two different hashes.
    QByteArray salt(16, Qt::Uninitialized);
    QRandomGenerator::system()->generate(salt.begin(), salt.end());
    job.passphraseSalt = QString::fromLatin1(salt.toHex());
    // The count is stored with the hash, so a later change of kPassphraseIterations leaves saved
    // jobs checkable with the count they were made with.
    job.passphraseIterations = kPassphraseIterations;
    job.passphraseHash = QString::fromLatin1(Pbkdf2(passphrase, salt, kPassphraseIterations).toHex());
    return true;
}

// Derives the hash again from the given passphrase with the job's own salt and iteration count,
// then compares the raw bytes.
bool JobPassphraseMatches(const JobSetup &job, const QString &passphrase)
{
    if (job.passphraseHash.isEmpty() || job.passphraseIterations <= 0 || passphrase.isEmpty())
        return false;
    const QByteArray wanted = QByteArray::fromHex(job.passphraseHash.toLatin1());
    const QByteArray given = Pbkdf2(passphrase, QByteArray::fromHex(job.passphraseSalt.toLatin1()), job.passphraseIterations);
    // Every byte is looked at, so the time taken tells nothing of how much matched.
    if (wanted.size() != given.size())
        return false;
    // Gathers every differing bit: 0x41 against 0x43 leaves 0x02 set, and no later byte can clear
    // it. Only equal arrays end at 0.
    unsigned char differs = 0;
    for (qsizetype i = 0; i < given.size(); ++i)
        differs |= uchar(given.at(i)) ^ uchar(wanted.at(i));
    return differs == 0;
}

// The first line is taken as UTF-8 and without its line break, but spaces around the passphrase
// are kept and count as part of it.
QString ReadPassphraseFile(const QString &path, QString &error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("cannot read the passphrase file %1: %2").arg(path, file.errorString());
        return QString();
    }
    QString line = QString::fromUtf8(file.readLine());
    // The file is opened without text translation, so a line ending in CR LF arrives with both
    // characters: "abc\r\n" loses two and becomes "abc".
    while (line.endsWith(QLatin1Char('\n')) || line.endsWith(QLatin1Char('\r')))
        line.chop(1);
    if (line.isEmpty())
        error = QStringLiteral("the passphrase file %1 has no passphrase on its first line").arg(path);
    return line;
}

QString JobSetup::Label() const
{
    // Both texts go into one arg call, so a "%2" inside the job's name is not taken for a
    // placeholder.
    return QStringLiteral("%1 %2").arg(name, sha256.left(8));
}

// An empty result can only mean failure, because even an empty file has a 64-digit digest. The
// file is hashed as a stream, without loading it whole.
QString FileSha256(const QString &path, QString &error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return QString();
    }
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&file)) {
        error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return QString();
    }
    return QString::fromLatin1(hash.result().toHex());
}

bool SaveJob(const QString &path, JobSetup &job, QString &error)
{
    // The fingerprint is taken anew at each save and must be in the job before Content copies it.
    // A key file that cannot be read stops the save before the target is touched.
    if (!job.keyPath.isEmpty()) {
        job.keySha256 = FileSha256(job.keyPath, error);
        if (job.keySha256.isEmpty())
            return false;
    }
    QJsonObject content = Content(job);
    // Hashed before "sha256" is inserted; LoadJob takes that entry out again to hash the same
    // object.
    job.sha256 = Sha256Of(Canonical(content));
    content.insert(QStringLiteral("sha256"), job.sha256);
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        error = QStringLiteral("cannot write the job %1: %2").arg(path, file.errorString());
        return false;
    }
    // The result of write is not looked at here: QSaveFile remembers a failed write and makes
    // commit fail. Until commit succeeds, an existing file at path keeps its old content.
    file.write(QJsonDocument(content).toJson(QJsonDocument::Indented));
    if (!file.commit()) {
        error = QStringLiteral("cannot write the job %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

// A false return can leave the job partly filled, since fields are set as they are read. Use it
// only after true.
bool LoadJob(const QString &path, JobSetup &job, QString &error)
{
    // Starts from an empty job, as rows and sources are appended below and would otherwise join
    // those of a job loaded earlier.
    job = JobSetup();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("cannot read the job %1: %2").arg(path, file.errorString());
        return false;
    }
    QJsonParseError parsed;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parsed);
    QJsonObject content = document.object();
    if (parsed.error != QJsonParseError::NoError || !document.isObject()
        || content.value(QStringLiteral("format")).toString() != kFormat) {
        error = QStringLiteral("%1 is not a Fusemark job").arg(path);
        return false;
    }
    // Checked before the checksum, so a job of another version is reported as such and not as
    // damaged. A missing version reads as 0.
    if (content.value(QStringLiteral("version")).toInt() != kVersion) {
        error = QStringLiteral("the job %1 is of version %2; this program reads version %3")
                    .arg(path)
                    .arg(content.value(QStringLiteral("version")).toInt())
                    .arg(kVersion);
        return false;
    }
    // take removes the entry, leaving the object that SaveJob hashed. The hash is over the compact
    // form, so new indentation or line breaks between entries do not matter, while a changed value
    // does.
    const QString claimed = content.take(QStringLiteral("sha256")).toString();
    const QString actual = Sha256Of(Canonical(content));
    if (claimed != actual) {
        error = QStringLiteral("the job %1 was changed after it was saved (or is damaged): its content's SHA-256 is "
                               "%2, the job says %3. Open the workbook and save the job again.")
                    .arg(path, actual, claimed.isEmpty() ? QStringLiteral("nothing") : claimed);
        return false;
    }
    job.sha256 = actual;
    job.name = content.value(QStringLiteral("name")).toString();
    for (const QJsonValue &value : content.value(QStringLiteral("rows")).toArray()) {
        const QJsonObject row = value.toObject();
        // The second cell is not stored in the job and comes back empty.
        const int at = AppendItemRow(job.rows, {row.value(QStringLiteral("bit")).toString(), QString(),
                                                row.value(QStringLiteral("write")).toString(),
                                                row.value(QStringLiteral("meaning")).toString(),
                                                row.value(QStringLiteral("description")).toString()});
        // Ticks must be restored before ReadSources, because a source finds its row among the
        // ticked ones only.
        job.rows.setTicked(at, row.value(QStringLiteral("ticked")).toBool());
    }
    job.macStart = content.value(QStringLiteral("macStart")).toString();
    job.macEnd = content.value(QStringLiteral("macEnd")).toString();
    job.ledger = content.value(QStringLiteral("ledger")).toString();
    // The defaults here and below stand in for entries that are missing or of another JSON type,
    // so such a job loads with verify on and 1000 ms of settling.
    job.verify = content.value(QStringLiteral("verify")).toBool(true);
    job.settleMs = content.value(QStringLiteral("settleMs")).toInt(1000);
    const QJsonObject line = content.value(QStringLiteral("line")).toObject();
    job.line.baudRate = uint32_t(line.value(QStringLiteral("baud")).toInteger(115200));
    job.line.byteSize = uint8_t(line.value(QStringLiteral("byteSize")).toInt(8));
    job.line.parity = uint8_t(line.value(QStringLiteral("parity")).toInt(0));
    job.line.stopBits = uint8_t(line.value(QStringLiteral("stopBits")).toInt(0));
    const QJsonObject passphrase = content.value(QStringLiteral("passphrase")).toObject();
    job.passphraseSalt = passphrase.value(QStringLiteral("salt")).toString();
    job.passphraseHash = passphrase.value(QStringLiteral("pbkdf2Sha256")).toString();
    job.passphraseIterations = passphrase.value(QStringLiteral("iterations")).toInt();
    const QJsonObject key = content.value(QStringLiteral("key")).toObject();
    // An empty object means the job was saved without a key, and the rows stay as stored.
    if (!key.isEmpty()) {
        job.keyPath = key.value(QStringLiteral("path")).toString();
        job.keySha256 = key.value(QStringLiteral("sha256")).toString();
        const QString now = FileSha256(job.keyPath, error);
        if (now.isEmpty())
            return false;
        // The fingerprint is compared before the key line is applied, so the rows do not take a
        // key from a file that fails this check.
        if (now != job.keySha256) {
            error = QStringLiteral("the key file %1 changed since the job was saved: its SHA-256 is %2, the job's %3")
                        .arg(job.keyPath, now, job.keySha256);
            return false;
        }
        const KeyFileLine keyLine = ReadKeyFileFirstLine(job.keyPath);
        if (!keyLine.ok) {
            error = keyLine.error;
            return false;
        }
        // Fills the write text Content left blank. Any message it returns refuses the job, with
        // the messages joined into one error.
        const QStringList messages = ApplyPublicKey(job.rows, keyLine.line);
        if (!messages.isEmpty()) {
            error = messages.join(QLatin1Char(' '));
            return false;
        }
    }
    return ReadSources(content.value(QStringLiteral("perUnit")).toArray(), job, error);
}
