/*
 * Turns item texts into numbers by one scheme: skip white space and a sign, collect digits, stop
 * at the first other character. The two readings part ways on overflow: the decimal one stops at
 * the 32-bit limits, the hex-or-decimal one wraps. Bit texts are split at colons and read with the
 * decimal one.
 */
#include "items/NumberText.h"

#include <limits>

namespace {

// Returns the index of the first character after one sign at most: " -5" gives 2 with negative
// set. In "--5" the second sign is left over, so the callers read 0.
int skipSpaceAndSign(const QString &text, bool &negative)
{
    int i = 0;
    while (i < text.size() && text.at(i).isSpace())
        ++i;
    negative = false;
    if (i < text.size() && (text.at(i) == u'-' || text.at(i) == u'+')) {
        negative = text.at(i) == u'-';
        ++i;
    }
    return i;
}

} // namespace

int HexDigitValue(QChar c)
{
    const char16_t u = c.unicode();
    if (u >= u'0' && u <= u'9')
        return u - u'0';
    if (u >= u'a' && u <= u'f')
        return u - u'a' + 10;
    if (u >= u'A' && u <= u'F')
        return u - u'A' + 10;
    return -1;
}

int32_t DecimalToInt(const QString &text)
{
    bool negative = false;
    int i = skipSpaceAndSign(text, negative);
    // Accumulate as a magnitude and saturate once it passes the 32-bit range.
    const int64_t limit = negative ? int64_t(std::numeric_limits<int32_t>::max()) + 1
                                   : int64_t(std::numeric_limits<int32_t>::max());
    int64_t value = 0;
    for (; i < text.size(); ++i) {
        const char16_t u = text.at(i).unicode();
        if (u < u'0' || u > u'9')
            break;
        // Once value equals limit, further digits change nothing. Below it, value * 10 + 9 fits
        // easily in 64 bits.
        if (value < limit)
            value = std::min<int64_t>(value * 10 + (u - u'0'), limit);
    }
    return int32_t(negative ? -value : value);
}

int64_t HexOrDecimalToInt64(const QString &text)
{
    bool negative = false;
    int i = skipSpaceAndSign(text, negative);
    uint64_t value = 0;
    if (i + 1 < text.size() && text.at(i) == u'0' && (text.at(i + 1) == u'x' || text.at(i + 1) == u'X')) {
        for (i += 2; i < text.size(); ++i) {
            const int d = HexDigitValue(text.at(i));
            if (d < 0)
                break;
            value = value * 16 + uint64_t(d);
        }
    } else {
        for (; i < text.size(); ++i) {
            const int d = HexDigitValue(text.at(i));
            if (d < 0 || d > 9)
                break;
            value = value * 10 + uint64_t(d);
        }
    }
    // Negates in unsigned arithmetic, where wrapping is defined: "-1" becomes 64 set bits.
    if (negative)
        value = ~value + 1;
    return int64_t(value);
}

int32_t HexOrDecimalToInt(const QString &text)
{
    return int32_t(uint32_t(uint64_t(HexOrDecimalToInt64(text))));
}

QStringList BitTextTokens(const QString &bitText)
{
    return bitText.split(u':', Qt::SkipEmptyParts);
}

// "7:4" gives high 7 and low 4; a third token would be ignored.
BitText ParseBitText(const QString &bitText)
{
    BitText result;
    if (!bitText.contains(u':')) {
        result.high = result.low = DecimalToInt(bitText);
        return result;
    }
    result.isRange = true;
    const QStringList tokens = BitTextTokens(bitText);
    result.hasTokens = !tokens.isEmpty();
    if (tokens.size() > 0)
        result.high = DecimalToInt(tokens.at(0));
    if (tokens.size() > 1)
        result.low = DecimalToInt(tokens.at(1));
    return result;
}
