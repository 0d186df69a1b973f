#pragma once

#include <QMap>
#include <QMessageBox>
#include <QString>
#include <functional>
#include <memory>

class QFileDialog;
class QWidget;

// The one place the program asks the user something: message boxes and file
// choosers. Tests replace the handlers to record what would have been shown
// and to answer without blocking. Call on the GUI thread only.

struct MessageRequest
{
    QWidget *parent = nullptr;
    QString text;
    QString caption;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons = QMessageBox::Ok;
    // Words of the box's own for some of its buttons ("Burn" for Ok).
    QMap<QMessageBox::StandardButton, QString> buttonTexts;
    // The button Enter presses; none: the box's own choice.
    QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
    // A list that may be long (rows, ports), shown whole below the text in
    // a field of its own that scrolls, so that the box and its buttons stay
    // on the screen however long it is.
    QString details;
};

struct OpenFileRequest
{
    QWidget *parent = nullptr;
    QString caption;
    QString filter;        // Qt form: "Excel File(*.xlsx;*.xls) (*.xls *.xlsx);;All Files (*.*) (*)"
    QString initialName;   // may be empty
    QString defaultSuffix; // may be empty
};

struct PasswordRequest
{
    QWidget *parent = nullptr;
    QString text; // what the password is for
};

struct CodeRequest
{
    QWidget *parent = nullptr;
    QString text;    // what to scan, "Scan the code for SERIAL_NUMBER ..."
    QString refused; // why the code scanned before was refused, or empty
};

using MessageHandler = std::function<QMessageBox::StandardButton(const MessageRequest &)>;
using OpenFileHandler = std::function<QString(const OpenFileRequest &)>;
// True with the password typed, false when the operator cancelled.
using PasswordHandler = std::function<bool(const PasswordRequest &, QString &password)>;
// True with the code as scanned, false when the operator cancelled.
using CodeHandler = std::function<bool(const CodeRequest &, QString &code)>;

// The application's name, the caption of every box that has none of its own.
extern const char *const kAppCaption;

QMessageBox::StandardButton ShowMessage(const MessageRequest &request);
// A box with an OK button and the application's name as caption.
QMessageBox::StandardButton ShowMessage(QWidget *parent, const QString &text,
                                        QMessageBox::Icon icon = QMessageBox::NoIcon);
// The box ShowMessage shows, not yet shown (a details field, when asked
// for, is the QPlainTextEdit named "details").
std::unique_ptr<QMessageBox> MakeMessageBox(const MessageRequest &request);
// Returns the chosen existing file's full path, or an empty text when cancelled.
QString ChooseOpenFile(const OpenFileRequest &request);
// Returns the full path of the file to write (the request's default suffix
// added when its name has none), or an empty text when cancelled; a file
// there already is replaced only once the user said so.
QString ChooseSaveFile(const OpenFileRequest &request);
// The dialog ChooseOpenFile shows, not yet shown: its filter list reads as the
// request's filter does, and its name field starts with the initial name,
// wildcards included.
std::unique_ptr<QFileDialog> MakeOpenFileDialog(const OpenFileRequest &request);

// Asks for a password in a box whose field shows no character of it; true
// with the password, false when cancelled. The caller keeps it in memory only.
bool AskPassword(const PasswordRequest &request, QString &password);

// Asks for a unit's code (a barcode scanner types it and presses Enter, which
// takes it); true with the code, its blanks around it dropped, false when
// cancelled.
bool AskCode(const CodeRequest &request, QString &code);

// Null restores the real dialogs.
void SetMessageHandler(MessageHandler handler);
void SetOpenFileHandler(OpenFileHandler handler);
void SetSaveFileHandler(OpenFileHandler handler);
void SetPasswordHandler(PasswordHandler handler);
void SetCodeHandler(CodeHandler handler);
