/*
 * Reads the device's OTP once and prints it decoded against the workbook's items. Options,
 * workbook and refusal are settled before the link client is made, so bad input costs no visit to
 * the device. The bytes then go from the client to the decoder, which works on the same rows that
 * the table is printed from.
 */
#include "cli/CliOutput.h"
#include "cli/CommandLine.h"
#include "cli/Commands.h"
#include "cli/ItemSelection.h"
#include "cli/LinkClient.h"
#include "image/ReadBackDecoder.h"
#include "items/WriteCheck.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

// The JSON form carries the write text as a fourth field, which the aligned form leaves out. With
// no rows, JSON still gives an object with an empty array and the columns keep their header line.
void PrintReadTable(const ItemRows &rows, bool json)
{
    if (json) {
        QJsonArray array;
        for (int row = 0; row < rows.rowCount(); ++row) {
            array.append(QJsonObject{{QStringLiteral("bit"), rows.text(row, kColBit)},
                                     {QStringLiteral("read"), rows.text(row, kColRead)},
                                     {QStringLiteral("write"), rows.text(row, kColWrite)},
                                     {QStringLiteral("meaning"), rows.text(row, kColMeaning)}});
        }
        PrintLine(QString::fromUtf8(
            QJsonDocument(QJsonObject{{QStringLiteral("rows"), array}}).toJson(QJsonDocument::Compact)));
        return;
    }
    QVector<QStringList> lines{{QStringLiteral("Bit"), QStringLiteral("read"), QStringLiteral("Meaning")}};
    for (int row = 0; row < rows.rowCount(); ++row)
        lines.append({rows.text(row, kColBit), rows.text(row, kColRead), rows.text(row, kColMeaning)});
    PrintColumns(lines);
}

} // namespace

int RunReadCommand(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Connects (waiting for the device's announcement; Ctrl-C stops the wait as Stop Connect\n"
        "does), reads OTP bytes 0 to 127, decodes every item and disconnects. Standard output holds\n"
        "the link's debug lines, then the table: Bit, read and Meaning as aligned columns under a\n"
        "header line or, with --json, only one line {\"rows\": [{\"bit\", \"read\", \"write\", \"meaning\"},\n"
        "...]} in table order, the debug lines going to standard error.\n"
        "Exit 0 done, 1 the device or link failed or Ctrl-C, 2 bad arguments or input."));
    AddPortOptions(parser);
    AddWorkbookOption(parser);
    parser.addOption({QStringLiteral("json"), QStringLiteral("Print the table as one JSON object.")});
    int exitCode = kExitBadInput;
    if (!ParseCommand(parser, arguments, exitCode))
        return exitCode;
    // Comes before the link client exists, so that with --json no debug line of the visit lands
    // beside the object on standard output.
    SendDebugLinesToStandardError(parser.isSet(QStringLiteral("json")));
    ComportSetting setting;
    MemoryItemRows rows;
    if (!ReadPortOptions(parser, true, setting) || !LoadWorkbook(parser, rows))
        return kExitBadInput;
    const QString refusal = ReadRefusal(rows);
    if (!refusal.isEmpty()) {
        PrintMessage(refusal);
        return kExitBadInput;
    }

    LinkClient link(setting);
    QByteArray bytes;
    const bool visited = link.ReadVisit(kReadFirst, kReadLast, bytes);
    // The bytes decide whether there is a table, not the visit's result: a visit that returns
    // false but left bytes is still decoded and printed, and only the exit code tells of the
    // failure.
    if (bytes.isEmpty())
        return kExitLinkFailed;
    DecodeReadBack(rows, kReadFirst, kReadLast, reinterpret_cast<const uint8_t *>(bytes.constData()), int(bytes.size()));
    PrintReadTable(rows, parser.isSet(QStringLiteral("json")));
    return visited ? kExitDone : kExitLinkFailed;
}
