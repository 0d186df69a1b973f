/*
 * Turns a ZIP package into a list of sheets and, on request, the cells of one of them as text.
 * Opening finds the workbook part through the package's relationships, lists the sheets it
 * declares and loads its own relationships, which later lead from a sheet's id to the part with
 * its cells. Reading a sheet fetches the shared strings first, then walks the sheet's XML once,
 * turning each cell into text and handing it to a builder. Parts are unpacked one after another
 * through one archive object that has a single current entry. Failures come back as false or null
 * with a message in error.
 */
#include "items/workbook/XlsxReader.h"

#include <QFile>
#include <QRegularExpression>
#include <QUrl>
#include <QXmlStreamReader>
#include <cmath>
#include <quazip.h>
#include <quazipfile.h>

namespace {

// The highest row the format can address.
constexpr int kFormatRows = 1048576;

// The slash stays on, so a relative name can be appended directly: "xl/workbook.xml" gives "xl/".
// A part at the root of the package, or an empty name, gives an empty string.
QString partDirectory(const QString &partName)
{
    const int slash = partName.lastIndexOf(u'/');
    return slash < 0 ? QString() : partName.left(slash + 1);
}

// A relationship target is a URI relative to the folder of its source part, or
// absolute within the package when it starts with a slash.
QString resolveTarget(const QString &sourceDirectory, const QString &target)
{
    // Decoding comes before the path is split, so a dot segment written with percent escapes is
    // folded like a plain one.
    const QString decoded = QUrl::fromPercentEncoding(target.toUtf8());
    const QString joined = decoded.startsWith(u'/') ? decoded : sourceDirectory + decoded;
    // Folds the path segment by segment: "xl/" with "../docs/./a.xml" becomes "docs/a.xml".
    // Skipping empty segments also drops a leading slash, so the result has the form in which the
    // archive names its entries.
    QStringList parts;
    for (const QString &part : joined.split(u'/', Qt::SkipEmptyParts)) {
        if (part == QLatin1String("."))
            continue;
        if (part == QLatin1String("..")) {
            // A step up from the root is ignored, so the result cannot climb out of the package.
            if (!parts.isEmpty())
                parts.removeLast();
            continue;
        }
        parts.append(part);
    }
    return parts.join(u'/');
}

// "xl/workbook.xml" gives "xl/_rels/workbook.xml.rels". An empty name stands for the package
// itself and gives "_rels/.rels".
QString relationshipsPartOf(const QString &partName)
{
    const QString directory = partDirectory(partName);
    return directory + QStringLiteral("_rels/") + partName.mid(directory.size()) + QStringLiteral(".rels");
}

// A workbook part never carries a document type declaration; refusing one keeps
// entity expansion, internal or external, out of reach altogether.
bool refusedDtd(QXmlStreamReader &xml)
{
    if (xml.tokenType() != QXmlStreamReader::DTD)
        return false;
    // Raising the error on the reader itself lets callers report a refusal through the same
    // hasError() check as damaged XML.
    xml.raiseError(QStringLiteral("a document type declaration, which a workbook never holds"));
    return true;
}

QString xmlError(const QString &partName, const QXmlStreamReader &xml)
{
    // Qt's own texts may end in a full stop already.
    QString reason = xml.errorString();
    if (reason.endsWith(u'.'))
        reason.chop(1);
    return QStringLiteral("The workbook part %1 is damaged at line %2: %3.").arg(partName).arg(xml.lineNumber()).arg(reason);
}

// Hands every start element of a part that bears the given name to visit,
// which may read on inside it. A document type declaration or damaged XML
// ends the walk with an error that names the part.
template <typename Visit>
bool visitElements(const QByteArray &data, const QString &partName, QLatin1String element, Visit visit,
                   QString &error)
{
    QXmlStreamReader xml(data);
    // The loop goes on from wherever visit left the reader, so elements that visit has consumed
    // are not offered again. atEnd() also turns true on an error, which is why hasError() has to
    // be asked afterwards: XML that breaks off early ends the loop just as a complete document
    // does.
    while (!xml.atEnd()) {
        xml.readNext();
        if (refusedDtd(xml))
            break;
        if (xml.isStartElement() && xml.name() == element)
            visit(xml);
    }
    if (xml.hasError()) {
        error = xmlError(partName, xml);
        return false;
    }
    return true;
}

// Control characters and the like are written into the XML as _xHHHH_.
QString decodeEscapes(const QString &text)
{
    // Plain text, the usual case, skips the regular expression.
    if (!text.contains(QLatin1String("_x")))
        return text;
    static const QRegularExpression escape(QStringLiteral("_x([0-9A-Fa-f]{4})_"));
    QString decoded;
    qsizetype from = 0;
    // One pass over the original text, so decoded output is not scanned again. "_x005F_x000D_"
    // yields "_" from the first seven characters; the rest, "x000D_", lacks its leading underscore
    // and stays, giving the literal text "_x000D_".
    for (auto it = escape.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        decoded += QStringView(text).mid(from, match.capturedStart() - from);
        // Four hex digits fit a UTF-16 unit exactly, so the conversion cannot overflow. A
        // character beyond U+FFFF takes two escapes, whose surrogates join up in the result.
        decoded += QChar(char16_t(match.captured(1).toUShort(nullptr, 16)));
        from = match.capturedEnd();
    }
    decoded += QStringView(text).mid(from);
    return decoded;
}

// The text of a shared string item or an inline string: its own text or the
// runs of rich text, without phonetic guides.
QString readStringItem(QXmlStreamReader &xml)
{
    // Expects the reader on the item's start element and leaves it on the matching end element, so
    // the caller can carry on with the next sibling. Each child has to be read or skipped whole,
    // or the nesting that readNextStartElement() relies on would be lost.
    QString text;
    while (xml.readNextStartElement()) {
        if (xml.name() == QLatin1String("t")) {
            text += decodeEscapes(xml.readElementText());
        } else if (xml.name() == QLatin1String("r")) {
            while (xml.readNextStartElement()) {
                if (xml.name() == QLatin1String("t"))
                    text += decodeEscapes(xml.readElementText());
                else
                    xml.skipCurrentElement();
            }
        } else {
            // Phonetic guides end up here; their own "t" elements must not be added to the text.
            xml.skipCurrentElement();
        }
    }
    return text;
}

// "B12" to 0-based row 11, column 1. False for anything the format cannot hold.
bool parseCellReference(QStringView reference, int &row, int &column)
{
    qsizetype i = 0;
    qint64 col = 0;
    // Letters are digits in base 26 running from 1 to 26: "AB" is 1 * 26 + 2 = 28, column 27
    // counted from zero. Stopping after three letters keeps col small; a fourth letter then fails
    // the digit check below.
    while (i < reference.size() && reference[i] >= u'A' && reference[i] <= u'Z' && i < 3)
        col = col * 26 + (reference[i++].unicode() - u'A' + 1);
    if (col == 0 || col > kMaxSheetColumns)
        return false;
    bool ok = false;
    const int r = reference.mid(i).toInt(&ok);
    // The digit check is needed because toInt() accepts a sign, so "B+12" would pass otherwise.
    // The size test stands before the index, since "B" alone leaves nothing at i. The outputs are
    // written after the checks, so a refused reference leaves them unchanged.
    if (i >= reference.size() || !reference[i].isDigit() || !ok || r < 1 || r > kFormatRows)
        return false;
    row = r - 1;
    column = int(col - 1);
    return true;
}

} // namespace

