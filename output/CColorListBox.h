#pragma once

#include <QColor>
#include <QListWidget>

class QKeyEvent;

// Enter and Escape would otherwise travel up and end the main window: the
// pane and its list take them and do nothing.
bool SwallowDialogEndKey(QKeyEvent *event);

// The debug list: one row per line, each drawn in its own colour on white. The
// selected row turns white on blue only while the list has the focus, so the
// newest line stays readable in its colour when the user is elsewhere.
class CColorListBox : public QListWidget
{
    Q_OBJECT
public:
    // The row's colour travels as the row's item data under this role.
    static constexpr int kColourRole = Qt::UserRole;

    explicit CColorListBox(QWidget *parent = nullptr);

    // Appends a row and makes it the selected, visible one.
    void AddRow(const QString &text, const QColor &colour);
    // Appends rows without touching the selection; SelectLast() finishes a batch.
    void AppendRow(const QString &text, const QColor &colour);
    void SelectLast();
    QColor RowColour(int row) const;

    // Menu command 32780.
    void OnClear();

    // The tooltip of the row at pos (viewport coordinates): the row's whole
    // text when the pane is too narrow for it, else nothing.
    QString ToolTipAt(const QPoint &pos) const;

protected:
    bool viewportEvent(QEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
};
