#pragma once

#include <QString>
#include <QStringList>

class ItemRows;

// The item that receives the key; matched whole and case-sensitively.
inline constexpr char kPublicKeyItemName[] = "OTP_SECURE_PUBKEY";

struct KeyFileLine
{
    bool ok = false;
    QString line;  // the first line, without its line end
    QString error; // when !ok: a sentence naming the file
};

// Reads the first line of a key file: everything up to the first line feed,
// a carriage return just before it belonging to the line end. A file without
// a line feed is one line; an empty file gives an empty line.
KeyFileLine ReadKeyFileFirstLine(const QString &path);

// "0x" and the 32 character pairs of a 64-character line in reverse order, so
// that the key's first byte becomes the least significant one.
QString PublicKeyWriteText(const QString &line);

// Puts the key into the write column of every row named kPublicKeyItemName,
// ticked or not, and returns the messages for the user in the order they are
// due. The characters are taken as they are; only the length is checked.
QStringList ApplyPublicKey(ItemRows &rows, const QString &line);
