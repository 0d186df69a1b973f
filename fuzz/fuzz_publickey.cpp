// The key-file reader and the key's placement into the item rows.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>

#include "fuzz/FuzzSupport.h"
#include "items/ItemRows.h"
#include "items/PublicKey.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    const int rowCount = in.ConsumeIntegralInRange(0, 4);
    std::vector<bool> keyRow;
    MemoryItemRows rows;
    for (int i = 0; i < rowCount; ++i) {
        const bool named = in.ConsumeBool();
        keyRow.push_back(named);
        // The second name ends in a space, so a row named almost like the key item must be left
        // alone: the name has to match exactly.
        AppendItemRow(rows, {QStringLiteral("0:1"), QString(), QStringLiteral("0x1"),
                             named ? QString::fromLatin1(kPublicKeyItemName) : QStringLiteral("OTP_SECURE_PUBKEY "),
                             QString()});
    }
    const std::string fileBytes = in.ConsumeRemainingBytesAsString();

    const KeyFileLine key = ReadKeyFileFirstLine(FuzzInputFile(".key", QByteArray::fromStdString(fileBytes)));
    FUZZ_CHECK(key.ok);
    // The line is the file's bytes up to the first line feed, one character
    // each, its carriage return dropped; never more than the bound is read.
    std::string line = fileBytes.substr(0, size_t(kKeyFileReadBytes));
    // A carriage return goes only when a line feed follows it: "ab\r\n" gives "ab", while a file
    // that ends in "ab\r" keeps all three characters.
    if (const size_t lineEnd = line.find('\n'); lineEnd != std::string::npos) {
        line.resize(lineEnd);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
    }
    FUZZ_CHECK(key.line == QString::fromLatin1(line.data(), qsizetype(line.size())));
    // A key is exactly 64 hex digits, in either case, with no prefix or spaces.
    const bool isKey = line.size() == 64 && std::all_of(line.begin(), line.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });

    // The conversion accepts any line, key or not. An odd last character is dropped, so five
    // characters give "0x" and four more. For even lengths, converting twice must give back the
    // line.
    const QString writeText = PublicKeyWriteText(key.line);
    FUZZ_CHECK(writeText.startsWith(QLatin1String("0x")));
    FUZZ_CHECK(writeText.size() == 2 + key.line.size() - key.line.size() % 2);
    if (key.line.size() % 2 == 0)
        FUZZ_CHECK(PublicKeyWriteText(writeText.mid(2)).mid(2) == key.line);

    // Only rows with the key's name change, and only for a valid key; the others keep "0x1".
    // Silence means that both conditions held, so a missing row or a bad key must produce a
    // message.
    const QStringList messages = ApplyPublicKey(rows, key.line);
    const bool anyKeyRow = std::find(keyRow.begin(), keyRow.end(), true) != keyRow.end();
    for (int i = 0; i < rowCount; ++i) {
        const bool placed = keyRow[size_t(i)] && isKey;
        FUZZ_CHECK(rows.text(i, kColWrite) == (placed ? writeText : QStringLiteral("0x1")));
    }
    FUZZ_CHECK(messages.isEmpty() == (anyKeyRow && isKey));
    return 0;
}