// Constructor and destructor are defined here because the header only forward-declares QFile and
// QuaZip, and unique_ptr needs the complete types to delete them.
XlsxReader::XlsxReader() = default;
XlsxReader::~XlsxReader() = default;

std::unique_ptr<WorkbookReader> XlsxReader::open(std::unique_ptr<QFile> file, QString &error)
{
    std::unique_ptr<XlsxReader> reader(new XlsxReader);
    reader->m_file = std::move(file);
    // QuaZip gets a bare pointer to the file, so the reader has to own the file for as long as the
    // archive is in use.
    reader->m_zip = std::make_unique<QuaZip>(reader->m_file.get());
    if (!reader->m_zip->open(QuaZip::mdUnzip)) {
        error = QStringLiteral("The file is no readable ZIP package (error %1); it may be truncated.")
                    .arg(reader->m_zip->getZipError());
        return nullptr;
    }

    // The package's own relationships name the workbook part; files that lack
    // them keep it in the usual place.
    reader->m_workbookPart = QStringLiteral("xl/workbook.xml");
    // Selecting the entry doubles as the test for its existence. A package without it keeps the
    // default name, but one whose relationships are present and unreadable is refused.
    if (reader->m_zip->setCurrentFile(QStringLiteral("_rels/.rels"), QuaZip::csInsensitive)) {
        QHash<QString, Relationship> packageRelationships;
        if (!reader->readRelationships(QString(), packageRelationships, error))
            return nullptr;
        for (const Relationship &relationship : std::as_const(packageRelationships)) {
            // The type is a URI whose leading part differs between the transitional and strict
            // forms of the format, so its ending is compared.
            if (relationship.type.endsWith(QLatin1String("/officeDocument")))
                reader->m_workbookPart = relationship.target;
        }
    }

    QByteArray data;
    if (!reader->readPart(reader->m_workbookPart, data, error))
        return nullptr;
    // Sheets are kept in document order, and that position is the index readSheet() takes.
    const bool listed = visitElements(data, reader->m_workbookPart, QLatin1String("sheet"), [&](QXmlStreamReader &xml) {
        Sheet sheet;
        for (const QXmlStreamAttribute &attribute : xml.attributes()) {
            if (attribute.name() == QLatin1String("name") && attribute.namespaceUri().isEmpty())
                sheet.name = attribute.value().toString();
            else if (attribute.name() == QLatin1String("id") && !attribute.namespaceUri().isEmpty())
                sheet.relationshipId = attribute.value().toString();
        }
        reader->m_sheets.append(sheet);
    }, error);
    if (!listed)
        return nullptr;
    // Unlike the package's relationships, these are required: without them no sheet can be traced
    // to its part.
    if (!reader->readRelationships(reader->m_workbookPart, reader->m_workbookRelationships, error))
        return nullptr;
    return reader;
}

