#pragma once

#include <QString>
#include <QStringList>

// One unit attempt as the ledger keeps it, so that a quality engineer can ask
// afterwards which unit got a MAC address, a serial number or a code, and
// what exactly was burnt into it.
struct UnitHistory
{
    qint64 id = 0;      // the ledger's number of the record, once kept
    QString identity;   // the unit's scanned code or serial number (its first per-unit value), else its first MAC
    QString station;
    QString port;
    int unit = 0;       // the station's count of attempts at the port that day, 0 when not counted
    QString operatorId; // who ran the unit, empty where not known
    QString job;        // the job's name and checksum, empty where none
    QString at;         // ISO 8601, UTC
    QString verdict;    // ok, failed, uncertain or stopped, as the log line's outcome
    QString reason;
    QStringList macs;   // "aa:bb:cc:dd:ee:ff", as the frame carried them
    QStringList values; // "ROW=0x...", as the frame carried them
    QString writtenSha256; // of the write frame's OTP bytes, empty when no frame went out
    QString readSha256;    // of OTP bytes 0 to 127 as read back, empty when not read back

    // What the record is found by: its identity, each address and each
    // value (lower case), without repeats.
    QStringList Keys() const;
};

// A value to find as the records keep their keys: an address in any of the
// program's spellings as "aa:bb:cc:dd:ee:ff", anything else in lower case.
QString UnitHistoryKey(const QString &value);
