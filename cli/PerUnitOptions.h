#pragma once

#include <QCommandLineParser>
#include <QVector>

#include "production/PerUnitValues.h"

class ItemRows;

// --counter, --values and, with scan, --scan and --scan-pattern.
void AddPerUnitOptions(QCommandLineParser &parser, bool scan);
// The sources those options give, each fitted to its ticked row of rows;
// false with the message printed when any is refused. Their pools are not
// numbered yet.
bool ReadPerUnitOptions(const QCommandLineParser &parser, const ItemRows &rows, QVector<PerUnitSource> &sources);
