#include "app/CFusemarkApp.h"

#include <QApplication>
#include <QPixmap>
#include <QSettings>
#include <cstdio>

#include "app/CFusemarkDlg.h"
#include "mac/DataPaths.h"

int CFusemarkApp::Run(const Options &options)
{
    CFusemarkDlg window;
    // A picture for the documentation shows the window as it first starts.
    if (options.screenshotPath.isEmpty()) {
        // Before the settings are opened, which would make an empty file
        // where the old one is to go.
        const OldPlacesMove moved = MoveFromOldPlaces();
        for (const QString &line : moved.moved)
            window.PostDebugLine(line, 1);
        for (const QString &line : moved.left)
            window.PostDebugLine(line, 3);
        window.KeepSettings(OpenUserSettings());
    }
    if (!options.initialPort.isEmpty())
        window.OnSetComport(options.initialPort, LineSettings());

    if (!options.screenshotPath.isEmpty()) {
        window.show();
        QApplication::processEvents();
        const bool saved = window.grab().save(options.screenshotPath, "PNG");
        if (!saved)
            std::fprintf(stderr, "fusemark: cannot write %s\n", qPrintable(options.screenshotPath));
        window.done(0);
        return saved ? 0 : 1;
    }

    // How the window ended does not matter to the program's result.
    window.exec();
    return 0;
}
