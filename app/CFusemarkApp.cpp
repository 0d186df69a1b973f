#include "app/CFusemarkApp.h"

#include <QApplication>
#include <QEventLoop>
#include <QPixmap>
#include <QSettings>
#include <cstdio>

#include "app/CFusemarkDlg.h"
#include "mac/DataPaths.h"
#include "widgets/Prompts.h"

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

    QString jobPath = options.jobPath;
    if (options.operatorMode && jobPath.isEmpty()) {
        OpenFileRequest choose;
        choose.caption = QStringLiteral("Open the job to run in operator mode");
        choose.filter = QStringLiteral("Fusemark job (*.fmjob) (*.fmjob)");
        jobPath = ChooseOpenFile(choose);
        if (jobPath.isEmpty())
            return 1;
    }
    if (!jobPath.isEmpty()) {
        QString error;
        // Operator mode never falls back to the engineer's window.
        if (!window.OpenJob(jobPath, error)) {
            ::ShowMessage(nullptr, error, QMessageBox::Critical);
            if (options.operatorMode)
                return 1;
        }
    }
    if (options.operatorMode) {
        QString error;
        if (!window.EnterOperatorMode(error)) {
            ::ShowMessage(nullptr, error, QMessageBox::Critical);
            return 1;
        }
        // The window is shown only once the engineer's passphrase left the mode.
        QEventLoop operating;
        QObject::connect(&window, &CFusemarkDlg::OperatorModeLeft, &operating, &QEventLoop::quit);
        operating.exec();
    }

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
