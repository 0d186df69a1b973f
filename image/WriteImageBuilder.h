#pragma once

#include <QString>
#include <cstdint>

#include "image/OtpImage.h"
#include "items/ItemRows.h"

// Four header bytes (first and last address, 16-bit little-endian each) and at
// most the whole image: the largest write payload a frame has to carry.
constexpr int32_t kWritePayloadRoom = 4 + OtpImage::kBytes;

// Sets the bits that one row with these texts programs. A Bit text with a colon
// is a field H:L taking the value's low bits; any other text names one bit that
// takes the value's lowest bit. Bits outside the image are dropped.
void PlaceRow(OtpImage &image, const QString &bitText, const QString &writeText);

// Every bit that the row's Bit text names, whatever its value: the field a
// verify compares between the wanted and the programmed image.
OtpImage RowFieldMask(const QString &bitText);

// The union of what every ticked row places.
OtpImage BuildOtpImage(const ItemRows &rows);

// Header and the smallest run of bytes that holds every set bit; an empty image
// still sends byte 0 so that the device always gets a well-formed range.
// payload must have room for kWritePayloadRoom bytes.
void PackWritePayload(const OtpImage &image, uint8_t *payload, int32_t &payloadLength);

void BuildWritePayload(const ItemRows &rows, uint8_t *payload, int32_t &payloadLength);
