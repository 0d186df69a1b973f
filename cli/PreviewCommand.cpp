/*
 * Shows what a write of the selected items would send and, when a port is named, how the unit's
 * present bytes compare with it. The payload is built first and is the whole result of a run
 * without a port. Otherwise the address range starts from the payload's header, one LinkClient
 * visit fetches the bytes, and CheckUnitForWrite() judges them against the rows and works on a
 * copy of the payload. Table and JSON are drawn from that same judgement.
 */
#include "cli/CliOutput.h"
#include "cli/CommandLine.h"
#include "cli/Commands.h"
#include "cli/ItemSelection.h"
#include "cli/LinkClient.h"
#include "image/PreBurnCheck.h"
#include "image/WriteImageBuilder.h"
#include "items/WriteCheck.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

// QByteArray copies length bytes from the buffer; 0x0A and 0xFF come out as "0a ff".
QString PayloadHex(const uint8_t *payload, int32_t length)
{
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(payload), length).toHex(' '));
}

// bits is taken by value, so sorting leaves the judgement's own list as it was: {0, 7, 3} gives
// [7, 3, 0], and an empty list gives [].
QJsonArray BitArray(QVector<int> bits)
{
    std::sort(bits.begin(), bits.end(), std::greater<int>());
    QJsonArray array;
    for (int bit : bits)
        array.append(bit);
    return array;
}

void PrintDocument(const QJsonObject &document)
{
    // Compact JSON has no line breaks of its own, so the document goes out as a single line.
    PrintLine(QString::fromUtf8(QJsonDocument(document).toJson(QJsonDocument::Compact)));
}

} // namespace

