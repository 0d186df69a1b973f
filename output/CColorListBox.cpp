/*
 * Builds a list widget whose row colours live in the items themselves: appending a row stores its
 * colour under kColourRole, and the delegate reads it back at paint time. Adding one row appends
 * and then selects it, while a batch appends first and selects once at the end. Tooltip events are
 * answered from the measured text width, and a right-button release opens a menu whose action
 * empties the list.
 */
#include "output/CColorListBox.h"

#include <QHelpEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QToolTip>

#include "widgets/ResourceIds.h"
#include "widgets/ToolTipText.h"

namespace {

const QColor kSelectedBack(0, 0, 255);
const QColor kSelectedText(255, 255, 255);
const QColor kBack(255, 255, 255);

class ColourRowDelegate : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        if (!index.isValid())
            return;
        const bool selected = option.state.testFlag(QStyle::State_Selected);
        const bool focused = option.widget && option.widget->hasFocus();
        QColor text = index.data(CColorListBox::kColourRole).value<QColor>();
        QColor back = kBack;
        if (selected && focused) {
            back = kSelectedBack;
            text = kSelectedText;
        }
        // The view hands the same painter to row after row, so the pen and font set here must be
        // undone before the next one.
        painter->save();
        painter->fillRect(option.rect, back);
        painter->setPen(text);
        painter->setFont(option.font);
        // No focus frame is drawn: the colours alone mark the selection.
        painter->drawText(option.rect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine | Qt::TextExpandTabs,
                          index.data(Qt::DisplayRole).toString());
        painter->restore();
    }

    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &) const override
    {
        // Rows are as tall as a menu check mark, but never shorter than the
        // text; the width is left out so that no horizontal scrolling arises
        // and long rows are simply cut at the right edge.
        const QWidget *widget = option.widget;
        const QStyle *style = widget ? widget->style() : nullptr;
        // Without a widget there is no style to ask, so the mark counts as 0 and the font height
        // alone decides.
        const int mark = style ? style->pixelMetric(QStyle::PM_IndicatorHeight, &option, widget) : 0;
        return QSize(1, qMax(mark, option.fontMetrics.height()));
    }
};

} // namespace

CColorListBox::CColorListBox(QWidget *parent) : QListWidget(parent)
{
    // A view does not take ownership of its delegate; the parent given here is what deletes it.
    setItemDelegate(new ColourRowDelegate(this));
    setSelectionMode(QAbstractItemView::SingleSelection);
    // Rows must stay in the order they were appended, because SelectLast takes the last row for
    // the newest.
    setSortingEnabled(false);
    // Lets the view reuse one row's size for all, which holds because sizeHint ignores the index.
    setUniformItemSizes(true);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setFocusPolicy(Qt::StrongFocus);
}

void CColorListBox::AppendRow(const QString &text, const QColor &colour)
{
    auto *item = new QListWidgetItem(text);
    item->setData(kColourRole, colour);
    // From here the list owns the item, and clear() deletes it.
    addItem(item);
}

void CColorListBox::SelectLast()
{
    // An empty list gives -1 here and is left alone.
    const int last = count() - 1;
    if (last < 0)
        return;
    setCurrentRow(last);
    scrollToItem(item(last));
}

void CColorListBox::AddRow(const QString &text, const QColor &colour)
{
    AppendRow(text, colour);
    SelectLast();
}

QColor CColorListBox::RowColour(int row) const
{
    const QListWidgetItem *it = item(row);
    // A row outside the list has no item and yields an invalid colour.
    return it ? it->data(kColourRole).value<QColor>() : QColor();
}

void CColorListBox::OnClear()
{
    clear();
}

QString CColorListBox::ToolTipAt(const QPoint &pos) const
{
    const QListWidgetItem *it = itemAt(pos);
    if (!it)
        return {};
    // Measured as the row is drawn; a row cut at the right edge is read here.
    const QString text = it->text();
    // The flags match those in paint, so tabs count at their expanded width. In a viewport 240
    // pixels wide, a 300-pixel text is returned whole, while one of exactly 240 gives nothing.
    const int width = fontMetrics().size(Qt::TextSingleLine | Qt::TextExpandTabs, text).width();
    return width > viewport()->width() ? text : QString();
}

bool CColorListBox::viewportEvent(QEvent *event)
{
    if (event->type() != QEvent::ToolTip)
        return QListWidget::viewportEvent(event);
    const auto *help = static_cast<QHelpEvent *>(event);
    const QString tip = ToolTipAt(help->pos());
    if (tip.isEmpty()) {
        QToolTip::hideText();
    } else {
        // A tip that is not empty proves there is an item at this position. The row's rectangle
        // makes the tip vanish once the mouse leaves that row.
        QToolTip::showText(help->globalPos(), PlainToolTip(tip), viewport(), visualItemRect(itemAt(help->pos())));
    }
    // Reported as handled even without a tip, so the base class does not look for one of its own.
    return true;
}

void CColorListBox::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() != Qt::RightButton) {
        QListWidget::mouseReleaseEvent(event);
        return;
    }
    // The menu belongs to the list, stays until the user picks or dismisses
    // it, and then goes away by itself.
    auto *menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QAction *clear = menu->addAction(QStringLiteral("Clear"));
    clear->setData(int(kCmdClearOutput));
    connect(clear, &QAction::triggered, this, &CColorListBox::OnClear);
    // The event's position is relative to the viewport, hence the mapping through it. popup()
    // returns at once, so the menu has to live on the heap.
    menu->popup(viewport()->mapToGlobal(event->position().toPoint()));
    event->accept();
}

// Accepting the event keeps it from going on to the parent widget; true tells the caller to skip
// its base class handler. Other keys are left as they came.
bool SwallowDialogEndKey(QKeyEvent *event)
{
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Escape:
        event->accept();
        return true;
    default:
        return false;
    }
}

void CColorListBox::keyPressEvent(QKeyEvent *event)
{
    if (!SwallowDialogEndKey(event))
        QListWidget::keyPressEvent(event);
}
