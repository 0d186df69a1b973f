#pragma once

#include <QHash>
#include <QTableWidget>
#include <QVector>
#include <functional>

#include "items/ItemRows.h"
#include "items/ListItemContent.h"

class COnInfoListener;
class QMenu;

// Context menu 132 ("LIST") and its command ids.
enum ItemTableMenu : int {
    kIdListMenu = 132,
    kIdDeleteItem = 32775,
    kIdDeleteAll = 32776,
    kIdInsertItem = 32777,
    kIdSelectAll = 32778,
    kIdCancelAll = 32779,
    kIdModifyItem = 32781,
    kIdPerUnit = 32792 // beyond the original's numbers
};

// The check-box list of OTP items (list control 1000). The rows are the only
// store of items; the tick is the check state of a row's column-0 cell. Every
// ItemRows call made off the GUI thread is carried out on the GUI thread, one
// at a time, so the worker never touches the widget itself.
class CItemTable : public QTableWidget, public ItemRows
{
    Q_OBJECT

public:
    explicit CItemTable(QWidget *parent = nullptr);

    // The window; the edit dialog stores its result through it.
    void SetListener(COnInfoListener *listener);

    // From now on, each time the table changes width, Meaning and
    // Description share the width the other columns leave (or give it back,
    // down to 100 pixels each), so that a wide window shows their texts
    // rather than blank space. Widths the operator drags stay as dragged
    // until the next change of width.
    void FillWidthWithTextColumns();

    // The window's three list operations forward here.
    void GetListItem(ListItemContent &out, int row) const;
    // Columns 0, 2, 3 and 4; the read text and the tick stay.
    void ModifyListItem(const ListItemContent &content, int row);
    // A new unticked row at row with an empty read text.
    void InsertListItem(const ListItemContent &content, int row);

    // Context-menu commands.
    void InsertItemCommand();
    void ModifyItemCommand();
    void DeleteItemCommand();
    void DeleteAllCommand();
    void SelectAllCommand(); // ticks every row; the selection stays
    void CancelAllCommand(); // unticks every row

    // "Per unit..." in the menu, for the selected row, calls open with its
    // index; without it (null) the menu has no such entry.
    void SetPerUnitHandler(std::function<void(int row)> open);
    void PerUnitCommand();
    // The rows (by their Meaning) that take a value per unit, with what
    // they take it from: their Meaning cell is marked and its tooltip names
    // the source; no cell's text changes (the image is built from them). A
    // row renamed, added or removed is marked as its new name says.
    void SetPerUnitRows(const QHash<QString, QString> &sourceByMeaning);
    // The source a row's mark names, or empty when it has none.
    QString PerUnitMark(int row) const;

    // The "LIST" menu with each command's id in QAction::data(); the caller
    // owns it.
    QMenu *CreateContextMenu(QWidget *parent);
    // Carries out the command with that id; unknown ids do nothing.
    void RunCommand(int id);
    // Selected rows in ascending order (a row counts when any of its cells is).
    QVector<int> SelectedRows() const;

    // ItemRows
    int rowCount() const override;
    QString text(int row, int column) const override;
    void setText(int row, int column, const QString &text) override;
    bool isTicked(int row) const override;
    void setTicked(int row, bool ticked) override;
    void insertRow(int row) override;
    void removeRow(int row) override;
    void removeAllRows() override;

protected:
    void contextMenuEvent(QContextMenuEvent *event) override;
    // A cell's whole text as its tooltip: a 100-pixel column cuts most values
    // and descriptions short.
    bool viewportEvent(QEvent *event) override;

private:
    template <typename F>
    void onGuiThread(F &&work) const;
    bool validRow(int row) const;
    void fitTextColumns();
    QTableWidgetItem *cell(int row, int column) const;
    void openItemDialog(int mode, int row);
    void markPerUnitRows();

    COnInfoListener *m_listener = nullptr;
    std::function<void(int)> m_perUnit;
    QHash<QString, QString> m_perUnitRows;
    bool m_marking = false;
    bool m_fillWidth = false;
};
