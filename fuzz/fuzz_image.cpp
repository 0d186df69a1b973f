// The write image builder and the read-back decoder on random item tables.
#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz/FuzzSupport.h"
#include "image/ReadBackDecoder.h"
#include "image/WriteImageBuilder.h"
#include "items/ItemRows.h"

namespace {

// Bit texts near the places where faults live: the image's ends, the 32-bit
// limits, reversed and open ranges, colons alone; or anything at all.
QString BitTextFrom(FuzzedDataProvider &in)
{
    static const char *const edges[] = {"0", "7", "8", "2047", "2048", "-1", "2147483647", "-2147483648", "4294967296"};
    switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0:
        return QString::fromLatin1(edges[in.ConsumeIntegralInRange<size_t>(0, std::size(edges) - 1)]);
    case 1:
        return QStringLiteral("%1:%2").arg(in.ConsumeIntegralInRange(-40, 2100)).arg(in.ConsumeIntegralInRange(-40, 2100));
    case 2:
        return QStringLiteral("%1:%2").arg(in.ConsumeIntegral<int32_t>()).arg(in.ConsumeIntegral<int32_t>());
    default:
        return FuzzText(in.ConsumeRandomLengthString(24));
    }
}

QString WriteTextFrom(FuzzedDataProvider &in)
{
    if (in.ConsumeBool())
        return FuzzText(in.ConsumeRandomLengthString(80));
    QString text = QStringLiteral("0x");
    const int digits = in.ConsumeIntegralInRange(0, 140);
    for (int i = 0; i < digits; ++i)
        text += QLatin1Char("0123456789abcdef"[in.ConsumeIntegralInRange(0, 15)]);
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    MemoryItemRows rows;
    const int rowCount = in.ConsumeIntegralInRange(0, 12);
    for (int i = 0; i < rowCount; ++i) {
        const int row = AppendItemRow(rows, {BitTextFrom(in), QString(), WriteTextFrom(in), QString(), QString()});
        rows.setTicked(row, in.ConsumeBool());
    }

    // Each row on its own: what it places lies inside its field, and the text
    // read back from its own image places the same bits again.
    OtpImage everything;
    for (int row = 0; row < rowCount; ++row) {
        const QString bitText = rows.text(row, kColBit);
        OtpImage alone;
        PlaceRow(alone, bitText, rows.text(row, kColWrite));
        const OtpImage field = RowFieldMask(bitText);
        for (int byte = 0; byte < OtpImage::kBytes; ++byte)
            FUZZ_CHECK((alone.bytes[size_t(byte)] & ~field.bytes[size_t(byte)]) == 0);
        QString readText;
        if (DecodeRowText(bitText, 0, alone.bytes.data(), OtpImage::kBytes, readText)) {
            OtpImage again;
            PlaceRow(again, bitText, readText);
            FUZZ_CHECK(again == alone);
        }
        if (rows.isTicked(row)) {
            for (int byte = 0; byte < OtpImage::kBytes; ++byte)
                everything.bytes[size_t(byte)] |= alone.bytes[size_t(byte)];
        }
    }

    // The table's image is the union of its ticked rows, and the payload
    // carries exactly the smallest run of bytes that holds it.
    const OtpImage image = BuildOtpImage(rows);
    FUZZ_CHECK(image == everything);
    uint8_t payload[kWritePayloadRoom + 1];
    payload[kWritePayloadRoom] = 0xA5; // a guard byte just past the promised room
    int32_t payloadLength = 0;
    BuildWritePayload(rows, payload, payloadLength);
    FUZZ_CHECK(payload[kWritePayloadRoom] == 0xA5);
    FUZZ_CHECK(payloadLength >= 5 && payloadLength <= kWritePayloadRoom);
    const int first = payload[0] | (payload[1] << 8);
    const int last = payload[2] | (payload[3] << 8);
    FUZZ_CHECK(first <= last && last < OtpImage::kBytes && last - first + 5 == payloadLength);
    for (int byte = 0; byte < OtpImage::kBytes; ++byte) {
        const bool inside = byte >= first && byte <= last;
        FUZZ_CHECK(inside ? payload[4 + byte - first] == image.bytes[size_t(byte)] : image.bytes[size_t(byte)] == 0);
    }

    // A read reply of any length for any asked range: the decoder reads only
    // what arrived (the sanitizer sees an exact-size buffer) and leaves the
    // other rows alone.
    const uint16_t askedFirst = in.ConsumeIntegral<uint16_t>() % 300;
    const uint16_t askedLast = in.ConsumeIntegral<uint16_t>() % 300;
    const std::vector<uint8_t> reply = in.ConsumeRemainingBytes<uint8_t>();
    std::vector<QString> before;
    for (int row = 0; row < rowCount; ++row)
        before.push_back(rows.text(row, kColRead));
    DecodeReadBack(rows, askedFirst, askedLast, reply.empty() ? nullptr : reply.data(), int(reply.size()));
    for (int row = 0; row < rowCount; ++row) {
        const QString read = rows.text(row, kColRead);
        FUZZ_CHECK(read == before[size_t(row)] || read.startsWith(QLatin1String("0x")));
    }
    return 0;
}
