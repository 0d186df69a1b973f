/*
 * Shows the item rows in a table widget and implements the row calls that other code, including
 * worker threads, uses to read and change them. Those calls carry their work to the GUI thread
 * through onGuiThread and check the row index there, in the same step as the access, so a row
 * deleted meanwhile reads as empty and writes to it are dropped. The selection, the per-unit
 * marks, the column fitting and the menu commands touch the widget directly and so belong on the
 * GUI thread. A menu choice travels as an id from CreateContextMenu through contextMenuEvent to
 * RunCommand. Per-unit marks are derived from the Meaning texts and refreshed through the model's
 * signals.
 */
#include "items/ui/CItemTable.h"

#include <QContextMenuEvent>
#include <QHeaderView>
#include <QHelpEvent>
#include <QMenu>
#include <QToolTip>
#include <algorithm>
#include <set>
#include <utility>

#include "items/ui/CListItemContentDlg.h"
#include "threading/ThreadHandover.h"
#include "widgets/ToolTipText.h"

CItemTable::CItemTable(QWidget *parent)
    : QTableWidget(0, kColumnCount, parent)
{
    setHorizontalHeaderLabels({QStringLiteral("Bit"), QStringLiteral("read"), QStringLiteral("write"),
                               QStringLiteral("Meaning"), QStringLiteral("Description")});
    QHeaderView *header = horizontalHeader();
    header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    header->setDefaultSectionSize(100);
    header->setSectionResizeMode(QHeaderView::Interactive);
    header->setStretchLastSection(false);
    // Rows keep their insertion order: a header click neither sorts nor selects.
    header->setSectionsClickable(false);
    header->setSortIndicatorShown(false);
    for (int column = 0; column < kColumnCount; ++column)
        setColumnWidth(column, 100);
    verticalHeader()->hide();

    // Row numbers are the only handle callers have on an item. With sorting on, one setText could
    // move the row, and the next setText of the same ModifyListItem would land on another item.
    setSortingEnabled(false);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    // Cells are not edited in place: a double click or key press opens no editor, and texts change
    // through setText.
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setShowGrid(true);
    setWordWrap(false);

    // The selection shows only while the list has the focus.
    QPalette pal = palette();
    pal.setColor(QPalette::Inactive, QPalette::Highlight, pal.color(QPalette::Active, QPalette::Base));
    pal.setColor(QPalette::Inactive, QPalette::HighlightedText, pal.color(QPalette::Active, QPalette::Text));
    setPalette(pal);

    // A row's mark follows its name: renamed, added or removed rows are
    // marked again as their Meaning says.
    const auto remark = [this] {
        // Marking writes item data, which raises dataChanged and leads back here; m_marking stops
        // that recursion. With no sources set there is nothing to mark, and SetPerUnitRows has
        // already cleared the old marks by calling markPerUnitRows itself.
        if (!m_marking && !m_perUnitRows.isEmpty())
            markPerUnitRows();
    };
    connect(model(), &QAbstractItemModel::rowsInserted, this, remark);
    connect(model(), &QAbstractItemModel::rowsRemoved, this, remark);
    connect(model(), &QAbstractItemModel::dataChanged, this, remark);
}

namespace {

// The source a Meaning cell's mark names; the cell's text stays its own.
constexpr int kPerUnitRole = Qt::UserRole + 1;

} // namespace

void CItemTable::SetPerUnitHandler(std::function<void(int row)> open) { m_perUnit = std::move(open); }

void CItemTable::PerUnitCommand()
{
    const QVector<int> selected = SelectedRows();
    // With several rows selected the handler gets the one furthest down, as SelectedRows is in
    // ascending order.
    if (m_perUnit && !selected.isEmpty())
        m_perUnit(selected.constLast());
}

// Replaces the whole mapping. Marking runs even for an empty hash, as that is what removes the
// marks left by the previous one.
void CItemTable::SetPerUnitRows(const QHash<QString, QString> &sourceByMeaning)
{
    m_perUnitRows = sourceByMeaning;
    markPerUnitRows();
}

