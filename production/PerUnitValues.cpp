/*
 * Turns per-unit sources (counters, value lists and scanned codes) into field texts, and gives
 * each value a numeric key. A source is built by ParseCounterSource, LoadListSource or
 * MakeScanSource, then FitSourceToRows sets its width, which the value methods need. A key is the
 * pool's base plus an index: value divided by step for a counter, line number for a list, part of
 * a hash for a scanned code. ValueText and Identity go from key to text, KeyOfHeld goes back from
 * a unit's content to the key. They agree only while they share this numbering.
 */
#include "production/PerUnitValues.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>

#include <algorithm>

#include "items/ItemRows.h"
#include "items/NumberText.h"

namespace {

// A decimal or 0x-hexadecimal number, nothing else around it; false for
// anything else (a sign, other characters, more than 64 bits).
bool ReadNumber(QString text, uint64_t &value)
{
    // The conversion fails on an empty text and past 64 bits. Signs are looked for separately,
    // because Qt's conversion accepts a leading plus.
    text = text.trimmed();
    bool ok = false;
    if (text.startsWith(QLatin1String("0x"), Qt::CaseInsensitive))
        value = text.mid(2).toULongLong(&ok, 16);
    else
        value = text.toULongLong(&ok, 10);
    return ok && !text.isEmpty() && !text.contains(QLatin1Char('+')) && !text.contains(QLatin1Char('-'));
}

// A list line as hexadecimal digits without leading zeros: any length of
// 0x-hex, or a decimal number of up to 64 bits. False when it is neither.
bool ListDigits(QString line, QString &digits)
{
    // Examples: "0x00Ff" gives "ff", "10" gives "a" and "0" gives an empty text. Zero is thus a
    // success with no digits, which callers must tell from a false return.
    line = line.trimmed();
    if (line.startsWith(QLatin1String("0x"), Qt::CaseInsensitive)) {
        const QString hex = line.mid(2);
        if (hex.isEmpty())
            return false;
        // Checked digit by digit and kept as text, so a hexadecimal value may be longer than 64
        // bits.
        for (const QChar c : hex) {
            if (HexDigitValue(c) < 0)
                return false;
        }
        digits = hex.toLower();
    } else {
        // Only plain digits reach the conversion, which then clears ok for a value past 64 bits.
        bool ok = !line.isEmpty();
        for (const QChar c : line)
            ok = ok && c >= QLatin1Char('0') && c <= QLatin1Char('9');
        const uint64_t value = ok ? line.toULongLong(&ok, 10) : 0;
        if (!ok)
            return false;
        digits = QString::number(value, 16);
    }
    while (digits.startsWith(QLatin1Char('0')))
        digits.remove(0, 1);
    return true;
}

// How many bits hexadecimal digits (no leading zeros) need.
int BitsOf(const QString &digits)
{
    if (digits.isEmpty())
        return 0;
    // Only the first digit can need fewer than 4 bits: "1f" counts 1 bit for the 1 and 4 for the
    // f, 5 in all.
    int top = HexDigitValue(digits.front());
    int bits = 0;
    while (top > 0) {
        ++bits;
        top >>= 1;
    }
    return int(digits.size() - 1) * 4 + bits;
}

// A field's value text: "0x" and two digits a byte of the field, as the read
// back shows such a field.
QString FieldText(const QString &digits, int width)
{
    // Rounds the width up to whole bytes: 12 bits give 2 bytes and so 4 digits, and "abc" becomes
    // "0x0abc". Zero, an empty text, becomes "0x0000". Longer digits are not cut, so the fit must
    // be checked beforehand.
    const int length = std::max(2, (width + 7) / 8 * 2);
    return QStringLiteral("0x") + digits.rightJustified(length, QLatin1Char('0'));
}

// What all values of a counter leave over when divided by its step. Start 7 and step 5 give 2, so
// each value is index * 5 + 2. The step must not be 0.
uint64_t Residue(const PerUnitSource &source)
{
    return source.start % source.step;
}

// The highest value of the counter, at or below its end.
uint64_t LastValue(const PerUnitSource &source)
{
    // Start 7, end 20 and step 5: (20 - 2) % 5 is 3, so the last value is 17. With end at or above
    // start, the subtraction cannot wrap and the result is not below start.
    return source.end - (source.end - Residue(source)) % source.step;
}

int DecimalDigits(uint64_t value)
{
    // Starts at 1, as zero also takes one digit.
    int digits = 1;
    while (value >= 10) {
        value /= 10;
        ++digits;
    }
    return digits;
}

} // namespace

