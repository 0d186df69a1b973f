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

// A key line is 64 characters; no more than this is ever read of a key file,
// so that a file of one endless line cannot take the program's memory.
inline constexpr qint64 kKeyFileReadBytes = 4096;

// Reads the first line of a key file: everything up to the first line feed,
// a carriage return just before it belonging to the line end. A file without
// a line feed is one line; an empty file gives an empty line. A first line
// longer than kKeyFileReadBytes comes back cut to that length, which is as
// far from a key as the whole of it. Only a regular file is read: a pipe or
// a device is refused at once with an error naming it.
KeyFileLine ReadKeyFileFirstLine(const QString &path);

// "0x" and the 32 character pairs of a 64-character line in reverse order, so
// that the key's first byte becomes the least significant one.
QString PublicKeyWriteText(const QString &line);

// Puts the key into the write column of every row named kPublicKeyItemName,
// ticked or not, and returns the messages for the user in the order they are
// due. The line must be 64 hexadecimal digits, letter case kept: a key that
// holds anything else would be burnt once and for ever as a key nobody holds,
// so it is refused like a line of the wrong length.
QStringList ApplyPublicKey(ItemRows &rows, const QString &line);
