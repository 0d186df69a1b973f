#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>

class ItemRows;

// A MAC address is held as one 48-bit number, b0 (the first field of the edit)
// most significant, so that stepping to the next address carries across all
// six bytes.

// The text both range edits start with and return to after a refused range.
inline constexpr char kMacZeroEditText[] = "00 : 00 : 00 : 00 : 00 : 00";

// Reads the full text of a range edit field by field: up to two hex digits of
// either case per field, fields separated by a colon with optional white space
// around it. Reading stops at the first field or separator that does not fit
// (the edit's "_" placeholder among them); fields not read count as 0.
uint64_t MacFromEditText(const QString &text);

// "0x" and twelve lower-case hex digits, b0 first: the item's write text.
QString MacRowText(uint64_t mac);

// "aa : bb : cc : dd : ee : ff", b0 first: the form the range edits show.
QString MacEditText(uint64_t mac);

// One line of the record file for a row's write text, without its line end:
// the text is read as a hex-or-decimal number (a text without one gives 0) and
// its six low bytes are listed least significant first, "55 : 44 : ... : 00".
QString MacRecordLine(const QString &rowText);

// Ticked MAC item rows in table order.
int CountMacRows(const ItemRows &rows);
// Their addresses as "aa:bb:cc:dd:ee:ff", for logs and the production panel.
QStringList MacAddresses(const ItemRows &rows);
// The pane's line under "WRITE Success!" naming them ("MACs written: ..."),
// or an empty text when the unit got none.
QString MacsWrittenLine(const ItemRows &rows);

// Why no unit may take addresses from [start, end], or an empty text: a
// range that holds a multicast address (the lowest bit of the first byte
// set) would give a unit a broken network card.
QString MulticastRangeRefusal(uint64_t start, uint64_t end);

// The range's addresses have the locally administered bit (the second bit
// of the first byte) set.
bool IsLocallyAdministered(uint64_t mac);

// "aa:bb:cc:dd:ee:ff" for messages.
QString MacCompactText(uint64_t mac);
// "aa:bb:cc:dd:ee:ff - aa:bb:cc:dd:ee:ff" for messages.
QString MacRangeText(uint64_t start, uint64_t end);
