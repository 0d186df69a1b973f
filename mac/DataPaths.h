#pragma once

#include <QString>
#include <QStringList>

#include <memory>

class QSettings;

// Where Fusemark keeps the files it writes for the user: one data folder and
// one settings file, both the user's alone.

// The user's Fusemark data folder: "fusemark" in the XDG data home
// ($XDG_DATA_HOME, else ~/.local/share), whether it exists or not; empty when
// the user has no data home at all. The window, the command line and every
// other Fusemark program share it whatever name each runs under, so a
// station's record, ledger and session logs are one, however the unit was
// provisioned.
QString UserDataFolderPath();

// The same folder, made when missing (see MakePrivateFolder). Empty, with the
// reason in error, when it cannot be.
QString UserDataFolder(QString *error = nullptr);

// Makes folder and any missing parent with mode 0700, whatever the umask, and
// takes back what others may do in folder itself when it is there already and
// the user's own: the ledger, the logs and the record file are nobody else's
// to read or replace. False with a sentence naming the folder when it cannot
// be made.
bool MakePrivateFolder(const QString &folder, QString *error = nullptr);

// Whether path lies in the user's data folder. There the program picks every
// file's name itself, so a symbolic link at such a name was put there by
// someone else and is never followed; elsewhere the user chose the path, and
// a link there is the user's to make.
bool InUserDataFolder(const QString &path);

// False, with a sentence naming the path, when path lies in the user's data
// folder and is a symbolic link: for a file that a library opens by its name
// (SQLite), looked at just before it does.
bool RefuseLinkInDataFolder(const QString &path, QString &error);

// Makes the file at path with mode 0600 when there is none, so that whatever
// opens it next (SQLite, the settings) finds it private whatever the umask.
// Anything there already, a link too, is left as it is.
void MakePrivateFile(const QString &path);

// The settings file: "fusemark/fusemark.conf" in the XDG config home
// ($XDG_CONFIG_HOME, else ~/.config).
QString SettingsFilePath();

// The settings of every Fusemark program, in that file; the file is made
// 0600 in a folder made 0700, and one that others may read is made the
// user's alone.
std::unique_ptr<QSettings> OpenUserSettings();

// Moves the settings and the session logs from where earlier versions kept
// them (below "Local AppWizard-Generated Applications" in the config and data
// homes) to where they are now. A file already at the new place is never
// replaced: the old one is left where it is. One sentence per thing moved or
// left, for the window's pane; empty when there was nothing to move.
struct OldPlacesMove
{
    QStringList moved; // what moved, from where to where
    QStringList left;  // what was not moved, where it is and why
};
OldPlacesMove MoveFromOldPlaces();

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
