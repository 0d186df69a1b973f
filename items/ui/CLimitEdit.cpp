#include "items/ui/CLimitEdit.h"

#include <QKeyEvent>

CLimitEdit::CLimitEdit(QWidget *parent)
    : QLineEdit(parent)
{
}

void CLimitEdit::SetLimit(int kind, int limit)
{
    m_kind = kind;
    m_limit = limit;
}

bool CLimitEdit::accepts(QChar c) const
{
    const char16_t u = c.unicode();
    const bool decimal = u >= u'0' && u <= u'9';
    switch (m_kind) {
    case kKindHex:
        if (!decimal && !(u >= u'A' && u <= u'F') && !(u >= u'a' && u <= u'f'))
            return false;
        break;
    case kKindDecimal:
        if (!decimal)
            return false;
        break;
    default:
        return true;
    }
    // The whole text counts, selected or not.
    return m_limit <= 0 || text().size() < m_limit;
}

void CLimitEdit::keyPressEvent(QKeyEvent *event)
{
    // Only typed printable characters are filtered: control characters,
    // editing keys and shortcuts (paste among them) keep their usual handling.
    const QString typed = event->text();
    const bool shortcut = event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
    bool printable = !typed.isEmpty() && !shortcut;
    for (const QChar c : typed)
        if (c.unicode() < 32 || c.unicode() == 127)
            printable = false;
    if (printable) {
        for (const QChar c : typed) {
            if (!accepts(c)) {
                event->accept();
                return;
            }
        }
    }
    QLineEdit::keyPressEvent(event);
}
