#pragma once

#include <QString>
#include <QVector>

#include "items/ItemRows.h"
#include "link/ComportSetting.h"
#include "production/PerUnitValues.h"

// An engineer's setup for a line, saved as a job (a ".fmjob" JSON text
// file) so that the line runs exactly what was approved: the table as data
// with its ticks, the per-unit sources, the MAC range, the ledger (never a
// password), the key's path and SHA-256 fingerprint (never the key), the
// line settings, verify and the settle time. The file carries a SHA-256 of
// its content, so a job edited by hand is refused.
struct JobSetup
{
    QString name;
    MemoryItemRows rows;              // OTP_SECURE_PUBKEY's write text is not kept: the key fills it
    QVector<PerUnitSource> perUnit;   // fitted to rows; a list by its path and content's SHA-256
    QString macStart;                 // the range edits' text, empty for none
    QString macEnd;
    QString ledger;                   // LedgerSpec::Display(): no password; empty for the default
    QString keyPath;                  // empty: no key
    QString keySha256;                // of the key file's bytes
    LineSettings line;
    bool verify = true;
    int settleMs = 1000;
    // The engineer's passphrase that lets a station leave operator mode, as
    // a salted PBKDF2-SHA-256 of it (hex), never the passphrase; empty: the
    // job cannot run in operator mode.
    QString passphraseSalt;
    QString passphraseHash;
    int passphraseIterations = 0;

    QString sha256; // of the content, as the file holds it (set by SaveJob and LoadJob)

    // "name a1b2c3d4": the name and the first 8 hex digits of the checksum,
    // as the window's title, the panel and every log line show the job.
    QString Label() const;
};

// The PBKDF2 iterations a passphrase is hashed with: slow enough that a
// stolen job file does not give the passphrase up to guessing.
constexpr int kPassphraseIterations = 100000;

// Sets the job's passphrase hash, with a new random salt. False with error
// for an empty passphrase.
bool SetJobPassphrase(JobSetup &job, const QString &passphrase, QString &error);
// Whether passphrase is the one the job's hash was made of; false for a
// job without one.
bool JobPassphraseMatches(const JobSetup &job, const QString &passphrase);
// The passphrase on the first line of a file (so that it is never on a
// command line); empty with error when there is none.
QString ReadPassphraseFile(const QString &path, QString &error);

// Writes the job to path (whole or not at all), setting job.sha256. False
// with error for the engineer.
bool SaveJob(const QString &path, JobSetup &job, QString &error);

// Reads the job at path. Refused, with error naming both values, when its
// checksum does not match its content (edited by hand or damaged), when its
// key file's fingerprint changed, or when a list file's content changed.
// The key is applied to OTP_SECURE_PUBKEY and the lists are read again.
bool LoadJob(const QString &path, JobSetup &job, QString &error);

// The SHA-256 of a file's bytes, lower-case hex; empty with error when it
// cannot be read.
QString FileSha256(const QString &path, QString &error);
