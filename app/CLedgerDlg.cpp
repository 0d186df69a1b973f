#include "app/CLedgerDlg.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "widgets/Prompts.h"

CLedgerDlg::CLedgerDlg(const QString &current, QWidget *parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("MAC Ledger"));
    auto *layout = new QVBoxLayout(this);
    auto *text = new QLabel(QStringLiteral(
        "Where this station keeps every MAC address it hands out, so that no address goes to two units.\n"
        "An SQLite file keeps them for this station; a PostgreSQL database shares them with a line of\n"
        "stations: postgresql://user@host[:port]/dbname. Its password comes from PGPASSWORD or ~/.pgpass,\n"
        "or is asked for and kept only until the program ends."));
    layout->addWidget(text);
    m_edit = new QLineEdit(current);
    m_edit->setMinimumWidth(m_edit->fontMetrics().averageCharWidth() * 70);
    layout->addWidget(m_edit);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    QPushButton *standard = buttons->addButton(QStringLiteral("Default"), QDialogButtonBox::ResetRole);
    connect(standard, &QPushButton::clicked, this, [this] { m_edit->setText(DefaultLedgerPath()); });
    connect(buttons, &QDialogButtonBox::accepted, this, &CLedgerDlg::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &CLedgerDlg::reject);
    layout->addWidget(buttons);
}

void CLedgerDlg::accept()
{
    QString error;
    if (!ParseLedgerSpec(m_edit->text(), m_spec, error)) {
        ::ShowMessage(this, error, QMessageBox::Warning);
        return;
    }
    QDialog::accept();
}