QString CItemTable::PerUnitMark(int row) const
{
    const QTableWidgetItem *it = cell(row, kColMeaning);
    return it ? it->data(kPerUnitRole).toString() : QString();
}

void CItemTable::markPerUnitRows()
{
    m_marking = true;
    for (int row = 0; row < QTableWidget::rowCount(); ++row) {
        QTableWidgetItem *it = item(row, kColMeaning);
        if (!it)
            continue;
        // The lookup takes the whole Meaning text, case included; a name that is not in the hash
        // gives an empty source, which means unmarked.
        const QString source = m_perUnitRows.value(it->text());
        // Cells whose mark is already right are left alone, which spares a dataChanged signal and
        // a repaint for each.
        if (it->data(kPerUnitRole).toString() == source)
            continue;
        // An invalid QVariant clears the role, so an unmarked cell falls back to the normal
        // background instead of keeping an empty brush.
        it->setData(kPerUnitRole, source.isEmpty() ? QVariant() : QVariant(source));
        // A pale blue under the name, in every style and with the selection's
        // colours unchanged.
        it->setData(Qt::BackgroundRole, source.isEmpty() ? QVariant() : QVariant(QBrush(QColor(200, 225, 255))));
    }
    m_marking = false;
}

void CItemTable::FillWidthWithTextColumns()
{
    m_fillWidth = true;
    fitTextColumns();
}

// Spreads the difference between the viewport and the five columns over Meaning and Description.
// Example: the other three take 300, Meaning 200, Description 120, and the viewport is 560, so
// spare is -60. Halving gives Meaning 170 and would give Description 90, which is raised to 100;
// Meaning is then worked out again as 200 - 60 + 20 = 160, and the sum is 560. When both stand at
// 100 the columns may still be wider than the viewport.
void CItemTable::fitTextColumns()
{
    const int kNarrowest = 100;
    int used = 0;
    for (int column = 0; column < kColumnCount; ++column)
        used += columnWidth(column);
    const int spare = viewport()->width() - used;
    if (spare == 0)
        return;
    const int meaning = columnWidth(kColMeaning);
    const int description = columnWidth(kColDescription);
    // Half each; what one cannot give back below its narrowest the other gives.
    int newMeaning = std::max(kNarrowest, meaning + spare / 2);
    // Subtracting what Meaning really changed by, not spare / 2, also hands over the odd pixel: of
    // a spare of 5, Meaning takes 2 and Description 3.
    int newDescription = std::max(kNarrowest, description + (spare - (newMeaning - meaning)));
    if (newDescription == kNarrowest)
        newMeaning = std::max(kNarrowest, meaning + spare - (newDescription - description));
    setColumnWidth(kColMeaning, newMeaning);
    setColumnWidth(kColDescription, newDescription);
}

bool CItemTable::viewportEvent(QEvent *event)
{
    if (event->type() == QEvent::Resize && m_fillWidth) {
        const bool handled = QTableWidget::viewportEvent(event);
        fitTextColumns();
        return handled;
    }
    if (event->type() != QEvent::ToolTip)
        return QTableWidget::viewportEvent(event);
    const auto *help = static_cast<QHelpEvent *>(event);
    const QTableWidgetItem *it = itemAt(help->pos());
    const QString perUnit = it ? it->data(kPerUnitRole).toString() : QString();
    // An empty cell still gets a tip when it carries a mark. Over anything else the old tip is
    // hidden, and the event counts as handled either way, so the base class shows none of its own.
    if (it && (!it->text().isEmpty() || !perUnit.isEmpty())) {
        const QString tip = perUnit.isEmpty() ? it->text()
                                              : it->text() + QStringLiteral("\nA value of its own per unit: ") + perUnit;
        QToolTip::showText(help->globalPos(), PlainToolTip(tip), viewport(), visualItemRect(it));
    }
    else
        QToolTip::hideText();
    return true;
}

void CItemTable::SetListener(COnInfoListener *listener) { m_listener = listener; }

