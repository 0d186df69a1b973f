#include "output/COutputDlg.h"
#include "link/DebugLine.h"

#include <QKeyEvent>
#include <QMetaObject>
#include <algorithm>
#include <cstdio>

#include "threading/ThreadHandover.h"
#include "output/CColorListBox.h"
#include "widgets/DialogUnits.h"
#include "widgets/ResourceIds.h"

namespace {

// A level's text colour; invalid for levels that show nothing.
QColor LevelColour(int level)
{
    switch (level) {
    case 1:
    case 5:
        return QColor(0, 0, 0);
    case 2:
        return QColor(255, 0, 0);
    case 3:
        return QColor(255, 128, 0);
    case 4:
        return QColor(0, 255, 0);
    default:
        return QColor();
    }
}

} // namespace

COutputDlg::COutputDlg(QWidget *parent) : QWidget(parent)
{
    ProportionalLayout::SetControlId(this, kIdOutputPane);
    const DialogUnits du(font());
    resize(du.x(416), du.y(105));

    m_list = new CColorListBox(this);
    ProportionalLayout::SetControlId(m_list, kIdOutputList);
    m_list->setGeometry(du.rect(3, 3, 162, 86));

    // The list is registered against the size the pane was made with, at the
    // first size change after it exists.
    m_layout.Record(size());

    m_list->AddRow(QStringLiteral("Debug output is being displayed here."), LevelColour(1));
    hide();
}

void COutputDlg::PlaceBelow(const QRect &listRect)
{
    // The pane's next size change scales the list from the size the pane was
    // made with to the item list's width. The original's 50-pixel margin is
    // that difference in Windows' dialog units; taken from this platform's
    // font instead, the scaled list, its border and its scroll bar end at the
    // pane's right edge rather than beyond it.
    const int margin = std::max(0, listRect.width() - m_layout.Recorded().width());
    const int height = m_list->contentsRect().height();
    m_list->setGeometry(0, 0, listRect.width() - margin, height);
    m_list->show();
    setGeometry(listRect.x(), listRect.y() + listRect.height() + 2, listRect.width(), height);
    show();
}

void COutputDlg::AddDebugLine(const QString &text, int level)
{
    const QColor colour = LevelColour(level);
    if (!colour.isValid())
        return;
    if (level != 5) {
        m_list->AddRow(text, colour);
        return;
    }
    // A trailing line feed still leaves its (empty) last piece.
    QString rest = text;
    int feed;
    while (!rest.isEmpty() && (feed = rest.indexOf(u'\n')) >= 0) {
        m_list->AppendRow(rest.left(feed), colour);
        rest = rest.mid(feed + 1);
    }
    m_list->AppendRow(rest, colour);
    m_list->SelectLast();
}

void COutputDlg::PostLine(COutputDlg *pane, const QString &text, int level)
{
    const QString line = CapDebugLine(text);
    WriteConsoleLine(stdout, line);
    if (!pane)
        return;
    // The pane is the context object: should it go before the call is
    // delivered, the call is dropped instead of reaching a dead widget.
    PostTo(pane, [pane, line, level] { pane->AddDebugLine(line, level); });
}

void COutputDlg::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    m_layout.Apply(this, size(), window()->isMinimized());
}

void COutputDlg::keyPressEvent(QKeyEvent *event)
{
    if (!SwallowDialogEndKey(event))
        QWidget::keyPressEvent(event);
}