QStringList XlsxReader::sheetNames() const
{
    QStringList names;
    for (const Sheet &sheet : m_sheets)
        names.append(sheet.name);
    return names;
}

bool XlsxReader::readPart(const QString &partName, QByteArray &data, QString &error)
{
    data.clear();
    // Part names in a package are compared without regard to case, hence the insensitive lookup.
    // The call also makes the entry current, and the QuaZipFile below opens whichever entry that
    // is.
    if (!m_zip->setCurrentFile(partName, QuaZip::csInsensitive)) {
        error = QStringLiteral("The workbook lacks its part %1.").arg(partName);
        return false;
    }
    QuaZipFile file(m_zip.get());
    if (!file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("The workbook part %1 cannot be unpacked (error %2).").arg(partName).arg(file.getZipError());
        return false;
    }
    // The sizes in the package's directory are the file's own claims; only what
    // actually unpacks is counted.
    char buffer[65536];
    for (;;) {
        const qint64 got = file.read(buffer, sizeof buffer);
        if (got < 0) {
            error = QStringLiteral("The workbook part %1 is damaged and cannot be unpacked.").arg(partName);
            return false;
        }
        if (got == 0)
            break;
        // Tested before appending, so data never grows past the cap; a part of exactly
        // kMaxPartBytes still passes.
        if (data.size() + got > kMaxPartBytes) {
            error = QStringLiteral("The workbook part %1 unpacks to more than %2 MiB; no OTP map is that large.")
                        .arg(partName)
                        .arg(kMaxPartBytes / (1024 * 1024));
            return false;
        }
        data.append(buffer, got);
    }
    // The checksum is compared when the entry is closed, so the error code has to be read after
    // close(). Reading to the end alone would let altered content through.
    file.close();
    if (file.getZipError() != UNZ_OK) {
        error = QStringLiteral("The workbook part %1 is damaged (its checksum does not match).").arg(partName);
        return false;
    }
    return true;
}

