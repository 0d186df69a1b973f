#pragma once

#include <QString>
#include <cstdint>

#include "items/ItemRows.h"

// The bytes a read asks for. The upper half of the OTP is never read back.
constexpr uint16_t kReadFirst = 0, kReadLast = 127;

// The text that a row with this Bit text reads from bytes data[0..byteCount),
// data[0] being OTP byte first: "0x" and two digits per byte of a field,
// most significant first, or "0x0"/"0x1" for a single bit. Returns false, and
// leaves text alone, when the row names no field or a bit outside those bytes.
bool DecodeRowText(const QString &bitText, uint16_t first, const uint8_t *data, int byteCount,
                   QString &text);

// Fills the "read" text of every row, ticked or not, whose bits all lie within
// the bytes received. A reply shorter than the range asked for is decoded as far
// as it goes; the other rows keep the text they had.
void DecodeReadBack(ItemRows &rows, uint16_t first, uint16_t last, const uint8_t *data,
                    int dataLength);