// Equal names mean values are numbered alike. A list is named by its content's hash, so a renamed
// or moved copy keeps its name. A counter is named by row, step and residue but not by its range:
// 7 to 20 and 12 to 100, both in steps of 5, share a name, and 12 has index 2 in both.
QString PerUnitSource::PoolName() const
{
    if (kind == Kind::List)
        return QStringLiteral("list:") + sha256;
    if (kind == Kind::Scan)
        return QStringLiteral("scan:") + row;
    return QStringLiteral("counter:%1:%2:%3").arg(row).arg(step).arg(Residue(*this));
}

// Lists and scans start at index 1. A counter starts at start / step, which may be 0: start 7 and
// step 5 give index 1, and 1 * 5 + 2 is 7 again.
uint64_t PerUnitSource::FirstKey() const
{
    if (kind == Kind::Scan)
        return ValuePoolBase(pool) + 1;
    if (kind == Kind::List)
        return ValuePoolBase(pool) + 1;
    return ValuePoolBase(pool) + start / step;
}

uint64_t PerUnitSource::LastKey() const
{
    // A code's index comes from a hash and can lie anywhere from 1 up to the mask, so the range
    // spans all of it.
    if (kind == Kind::Scan)
        return ValuePoolBase(pool) + kValueIndexMask;
    if (kind == Kind::List)
        return ValuePoolBase(pool) + uint64_t(values.size());
    return ValuePoolBase(pool) + LastValue(*this) / step;
}

QString PerUnitSource::ValueText(uint64_t key) const
{
    // A hash cannot be turned back into its code, so only the key of the code now held in the
    // source has a text.
    if (kind == Kind::Scan) {
        QString error;
        return key == CodeKey() ? CodeText(error) : QString();
    }
    if (key < FirstKey() || key > LastKey())
        return QString();
    // Drops the pool's base again, which relies on the base leaving the index bits clear.
    const uint64_t index = key & kValueIndexMask;
    // List indexes count from 1, positions in values from 0.
    if (kind == Kind::List)
        return FieldText(values.at(int(index - 1)), width);
    const uint64_t value = index * step + Residue(*this);
    // With BCD the decimal digits are used as the hexadecimal ones: 42 in an 8-bit field gives
    // "0x42", without BCD "0x2a".
    return FieldText(QString::number(value, bcd ? 10 : 16), width);
}

// The value for people to read, without the field's padding: the code as scanned, a list value in
// hexadecimal, a counter value in decimal. A BCD counter at 42 gives "42" here and "0x42" in
// ValueText.
QString PerUnitSource::Identity(uint64_t key) const
{
    if (kind == Kind::Scan)
        return key == CodeKey() ? code : QString();
    if (key < FirstKey() || key > LastKey())
        return QString();
    const uint64_t index = key & kValueIndexMask;
    if (kind == Kind::List) {
        const QString &digits = values.at(int(index - 1));
        return QStringLiteral("0x") + (digits.isEmpty() ? QStringLiteral("0") : digits);
    }
    return QString::number(index * step + Residue(*this));
}

