#pragma once

#include <QString>
#include <QWidget>

#include "link/DebugLine.h"
#include "widgets/ProportionalLayout.h"

class CColorListBox;

// The borderless pane below the item list that shows every debug line in the
// colour of its level. Lines are handed over from any thread with PostLine;
// the list is only ever changed on the GUI thread.
class COutputDlg : public QWidget
{
    Q_OBJECT
public:
    static constexpr int kMaxLineChars = kMaxDebugLineChars;

    explicit COutputDlg(QWidget *parent = nullptr);

    CColorListBox *List() const { return m_list; }

    // Puts the pane right below the rectangle of the item list, as wide as it.
    void PlaceBelow(const QRect &listRect);

    // Appends the rows for one line (GUI thread). Levels 1 to 4 give one row
    // in the level's colour, level 5 one black row per line-feed-separated
    // piece; any other level adds nothing.
    void AddDebugLine(const QString &text, int level);

    // Callable from any thread: caps the line, writes it with a line feed to
    // standard output and queues it for the pane. Without a pane the line
    // goes to standard output only. The pane must outlive the call.
    static void PostLine(COutputDlg *pane, const QString &text, int level);

protected:
    void resizeEvent(QResizeEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    CColorListBox *m_list;
    ProportionalLayout m_layout{2};
};
