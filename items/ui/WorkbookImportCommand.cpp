#include "items/ui/WorkbookImportCommand.h"

#include "items/workbook/WorkbookImport.h"
#include "widgets/Prompts.h"

QString OpenWorkbookCommand(QWidget *parent, ItemRows &rows)
{
    OpenFileRequest choose;
    choose.parent = parent;
    // "Excel File(*.xlsx;*.xls)|*.xls;*.xlsx|All Files (*.*)|*.*||" in Qt's form;
    // "*.*" becomes "*" so that files without a dot in their name show too.
    choose.filter = QStringLiteral("Excel File(*.xlsx;*.xls) (*.xls *.xlsx);;All Files (*.*) (*)");
    const QString path = ChooseOpenFile(choose);
    if (path.isEmpty())
        return {};

    const WorkbookImportResult result = ImportWorkbook(path, rows);
    MessageRequest message;
    message.parent = parent;
    switch (result.outcome) {
    case WorkbookImportResult::NoFile:
        return {};
    case WorkbookImportResult::OpenFailed:
        // A file the reader cannot read is a failed command: the stop box
        // with the reader's words. The fixed words remain for a refusal that
        // brings none.
        if (result.error.isEmpty()) {
            message.text = QStringLiteral("打开EXCEL文件失败!");
            message.caption = QStringLiteral("错误");
            break;
        }
        Q_FALLTHROUGH();
    case WorkbookImportResult::Failed:
        message.text = result.error;
        message.caption = QString::fromLatin1(kAppCaption);
        message.icon = QMessageBox::Critical;
        break;
    case WorkbookImportResult::Imported:
        message.text = QStringLiteral("Excel数据成功导入系统!");
        message.caption = QStringLiteral("导入成功");
        break;
    }
    ShowMessage(message);
    return result.outcome == WorkbookImportResult::Imported ? path : QString();
}