bool XlsxReader::readRelationships(const QString &partName, QHash<QString, Relationship> &relationships,
                                   QString &error)
{
    const QString relsPart = relationshipsPartOf(partName);
    QByteArray data;
    if (!readPart(relsPart, data, error))
        return false;
    return visitElements(data, relsPart, QLatin1String("Relationship"), [&](QXmlStreamReader &xml) {
        const QXmlStreamAttributes attributes = xml.attributes();
        // An external target is an address outside the package, which resolveTarget() would turn
        // into a meaningless part name.
        if (attributes.value(QLatin1String("TargetMode")) == QLatin1String("External"))
            return;
        // Targets are resolved against the folder of the source part, not against the _rels folder
        // that holds the list. If an Id occurs twice, the later entry replaces the earlier one.
        relationships.insert(attributes.value(QLatin1String("Id")).toString(),
                             {attributes.value(QLatin1String("Type")).toString(),
                              resolveTarget(partDirectory(partName),
                                            attributes.value(QLatin1String("Target")).toString())});
    }, error);
}

bool XlsxReader::readSharedStrings(QStringList &strings, QString &error)
{
    strings.clear();
    QString partName;
    for (const Relationship &relationship : std::as_const(m_workbookRelationships)) {
        if (relationship.type.endsWith(QLatin1String("/sharedStrings")))
            partName = relationship.target;
    }
    if (partName.isEmpty())
        return true; // a workbook whose texts are all inline has none
    QByteArray data;
    if (!readPart(partName, data, error))
        return false;
    // Cells refer to these strings by position, so an empty item is appended too; leaving it out
    // would shift the strings after it.
    return visitElements(data, partName, QLatin1String("si"),
                         [&](QXmlStreamReader &xml) { strings.append(readStringItem(xml)); }, error);
}

