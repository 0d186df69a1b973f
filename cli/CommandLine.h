#pragma once

#include <QCommandLineParser>
#include <QString>
#include <QStringList>
#include <QVector>

#include "link/ComportSetting.h"

class ItemRows;

// Parses one command's arguments (arguments[0] is the command's own name, as
// in "fusemark-cli read"). Prints the help and sets exitCode 0 for --help,
// prints the error and sets 2 for anything the parser or the command rejects;
// returns true only when the command should go on. A command takes no more
// than positionals arguments besides its options.
bool ParseCommand(QCommandLineParser &parser, const QStringList &arguments, int &exitCode, int positionals = 0);

// --port PATH and --baud N.
void AddPortOptions(QCommandLineParser &parser);
// Fills setting from them; false (message printed) for a baud that is no
// positive number, a missing port when one is required, or more than one port.
bool ReadPortOptions(const QCommandLineParser &parser, bool portRequired, ComportSetting &setting);
// One setting per --port, at least one, in the order given, all at the one
// baud rate; false (message printed) as above, and for a port given twice,
// however it is spelt (a link to a device is that device).
bool ReadPortList(const QCommandLineParser &parser, QVector<ComportSetting> &settings);

// A whole positive number from an option; false (message printed) otherwise.
bool ReadCount(const QCommandLineParser &parser, const QString &name, int &value);

// --record FILE.
void AddRecordOption(QCommandLineParser &parser);
// --record, else the program's own record file, which is named on standard
// error when it is not beside the program. False (message printed) when rows
// have MAC items to record and the program's own has nowhere to be.
bool ChooseRecordFile(const QCommandLineParser &parser, const ItemRows &rows, QString &path);
