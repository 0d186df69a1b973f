#pragma once

#include <QString>

// Start-up: shows the main window modally and ends when it ends. The
// window keeps the operator's choices under the settings key.
class CFusemarkApp
{
public:
    struct Options
    {
        QString initialPort;    // becomes the window's port when not empty
        QString screenshotPath; // when set: save the window to this PNG and end
        QString jobPath;        // a job to open at the start
        // The production panel alone, running the job (chosen at the start
        // when none is given); the program ends when it cannot start so.
        bool operatorMode = false;
    };

    // Needs a QApplication. Returns the program's exit code.
    int Run(const Options &options);
};
