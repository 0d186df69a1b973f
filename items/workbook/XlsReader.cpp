#include "items/workbook/XlsReader.h"

#include <QFile>
#include <QtEndian>
#include <freexl.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

QString freexlError(int code)
{
    switch (code) {
    case FREEXL_INSUFFICIENT_MEMORY:
        return QStringLiteral("it asks for more memory than any OTP map needs; the file is damaged");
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


// FreeXL 1.0.6 misbehaves on damaged files: it reads past a stack buffer while
// converting text, leaks, and one file makes a second open in the same process
// spin in fseek for good. The import runs on the window's thread, so FreeXL
// runs in a forked child for every call instead: the child reads what was
// asked, writes it to a pipe and leaves with _exit(); the program waits a
// bounded time and turns a crash, a hang or a garbled answer into an error text.
// The child only touches FreeXL, the C library and plain Qt value types (glibc
// keeps malloc usable after fork); should it still block on a lock another
// thread held at the fork, the deadline ends it like any other hang.
constexpr int kDefaultDeadlineMs = 10000;
// No answer for a sheet an OTP map can fill comes near this; a damaged file
// whose shared texts repeat cell after cell could.
constexpr qint64 kMaxAnswerBytes = 64 * 1024 * 1024;
constexpr int kExitTooLarge = 3;

// The child's current address space and data size in bytes, from the kernel's
// own account; false when it cannot be read. Plain system calls only: the
// child of a program with threads must not take a lock another thread held.
bool childMemory(quint64 &addressSpace, quint64 &data)
{
    const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char text[8192];
    size_t size = 0;
    for (ssize_t got; size < sizeof text - 1 && (got = ::read(fd, text + size, sizeof text - 1 - size)) != 0;) {
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            break;
        size += size_t(got);
    }
    ::close(fd);
    text[size] = '\0';
    const auto kibibytes = [&](const char *field, quint64 &bytes) {
        const char *at = strstr(text, field);
        if (!at)
            return false;
        at += strlen(field);
        while (*at == ' ' || *at == '\t')
            ++at;
        if (*at < '0' || *at > '9')
            return false;
        quint64 value = 0;
        for (; *at >= '0' && *at <= '9'; ++at)
            value = value * 10 + quint64(*at - '0');
        bytes = value * 1024;
        return true;
    };
    return kibibytes("\nVmSize:", addressSpace) && kibibytes("\nVmData:", data);
}

// Holds the child to its budget: past it, FreeXL's allocations fail (it then
// reports running out of memory) instead of taking the machine's memory.
// FreeXL sizes its tables from counts in the file, and a damaged count makes
// it ask for far more than the file could describe; the budget leaves room
// for the largest file and cell table the checks above let through.
void limitChildMemory()
{
    quint64 addressSpace = 0;
    quint64 data = 0;
    if (!childMemory(addressSpace, data))
        return; // the deadline still ends a child that runs away
    const quint64 budget = XlsReader::kChildMemoryBudget;
    const rlimit asLimit{rlim_t(addressSpace + budget), rlim_t(addressSpace + budget)};
    const rlimit dataLimit{rlim_t(data + budget), rlim_t(data + budget)};
    setrlimit(RLIMIT_AS, &asLimit);
    setrlimit(RLIMIT_DATA, &dataLimit);
}

void (*childFault)() = nullptr;
bool inProcess = false;
int deadlineMs = kDefaultDeadlineMs;

// A child leaves FreeXL's memory behind with the whole process (closing could
// still trip over a damaged file after the answer is complete). In the
// fuzzer's own process nothing ends, so every handle is closed there, or each
// input would keep the cell tables of all the earlier ones.
struct FreeXlHandle
{
    const void *handle = nullptr;
    FreeXlHandle() = default;
    FreeXlHandle(const FreeXlHandle &) = delete;
    FreeXlHandle &operator=(const FreeXlHandle &) = delete;
    ~FreeXlHandle()
    {
        if (inProcess && handle)
            freexl_close(handle);
    }
    // Only a handle that opened is FreeXL's to close.
    int open(const QByteArray &path)
    {
        const void *opened = nullptr;
        const int result = freexl_open(path.constData(), &opened);
        if (result == FREEXL_OK)
            handle = opened;
        return result;
    }
    operator const void *() const { return handle; }
};

const QString kStopped = QStringLiteral("The workbook could not be read: the .xls reader stopped on a damaged record.");

QString tooLarge()
{
    return QStringLiteral("The workbook could not be read: the .xls reader's answer exceeds %1 MiB.").arg(kMaxAnswerBytes >> 20);
}

// The child's side of the pipe: 32-bit little-endian numbers and texts, each
// text as its UTF-8 length and bytes.
class AnswerWriter
{
public:
    explicit AnswerWriter(int fd) : m_fd(fd) {}
    // In-process form, for fuzzing only: the answer goes to sink.
    explicit AnswerWriter(QByteArray *sink) : m_sink(sink) {}
    bool overflowed() const { return m_overflow; }

    void number(quint32 value)
    {
        char bytes[4];
        qToLittleEndian(value, bytes);
        append(bytes, 4);
    }
    void text(const QString &value)
    {
        const QByteArray utf8 = value.toUtf8();
        number(quint32(utf8.size()));
        append(utf8.constData(), utf8.size());
    }
    // Leaves the child; nothing after this runs.
    [[noreturn]] void finish()
    {
        flush();
        _exit(0);
    }
    void finishInProcess() { flush(); }

private:
    void append(const char *bytes, qsizetype size)
    {
        m_total += size;
        if (m_total > kMaxAnswerBytes) {
            if (!m_sink)
                _exit(kExitTooLarge);
            m_overflow = true;
            return;
        }
        m_buffer.append(bytes, size);
        if (m_buffer.size() >= 64 * 1024)
            flush();
    }
    void flush()
    {
        if (m_sink) {
            m_sink->append(m_buffer);
            m_buffer.clear();
            return;
        }
        for (qsizetype done = 0; done < m_buffer.size();) {
            const ssize_t wrote = ::write(m_fd, m_buffer.constData() + done, size_t(m_buffer.size() - done));
            if (wrote < 0 && errno == EINTR)
                continue;
            if (wrote <= 0)
                _exit(1);
            done += wrote;
        }
        m_buffer.clear();
    }

    int m_fd = -1;
    QByteArray *m_sink = nullptr;
    bool m_overflow = false;
    QByteArray m_buffer;
    qint64 m_total = 0;
};

// The program's side: reads what AnswerWriter wrote, refusing anything short.
class AnswerReader
{
public:
    explicit AnswerReader(const QByteArray &bytes) : m_bytes(bytes) {}

    bool number(quint32 &value)
    {
        if (m_bytes.size() - m_at < 4)
            return false;
        value = qFromLittleEndian<quint32>(m_bytes.constData() + m_at);
        m_at += 4;
        return true;
    }
    bool text(QString &value)
    {
        quint32 size = 0;
        if (!number(size) || quint64(m_bytes.size() - m_at) < size)
            return false;
        value = QString::fromUtf8(m_bytes.constData() + m_at, qsizetype(size));
        m_at += size;
        return true;
    }
    bool atEnd() const { return m_at == m_bytes.size(); }

private:
    const QByteArray &m_bytes;
    qsizetype m_at = 0;
};

// Runs work in a child and collects its answer. False with error filled when
// the child did not finish its answer in time and in one piece.
template<typename Work>
bool runInChild(Work work, QByteArray &answer, QString &error)
{
    answer.clear();
    if (inProcess) {
        AnswerWriter writer(&answer);
        work(writer);
        writer.finishInProcess();
        if (writer.overflowed()) {
            error = tooLarge();
            return false;
        }
        return true;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        error = QStringLiteral("The workbook could not be read: no pipe for the .xls reader (%1).").arg(QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    const pid_t child = fork();
    if (child < 0) {
        error = QStringLiteral("The workbook could not be read: the .xls reader cannot be started (%1).").arg(QString::fromLocal8Bit(strerror(errno)));
        ::close(fds[0]);
        ::close(fds[1]);
        return false;
    }
    if (child == 0) {
        ::close(fds[0]);
        // A fault in FreeXL must end the child, not run a crash handler the
        // program (or a test harness) installed for itself.
        for (const int fatal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS})
            signal(fatal, SIG_DFL);
        limitChildMemory();
        if (childFault)
            childFault();
        AnswerWriter writer(fds[1]);
        work(writer);
        writer.finish();
    }
    ::close(fds[1]);

    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(deadlineMs);
    const auto msLeft = [&] {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        return left > 0 ? int(left) : 0;
    };
    bool timedOut = false;
    bool overflow = false;
    for (;;) {
        pollfd readable{fds[0], POLLIN, 0};
        const int ready = poll(&readable, 1, msLeft());
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0) {
            timedOut = true;
            break;
        }
        char chunk[64 * 1024];
        const ssize_t got = ::read(fds[0], chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break; // the child's end is closed: it has left
        if (answer.size() + got > kMaxAnswerBytes) {
            overflow = true;
            break;
        }
        answer.append(chunk, got);
    }
    ::close(fds[0]);

    int status = 0;
    pid_t reaped = 0;
    while (!timedOut && !overflow) {
        reaped = waitpid(child, &status, WNOHANG);
        if (reaped != 0 && !(reaped < 0 && errno == EINTR))
            break;
        if (msLeft() == 0)
            timedOut = true;
        else
            usleep(1000);
    }
    // A child that could not be reaped (gone already, with SIGCHLD ignored) is
    // judged by its answer alone; killing its number could hit another process.
    if (reaped == 0) {
        kill(child, SIGKILL);
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (timedOut) {
        error = QStringLiteral("The workbook could not be read: the .xls reader took too long.");
        return false;
    }
    if (overflow || (WIFEXITED(status) && WEXITSTATUS(status) == kExitTooLarge)) {
        error = tooLarge();
        return false;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        error = kStopped;
        return false;
    }
    return true;
}

// A child that got as far as an answer always ends it; anything else is cut.
QString damagedAnswer()
{
    return QStringLiteral("The workbook could not be read: the .xls reader's answer is damaged.");
}

} // namespace

void XlsReader::setInProcessForFuzzing(bool on) { inProcess = on; }

void XlsReader::setChildFaultForTest(void (*fault)(), int deadline)
{
    childFault = fault;
    deadlineMs = deadline > 0 ? deadline : kDefaultDeadlineMs;
}

XlsReader::XlsReader() = default;
XlsReader::~XlsReader() = default;

std::unique_ptr<WorkbookReader> XlsReader::open(std::unique_ptr<QFile> file, QString &error)
{
    if (file->size() > kMaxFileBytes) {
        error = QStringLiteral("The .xls file is larger than %1 MiB; no OTP map is that large.").arg(kMaxFileBytes >> 20);
        return nullptr;
    }
    const QByteArray bytes = file->readAll();
    if (file->error() != QFileDevice::NoError) {
        error = QStringLiteral("The file cannot be read: %1.").arg(file->errorString());
        return nullptr;
    }
    const quint64 claimed = claimedCells(bytes);
    if (claimed > kMaxClaimedCells) {
        error = QStringLiteral("The .xls workbook claims sheets of %1 cells in all; no OTP map is that large.").arg(claimed);
        return nullptr;
    }

    std::unique_ptr<XlsReader> reader(new XlsReader);
    // FreeXL opens by name; this name reaches the file already open (and
    // checked to be a regular file), never what the path may point at later.
    reader->m_path = "/proc/self/fd/" + QByteArray::number(file->handle());
    reader->m_file = std::move(file);
    const QByteArray &nativePath = reader->m_path;
    // The answer: 0 and the error text, or 1 and the sheet names. The child
    // never closes FreeXL's handle: its whole memory goes when it leaves.
    QByteArray answer;
    if (!runInChild(
            [&](AnswerWriter &out) {
                FreeXlHandle handle;
                const int opened = handle.open(nativePath);
                if (opened != FREEXL_OK) {
                    out.number(0);
                    out.text(QStringLiteral("The .xls workbook cannot be read: %1.").arg(freexlError(opened)));
                    return;
                }
                unsigned int info = 0;
                if (freexl_get_info(handle, FREEXL_BIFF_PASSWORD, &info) == FREEXL_OK && info == FREEXL_BIFF_OBFUSCATED) {
                    out.number(0);
                    out.text(QStringLiteral("The .xls workbook is protected by a password."));
                    return;
                }
                unsigned int sheetCount = 0;
                if (freexl_get_info(handle, FREEXL_BIFF_SHEET_COUNT, &sheetCount) != FREEXL_OK) {
                    out.number(0);
                    out.text(QStringLiteral("The .xls workbook's list of sheets cannot be read."));
                    return;
                }
                out.number(1);
                sheetCount = qMin(sheetCount, 0x10000u);
                out.number(sheetCount);
                for (unsigned int i = 0; i < sheetCount; ++i) {
                    const char *name = nullptr;
                    if (freexl_get_worksheet_name(handle, static_cast<unsigned short>(i), &name) != FREEXL_OK)
                        name = nullptr;
                    out.text(name ? QString::fromUtf8(name) : QString());
                }
            },
            answer, error))
        return nullptr;

    AnswerReader in(answer);
    quint32 opened = 0;
    if (!in.number(opened) || opened > 1) {
        error = damagedAnswer();
        return nullptr;
    }
    if (opened == 0) {
        if (!in.text(error) || !in.atEnd())
            error = damagedAnswer();
        return nullptr;
    }
    quint32 sheetCount = 0;
    bool whole = in.number(sheetCount) && sheetCount <= 0x10000u;
    for (quint32 i = 0; whole && i < sheetCount; ++i) {
        QString name;
        whole = in.text(name);
        reader->m_sheetNames.append(name);
    }
    if (!whole || !in.atEnd()) {
        error = damagedAnswer();
        return nullptr;
    }
    return reader;
}

QStringList XlsReader::sheetNames() const { return m_sheetNames; }

namespace {

// Reads one sheet in the child as the program would, into a SheetCells with
// the rows read before any damage, and the error met there.
bool readSheetHere(const QByteArray &path, int sheetIndex, const QString &name, int keepColumns, SheetCells &cells,
                   QString &error)
{
    FreeXlHandle handle;
    const int opened = handle.open(path);
    if (opened != FREEXL_OK) {
        error = QStringLiteral("The .xls workbook cannot be read: %1.").arg(freexlError(opened));
        return false;
    }
    if (freexl_select_active_worksheet(handle, static_cast<unsigned short>(sheetIndex)) != FREEXL_OK) {
        error = QStringLiteral("Sheet %1 cannot be selected in the workbook.").arg(name);
        return false;
    }
    unsigned int rowCount = 0;
    unsigned short columnCount = 0;
    if (freexl_worksheet_dimensions(handle, &rowCount, &columnCount) != FREEXL_OK) {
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
            const int got = freexl_get_cell_value(handle, row, column, &value);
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

} // namespace

bool XlsReader::readSheet(int sheetIndex, int keepColumns, SheetCells &cells, QString &error)
{
    cells = SheetCells();
    const QString name = m_sheetNames.value(sheetIndex);
    if (sheetIndex < 0 || sheetIndex >= m_sheetNames.size() || keepColumns < 0) {
        error = QStringLiteral("Sheet %1 cannot be selected in the workbook.").arg(name);
        return false;
    }

    // The answer: 1 or 0 for success, the error text, the column count, the
    // row count and every row's texts.
    QByteArray answer;
    if (!runInChild(
            [&](AnswerWriter &out) {
                SheetCells read;
                QString failure;
                const bool whole = readSheetHere(m_path, sheetIndex, name, keepColumns, read, failure);
                out.number(whole ? 1 : 0);
                out.text(failure);
                out.number(quint32(read.columnCount));
                out.number(quint32(read.rows.size()));
                for (const QStringList &row : std::as_const(read.rows))
                    for (const QString &text : row)
                        out.text(text);
            },
            answer, error))
        return false;

    AnswerReader in(answer);
    quint32 whole = 0;
    QString failure;
    quint32 columnCount = 0;
    quint32 rowCount = 0;
    bool intact = in.number(whole) && whole <= 1 && in.text(failure) && in.number(columnCount)
                  && columnCount <= quint32(kMaxSheetColumns) && in.number(rowCount) && rowCount <= quint32(kMaxSheetRows);
    SheetCells read;
    read.columnCount = int(columnCount);
    for (quint32 row = 0; intact && row < rowCount; ++row) {
        QStringList texts;
        for (int column = 0; intact && column < keepColumns; ++column) {
            QString text;
            intact = in.text(text);
            texts.append(text);
        }
        read.rows.append(texts);
    }
    if (!intact || !in.atEnd()) {
        error = damagedAnswer();
        return false;
    }
    cells = read;
    if (!whole)
        error = failure;
    return whole == 1;
}
