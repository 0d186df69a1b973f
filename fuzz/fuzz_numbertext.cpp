// The number readings and Bit-text parsing that every item text goes through.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "items/NumberText.h"

namespace {

// The C library's own strtol, clamped to 32 bits as the conversion is meant to
// read: an oracle written by someone else. Only for text whose characters the
// C library and Qt agree on (ASCII without nulls).
bool PlainAscii(const std::string &bytes)
{
    for (unsigned char c : bytes) {
        if (c == 0 || c >= 0x80)
            return false;
    }
    return true;
}

int32_t ReferenceDecimal(const std::string &bytes)
{
    errno = 0;
    const long long value = std::strtoll(bytes.c_str(), nullptr, 10);
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return int32_t(value);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string bytes(reinterpret_cast<const char *>(data), size);
    const QString text = FuzzText(bytes);

    const int32_t decimal = DecimalToInt(text);
    if (PlainAscii(bytes))
        FUZZ_CHECK(decimal == ReferenceDecimal(bytes));

    const int64_t wide = HexOrDecimalToInt64(text);
    FUZZ_CHECK(HexOrDecimalToInt(text) == int32_t(uint32_t(uint64_t(wide))));

    const BitText bits = ParseBitText(text);
    FUZZ_CHECK(bits.isRange == text.contains(u':'));
    const QStringList tokens = BitTextTokens(text);
    if (bits.isRange) {
        FUZZ_CHECK(bits.hasTokens == !tokens.isEmpty());
        FUZZ_CHECK(bits.high == (tokens.isEmpty() ? 0 : DecimalToInt(tokens.at(0))));
        FUZZ_CHECK(bits.low == (tokens.size() < 2 ? 0 : DecimalToInt(tokens.at(1))));
    } else {
        FUZZ_CHECK(bits.high == decimal && bits.low == decimal);
    }
    for (const QString &token : tokens)
        FUZZ_CHECK(!token.isEmpty() && !token.contains(u':'));
    return 0;
}
