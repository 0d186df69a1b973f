#pragma once

#include <QByteArray>
#include <QString>
#include <QVector>

class ItemRows;

// What a ticked row asks of the OTP, set against bytes read from the device.
// Bit numbers are OTP bit numbers.
struct RowBits
{
    QVector<int> toSet;        // wanted 1, reads 0: a write would program them
    QVector<int> alreadySet;   // wanted 1, reads 1
    QVector<int> conflicts;    // wanted 0, reads 1: no write can clear them
    QVector<int> unverifiable; // in the row's field but beyond the bytes read
};

// read holds OTP bytes from address 0 on; the row's field bits beyond it are
// listed as unverifiable, whatever they want.
RowBits CompareRow(const ItemRows &rows, int row, const QByteArray &read);

// "263:262, 260": highest first, runs written as a Bit text range; "-" when empty.
QString BitList(QVector<int> bits);
