#include "widgets/ProportionalLayout.h"

#include <QVariant>
#include <QWidget>

namespace {
const char *const kIdProperty = "ctrlId";
}

ProportionalLayout::ProportionalLayout(int entries) : m_entries(size_t(entries > 0 ? entries : 0)) {}

void ProportionalLayout::SetControlId(QWidget *widget, int id)
{
    widget->setProperty(kIdProperty, id);
}

int ProportionalLayout::ControlId(const QWidget *widget)
{
    const QVariant value = widget->property(kIdProperty);
    return value.isValid() ? value.toInt() : kUnnamedId;
}

int ProportionalLayout::UsedEntries() const
{
    int used = 0;
    for (const Entry &entry : m_entries)
        used += entry.id != kFreeId ? 1 : 0;
    return used;
}

ProportionalLayout::Entry *ProportionalLayout::Find(int id)
{
    for (Entry &entry : m_entries)
        if (entry.id == id)
            return &entry;
    return nullptr;
}

ProportionalLayout::Entry *ProportionalLayout::Claim(int id, int left, int top, int right, int bottom)
{
    // Without a recorded size there is nothing to take fractions against.
    if (m_last.width() <= 0 || m_last.height() <= 0)
        return nullptr;
    for (Entry &entry : m_entries) {
        if (entry.id != kFreeId)
            continue;
        const double w = m_last.width();
        const double h = m_last.height();
        entry.id = id;
        entry.left = left / w;
        entry.right = right / w;
        entry.top = top / h;
        entry.bottom = bottom / h;
        return &entry;
    }
    return nullptr;
}

void ProportionalLayout::Apply(QWidget *container, const QSize &newSize, bool minimised)
{
    if (minimised || newSize.width() == 0 || newSize.height() == 0)
        return;
    const QObjectList children = container->children();
    for (QObject *object : children) {
        QWidget *child = qobject_cast<QWidget *>(object);
        if (!child || child->isWindow())
            continue;
        const QRect old = child->geometry();
        const int id = ControlId(child);
        const Entry *entry = Find(id);
        if (!entry)
            entry = Claim(id, old.x(), old.y(), old.x() + old.width(), old.y() + old.height());
        if (!entry)
            continue;
        // Conversion to int truncates toward zero, as the edges must.
        const int left = int(newSize.width() * entry->left);
        const int right = int(newSize.width() * entry->right);
        const int top = int(newSize.height() * entry->top);
        const int bottom = int(newSize.height() * entry->bottom);
        child->setGeometry(left, top, right - left, bottom - top);
        child->update();
    }
    m_last = newSize;
}
