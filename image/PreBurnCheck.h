#pragma once

// The judgement of a unit before it is burnt, one function for the window,
// the command line and the production panel. OTP bits can only go from 0 to
// 1, so every ticked row is set against what the unit already holds, and the
// write only goes ahead when every row can still end up as the table wants.

#include <QString>
#include <QVector>
#include <cstdint>

#include "image/OtpImage.h"
#include "image/RowBits.h"

class ItemRows;

enum class UnitVerdict {
    Blank,    // the field holds no 1 bit: burn it
    Equal,    // it already holds exactly what is wanted: nothing to burn
    Subset,   // it holds some of the wanted 1 bits and no other: burn the rest
    Conflict, // it holds a 1 where the table wants 0: it can never become right
    Stamped,  // a MAC row holding an address other than the one about to be
              // written: the unit was stamped before (the subset rule does
              // not apply to MAC rows)
    NotRead   // part of the field lies beyond the bytes read: cannot be judged
};

struct RowJudgement
{
    int row = -1;
    QString meaning;
    QString bitText;
    UnitVerdict verdict = UnitVerdict::Blank;
    QString unitText;   // the field as the unit holds it, in the read column's form; empty when not read
    QString wantedText; // the field as this row wants it, in the same form
    RowBits bits;
};

struct PreBurnJudgement
{
    QVector<RowJudgement> rows; // every ticked row, in table order
    OtpImage missing;           // wanted bits the unit does not hold yet: all that is left to burn

    // A Conflict, Stamped or NotRead row: nothing may be sent.
    bool Refused() const;
};

// The bytes a unit check reads: first..last widened so that the field of
// every ticked row lies inside. A field's zero bytes need not lie in the
// write payload, yet a 1 there is a conflict (or a stamp) all the same.
void UnitCheckRange(const ItemRows &rows, uint16_t &first, uint16_t &last);

// Judges every ticked row. wanted: the bits the write would set, all ticked
// rows together (a row's field is judged against the union, so two rows
// sharing bits never conflict with each other). unit: unitLength bytes read
// from OTP byte first on.
PreBurnJudgement JudgeUnit(const ItemRows &rows, const OtpImage &wanted, uint16_t first, const uint8_t *unit,
                           int unitLength);

// The bits a write payload sets (first and last address, then the bytes).
OtpImage PayloadImage(const uint8_t *payload, int32_t payloadLength);

// The look at a unit before its write, for a table of rows: judges it against
// what payload would burn and, when nothing refuses, reduces payload to the
// bits still missing, packed as any write payload (an unchanged unit gets the
// same payload back; a unit that holds it all gets the empty one, which burns
// nothing). payload has room for kWritePayloadRoom bytes.
PreBurnJudgement CheckUnitForWrite(const ItemRows &rows, uint16_t first, const uint8_t *unit, int unitLength,
                                   uint8_t *payload, int32_t &payloadLength);

// The words the window's message box and the command line's standard error
// both show for a refused judgement: one line per refusing row with the
// unit's value and the wanted value. Empty when nothing refuses.
QString PreBurnConflictMessage(const PreBurnJudgement &judgement);

// "blank", "equal", "subset", "conflict", "stamped", "not read".
QString UnitVerdictName(UnitVerdict verdict);
