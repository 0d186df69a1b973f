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

// FreeXL sets aside memory for every cell that each sheet's dimensions record
// claims, for all sheets at once, before a single cell is read: a small file
// claiming full-size sheets would take gigabytes. The records are looked up in
// the raw bytes (a record header never spans two places in the files that
// spreadsheet programs write) and the claims summed before FreeXL sees the file.
constexpr quint64 kMaxClaimedCells = 4 * 1024 * 1024;
// FreeXL reads the whole file into memory as well.
constexpr qint64 kMaxFileBytes = 64 * 1024 * 1024;

quint64 claimedCells(const QByteArray &file)
{
    const auto u16 = [&](qsizetype at) { return quint64(quint8(file[at])) | quint64(quint8(file[at + 1])) << 8; };
    const auto u32 = [&](qsizetype at) { return u16(at) | u16(at + 2) << 16; };
    // A claim is below 2^48, so stopping once past the cap keeps the sum from
    // wrapping round to a small number however many records a file holds.
    quint64 total = 0;
    static const char biff8[] = "\x00\x02\x0E\x00"; // type 0x0200, 14 bytes: 32-bit rows
    static const char biff5[] = "\x00\x02\x0A\x00"; // type 0x0200, 10 bytes: 16-bit rows
    for (qsizetype at = 0; (at = file.indexOf(QByteArray::fromRawData(biff8, 4), at)) >= 0 && at + 18 <= file.size(); ++at) {
        const quint64 rows = u32(at + 8) > u32(at + 4) ? u32(at + 8) - u32(at + 4) : 0;
        const quint64 columns = u16(at + 14) > u16(at + 12) ? u16(at + 14) - u16(at + 12) : 0;
        total += rows * columns;
        if (total > kMaxClaimedCells)
            return total;
    }
    for (qsizetype at = 0; (at = file.indexOf(QByteArray::fromRawData(biff5, 4), at)) >= 0 && at + 14 <= file.size(); ++at) {
        const quint64 rows = u16(at + 6) > u16(at + 4) ? u16(at + 6) - u16(at + 4) : 0;
        const quint64 columns = u16(at + 10) > u16(at + 8) ? u16(at + 10) - u16(at + 8) : 0;
        total += rows * columns;
        if (total > kMaxClaimedCells)
            return total;
    }
    return total;
}

} // namespace

XlsReader::~XlsReader()
{
    if (m_handle)
        freexl_close(m_handle);
}

std::unique_ptr<WorkbookReader> XlsReader::open(const QString &path, QString &error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("The file cannot be opened: %1").arg(file.errorString());
        return nullptr;
    }
    if (file.size() > kMaxFileBytes) {
        error = QStringLiteral("The .xls file is larger than %1 MiB; no OTP map is that large.").arg(kMaxFileBytes >> 20);
        return nullptr;
    }
    const quint64 claimed = claimedCells(file.readAll());
    file.close();
    if (claimed > kMaxClaimedCells) {
        error = QStringLiteral("The .xls workbook claims sheets of %1 cells in all; no OTP map is that large.").arg(claimed);
        return nullptr;
    }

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
    // FreeXL may take these from a damaged record that the check on opening
    // never matched. A sheet without columns holds no cells however many rows
    // it claims, and no legacy sheet has more rows than the format allows:
    // walking either claim cell by cell would take minutes.
    if (columnCount == 0)
        rowCount = 0;
    if (rowCount > unsigned(kMaxSheetRows)) {
        error = QStringLiteral("Sheet %1 claims %2 rows; a legacy workbook's sheet has at most %3.")
                    .arg(name)
                    .arg(rowCount)
                    .arg(kMaxSheetRows);
        return false;
    }

    SheetCellsBuilder builder(keepColumns);
    for (unsigned int row = 0; row < rowCount; ++row) {
        for (unsigned short column = 0; column < columnCount; ++column) {
            FreeXL_CellValue value;
            const int got = freexl_get_cell_value(m_handle, row, column, &value);
            if (got != FREEXL_OK) {
                error = QStringLiteral("Cell %1 of sheet %2 cannot be read: %3.")
                            .arg(CellName(int(row), column), name, freexlError(got));
                cells = builder.result();
                return false;
            }
            if (value.type == FREEXL_CELL_NULL)
                continue;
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
