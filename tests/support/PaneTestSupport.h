#pragma once

// The window's coloured pane as the operator reads it, for the tests that
// drive the window.

#include <QStringList>
#include <QtTest>

#include "app/CFusemarkDlg.h"
#include "output/CColorListBox.h"
#include "output/COutputDlg.h"

// Every line of the pane after its greeting, top down.
inline QStringList WindowPaneLines(const CFusemarkDlg &window)
{
    QStringList lines;
    const CColorListBox *list = window.OutputPane()->List();
    for (int i = 1; i < list->count(); ++i)
        lines << list->item(i)->text();
    return lines;
}

// Lines reach the pane through the window's event queue: a marker posted
// now shows once every line posted before it is there. False if it never
// shows.
inline bool PaneCaughtUp(CFusemarkDlg &window, int timeoutMs = 5000)
{
    const QString marker = QStringLiteral("(pane caught up)");
    const qsizetype before = WindowPaneLines(window).count(marker);
    window.PostDebugLine(marker, 1);
    return QTest::qWaitFor([&] { return WindowPaneLines(window).count(marker) > before; }, timeoutMs);
}
