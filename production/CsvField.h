#pragma once

#include <QString>

// A field of a CSV line (RFC 4180): quoted when it holds a comma, quote or
// line break; with guardFormula, a text a spreadsheet would take for a
// formula gets a leading apostrophe.
inline QString CsvField(QString text, bool guardFormula)
{
    if (guardFormula && !text.isEmpty() && QStringLiteral("=+-@\t\r").contains(text.front()))
        text.prepend(QLatin1Char('\''));
    if (text.contains(QLatin1Char(',')) || text.contains(QLatin1Char('"')) || text.contains(QLatin1Char('\n'))
        || text.contains(QLatin1Char('\r')))
        return QLatin1Char('"') + text.replace(QLatin1Char('"'), QStringLiteral("\"\"")) + QLatin1Char('"');
    return text;
}
