#include "app/CLedgerDlg.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "widgets/Prompts.h"

CLedgerDlg::CLedgerDlg(const QString &current, QWidget *parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("MAC Ledger"));
    auto *layout = new QVBoxLayout(this);
    auto *text = new QLabel(QStringLiteral(
        "Where this station keeps every MAC address it hands out, so that no address goes to two units.\n"
        "An SQLite file keeps them for this station; a PostgreSQL database shares them with a line of\n"
        "stations: postgresql://user@host[:port]/dbname. Its password comes from the field below, PGPASSWORD\n"
        "or ~/.pgpass, or is asked for, and is kept only until the program ends."));
    layout->addWidget(text);
    m_edit = new QLineEdit(current);
    m_edit->setMinimumWidth(m_edit->fontMetrics().averageCharWidth() * 70);
    layout->addWidget(m_edit);
    auto *passwordRow = new QHBoxLayout;
    auto *passwordName = new QLabel(QStringLiteral("Password"));
    m_password = new QLineEdit;
    m_password->setEchoMode(QLineEdit::Password);
    m_password->setPlaceholderText(QStringLiteral("PostgreSQL only; empty: PGPASSWORD, ~/.pgpass or asked"));
    passwordName->setBuddy(m_password);
    passwordRow->addWidget(passwordName);
    passwordRow->addWidget(m_password, 1);
    layout->addLayout(passwordRow);
    connect(m_edit, &QLineEdit::textEdited, this, &CLedgerDlg::MovePasswordOut);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    QPushButton *standard = buttons->addButton(QStringLiteral("Default"), QDialogButtonBox::ResetRole);
    connect(standard, &QPushButton::clicked, this, [this] { m_edit->setText(DefaultLedgerPath()); });
    connect(buttons, &QDialogButtonBox::accepted, this, &CLedgerDlg::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &CLedgerDlg::reject);
    layout->addWidget(buttons);
}

namespace {

// Where the URI's host part ends (its '/', '?' or '@', or the end), for a
// text that begins with a PostgreSQL scheme; -1 for any other text.
int AuthorityEnd(const QString &text, int &schemeEnd)
{
    schemeEnd = -1;
    for (const QLatin1String prefix : {QLatin1String("postgresql://"), QLatin1String("postgres://")}) {
        if (text.startsWith(prefix))
            schemeEnd = int(prefix.size());
    }
    if (schemeEnd < 0)
        return -1;
    int end = int(text.size());
    for (const QChar stop : {QLatin1Char('/'), QLatin1Char('?'), QLatin1Char('@')}) {
        const int at = int(text.indexOf(stop, schemeEnd));
        if (at >= 0)
            end = std::min(end, at);
    }
    return end;
}

} // namespace

void CLedgerDlg::MovePasswordOut()
{
    const QString text = m_edit->text();
    int scheme = -1;
    const int end = AuthorityEnd(text, scheme);
    const bool userDone = end >= 0 && end < int(text.size()) && text.at(end) == QLatin1Char('@');

    // A password on its way after "user:": each letter goes on to the
    // masked field until the '@' that ends it.
    if (!m_typingAfter.isEmpty() && text.startsWith(m_typingAfter) && end >= int(m_typingAfter.size())) {
        const QString user = m_typingAfter;
        if (!userDone || end > int(user.size())) {
            m_password->setText(m_password->text() + text.mid(user.size(), end - user.size()));
            m_edit->setText(user + text.mid(end));
            m_edit->setCursorPosition(int(user.size()));
            if (!userDone)
                return;
        }
        // "user:@": the colon goes too.
        m_typingAfter.clear();
        const QString now = m_edit->text();
        m_edit->setText(now.left(user.size() - 1) + now.mid(user.size()));
        m_edit->setCursorPosition(int(user.size()));
        return;
    }
    m_typingAfter.clear();

    // A URI that reads as a ledger with a password (pasted, or typed to its
    // end): exactly what the parser takes for the password moves, and the
    // URI is shown as the parser rebuilds it without it.
    QString error;
    LedgerSpec parsed;
    if (ParseLedgerSpec(text, parsed, error) && parsed.kind == LedgerSpec::Postgres && !parsed.password.isEmpty()) {
        m_password->setText(parsed.password);
        m_edit->setText(parsed.Display());
        return;
    }
    // "scheme://user:" and then anything but a port's digits: a password
    // begins.
    if (end < 0 || userDone || text.mid(scheme, 1) == QLatin1String("["))
        return;
    const int colon = int(text.indexOf(QLatin1Char(':'), scheme));
    if (colon < 0 || colon >= end)
        return;
    const QString after = text.mid(colon + 1, end - colon - 1);
    const bool digits = std::all_of(after.cbegin(), after.cend(), [](QChar c) { return c.isDigit(); });
    if (after.isEmpty() || digits)
        return;
    m_typingAfter = text.left(colon + 1);
    m_password->setText(after);
    m_edit->setText(m_typingAfter + text.mid(end));
    m_edit->setCursorPosition(int(m_typingAfter.size()));
}

void CLedgerDlg::accept()
{
    QString error;
    if (!ParseLedgerSpec(m_edit->text(), m_spec, error)) {
        ::ShowMessage(this, error, QMessageBox::Warning);
        return;
    }
    // The masked field's password stands for the server's; a file has none.
    if (m_spec.kind == LedgerSpec::Postgres && !m_password->text().isEmpty())
        m_spec.password = m_password->text();
    QDialog::accept();
}
