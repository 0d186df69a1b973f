/*
 * Moves a public key from a text file into the item table. The first line is read as raw text
 * without judging its content; ApplyPublicKey later checks its length and digits, and only then
 * writes it, byte-reversed, into the matching rows.
 */
#include "items/PublicKey.h"

#include "items/ItemRows.h"
#include "items/NumberText.h"
#include "items/FileAccess.h"

#include <QDir>
#include <QFile>

namespace {

constexpr int kKeyLineLength = 64;

bool IsKeyLine(const QString &line)
{
    if (line.size() != kKeyLineLength)
        return false;
    for (const QChar c : line) {
        if (HexDigitValue(c) < 0)
            return false;
    }
    return true;
}

} // namespace

KeyFileLine ReadKeyFileFirstLine(const QString &path)
{
    KeyFileLine result;
    const auto refuse = [&](const QString &reason) {
        result.error = QStringLiteral("Cannot read the key file %1: %2.").arg(QDir::toNativeSeparators(path), reason);
        return result;
    };
    QFile file;
    QString reason;
    if (!OpenRegularFile(path, file, reason))
        return refuse(reason);
    // A failed read also returns bytes, possibly none, so the file's error state is what tells a
    // failure from an empty file.
    QByteArray bytes = file.read(kKeyFileReadBytes);
    if (file.error() != QFileDevice::NoError)
        return refuse(file.errorString());
    const qsizetype lineFeed = bytes.indexOf('\n');
    if (lineFeed >= 0) {
        bytes.truncate(lineFeed);
        // "AB\r\n" gives "AB", but "AB\r" without a line feed keeps its carriage return.
        if (bytes.endsWith('\r'))
            bytes.chop(1);
    }
    // One byte is one character, so the length check counts what is in the file.
    result.line = QString::fromLatin1(bytes);
    result.ok = true;
    return result;
}

QString PublicKeyWriteText(const QString &line)
{
    QString text = QStringLiteral("0x");
    text.reserve(2 + line.size());
    // Walks back two characters at a time: "A1B2C3" becomes "0xC3B2A1". With an odd length the
    // first character would be dropped.
    for (qsizetype pos = line.size() - 2; pos >= 0; pos -= 2)
        text += line.mid(pos, 2);
    return text;
}

QStringList ApplyPublicKey(ItemRows &rows, const QString &line)
{
    const QString missing = QStringLiteral("There is no OTP_SECURE_PUBKEY item in the list!");
    if (rows.rowCount() == 0)
        return {missing};

    QStringList messages;
    bool found = false;
    for (int row = 0; row < rows.rowCount(); ++row) {
        if (rows.text(row, kColMeaning) != QLatin1String(kPublicKeyItemName))
            continue;
        found = true;
        if (!IsKeyLine(line)) {
            // A bad line gives one message for each matching row and leaves that row's write text
            // unchanged.
            messages << QStringLiteral("OTP_SECURE_PUBKEY Error!");
            continue;
        }
        rows.setText(row, kColWrite, PublicKeyWriteText(line));
    }
    if (!found)
        messages << missing;
    return messages;
}
