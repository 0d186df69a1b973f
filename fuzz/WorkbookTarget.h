#pragma once

#include <QByteArray>

// Opens bytes as a workbook file the way the import does, reads every sheet and
// then runs the import itself on a table, checking what either promises.
void FuzzWorkbookFile(const char *suffix, const QByteArray &bytes);