// Hashes the field text rather than the code, so codes that put the same bits in the row share a
// key: in 8 bits, "A" and "65" both give "0x41". The padding follows the width, so the key depends
// on the row's width too. A code that does not fit is hashed as scanned.
uint64_t PerUnitSource::CodeKey() const
{
    // What goes into the unit is what must not go twice: "007", "7" and
    // "0x7" are one number, and so one key.
    QString error;
    const QString burnt = CodeText(error);
    const QByteArray hash = QCryptographicHash::hash((burnt.isEmpty() ? code : burnt.toLower()).toUtf8(),
                                                     QCryptographicHash::Sha256);
    // Takes the first 6 bytes of the digest, high byte first, as a 48-bit number, which the mask
    // then limits to the index range.
    uint64_t place = 0;
    for (int i = 0; i < 6; ++i)
        place = (place << 8) | uint8_t(hash.at(i));
    // Place 0 stands for no code.
    return ValuePoolBase(pool) + std::max<uint64_t>(place & kValueIndexMask, 1);
}

// A code of digits alone, or of hexadecimal after 0x, is stored as a number; other codes go in as
// their character bytes. Empty with error when it does not fit.
QString PerUnitSource::CodeText(QString &error) const
{
    QString digits;
    const bool number = code.startsWith(QLatin1String("0x"), Qt::CaseInsensitive) || !code.contains(QRegularExpression(QStringLiteral("[^0-9]")));
    // A code that looks like a number but is none falls through to the character form, such as
    // "0xZZ" or a decimal past 64 bits.
    if (number && ListDigits(code, digits)) {
        if (BitsOf(digits) > width) {
            error = QStringLiteral("the code %1 does not fit the %2 bits of %3").arg(code).arg(width).arg(row);
            return QString();
        }
        return FieldText(digits, width);
    }
    // Each character takes 8 bits, so a field of 20 bits holds 2 characters.
    if (code.size() * 8 > width) {
        error = QStringLiteral("the code %1 has %2 characters; the %3 bits of %4 hold %5")
                    .arg(code)
                    .arg(code.size())
                    .arg(width)
                    .arg(row)
                    .arg(width / 8);
        return QString();
    }
    // The first character lands in the highest byte. Two digits a character hold codes up to 0xff,
    // which the ASCII check in CheckScannedCode ensures. Shorter codes get leading zeros: "AB" in
    // 32 bits is "0x00004142".
    for (const QChar c : code)
        digits += QStringLiteral("%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
    return FieldText(digits, width);
}

// The reverse of ValueText: finds the key of the value a unit already holds, or 0 when it is not
// one of this source. A field of zero gives 0 for each kind, even if the source contains zero, so
// it does not count as a value already written.
uint64_t PerUnitSource::KeyOfHeld(const QString &fieldText) const
{
    if (kind == Kind::Scan) {
        // The unit holds this code already (a write whose answer was lost).
        QString error;
        const QString text = CodeText(error);
        QString held;
        QString wanted;
        // Both texts are stripped of leading zeros and lower-cased first, so padding and letter
        // case make no difference.
        return !text.isEmpty() && ListDigits(fieldText, held) && ListDigits(text, wanted) && !held.isEmpty()
                       && held == wanted
                   ? CodeKey()
                   : 0;
    }
    QString digits;
    if (!ListDigits(fieldText, digits) || digits.isEmpty())
        return 0;
    if (kind == Kind::List) {
        const int line = int(values.indexOf(digits));
        return line < 0 ? 0 : FirstKey() + uint64_t(line);
    }
    // More than 16 hexadecimal digits cannot be a 64-bit counter value.
    if (digits.size() > 16)
        return 0;
    bool ok = false;
    // A BCD field is read as decimal, so one holding a digit from a to f fails here and belongs to
    // no counter.
    const uint64_t value = digits.toULongLong(&ok, bcd ? 10 : 16);
    // Being in range is not enough, the value must also lie on the counter's steps. From 7 to 20
    // in steps of 5, 12 is found with index 2 and 13 is not.
    if (!ok || value < start || value > LastValue(*this) || value % step != Residue(*this))
        return 0;
    return ValuePoolBase(pool) + value / step;
}

QString PerUnitSource::Describe() const
{
    if (kind == Kind::Scan)
        return pattern.isEmpty() ? QStringLiteral("%1: scanned code").arg(row)
                                 : QStringLiteral("%1: scanned code matching %2").arg(row, pattern);
    if (kind == Kind::List)
        return QStringLiteral("%1: list %2 (%3 values)").arg(row, QFileInfo(path).fileName()).arg(values.size());
    // Shows the end as it was given, which may lie above the last value handed out: 7 to 20 in
    // steps of 5 stops at 17.
    QString text = QStringLiteral("%1: counter %2 to %3").arg(row).arg(start).arg(end);
    if (step != 1)
        text += QStringLiteral(" step %1").arg(step);
    if (bcd)
        text += QStringLiteral(", BCD");
    return text;
}

QString PerUnitSource::UsedUpText() const
{
    if (kind == Kind::List)
        return QStringLiteral("The unit is not written: %1's list %2 is used up (list used up: all %3 values are "
                              "handed out): load a new list.")
            .arg(row, QFileInfo(path).fileName())
            .arg(values.size());
    return QStringLiteral("The unit is not written: %1's counter %2 to %3 is used up (counter used up): set a new "
                          "counter.")
        .arg(row)
        .arg(start)
        .arg(end);
}

// "SN=7:20:5:bcd" gives row SN, start 7, end 20, step 5 and BCD. The source is reset first, and a
// false return can leave it partly filled. The width is still to be set by FitSourceToRows.
bool ParseCounterSource(const QString &option, PerUnitSource &source, QString &error)
{
    source = PerUnitSource();
    source.kind = PerUnitSource::Kind::Counter;
    const int equals = int(option.indexOf(QLatin1Char('=')));
    const QString usage = QStringLiteral("--counter %1: give ROW=START:END[:STEP][:bcd]").arg(option);
    // Refuses a missing "=" as well as an empty row name before it.
    if (equals <= 0) {
        error = usage;
        return false;
    }
    source.row = option.left(equals).trimmed();
    QStringList parts = option.mid(equals + 1).split(QLatin1Char(':'));
    // Removed before the parts are counted, so "bcd" may follow either two or three numbers. With
    // two, step keeps its default.
    if (!parts.isEmpty() && parts.back().trimmed().compare(QLatin1String("bcd"), Qt::CaseInsensitive) == 0) {
        source.bcd = true;
        parts.removeLast();
    }
    if (parts.size() < 2 || parts.size() > 3 || !ReadNumber(parts.at(0), source.start)
        || !ReadNumber(parts.at(1), source.end) || (parts.size() == 3 && !ReadNumber(parts.at(2), source.step))) {
        error = usage;
        return false;
    }
    // Residue divides by the step, and LastValue subtracts from the end, so both conditions must
    // hold before either is called.
    if (source.step == 0 || source.end < source.start) {
        error = QStringLiteral("--counter %1: the end must not be below the start, and the step must be at least 1")
                    .arg(option);
        return false;
    }
    // With a step of 1 the index equals the value, so this limit keeps every index within the bits
    // that ValueText masks out.
    if (source.end > kValueIndexMask) {
        error = QStringLiteral("--counter %1: a counter ends at %2 at most").arg(option).arg(kValueIndexMask);
        return false;
    }
    return true;
}

// Reads ROW=FILE and the whole file, one number a line. A single bad or repeated line refuses the
// list. Whether the values fit the row is left to FitSourceToRows.
bool LoadListSource(const QString &option, PerUnitSource &source, QString &error)
{
    source = PerUnitSource();
    source.kind = PerUnitSource::Kind::List;
    const int equals = int(option.indexOf(QLatin1Char('=')));
    if (equals <= 0 || equals == option.size() - 1) {
        error = QStringLiteral("--values %1: give ROW=FILE").arg(option);
        return false;
    }
    source.row = option.left(equals).trimmed();
    source.path = option.mid(equals + 1);
    QFile file(source.path);
    if (!file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("cannot read the value list %1: %2").arg(source.path, file.errorString());
        return false;
    }
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        error = QStringLiteral("cannot read the value list %1: %2").arg(source.path, file.errorString());
        return false;
    }
    // Taken over the raw bytes, so a change of line endings alone already gives another hash, and
    // with it another pool name.
    source.sha256 = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
    // Only the empty piece after the last line break is dropped. A blank line elsewhere, or a
    // second one at the end, is refused as no number.
    QList<QByteArray> lines = bytes.split('\n');
    // The file's last line break ends its last line; it starts none.
    if (!lines.isEmpty() && lines.back().isEmpty())
        lines.removeLast();
    // Maps the normalized digits to their line number, so "10" and "0xA" are found to be the same
    // value.
    QHash<QString, int> linesByValue;
    for (int i = 0; i < lines.size(); ++i) {
        QByteArray line = lines.at(i);
        if (line.endsWith('\r'))
            line.chop(1);
        QString digits;
        if (!ListDigits(QString::fromUtf8(line), digits)) {
            // Shown on a terminal: no control character of the file reaches it.
            QString shown = QString::fromUtf8(line.left(40)).trimmed();
            for (QChar &c : shown) {
                if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format)
                    c = QLatin1Char('?');
            }
            error = QStringLiteral("the value list %1, line %2, is not a number (decimal, or hexadecimal after "
                                   "0x): \"%3\"")
                        .arg(source.path)
                        .arg(i + 1)
                        .arg(line.trimmed().isEmpty() ? QStringLiteral("an empty line") : shown);
            return false;
        }
        // Each value goes to one unit: a list that holds one twice would put
        // it on two.
        const auto seen = linesByValue.constFind(digits);
        if (seen != linesByValue.constEnd()) {
            error = QStringLiteral("the value list %1 holds 0x%2 twice, on lines %3 and %4")
                        .arg(source.path, digits.isEmpty() ? QStringLiteral("0") : digits)
                        .arg(seen.value())
                        .arg(i + 1);
            return false;
        }
        linesByValue.insert(digits, i + 1);
        // No line is skipped, so the value on line n sits at n - 1 and has index n. The error
        // texts and the keys both rely on this.
        source.values << digits;
    }
    if (source.values.isEmpty()) {
        error = QStringLiteral("the value list %1 holds no value").arg(source.path);
        return false;
    }
    // The last index equals the number of values and must fit the index bits of a key.
    if (uint64_t(source.values.size()) > kValueIndexMask) {
        error = QStringLiteral("the value list %1 holds too many lines").arg(source.path);
        return false;
    }
    return true;
}

