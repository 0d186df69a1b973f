#pragma once

#include <QStringList>

// Each command takes its arguments with arguments[0] naming it ("fusemark-cli
// read") and returns the process's exit code (CliExit). A QCoreApplication
// must exist.
int RunPortsCommand(const QStringList &arguments);
int RunReadCommand(const QStringList &arguments);
int RunWriteCommand(const QStringList &arguments);
int RunPreviewCommand(const QStringList &arguments);
int RunSimulateCommand(const QStringList &arguments);
int RunLedgerCommand(const QStringList &arguments);
int RunJobCommand(const QStringList &arguments);
int RunReportCommand(const QStringList &arguments);
