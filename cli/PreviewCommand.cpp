#include "cli/CliOutput.h"
#include "cli/CommandLine.h"
#include "cli/Commands.h"
#include "cli/HeadlessLink.h"
#include "cli/ItemSelection.h"
#include "cli/RowBits.h"
#include "image/WriteImageBuilder.h"
#include "items/WriteCheck.h"

namespace {

QString PayloadLine(const ItemRows &rows)
{
    uint8_t payload[kWritePayloadRoom];
    int32_t length = 0;
    BuildWritePayload(rows, payload, length);
    return QStringLiteral("payload: ")
           + QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(payload), length).toHex(' '));
}

} // namespace

int RunPreviewCommand(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Shows what a write with the same options would do; nothing is written.\n"
        "With --port: connects, reads OTP bytes 0 to 127, disconnects and prints one line per ticked\n"
        "item: Meaning, Bit, \"to set\" (bits the write would program), \"already set\", \"conflicts\"\n"
        "(bits the item wants 0 that are already 1 and can never be cleared) and \"not verifiable\"\n"
        "(bits beyond byte 127, which are never read); bit lists are written high first, runs as H:L,\n"
        "\"-\" for none. Then the payload line, and on standard error one line per conflicting item.\n"
        "Without --port: a dry run that prints only \"payload: \" and the write payload's bytes in\n"
        "lower-case hex, and touches no port.\n"
        "Exit 0 done, 1 the device or link failed or Ctrl-C, 2 bad arguments or input."));
    AddPortOptions(parser);
    AddSelectionOptions(parser);
    int exitCode = kExitBadInput;
    if (!ParseCommand(parser, arguments, exitCode))
        return exitCode;
    ComportSetting setting;
    ItemSelection selection;
    if (!ReadPortOptions(parser, false, setting) || !PrepareSelection(parser, selection))
        return kExitBadInput;
    ItemRows &rows = selection.rows;
    const QString refusal = WriteRefusal(rows);
    if (!refusal.isEmpty()) {
        PrintMessage(refusal);
        return kExitBadInput;
    }
    if (setting.portName.isEmpty()) {
        PrintLine(PayloadLine(rows));
        return kExitDone;
    }

    HeadlessLink link(rows, setting);
    bool read = false;
    const bool visited = link.ReadVisit(read);
    if (!read)
        return kExitLinkFailed;

    QVector<QStringList> lines{{QStringLiteral("Meaning"), QStringLiteral("Bit"), QStringLiteral("to set"),
                                QStringLiteral("already set"), QStringLiteral("conflicts"),
                                QStringLiteral("not verifiable")}};
    QStringList conflicting;
    for (int row = 0; row < rows.rowCount(); ++row) {
        if (!rows.isTicked(row))
            continue;
        const RowBits bits = CompareRow(rows, row, link.LastRead());
        lines.append({rows.text(row, kColMeaning), rows.text(row, kColBit), BitList(bits.toSet),
                      BitList(bits.alreadySet), BitList(bits.conflicts), BitList(bits.unverifiable)});
        if (!bits.conflicts.isEmpty())
            conflicting << QStringLiteral("Conflict: %1 wants bits %2 as 0, but they are already 1 and cannot be cleared")
                               .arg(rows.text(row, kColMeaning), BitList(bits.conflicts));
    }
    PrintColumns(lines);
    PrintLine(PayloadLine(rows));
    for (const QString &line : conflicting)
        PrintMessage(line);
    return visited ? kExitDone : kExitLinkFailed;
}
