#include "items/workbook/XlsReader.h"

#include <QFile>
#include <freexl.h>

namespace {

QString freexlError(int code)
{
    switch (code) {
    case FREEXL_INSUFFICIENT_MEMORY:
        return QStringLiteral("not enough memory");
    case FREEXL_INVALID_CFBF_HEADER:
    case FREEXL_CFBF_INVALID_SIGNATURE:
    case FREEXL_CFBF_INVALID_SECTOR_SIZE:
        return QStringLiteral("the compound file header is invalid");
    case FREEXL_CFBF_READ_ERROR:
    case FREEXL_CFBF_SEEK_ERROR:
        return QStringLiteral("the file ends early or cannot be read; it may be truncated");
    case FREEXL_CFBF_EMPTY_FAT_CHAIN:
    case FREEXL_CFBF_ILLEGAL_FAT_ENTRY:
    case FREEXL_INVALID_MINI_STREAM:
    case FREEXL_CFBF_ILLEGAL_MINI_FAT_ENTRY:
        return QStringLiteral("the compound file's allocation table is damaged");
    case FREEXL_BIFF_INVALID_BOF:
    case FREEXL_BIFF_WORKBOOK_NOT_FOUND:
        return QStringLiteral("it holds no Excel workbook stream");
    case FREEXL_BIFF_INVALID_SST:
    case FREEXL_BIFF_ILLEGAL_SST_INDEX:
        return QStringLiteral("its table of shared texts is damaged");
    case FREEXL_INVALID_CHARACTER:
    case FREEXL_UNSUPPORTED_CHARSET:
        return QStringLiteral("it holds text in a character set that cannot be read");
    case FREEXL_ILLEGAL_CELL_ROW_COL:
        return QStringLiteral("a cell lies outside the sheet");
    default:
        return QStringLiteral("FreeXL error %1").arg(code);
    }
}

} // namespace

XlsReader::~XlsReader()
{
    if (m_handle)
        freexl_close(m_handle);
}

std::unique_ptr<WorkbookReader> XlsReader::open(const QString &path, QString &error)
{
    std::unique_ptr<XlsReader> reader(new XlsReader);
    // FreeXL wants its handle closed even when the open fails.
    const int opened = freexl_open(QFile::encodeName(path).constData(), &reader->m_handle);
    if (opened != FREEXL_OK) {
        error = QStringLiteral("The .xls workbook cannot be read: %1.").arg(freexlError(opened));
        return nullptr;
    }
    unsigned int info = 0;
    if (freexl_get_info(reader->m_handle, FREEXL_BIFF_PASSWORD, &info) == FREEXL_OK
        && info == FREEXL_BIFF_OBFUSCATED) {
        error = QStringLiteral("The .xls workbook is protected by a password.");
        return nullptr;
    }
    unsigned int sheetCount = 0;
    if (freexl_get_info(reader->m_handle, FREEXL_BIFF_SHEET_COUNT, &sheetCount) != FREEXL_OK) {
        error = QStringLiteral("The .xls workbook's list of sheets cannot be read.");
        return nullptr;
    }
    for (unsigned int i = 0; i < sheetCount && i <= 0xFFFF; ++i) {
        const char *name = nullptr;
        if (freexl_get_worksheet_name(reader->m_handle, static_cast<unsigned short>(i), &name) != FREEXL_OK)
            name = nullptr;
        reader->m_sheetNames.append(name ? QString::fromUtf8(name) : QString());
    }
    return reader;
}

QStringList XlsReader::sheetNames() const { return m_sheetNames; }

bool XlsReader::readSheet(int sheetIndex, int keepColumns, SheetCells &cells, QString &error)
{
    cells = SheetCells();
    const QString name = m_sheetNames.value(sheetIndex);
    if (sheetIndex < 0 || sheetIndex >= m_sheetNames.size()
        || freexl_select_active_worksheet(m_handle, static_cast<unsigned short>(sheetIndex)) != FREEXL_OK) {
        error = QStringLiteral("Sheet %1 cannot be selected in the workbook.").arg(name);
        return false;
    }
    unsigned int rowCount = 0;
    unsigned short columnCount = 0;
    if (freexl_worksheet_dimensions(m_handle, &rowCount, &columnCount) != FREEXL_OK) {
        error = QStringLiteral("The size of sheet %1 cannot be read.").arg(name);
        return false;
    }

    SheetCellsBuilder builder(keepColumns);
    for (unsigned int row = 0; row < rowCount; ++row) {
        for (unsigned short column = 0; column < columnCount; ++column) {
            FreeXL_CellValue value;
            const int got = freexl_get_cell_value(m_handle, row, column, &value);
            const QString where = CellName(int(row), column);
            if (got != FREEXL_OK) {
                error = QStringLiteral("Cell %1 of sheet %2 cannot be read: %3.").arg(where, name, freexlError(got));
                cells = builder.result();
                return false;
            }
            QString text;
            switch (value.type) {
            case FREEXL_CELL_INT:
                text = QString::number(value.value.int_value);
                break;
            case FREEXL_CELL_DOUBLE:
                text = CellNumberText(value.value.double_value);
                break;
            case FREEXL_CELL_TEXT:
            case FREEXL_CELL_SST_TEXT:
            case FREEXL_CELL_DATE:
            case FREEXL_CELL_DATETIME:
            case FREEXL_CELL_TIME:
                text = QString::fromUtf8(value.value.text_value);
                break;
            default:
                break; // an empty cell
            }
            QString failure;
            if (!builder.addCell(int(row), column, text, failure)) {
                error = QStringLiteral("Sheet %1: %2").arg(name, failure);
                cells = builder.result();
                return false;
            }
        }
        builder.commitRow();
    }
    cells = builder.result();
    return true;
}
