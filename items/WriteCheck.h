#pragma once

#include <QString>

class ItemRows;

// The checks a Write or a Read must pass before any run starts, shared by the
// window and the command line so that both refuse with the same words.

// Empty when a write may start; otherwise the sentence for the user:
// "List is NULL!" for an empty table, "Write Data is empty!" at the first
// ticked row without a write text, "Please select the items you want to
// write!" when no row is ticked. Unticked rows are never looked at.
QString WriteRefusal(const ItemRows &rows);
// The first ticked row without a write text, the one "Write Data is empty!"
// is about; -1 when there is none.
int FirstUnwrittenRow(const ItemRows &rows);

// Empty when a read may start; "List is NULL!" for an empty table.
QString ReadRefusal(const ItemRows &rows);
