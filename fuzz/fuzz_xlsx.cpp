// Office Open XML workbooks. Random bytes seldom make a ZIP whose checksums
// hold, so besides whole files (input starting "PK") the input can be a set of
// package parts that the target zips itself: the XML handling then sees every
// mutation.
#include <QBuffer>
#include <quazip.h>
#include <quazipfile.h>

#include "fuzz/FuzzSupport.h"
#include "fuzz/WorkbookTarget.h"

namespace {

// Parts in the order an input lists them, separated by a line "%%\n". An
// input part may name itself with a first line "@path\n" instead.
const char *const kPartNames[] = {
    "[Content_Types].xml",   "_rels/.rels",           "xl/workbook.xml",
    "xl/_rels/workbook.xml.rels", "xl/sharedStrings.xml", "xl/worksheets/sheet1.xml",
    "xl/worksheets/sheet2.xml",
};

QByteArray ZipParts(const QByteArray &input)
{
    QByteArray zipped;
    QBuffer buffer(&zipped);
    QuaZip zip(&buffer);
    FUZZ_CHECK(zip.open(QuaZip::mdCreate));
    int index = 0;
    auto flush = [&](const QByteArray &content) {
        QByteArray body = content;
        QString name = index < int(std::size(kPartNames)) ? QString::fromLatin1(kPartNames[index]) : QStringLiteral("xl/extra%1.xml").arg(index);
        if (body.startsWith('@')) {
            const qsizetype end = body.indexOf('\n');
            name = QString::fromUtf8(body.mid(1, end < 0 ? -1 : end - 1));
            body = end < 0 ? QByteArray() : body.mid(end + 1);
        }
        ++index;
        if (name.isEmpty())
            return;
        QuaZipFile file(&zip);
        if (!file.open(QIODevice::WriteOnly, QuaZipNewInfo(name)))
            return;
        file.write(body);
        file.close();
    };
    qsizetype from = 0;
    for (;;) {
        const qsizetype at = input.indexOf("%%\n", from);
        flush(input.mid(from, at < 0 ? -1 : at - from));
        if (at < 0)
            break;
        from = at + 3;
    }
    zip.close();
    return zipped;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));
    FuzzWorkbookFile(".xlsx", input.startsWith("PK") ? input : ZipParts(input));
    return 0;
}
