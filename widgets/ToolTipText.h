#pragma once

#include <QString>
#include <QTextDocument>

// A text shown whole as a tooltip, read as it stands: one that looks like
// markup keeps its tags, as the cell or the row that shows it does.
inline QString PlainToolTip(const QString &text)
{
    return Qt::mightBeRichText(text) ? QStringLiteral("<qt>%1</qt>").arg(text.toHtmlEscaped()) : text;
}