bool MakeScanSource(const QString &row, const QString &pattern, PerUnitSource &source, QString &error)
{
    source = PerUnitSource();
    source.kind = PerUnitSource::Kind::Scan;
    source.row = row.trimmed();
    source.pattern = pattern;
    if (source.row.isEmpty()) {
        error = QStringLiteral("--scan wants the row that takes the scanned code");
        return false;
    }
    // An invalid pattern is refused here, before it can reach the match in CheckScannedCode. An
    // empty one sets no condition on the code.
    if (!pattern.isEmpty() && !QRegularExpression(pattern).isValid()) {
        error = QStringLiteral("--scan-pattern %1 is not a regular expression: %2")
                    .arg(pattern, QRegularExpression(pattern).errorString());
        return false;
    }
    return true;
}

// The source must have been through FitSourceToRows, as the last step tests the code against its
// width. An empty code is refused first, because CodeText would make a field of zeros of it.
bool CheckScannedCode(const PerUnitSource &source, const QString &code, QString &error)
{
    if (code.isEmpty()) {
        error = QStringLiteral("no code was scanned for %1").arg(source.row);
        return false;
    }
    for (const QChar c : code) {
        if (c.unicode() < 0x20 || c.unicode() > 0x7e) {
            error = QStringLiteral("the code scanned for %1 holds a character that is not printable ASCII (U+%2)")
                        .arg(source.row)
                        .arg(c.unicode(), 4, 16, QLatin1Char('0'));
            return false;
        }
    }
    if (!source.pattern.isEmpty()) {
        // The pattern must cover the whole code: "SN[0-9]+" takes "SN12" but not "XSN12".
        const QRegularExpression whole(QRegularExpression::anchoredPattern(source.pattern));
        if (!whole.match(code).hasMatch()) {
            error = QStringLiteral("the code %1 does not match the pattern %2 of %3").arg(code, source.pattern, source.row);
            return false;
        }
    }
    // Tried on a copy, so the caller's source keeps the code it had. CodeText sets the error when
    // the code does not fit.
    PerUnitSource unit = source;
    unit.code = code;
    return !unit.CodeText(error).isEmpty();
}

