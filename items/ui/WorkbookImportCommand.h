#pragma once

#include <QString>

class ItemRows;
class QWidget;

// Menu command 32771, "Open file(.xls)": asks for a workbook and replaces the
// item rows with the records of its sheet FUSEMARK, telling the user how it went.
// Returns the workbook's path when its rows are in the table, else an empty text.
QString OpenWorkbookCommand(QWidget *parent, ItemRows &rows);
