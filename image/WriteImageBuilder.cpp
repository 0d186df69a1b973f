/*
 * Turns the texts of item rows into an OTP image and the image into a write payload. BuildOtpImage
 * lets PlaceRow add each ticked row to one shared image, and PackWritePayload cuts that down to
 * the bytes in use. RowFieldMask reads the same Bit text but ignores the value, so it also covers
 * the zero bits of a field.
 */
#include "image/WriteImageBuilder.h"

#include <algorithm>
#include <vector>

#include "items/NumberText.h"

namespace {

// A value text is cut into bytes from its end, two characters at a time, with
// the last piece keeping the "0x" prefix: "0x123" gives 0x23, then "0x1".
std::vector<uint8_t> ValueBytes(const QString &writeText)
{
    const int n = int(writeText.size());
    // An odd length needs one more byte for the leftover digit: "0x123" has n = 5 and gives 1 + 1
    // = 2. An empty text gives -1, which is why the test below is not just for zero.
    const int count = (n - 2) / 2 + (n % 2 != 0 ? 1 : 0);
    std::vector<uint8_t> bytes;
    if (count <= 0)
        return bytes;
    bytes.reserve(size_t(count));
    QString rest = writeText;
    for (int j = 0; j < count; ++j) {
        const QString piece = rest.size() > 4 ? QLatin1String("0x") + rest.right(2) : rest;
        bytes.push_back(uint8_t(HexOrDecimalToInt(piece) & 0xff));
        rest.chop(2);
    }
    return bytes;
}

} // namespace

void PlaceRow(OtpImage &image, const QString &bitText, const QString &writeText)
{
    const BitText bits = ParseBitText(bitText);
    if (!bits.isRange) {
        if (HexOrDecimalToInt(writeText) & 1)
            image.setBit(bits.low);
        return;
    }
    // Colons alone name no field; reading them as 0:0 would program bit 0 by accident.
    if (!bits.hasTokens)
        return;
    const std::vector<uint8_t> value = ValueBytes(writeText);
    const int64_t width = int64_t(bits.high) - int64_t(bits.low) + 1;
    // The shorter of value and field decides: surplus value bits are dropped and a short value
    // leaves the upper field bits unset. For 11:8 and "0x123", 16 value bits meet a width of 4,
    // and the low digit 3 sets bits 8 and 9. A high below low gives no positive width, so nothing
    // is placed.
    const int64_t count = std::min(int64_t(value.size()) * 8, width);
    for (int64_t i = 0; i < count; ++i) {
        if ((value[size_t(i / 8)] >> (i % 8)) & 1u)
            image.setBit(int64_t(bits.low) + i);
    }
}

OtpImage RowFieldMask(const QString &bitText)
{
    OtpImage mask;
    const BitText bits = ParseBitText(bitText);
    if (bits.isRange && !bits.hasTokens)
        return mask;
    // Clamping to the image first keeps the loop short however large the numbers in the text are.
    const int64_t from = std::max<int64_t>(bits.low, 0);
    const int64_t to = std::min<int64_t>(bits.high, OtpImage::kBits - 1);
    for (int64_t b = from; b <= to; ++b)
        mask.setBit(b);
    return mask;
}

OtpImage BuildOtpImage(const ItemRows &rows)
{
    OtpImage image;
    for (int row = 0; row < rows.rowCount(); ++row) {
        if (rows.isTicked(row))
            PlaceRow(image, rows.text(row, kColBit), rows.text(row, kColWrite));
    }
    return image;
}

void PackWritePayload(const OtpImage &image, uint8_t *payload, int32_t &payloadLength)
{
    int first = 0;
    int last = 0;
    const auto nonZero = [](uint8_t b) { return b != 0; };
    const auto low = std::find_if(image.bytes.begin(), image.bytes.end(), nonZero);
    if (low != image.bytes.end()) {
        first = int(low - image.bytes.begin());
        const auto high = std::find_if(image.bytes.rbegin(), image.bytes.rend(), nonZero);
        // A reverse iterator counts from the end: if byte 5 is the highest in use, rend() - high
        // is 6 and last is 5.
        last = int(image.bytes.rend() - high) - 1;
    }
    payload[0] = uint8_t(first & 0xff);
    payload[1] = uint8_t(first >> 8);
    payload[2] = uint8_t(last & 0xff);
    payload[3] = uint8_t(last >> 8);
    std::copy(image.bytes.begin() + first, image.bytes.begin() + last + 1, payload + 4);
    // Four header bytes plus last - first + 1 data bytes: bytes 3 to 5 give 7, an empty image 5.
    payloadLength = last - first + 5;
}

void BuildWritePayload(const ItemRows &rows, uint8_t *payload, int32_t &payloadLength)
{
    PackWritePayload(BuildOtpImage(rows), payload, payloadLength);
}