int RunPreviewCommand(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Shows what a write with the same options would do; nothing is written.\n"
        "With --port: connects, reads the unit's bytes that the ticked items cover (as a write's check\n"
        "does), disconnects and prints one line per ticked item: Meaning, Bit, the verdict (blank,\n"
        "equal, subset, conflict, stamped or not read), the unit's and the wanted value, \"to set\" (bits\n"
        "the write would program), \"already set\", \"conflicts\" (bits the item wants 0 that are already 1\n"
        "and can never be cleared) and \"not verifiable\" (bits the unit did not send); bit lists are\n"
        "written high first, runs as H:L, \"-\" for none. Then the payload line, and the \"to burn\" line:\n"
        "the payload reduced to what the unit lacks, or that the write would be refused; the refusal's\n"
        "words, as a write prints them, go to standard error.\n"
        "Without --port: a dry run that prints only \"payload: \" and the write payload's bytes in\n"
        "lower-case hex, and touches no port.\n"
        "--json: standard output holds only one JSON object, {\"payload\", and with --port \"toBurn\"\n"
        "(null when refused), \"refused\" and \"rows\": [{\"meaning\", \"bit\", \"verdict\", \"unit\",\n"
        "\"wanted\", \"toSet\", \"alreadySet\", \"conflicts\", \"notVerifiable\"}]}; debug lines go to\n"
        "standard error.\n"
        "Exit 0 done, 1 the write would be refused, the device or link failed, or Ctrl-C; 2 bad\n"
        "arguments or input."));
    AddPortOptions(parser);
    AddSelectionOptions(parser);
    parser.addOption({QStringLiteral("json"), QStringLiteral("Print the preview as one JSON object.")});
    int exitCode = kExitBadInput;
    if (!ParseCommand(parser, arguments, exitCode))
        return exitCode;
    const bool json = parser.isSet(QStringLiteral("json"));
    // Set before the link is made, so that its debug lines stay out of the JSON.
    SendDebugLinesToStandardError(json);
    ComportSetting setting;
    ItemSelection selection;
    // A preview only looks: the ledger keeps no range for it.
    if (!ReadPortOptions(parser, false, setting) || !PrepareSelection(parser, selection, false))
        return kExitBadInput;
    ItemRows &rows = selection.rows;
    // Asked before the payload is built and before a port is touched; a refusal here ends as bad
    // input, unlike one found by comparing with the unit.
    const QString refusal = WriteRefusal(rows);
    if (!refusal.isEmpty()) {
        PrintMessage(refusal);
        return kExitBadInput;
    }
    uint8_t payload[kWritePayloadRoom];
    int32_t length = 0;
    BuildWritePayload(rows, payload, length);
    const QString payloadHex = PayloadHex(payload, length);
    // In this JSON object toBurn, refused and rows are absent, not null, because no unit was
    // looked at.
    if (setting.portName.isEmpty()) {
        if (json)
            PrintDocument(QJsonObject{{QStringLiteral("payload"), payloadHex}});
        else
            PrintLine(QStringLiteral("payload: ") + payloadHex);
        return kExitDone;
    }

    // The same bytes a write's check would read.
    uint16_t first = uint16_t(payload[0] | (payload[1] << 8));
    // Both addresses are stored low byte first: the bytes 34 12 give 0x34 | 0x12 << 8, which is
    // 0x1234.
    uint16_t last = uint16_t(payload[2] | (payload[3] << 8));
    // Must come before the visit: the read and the judgement below have to use the same first, or
    // unit bytes would be compared at the wrong addresses.
    UnitCheckRange(rows, first, last);
    LinkClient link(setting);
    QByteArray unit;
    const bool visited = link.ReadVisit(first, last, unit);
    // Tests the bytes and not visited: when the read worked but the disconnect failed or a signal
    // came, the preview is still printed and the failure shows in the exit code.
    if (unit.isEmpty())
        return kExitLinkFailed;

    uint8_t reduced[kWritePayloadRoom];
    std::copy(payload, payload + length, reduced);
    int32_t reducedLength = length;
    // first tells the check which address the first byte of unit belongs to. reduced and
    // reducedLength go in as the full payload, and what they hold afterwards is printed only when
    // the write is not refused.
    const PreBurnJudgement judgement = CheckUnitForWrite(
        rows, first, reinterpret_cast<const uint8_t *>(unit.constData()), int(unit.size()), reduced, reducedLength);
    const bool refused = judgement.Refused();

    if (json) {
        QJsonArray array;
        for (const RowJudgement &row : judgement.rows) {
            // An empty unit text stays an empty string here; the table below puts "-" in its
            // place.
            array.append(QJsonObject{{QStringLiteral("meaning"), row.meaning},
                                     {QStringLiteral("bit"), row.bitText},
                                     {QStringLiteral("verdict"), UnitVerdictName(row.verdict)},
                                     {QStringLiteral("unit"), row.unitText},
                                     {QStringLiteral("wanted"), row.wantedText},
                                     {QStringLiteral("toSet"), BitArray(row.bits.toSet)},
                                     {QStringLiteral("alreadySet"), BitArray(row.bits.alreadySet)},
                                     {QStringLiteral("conflicts"), BitArray(row.bits.conflicts)},
                                     {QStringLiteral("notVerifiable"), BitArray(row.bits.unverifiable)}});
        }
        PrintDocument(QJsonObject{
            {QStringLiteral("payload"), payloadHex},
            {QStringLiteral("toBurn"), refused ? QJsonValue() : QJsonValue(PayloadHex(reduced, reducedLength))},
            {QStringLiteral("refused"), refused},
            {QStringLiteral("rows"), array}});
    } else {
        // The headings are the first row of the table, so their nine cells must keep the order of
        // the cells appended for each judged row.
        QVector<QStringList> lines{{QStringLiteral("Meaning"), QStringLiteral("Bit"), QStringLiteral("verdict"),
                                    QStringLiteral("unit"), QStringLiteral("wanted"), QStringLiteral("to set"),
                                    QStringLiteral("already set"), QStringLiteral("conflicts"),
                                    QStringLiteral("not verifiable")}};
        for (const RowJudgement &row : judgement.rows) {
            lines.append({row.meaning, row.bitText, UnitVerdictName(row.verdict),
                          row.unitText.isEmpty() ? QStringLiteral("-") : row.unitText, row.wantedText,
                          BitList(row.bits.toSet), BitList(row.bits.alreadySet), BitList(row.bits.conflicts),
                          BitList(row.bits.unverifiable)});
        }
        PrintColumns(lines);
        PrintLine(QStringLiteral("payload: ") + payloadHex);
        PrintLine(refused ? QStringLiteral("to burn: nothing, the write would be refused")
                          : QStringLiteral("to burn: ") + PayloadHex(reduced, reducedLength));
    }
    // Comes after the output, so a refusal still shows the rows that led to it. Being tested
    // before visited, it prints its message even when the visit did not end well.
    if (refused) {
        PrintMessage(PreBurnConflictMessage(judgement));
        return kExitLinkFailed;
    }
    return visited ? kExitDone : kExitLinkFailed;
}
