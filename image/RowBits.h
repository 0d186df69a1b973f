#pragma once

#include <QByteArray>
#include <QString>
#include <QVector>
#include <cstdint>

#include "image/OtpImage.h"

class ItemRows;

// What a row's field asks of the OTP, set against bytes read from the device.
// Bit numbers are OTP bit numbers.
struct RowBits
{
    QVector<int> toSet;        // wanted 1, reads 0: a write would program them
    QVector<int> alreadySet;   // wanted 1, reads 1
    QVector<int> conflicts;    // wanted 0, reads 1: no write can clear them
    QVector<int> unverifiable; // in the row's field but beyond the bytes read
};

// Every bit of the field that bitText names, judged against wanted (what the
// write would set) and unit (unitLength bytes read from OTP byte first on).
// Field bits outside the bytes read are listed as unverifiable, whatever
// they want.
RowBits CompareField(const QString &bitText, const OtpImage &wanted, uint16_t first, const uint8_t *unit,
                     int unitLength);

// One row's own value against bytes read from OTP byte 0 on.
RowBits CompareRow(const ItemRows &rows, int row, const QByteArray &read);

// "263:262, 260": highest first, runs written as a Bit text range; "-" when empty.
QString BitList(QVector<int> bits);
