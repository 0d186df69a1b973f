#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

class ItemRows;

struct VerifyResult
{
    QStringList messages;    // one sentence per finding, "Verify: ..."
    QStringList failedItems; // the names of the rows that did not land
    bool Ok() const { return failedItems.isEmpty(); }
};

// Checks every ticked row of the table as it was written against the bytes
// read before and after the write (both from OTP byte 0 on; before may be
// empty). A row fails when one of its wanted bits did not land or when its
// field holds a 1 it wants 0; bits that were set before this write are
// named, so that an earlier burn is not taken for this one. The last message
// of a failed check is "Verify failed: " and the failed items.
VerifyResult VerifyWrittenRows(const ItemRows &written, const QByteArray &before, const QByteArray &after);
