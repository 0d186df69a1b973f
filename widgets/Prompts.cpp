#include "widgets/Prompts.h"

#include <QAbstractButton>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QInputDialog>
#include <QGridLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScreen>
#include <QScrollBar>
#include <algorithm>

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

CodeHandler &codeHandler()
{
    static CodeHandler handler;
    return handler;
}

OpenFileHandler &openFileHandler()
{
    static OpenFileHandler handler;
    return handler;
}

OpenFileHandler &saveFileHandler()
{
    static OpenFileHandler handler;
    return handler;
}
} // namespace

std::unique_ptr<QMessageBox> MakeMessageBox(const MessageRequest &request)
{
    auto box = std::make_unique<QMessageBox>(request.icon,
                                             request.caption.isEmpty() ? QString::fromLatin1(kAppCaption) : request.caption,
                                             request.text, request.buttons, request.parent);
    for (auto it = request.buttonTexts.cbegin(); it != request.buttonTexts.cend(); ++it)
        if (QAbstractButton *button = box->button(it.key()))
            button->setText(it.value());
    if (request.defaultButton != QMessageBox::NoButton)
        box->setDefaultButton(request.defaultButton);
    if (!request.details.isEmpty()) {
        // Below the text, above the buttons: the box's own grid has the
        // buttons in its last row, so they move down one.
        auto *grid = qobject_cast<QGridLayout *>(box->layout());
        auto *details = new QPlainTextEdit(request.details, box.get());
        details->setObjectName(QStringLiteral("details"));
        details->setReadOnly(true);
        details->setLineWrapMode(QPlainTextEdit::NoWrap);
        const QFontMetrics metrics(details->font());
        const int lines = int(request.details.count(QLatin1Char('\n'))) + 1;
        // As tall as the list, up to half the screen; the rest scrolls.
        int room = 600;
        if (const QScreen *screen = box->screen())
            room = screen->availableGeometry().height() / 2;
        const int frame = 2 * details->frameWidth() + 2 * int(details->document()->documentMargin());
        details->setMinimumHeight(std::min(room, lines * metrics.lineSpacing() + frame));
        int widest = 0;
        for (const QString &line : request.details.split(QLatin1Char('\n')))
            widest = std::max(widest, metrics.horizontalAdvance(line));
        details->setMinimumWidth(std::min(widest + frame + details->verticalScrollBar()->sizeHint().width(), room * 2));
        if (grid) {
            const int last = grid->rowCount() - 1;
            QLayoutItem *buttons = nullptr;
            int column = 0;
            int columnSpan = 1;
            for (int i = 0; i < grid->count(); ++i) {
                int row = 0, rowSpan = 0;
                grid->getItemPosition(i, &row, &column, &rowSpan, &columnSpan);
                if (row == last && grid->itemAt(i)->widget() == box->findChild<QDialogButtonBox *>()) {
                    buttons = grid->takeAt(i);
                    break;
                }
            }
            grid->addWidget(details, last, 0, 1, grid->columnCount());
            if (buttons)
                grid->addItem(buttons, last + 1, column, 1, columnSpan);
        }
    }
    return box;
}

QMessageBox::StandardButton ShowMessage(const MessageRequest &request)
{
    if (messageHandler())
        return messageHandler()(request);
    const std::unique_ptr<QMessageBox> box = MakeMessageBox(request);
    return QMessageBox::StandardButton(box->exec());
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

QString ChooseSaveFile(const OpenFileRequest &request)
{
    if (saveFileHandler())
        return saveFileHandler()(request);
    const std::unique_ptr<QFileDialog> dialog = MakeOpenFileDialog(request);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    if (dialog->exec() != QDialog::Accepted || dialog->selectedFiles().isEmpty())
        return {};
    return dialog->selectedFiles().constFirst();
}

void SetMessageHandler(MessageHandler handler) { messageHandler() = std::move(handler); }
void SetOpenFileHandler(OpenFileHandler handler) { openFileHandler() = std::move(handler); }
void SetSaveFileHandler(OpenFileHandler handler) { saveFileHandler() = std::move(handler); }
void SetPasswordHandler(PasswordHandler handler) { passwordHandler() = std::move(handler); }
void SetCodeHandler(CodeHandler handler) { codeHandler() = std::move(handler); }

bool AskCode(const CodeRequest &request, QString &code)
{
    bool ok = false;
    if (codeHandler()) {
        ok = codeHandler()(request, code);
    } else {
        const QString text = request.refused.isEmpty() ? request.text : request.refused + QStringLiteral("\n\n") + request.text;
        code = QInputDialog::getText(request.parent, QString::fromLatin1(kAppCaption), text, QLineEdit::Normal, QString(), &ok);
    }
    code = code.trimmed();
    return ok;
}

bool AskPassword(const PasswordRequest &request, QString &password)
{
    if (passwordHandler())
        return passwordHandler()(request, password);
    bool ok = false;
    password = QInputDialog::getText(request.parent, QString::fromLatin1(kAppCaption), request.text,
                                     QLineEdit::Password, QString(), &ok);
    return ok;
}