bool XlsxReader::readSheet(int sheetIndex, int keepColumns, SheetCells &cells, QString &error)
{
    cells = SheetCells();
    if (sheetIndex < 0 || sheetIndex >= m_sheets.size()) {
        // The index counts from zero, the message from one.
        error = QStringLiteral("The workbook has no sheet number %1.").arg(sheetIndex + 1);
        return false;
    }
    const Sheet &sheet = m_sheets[sheetIndex];
    const auto found = m_workbookRelationships.constFind(sheet.relationshipId);
    if (found == m_workbookRelationships.constEnd()) {
        error = QStringLiteral("Sheet %1 refers to no part of the workbook.").arg(sheet.name);
        return false;
    }
    // A chart sheet is listed beside the worksheets but has a different relationship type and no
    // cell grid.
    if (!found->type.endsWith(QLatin1String("/worksheet"))) {
        error = QStringLiteral("Sheet %1 is not a worksheet of cells.").arg(sheet.name);
        return false;
    }
    // The strings must be complete before the walk, because cells are resolved against them as
    // they are met.
    QStringList shared;
    if (!readSharedStrings(shared, error))
        return false;
    QByteArray data;
    if (!readPart(found->target, data, error))
        return false;

    SheetCellsBuilder builder(keepColumns);
    QXmlStreamReader xml(data);
    // Both positions start one before the first, so a row or cell without a reference of its own
    // lands at index 0.
    int rowIndex = -1;
    int columnIndex = -1;
    bool inRow = false;
    QString failure; // a fault of the sheet's content rather than of its XML
    while (!xml.atEnd() && failure.isEmpty()) {
        xml.readNext();
        if (refusedDtd(xml))
            break;
        // A row is committed at its end tag, when its cells have been added. An empty <row/> also
        // gets here, as the reader reports a start and an end for it.
        if (xml.isEndElement() && xml.name() == QLatin1String("row")) {
            builder.commitRow();
            inRow = false;
            continue;
        }
        if (!xml.isStartElement())
            continue;
        if (xml.name() == QLatin1String("row")) {
            const QStringView r = xml.attributes().value(QLatin1String("r"));
            bool ok = true;
            // A row without a number follows the previous one. rowIndex counts from zero and
            // number from one, hence the 2: after row 5, rowIndex is 4 and the next number is 6.
            const int number = r.isEmpty() ? rowIndex + 2 : r.toInt(&ok);
            if (!ok || number < 1 || number > kFormatRows) {
                failure = QStringLiteral("Sheet %1 holds a row numbered \"%2\", which no sheet can have.")
                              .arg(sheet.name, r.toString());
                break;
            }
            rowIndex = number - 1;
            columnIndex = -1;
            inRow = true;
            continue;
        }
        if (!inRow || xml.name() != QLatin1String("c"))
            continue;

        const QXmlStreamAttributes attributes = xml.attributes();
        const QStringView reference = attributes.value(QLatin1String("r"));
        int cellRow = rowIndex;
        int cellColumn = columnIndex + 1;
        // A cell without a reference sits just right of the one before it. With one, the stated
        // position wins and later cells count on from there: after "D3", an unnumbered cell goes
        // to column 4, which is E.
        if (!reference.isEmpty() && !parseCellReference(reference, cellRow, cellColumn)) {
            failure = QStringLiteral("Sheet %1 holds a cell at \"%2\", which lies outside any sheet.")
                          .arg(sheet.name, reference.toString());
            break;
        }
        columnIndex = cellColumn;
        const QString type = attributes.value(QLatin1String("t")).toString();
        QString value;
        QString inlineText;
        // Children other than the value and the inline string are skipped, among them the formula,
        // so a formula cell is read by the result stored with it.
        while (xml.readNextStartElement()) {
            if (xml.name() == QLatin1String("v"))
                value = xml.readElementText();
            else if (xml.name() == QLatin1String("is"))
                inlineText = readStringItem(xml);
            else
                xml.skipCurrentElement();
        }
        // Damage inside the cell must end the walk before its value is judged; a number cut short
        // would otherwise be reported as wrong content instead of broken XML.
        if (xml.hasError())
            break;

        const QString where = CellName(cellRow, cellColumn);
        QString text;
        if (type == QLatin1String("s")) {
            bool ok = false;
            const qint64 index = value.toLongLong(&ok);
            // With 3 shared strings the valid indexes are 0 to 2. A cell without a value is no
            // error and stays empty.
            if (!value.isEmpty() && (!ok || index < 0 || index >= shared.size())) {
                failure = QStringLiteral("Cell %1 of sheet %2 refers to shared text number %3, but the workbook holds only %4.")
                              .arg(where, sheet.name, value)
                              .arg(shared.size());
                break;
            }
            if (!value.isEmpty())
                text = shared.at(index);
        } else if (type == QLatin1String("inlineStr")) {
            text = inlineText;
        } else if (type == QLatin1String("b")) {
            text = value.isEmpty() ? QString() : value == QLatin1String("0") ? QStringLiteral("FALSE") : QStringLiteral("TRUE");
        } else if (type == QLatin1String("str") || type == QLatin1String("e") || type == QLatin1String("d")) {
            // Formula text, error values such as #DIV/0! and ISO dates are kept as the file writes
            // them.
            text = decodeEscapes(value);
        } else if (type.isEmpty() || type == QLatin1String("n")) {
            if (!value.isEmpty()) {
                bool ok = false;
                const double number = value.toDouble(&ok);
                if (!ok || !std::isfinite(number)) {
                    failure = QStringLiteral("Cell %1 of sheet %2 should hold a number but holds \"%3\".")
                                  .arg(where, sheet.name, value.left(40));
                    break;
                }
                text = CellNumberText(number);
            }
        } else {
            failure = QStringLiteral("Cell %1 of sheet %2 has the unknown type \"%3\".").arg(where, sheet.name, type.left(20));
            break;
        }
        // The builder can refuse a cell and says why in failure; the sheet's name is added here,
        // and leaving failure set is what makes the call return false.
        if (!builder.addCell(cellRow, cellColumn, text, failure)) {
            failure = QStringLiteral("Sheet %1: %2").arg(sheet.name, failure);
            break;
        }
    }
    // Taken before the checks, so on failure the caller gets false together with whatever had been
    // gathered up to that point.
    cells = builder.result();
    if (!failure.isEmpty()) {
        error = failure;
        return false;
    }
    if (xml.hasError()) {
        error = xmlError(found->target, xml);
        return false;
    }
    return true;
}
