#include "items/PublicKey.h"

#include "items/ItemRows.h"

#include <QDir>
#include <QFile>

namespace {
constexpr int kKeyLineLength = 64;
}

KeyFileLine ReadKeyFileFirstLine(const QString &path)
{
    KeyFileLine result;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        result.error = QStringLiteral("Cannot read the key file %1: %2")
                           .arg(QDir::toNativeSeparators(path), file.errorString());
        return result;
    }
    QByteArray bytes = file.readLine();
    if (file.error() != QFileDevice::NoError) {
        result.error = QStringLiteral("Cannot read the key file %1: %2")
                           .arg(QDir::toNativeSeparators(path), file.errorString());
        return result;
    }
    if (bytes.endsWith('\n')) {
        bytes.chop(1);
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
        if (line.size() != kKeyLineLength) {
            messages << QStringLiteral("OTP_SECURE_PUBKEY Error!");
            continue;
        }
        rows.setText(row, kColWrite, PublicKeyWriteText(line));
    }
    if (!found)
        messages << missing;
    return messages;
}
