#pragma once

#include <QString>
#include <QStringList>
#include <QVector>

// Exit codes of every command.
enum CliExit : int {
    kExitDone = 0,
    kExitLinkFailed = 1, // the device or the link failed, or the run was stopped
    kExitBadInput = 2,   // bad arguments, workbook, key or table
    kExitUnavailable = 3 // the MAC ledger or the record file could not be used: nothing wrong
                         // with what was asked, and it may be run again once they can
};

// Standard output carries the debug lines and the results a command was asked
// for; every line is flushed at once so that a supervising script sees it
// while the run goes on. Safe from any thread.
void PrintLine(const QString &line);

// A debug line as the window's pane copies it to standard output: cut to 255
// characters, never splitting a surrogate pair.
void PrintDebugLine(const QString &line);
// For a command whose standard output is one JSON document: debug lines go
// to standard error instead, so the output stays a document a parser reads.
void SendDebugLinesToStandardError(bool on);

// Standard error: the window's messages verbatim, the program's own with its
// name in front.
void PrintMessage(const QString &text);
void PrintError(const QString &text);

// Every line the calling thread prints, on either stream, starts with this
// prefix while the scope lasts: the port a line of a gang run belongs to.
// Each line of a text of several lines gets it. Scopes nest; the inner wins.
class OutputPrefixScope
{
public:
    explicit OutputPrefixScope(const QString &prefix);
    ~OutputPrefixScope();
    OutputPrefixScope(const OutputPrefixScope &) = delete;
    OutputPrefixScope &operator=(const OutputPrefixScope &) = delete;

private:
    QString m_outer;
};
// The calling thread's prefix, for work it hands to another thread.
QString CurrentOutputPrefix();

// Lines of cells on standard output, each column as wide as its widest cell
// and two blanks apart; the last column is not padded.
void PrintColumns(const QVector<QStringList> &lines);