// The first ticked row whose meaning equals the name exactly, letter case included; -1 when there
// is none.
int TickedRowNamed(const ItemRows &rows, const QString &name)
{
    for (int row = 0; row < rows.rowCount(); ++row) {
        if (rows.isTicked(row) && rows.text(row, kColMeaning) == name)
            return row;
    }
    return -1;
}

// Finds the source's row, sets its width and checks that every value known by now fits. Run it
// again when the table changes, as the width is a copy of what the row said.
bool FitSourceToRows(const ItemRows &rows, PerUnitSource &source, QString &error)
{
    const int row = TickedRowNamed(rows, source.row);
    if (row < 0) {
        error = QStringLiteral("no ticked row is named %1: tick the row that takes a value per unit").arg(source.row);
        return false;
    }
    const BitText bits = ParseBitText(rows.text(row, kColBit));
    // A text that is no range counts as 1 bit, and 15 down to 8 gives 8 bits. A range without
    // usable ends, or with the high end below the low one, gives 0 and is refused.
    source.width = !bits.isRange ? 1 : bits.hasTokens && bits.high >= bits.low ? int(bits.high - bits.low + 1) : 0;
    if (source.width <= 0) {
        error = QStringLiteral("the row %1 names no bits (Bit \"%2\")").arg(source.row, rows.text(row, kColBit));
        return false;
    }
    // No code is known yet; CheckScannedCode tests the size of each one.
    if (source.kind == PerUnitSource::Kind::Scan)
        return true;
    if (source.kind == PerUnitSource::Kind::List) {
        for (int i = 0; i < source.values.size(); ++i) {
            if (BitsOf(source.values.at(i)) > source.width) {
                error = QStringLiteral("the value list %1, line %2, does not fit the %3 bits of %4: 0x%5")
                            .arg(source.path)
                            .arg(i + 1)
                            .arg(source.width)
                            .arg(source.row, source.values.at(i));
                return false;
            }
        }
        return true;
    }
    // The last value reached is tested, not the given end: 0 to 256 in steps of 5 stops at 255 and
    // fits 8 bits.
    const uint64_t last = LastValue(source);
    // BCD takes 4 bits a digit, so 8 bits hold up to 99. In the plain case 64 bits and more are
    // accepted before the shift, because shifting a 64-bit number by 64 is undefined.
    const bool fits = source.bcd ? DecimalDigits(last) * 4 <= source.width
                                 : source.width >= 64 || last < (uint64_t(1) << source.width);
    if (!fits) {
        error = source.bcd ? QStringLiteral("the counter's end %1 needs %2 BCD digits; the %3 bits of %4 hold %5")
                                 .arg(last)
                                 .arg(DecimalDigits(last))
                                 .arg(source.width)
                                 .arg(source.row)
                                 .arg(source.width / 4)
                           : QStringLiteral("the counter's end %1 does not fit the %2 bits of %3")
                                 .arg(last)
                                 .arg(source.width)
                                 .arg(source.row);
        return false;
    }
    return true;
}

// Makes sure each row takes its value from one place: no two sources may name the same row, and
// none may name a MAC row.
bool CheckSourcesApart(const ItemRows &rows, const QVector<PerUnitSource> &sources, QString &error)
{
    QStringList seen;
    for (const PerUnitSource &source : sources) {
        if (seen.contains(source.row)) {
            error = QStringLiteral("the row %1 is given two per-unit sources").arg(source.row);
            return false;
        }
        seen << source.row;
        const int row = TickedRowNamed(rows, source.row);
        // A name without a ticked row is passed over here; FitSourceToRows is what refuses it.
        if (row >= 0 && IsMacItemRow(rows, row)) {
            error = QStringLiteral("the row %1 is a MAC row: its addresses come from the MAC range").arg(source.row);
            return false;
        }
    }
    return true;
}
