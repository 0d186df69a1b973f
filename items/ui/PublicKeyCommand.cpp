/*
 * Chains the file chooser, the key file reader and ApplyPublicKey, stopping at the first of the
 * two file steps that yields nothing, and shows the texts they return in message boxes.
 */
#include "items/ui/PublicKeyCommand.h"

#include "items/PublicKey.h"
#include "widgets/Prompts.h"

QString LoadPublicKeyCommand(QWidget *parent, ItemRows &rows)
{
    OpenFileRequest request;
    request.parent = parent;
    // Qt reads the pattern from the label's own parentheses.
    request.filter = QStringLiteral("Header Files (*.hex)");
    request.initialName = QStringLiteral("*.hex");
    request.defaultSuffix = QStringLiteral("hex");
    const QString path = ChooseOpenFile(request);
    if (path.isEmpty())
        return {};

    const KeyFileLine key = ReadKeyFileFirstLine(path);
    if (!key.ok) {
        ShowMessage(parent, key.error, QMessageBox::Warning);
        return {};
    }
    const QStringList messages = ApplyPublicKey(rows, key.line);
    for (const QString &message : messages)
        ShowMessage(parent, message);
    // One message from ApplyPublicKey is enough to withhold the path.
    return messages.isEmpty() ? path : QString();
}
