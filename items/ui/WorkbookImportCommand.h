#pragma once

class ItemRows;
class QWidget;

// Menu command 32771, "Open file(.xls)": asks for a workbook and replaces the
// item rows with the records of its sheet FUSEMARK, telling the user how it went.
void OpenWorkbookCommand(QWidget *parent, ItemRows &rows);
