#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QStringList>

// One unit attempt as every station tells it, the window, the production
// panel and the command line alike: the steps it went through, its verdict,
// and its line in a log.

// What became of one step.
inline const QString kStepOk = QStringLiteral("ok");
inline const QString kStepFailed = QStringLiteral("failed");
inline const QString kStepSkipped = QStringLiteral("skipped");

enum class UnitVerdictKind {
    Pass,      // written, recorded, verified where asked, and let go; a step the
               // attempt does not take (skipped) does not count against it
    Fail,      // something failed; what the unit holds is known
    Uncertain, // the write frame went out and no good answer came: the unit
               // may hold the new values, so its addresses are never reused
    Stopped    // the operator stopped it before the unit took a write
};

struct UnitReport
{
    QStringList macs; // the unit's MAC addresses as written, "aa:bb:cc:dd:ee:ff"
    // The rows that take a value per unit, as the frame carried them:
    // "SERIAL_NUMBER=0x00000005"; none when no frame went out.
    QStringList values;
    QString writtenSha256; // of the write frame's OTP bytes, when a frame went out
    QString readSha256;    // of OTP bytes 0 to 127 as the read back found them
    QString connect = kStepSkipped;
    // The pre-burn check: ok, "conflict" (refused before a byte was sent),
    // failed (the unit could not be read) or skipped.
    QString check = kStepSkipped;
    QString write = kStepSkipped;
    QString record = kStepSkipped;
    QString verify = kStepSkipped;
    QString disconnect = kStepSkipped;
    // Whether the ledger took what became of the unit's addresses: ok,
    // failed (they stay reserved; the unit does not count as done) or
    // skipped (no ledger, or not known when the unit ends).
    QString ledger = kStepSkipped;
    bool stopped = false;   // a stop request ended a step
    bool uncertain = false; // the write frame went out without a good answer
    QString reason;         // what went wrong, in words, naming the step and rows

    UnitVerdictKind Verdict() const;
    // The disconnect's outcome. A unit written, recorded and verified that
    // does not confirm the disconnect holds what it should: it
    // passes, and the reason says so; otherwise its failure is the reason
    // when there is none yet.
    void NoteDisconnect(bool ok);
    bool Passed() const { return Verdict() == UnitVerdictKind::Pass; }
};

// "ok", "failed", "uncertain" or "stopped": the log line's outcome.
QString OutcomeName(UnitVerdictKind verdict);

inline const QString kCheckConflict = QStringLiteral("conflict");

// The log line of one attempt: time (UTC, milliseconds), port, unit, mac,
// connect, check, write, record, verify, disconnect, outcome, reason when
// there is one, values (row: value) when rows take values per unit, and
// written_sha256 and read_sha256 when a frame went out and was read back.
QJsonObject UnitLogLine(const QString &port, int unit, const UnitReport &report,
                        const QDateTime &time = QDateTime::currentDateTimeUtc());
// Adds "job" (its label) and "operator" to a log line, each where known.
void AddRunBy(QJsonObject &line, const QString &job, const QString &operatorId);
