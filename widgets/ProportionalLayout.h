#pragma once

#include <QSize>
#include <vector>

class QWidget;

// Keeps every child control in proportion to its container's client area as
// it was when the control was first laid out. Controls are told apart by the
// number stored on them with SetControlId; a fixed number of anchors is
// available, and a control that finds none free keeps its rectangle.
class ProportionalLayout
{
public:
    static constexpr int kFreeId = -2;
    // Children without a number of their own count as unnamed statics.
    static constexpr int kUnnamedId = -1;

    explicit ProportionalLayout(int entries);

    static void SetControlId(QWidget *widget, int id);
    static int ControlId(const QWidget *widget);

    // The client size the anchors of newly met controls are taken against.
    void Record(const QSize &clientSize) { m_last = clientSize; }
    QSize Recorded() const { return m_last; }

    // Lays the container's child widgets out for a new client size. A
    // minimised window or an empty size changes nothing, not even the
    // recorded size.
    void Apply(QWidget *container, const QSize &newSize, bool minimised);

    // Number of anchors in use; for tests.
    int UsedEntries() const;

private:
    struct Entry
    {
        int id = kFreeId;
        double left = 0.0;
        double right = 0.0;
        double top = 0.0;
        double bottom = 0.0;
    };

    Entry *Find(int id);
    Entry *Claim(int id, int left, int top, int right, int bottom);

    std::vector<Entry> m_entries;
    QSize m_last{0, 0};
};
