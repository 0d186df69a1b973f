#include "app/CFusemarkApp.h"

#include <QApplication>
#include <QPixmap>
#include <QSettings>
#include <cstdio>

#include "app/CFusemarkDlg.h"

int CFusemarkApp::Run(const Options &options)
{
    QCoreApplication::setOrganizationName(QStringLiteral("Local AppWizard-Generated Applications"));
    QCoreApplication::setApplicationName(QStringLiteral("Fusemark"));

    CFusemarkDlg window;
    // A picture for the documentation shows the window as it first starts.
    if (options.screenshotPath.isEmpty())
        window.KeepSettings(std::make_unique<QSettings>());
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
