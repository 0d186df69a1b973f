#include "widgets/Prompts.h"

#include <QAbstractButton>
#include <QFileDialog>
#include <QInputDialog>
#include <QLineEdit>

const char *const kAppCaption = "Fusemark";

namespace {
MessageHandler &messageHandler()
{
    static MessageHandler handler;
    return handler;
}
PasswordHandler &passwordHandler()
{
    static PasswordHandler handler;
    return handler;
}

OpenFileHandler &openFileHandler()
{
    static OpenFileHandler handler;
    return handler;
}
} // namespace

QMessageBox::StandardButton ShowMessage(const MessageRequest &request)
{
    if (messageHandler())
        return messageHandler()(request);
    QMessageBox box(request.icon, request.caption.isEmpty() ? QString::fromLatin1(kAppCaption) : request.caption,
                    request.text, request.buttons, request.parent);
    for (auto it = request.buttonTexts.cbegin(); it != request.buttonTexts.cend(); ++it)
        if (QAbstractButton *button = box.button(it.key()))
            button->setText(it.value());
    if (request.defaultButton != QMessageBox::NoButton)
        box.setDefaultButton(request.defaultButton);
    return QMessageBox::StandardButton(box.exec());
}

QMessageBox::StandardButton ShowMessage(QWidget *parent, const QString &text, QMessageBox::Icon icon)
{
    MessageRequest request;
    request.parent = parent;
    request.text = text;
    request.caption = QString::fromLatin1(kAppCaption);
    request.icon = icon;
    return ShowMessage(request);
}

std::unique_ptr<QFileDialog> MakeOpenFileDialog(const OpenFileRequest &request)
{
    auto dialog = std::make_unique<QFileDialog>(request.parent, request.caption, QString(), request.filter);
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setOption(QFileDialog::ReadOnly, false);
    if (!request.defaultSuffix.isEmpty())
        dialog->setDefaultSuffix(request.defaultSuffix);
    // A pattern such as "*.hex" stands in the name field as it is; the Open
    // button stays off until a file that exists is chosen.
    if (!request.initialName.isEmpty())
        dialog->selectFile(request.initialName);
    return dialog;
}

QString ChooseOpenFile(const OpenFileRequest &request)
{
    if (openFileHandler())
        return openFileHandler()(request);
    const std::unique_ptr<QFileDialog> dialog = MakeOpenFileDialog(request);
    if (dialog->exec() != QDialog::Accepted || dialog->selectedFiles().isEmpty())
        return {};
    return dialog->selectedFiles().constFirst();
}

void SetMessageHandler(MessageHandler handler) { messageHandler() = std::move(handler); }
void SetOpenFileHandler(OpenFileHandler handler) { openFileHandler() = std::move(handler); }
void SetPasswordHandler(PasswordHandler handler) { passwordHandler() = std::move(handler); }

bool AskPassword(const PasswordRequest &request, QString &password)
{
    if (passwordHandler())
        return passwordHandler()(request, password);
    bool ok = false;
    password = QInputDialog::getText(request.parent, QString::fromLatin1(kAppCaption), request.text,
                                     QLineEdit::Password, QString(), &ok);
    return ok;
}
