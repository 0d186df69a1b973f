#pragma once

#include <QString>

// Where Fusemark keeps the files it writes for the user.

// The user's Fusemark data folder: "fusemark" in the XDG data home
// ($XDG_DATA_HOME, else ~/.local/share). The window, the command line and
// every other Fusemark program share it whatever name each runs under, so a
// station's record and ledger are one, however the unit was provisioned.
// Created when missing; empty, with the reason in error, when it cannot be.
QString UserDataFolder(QString *error = nullptr);

// A program may keep its files beside itself while its folder can be written
// and is not the program folder of an installed tree (one that holds the
// desktop entry beside it): an installed program never writes into its own
// folder, not even when run by root.
bool MayWriteBeside(const QString &programFolder);

struct ProgramFile
{
    QString path;              // where the file is, or is to be
    bool inDataFolder = false; // the user's data folder rather than beside the program
    QString error;             // the data folder could not be made; path is where it would
                               // be, empty when the user has no data home at all
};

// Where a program in programFolder keeps the file fileName: beside itself
// where it may, else in the user's data folder, made as needed.
ProgramFile ProgramFilePath(const QString &programFolder, const QString &fileName);
