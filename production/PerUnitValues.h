#pragma once

#include <QString>
#include <QStringList>
#include <QVector>
#include <cstdint>

class ItemRows;

// Rows other than the MAC rows that take a value of their own per unit: a
// serial number counted from a start value, or the next line of a list a
// customer supplied. Their values are handed out by the MAC ledger exactly as
// addresses are (reserved before the frame leaves; written, uncertain or
// released after; never twice, leases included): each source is a pool of
// keys above the 48 bits every MAC address fits in, numbered by the ledger,
// and a value's place in its pool is the key's low 48 bits.
constexpr int kValueKeyShift = 48;
constexpr uint64_t kValueIndexMask = (uint64_t(1) << kValueKeyShift) - 1;
// Pools fit below the sign bit of the ledger's BIGINT keys.
constexpr int kMaxValuePool = 32767;
inline bool IsValueKey(uint64_t key)
{
    return key > kValueIndexMask;
}
inline uint64_t ValuePoolBase(int pool)
{
    return uint64_t(pool) << kValueKeyShift;
}

struct PerUnitSource
{
    enum class Kind { Counter, List, Scan };
    Kind kind = Kind::Counter;
    QString row; // the Meaning of the ticked row it fills
    int width = 0; // the row's field in bits, once fitted to the table (FitSourceToRows)

    // A counter: start, start + step, ... up to end, in binary in the row's
    // bits or as decimal digits packed four bits each (BCD).
    uint64_t start = 0;
    uint64_t end = 0;
    uint64_t step = 1;
    bool bcd = false;

    // A list: one value per line, each used once, line 1 first; kept as
    // hexadecimal digits without leading zeros ("" for 0).
    QString path;
    QString sha256; // of the file's bytes, lower-case hex: the list's identity
    QStringList values;

    // A scanned code: read per unit (a barcode scanner types it and
    // presses Enter) and checked against pattern. The ledger holds it under
    // its own key (CodeKey), so a code already on a unit is refused before
    // anything is burnt. A number (decimal, or hex after 0x) goes into the
    // row as a number, any other code as its ASCII characters, the first in
    // the field's highest byte.
    QString pattern; // a regular expression the whole code must match; empty for any code
    QString code;    // this unit's, set before each unit

    int pool = 0; // the ledger's number of the source's pool, 0 until asked (PoolName)

    // The pool's name in the ledger. A counter's pool is its row's values
    // of one step (and residue), whatever the start, end or form, so a
    // counter set up again with another start never hands out a value it
    // handed out before; a list's pool is its content.
    QString PoolName() const;
    uint64_t FirstKey() const;
    uint64_t LastKey() const;
    uint64_t Count() const { return LastKey() - FirstKey() + 1; }
    // The row's write text of the value at key ("0x" and two digits a byte
    // of the field); empty when key is not one of this source's.
    QString ValueText(uint64_t key) const;
    // The value as a unit is known by it: a counter's in decimal, a list's
    // as its line reads ("0x" and its digits); empty when key is not one of
    // this source's.
    QString Identity(uint64_t key) const;
    // The key of the value a unit's field holds (as the read back decodes
    // it), so that a unit whose write got no sure answer takes its value
    // again; 0 for a blank field or one holding none of this source's values.
    uint64_t KeyOfHeld(const QString &fieldText) const;
    // "SERIAL_NUMBER: counter 1 to 1000" or "SERIAL_NUMBER: list serials.txt (5 values)".
    QString Describe() const;
    // A scanned code's key in the pool: 48 bits of the code's SHA-256.
    uint64_t CodeKey() const;
    // The row's write text of the code; empty, with why, when it is not one
    // the row can take (see CheckScannedCode).
    QString CodeText(QString &error) const;
    // Why a unit is refused once the source has nothing left.
    QString UsedUpText() const;
};

// --counter ROW=START:END[:STEP][:bcd]; numbers decimal or 0x-hex. False with
// error for the operator.
bool ParseCounterSource(const QString &option, PerUnitSource &source, QString &error);
// --values ROW=FILE: the list is read, each line checked to be a number
// (decimal or 0x-hex); a line that is not is refused naming it.
bool LoadListSource(const QString &option, PerUnitSource &source, QString &error);
// --scan ROW, with --scan-pattern's regular expression (empty: any code);
// false with error for a pattern that is not one.
bool MakeScanSource(const QString &row, const QString &pattern, PerUnitSource &source, QString &error);
// Whether code may be this unit's: not empty, printable ASCII, matching the
// pattern whole, and fitting the row (see PerUnitSource::CodeText).
bool CheckScannedCode(const PerUnitSource &source, const QString &code, QString &error);
// Finds the ticked row the source fills and checks that every value it can
// hand out fits the row's bits (a list line that does not is named).
bool FitSourceToRows(const ItemRows &rows, PerUnitSource &source, QString &error);
// The index of the ticked row named name, or -1.
int TickedRowNamed(const ItemRows &rows, const QString &name);
// Two sources filling one row, or a source filling a MAC row, are refused.
bool CheckSourcesApart(const ItemRows &rows, const QVector<PerUnitSource> &sources, QString &error);