// The worker may block on the GUI thread, never the other way round, so a
// blocking queued call is safe here as long as the GUI thread is not waiting
// for the caller.
template <typename F>
void CItemTable::onGuiThread(F &&work) const
{
    // The const_cast lets the reading methods share this path. Callers' lambdas capture locals by
    // reference, which holds only because this call does not return before the work is done.
    RunBlockingOn(const_cast<CItemTable *>(this), std::forward<F>(work));
}

bool CItemTable::validRow(int row) const { return row >= 0 && row < QTableWidget::rowCount(); }

QTableWidgetItem *CItemTable::cell(int row, int column) const
{
    if (!validRow(row) || column < 0 || column >= kColumnCount)
        return nullptr;
    return item(row, column);
}

int CItemTable::rowCount() const
{
    int count = 0;
    // The class name in front is needed: a plain rowCount() would call this very method again and
    // never end.
    onGuiThread([&] { count = QTableWidget::rowCount(); });
    return count;
}

QString CItemTable::text(int row, int column) const
{
    QString result;
    onGuiThread([&] {
        if (const QTableWidgetItem *it = cell(row, column))
            result = it->text();
    });
    return result;
}

void CItemTable::setText(int row, int column, const QString &text)
{
    onGuiThread([&] {
        if (!validRow(row) || column < 0 || column >= kColumnCount)
            return;
        if (QTableWidgetItem *it = item(row, column))
            it->setText(text);
        else
            setItem(row, column, new QTableWidgetItem(text));
    });
}

bool CItemTable::isTicked(int row) const
{
    bool ticked = false;
    onGuiThread([&] {
        // An item that never had a check state reports Unchecked, so it counts as unticked.
        if (const QTableWidgetItem *it = cell(row, kColBit))
            ticked = it->checkState() == Qt::Checked;
    });
    return ticked;
}

void CItemTable::setTicked(int row, bool ticked)
{
    onGuiThread([&] {
        if (!validRow(row))
            return;
        QTableWidgetItem *it = item(row, kColBit);
        if (!it) {
            it = new QTableWidgetItem;
            it->setFlags(it->flags() | Qt::ItemIsUserCheckable);
            setItem(row, kColBit, it);
        }
        it->setCheckState(ticked ? Qt::Checked : Qt::Unchecked);
    });
}

void CItemTable::insertRow(int row)
{
    onGuiThread([&] {
        // Any index is accepted: in a table of 3 rows, -1 inserts at 0 and 9 appends at 3.
        const int at = std::clamp(row, 0, QTableWidget::rowCount());
        QTableWidget::insertRow(at);
        // Each cell gets an item at once, so the new row has a check box and its later texts keep
        // this alignment. The table takes ownership of the items through setItem.
        for (int column = 0; column < kColumnCount; ++column) {
            auto *it = new QTableWidgetItem;
            it->setTextAlignment(Qt::AlignLeft | Qt::AlignVCenter);
            if (column == kColBit) {
                it->setFlags(it->flags() | Qt::ItemIsUserCheckable);
                it->setCheckState(Qt::Unchecked);
            }
            setItem(at, column, it);
        }
    });
}

void CItemTable::removeRow(int row)
{
    onGuiThread([&] {
        if (validRow(row))
            QTableWidget::removeRow(row);
    });
}

void CItemTable::removeAllRows()
{
    onGuiThread([&] { setRowCount(0); });
}

void CItemTable::GetListItem(ListItemContent &out, int row) const { out = ItemRowContent(*this, row); }

// The read text is left out on purpose of this list: content.read is ignored and the cell keeps
// what it showed.
void CItemTable::ModifyListItem(const ListItemContent &content, int row)
{
    setText(row, kColBit, content.bit);
    setText(row, kColWrite, content.write);
    setText(row, kColMeaning, content.meaning);
    setText(row, kColDescription, content.description);
}

void CItemTable::InsertListItem(const ListItemContent &content, int row)
{
    // Inserting and filling run as one piece of GUI work, so a worker's call never leaves a
    // half-filled row for the user to act on. The index is clamped here too, because
    // ModifyListItem must get the row that was really inserted.
    onGuiThread([&] {
        const int at = std::clamp(row, 0, QTableWidget::rowCount());
        insertRow(at);
        ModifyListItem(content, at);
    });
}

