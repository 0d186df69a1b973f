#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>

// The number readings that item texts go through. They mirror the C and shell
// conversions the item formats were first defined with, so they never fail:
// text without digits reads as 0.

// The value of a hexadecimal digit of either case, or -1.
int HexDigitValue(QChar c);

// strtol(text, 10): leading white space, an optional sign, decimal digits up to
// the first other character; values beyond the 32-bit range give its nearest limit.
int32_t DecimalToInt(const QString &text);

// Hex-or-decimal: leading white space, an optional sign, then "0x"/"0X" and hex
// digits of either case, or decimal digits; stops at the first other character.
// The result keeps the low 64 bits of the two's-complement value.
int64_t HexOrDecimalToInt64(const QString &text);
// The same reading cut to 32 bits.
int32_t HexOrDecimalToInt(const QString &text);

// A Bit text is a range exactly when it contains a colon: "H:L", high bit first.
struct BitText {
    bool isRange = false;
    // For a range: true when the text held at least one number token. A Bit
    // text of colons only names no bits at all.
    bool hasTokens = false;
    int32_t high = 0; // range: first token; single bit: the bit number
    int32_t low = 0;  // range: second token, 0 when missing; single bit: the bit number
};

// Tokens of a Bit text split at colons, empty tokens skipped ("7:" and ":7" both
// give one token "7").
QStringList BitTextTokens(const QString &bitText);
BitText ParseBitText(const QString &bitText);