QVector<int> CItemTable::SelectedRows() const
{
    // Selecting whole rows yields one index per column; the set folds them into one entry per row
    // and sorts them ascending. The commands rely on that order for constFirst, constLast and the
    // backward walk when deleting.
    std::set<int> rows;
    const QModelIndexList indexes = selectionModel()->selectedIndexes();
    for (const QModelIndex &index : indexes)
        rows.insert(index.row());
    return QVector<int>(rows.begin(), rows.end());
}

void CItemTable::openItemDialog(int mode, int row)
{
    CListItemContentDlg dialog(m_listener, mode, row, window());
    dialog.exec();
}

void CItemTable::InsertItemCommand()
{
    const QVector<int> selected = SelectedRows();
    // Without a selection the dialog is opened for row 0; with one, for the topmost selected row.
    openItemDialog(CListItemContentDlg::kModeInsert, selected.isEmpty() ? 0 : selected.constFirst());
}

void CItemTable::ModifyItemCommand()
{
    const QVector<int> selected = SelectedRows();
    if (!selected.isEmpty())
        openItemDialog(CListItemContentDlg::kModeModify, selected.constLast());
}

void CItemTable::DeleteItemCommand()
{
    // From the highest index down, so the lower ones stay valid.
    const QVector<int> selected = SelectedRows();
    for (auto it = selected.crbegin(); it != selected.crend(); ++it)
        removeRow(*it);
}

void CItemTable::DeleteAllCommand() { removeAllRows(); }

// Sets the check boxes, not the highlighted selection. The row count is read again on each pass,
// so the loop follows a table that changes size.
void CItemTable::SelectAllCommand()
{
    for (int row = 0; row < rowCount(); ++row)
        setTicked(row, true);
}

void CItemTable::CancelAllCommand()
{
    for (int row = 0; row < rowCount(); ++row)
        setTicked(row, false);
}

QMenu *CItemTable::CreateContextMenu(QWidget *parent)
{
    auto *menu = new QMenu(QStringLiteral("LIST"), parent);
    const std::pair<int, const char *> entries[] = {
        {kIdInsertItem, "Insert item"}, {kIdModifyItem, "Modify item"}, {kIdDeleteItem, "Delete Item"},
        {kIdDeleteAll, "Delete All"},   {kIdSelectAll, "Select All"},   {kIdCancelAll, "Cancel All"},
    };
    // The id rides along as the action's data, where contextMenuEvent picks it up again.
    for (const auto &[id, label] : entries)
        menu->addAction(QString::fromLatin1(label))->setData(id);
    // The entry appears only once a handler is set, and is greyed out while no row is selected,
    // when PerUnitCommand would do nothing.
    if (m_perUnit) {
        QAction *perUnit = menu->addAction(QStringLiteral("Per unit..."));
        perUnit->setData(int(kIdPerUnit));
        perUnit->setEnabled(!SelectedRows().isEmpty());
    }
    return menu;
}

void CItemTable::RunCommand(int id)
{
    switch (id) {
    case kIdInsertItem: InsertItemCommand(); break;
    case kIdModifyItem: ModifyItemCommand(); break;
    case kIdDeleteItem: DeleteItemCommand(); break;
    case kIdDeleteAll: DeleteAllCommand(); break;
    case kIdSelectAll: SelectAllCommand(); break;
    case kIdCancelAll: CancelAllCommand(); break;
    case kIdPerUnit: PerUnitCommand(); break;
    default: break;
    }
}

// Reaches here from the item area only (rows or the empty space below them);
// a right click on the header is not an item-area click.
void CItemTable::contextMenuEvent(QContextMenuEvent *event)
{
    event->accept();
    QWidget *top = window();
    top->raise();
    top->activateWindow();
    QMenu *menu = CreateContextMenu(this);
    const QAction *chosen = menu->exec(event->globalPos());
    // A menu closed without a choice gives a null action and so id 0. The id is copied out first
    // because the action belongs to the menu and goes with it; the command then runs, and may open
    // its dialog, with the menu already gone.
    const int id = chosen ? chosen->data().toInt() : 0;
    delete menu;
    RunCommand(id);
}
