/*
 * Edits one item in a modal dialog laid out in dialog units. The first show sets the input filters
 * and, in modify mode, fetches the row's content from the listener and splits it over the fields.
 * OK checks the bit numbers, joins the fields into a ListItemContent again and passes it to the
 * listener with the row given at construction. The table itself is never touched from here.
 */
#include "items/ui/CListItemContentDlg.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "items/ListItemContent.h"
#include "items/NumberText.h"
#include "items/ui/CLimitEdit.h"
#include "link/COnInfoListener.h"
#include "widgets/DialogUnits.h"
#include "widgets/Prompts.h"

namespace {
// Size of dialog 133 in dialog units.
constexpr int kDialogWidthDu = 238;
constexpr int kDialogHeightDu = 120;

// Positions a control and returns it, so that creation and placement fit in one expression. The id
// becomes the object name, which is how Control() finds it; labels pass 0 and stay unnamed.
template <typename W>
W *placed(W *widget, const DialogUnits &units, int id, int x, int y, int w, int h)
{
    widget->setGeometry(units.rect(x, y, w, h));
    if (id > 0)
        widget->setObjectName(QString::number(id));
    return widget;
}

QLabel *label(QWidget *parent, const DialogUnits &units, const char *text, int x, int y, int w, int h)
{
    return placed(new QLabel(QString::fromLatin1(text), parent), units, 0, x, y, w, h);
}
} // namespace

CListItemContentDlg::CListItemContentDlg(COnInfoListener *listener, int mode, int row, QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint)
    , m_listener(listener)
    , m_mode(mode)
    , m_row(row)
{
    setWindowTitle(QStringLiteral("Dialog"));
    setModal(true);
    const DialogUnits units(font());
    setFixedSize(units.x(kDialogWidthDu), units.y(kDialogHeightDu));

    // Created in the resource's order, which is also the tab order.
    m_ok = placed(new QPushButton(QStringLiteral("OK"), this), units, kIdOk, 68, 98, 50, 14);
    m_ok->setDefault(true);
    m_ok->setAutoDefault(true);
    m_cancel = placed(new QPushButton(QStringLiteral("Cancel"), this), units, kIdCancel, 122, 98, 50, 14);
    m_cancel->setAutoDefault(false);
    label(this, units, "Bit", 16, 18, 9, 8);
    m_start = placed(new CLimitEdit(this), units, kIdStartBit, 55, 16, 61, 14);
    m_end = placed(new CLimitEdit(this), units, kIdEndBit, 131, 16, 61, 14);
    label(this, units, "~", 121, 16, 8, 8);
    label(this, units, "Description", 16, 75, 36, 8);
    m_description = placed(new QLineEdit(this), units, kIdDescription, 56, 73, 166, 14);
    label(this, units, "Meaning", 16, 56, 28, 8);
    m_meaning = placed(new QLineEdit(this), units, kIdMeaning, 55, 54, 166, 14);
    label(this, units, "Write", 16, 37, 18, 8);
    m_value = placed(new CLimitEdit(this), units, kIdValue, 68, 35, 152, 14);
    label(this, units, "0x", 57, 37, 9, 8);

    // States the tab order explicitly by chaining each control to the one before it. Keep this
    // list in step when a control is added.
    QWidget *const order[] = {m_ok, m_cancel, m_start, m_end, m_description, m_meaning, m_value};
    for (size_t i = 1; i < std::size(order); ++i)
        setTabOrder(order[i - 1], order[i]);

    connect(m_ok, &QPushButton::clicked, this, &CListItemContentDlg::OnOK);
    connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
}

QWidget *CListItemContentDlg::Control(int id) const
{
    // Searches direct children only, so inner widgets of a control are never returned. An unknown
    // id gives null.
    return findChild<QWidget *>(QString::number(id), Qt::FindDirectChildrenOnly);
}

void CListItemContentDlg::showEvent(QShowEvent *event)
{
    // A dialog can be hidden and shown again; the flag keeps a second show from overwriting what
    // has been typed.
    if (!m_initialised) {
        m_initialised = true;
        OnInitDialog();
    }
    QDialog::showEvent(event);
}

void CListItemContentDlg::OnInitDialog()
{
    // A limit of 0 means no length limit, so only the kind of character is filtered, and only for
    // typed input.
    m_start->SetLimit(CLimitEdit::kKindDecimal, 0);
    m_end->SetLimit(CLimitEdit::kKindDecimal, 0);
    m_value->SetLimit(CLimitEdit::kKindHex, 0);
    m_ok->setFocus(Qt::OtherFocusReason);

    // In insert mode, or without a listener, the fields start empty.
    if (m_mode != kModeModify || !m_listener)
        return;
    ListItemContent content;
    m_listener->OnGetListItem(content, m_row);

    // "H:L" puts the lowest bit into the start field and the highest into the
    // end field; a Bit text of colons only leaves both empty.
    if (content.bit.contains(u':')) {
        // "7:0" puts 7 into the end field and 0 into the start field. value() gives an empty
        // string for a missing token, so "7:" leaves the start field empty.
        const QStringList tokens = BitTextTokens(content.bit);
        m_end->setText(tokens.value(0));
        m_start->setText(tokens.value(1));
    } else {
        m_start->setText(content.bit);
        m_end->setText(content.bit);
    }
    const QString &write = content.write;
    // The prefix is cut because a fixed "0x" label stands before the field; OnOK puts it back.
    m_value->setText(write.startsWith(QLatin1String("0x"), Qt::CaseInsensitive) ? write.mid(2) : write);
    m_meaning->setText(content.meaning);
    m_description->setText(content.description);
}

void CListItemContentDlg::OnOK()
{
    const QString start = m_start->text();
    const QString end = m_end->text();
    // Compares numbers, not texts: "9" to "10" is accepted although "9" sorts after "10" as text.
    if (start.isEmpty() || end.isEmpty() || DecimalToInt(start) > DecimalToInt(end)) {
        ShowMessage(this, QStringLiteral("Bit is ERROR !"), QMessageBox::Warning);
    } else {
        // Start 0 and end 7 give "7:0", high bit first. Equal numbers give a single bit in the
        // start field's spelling, so "03" and "3" give "03".
        ListItemContent content;
        // The texts stay as typed: leading zeros are kept.
        content.bit = DecimalToInt(start) == DecimalToInt(end) ? start : end + u':' + start;
        const QString value = m_value->text();
        // An empty field stays empty and does not become a bare "0x", which the write check would
        // take for a value.
        content.write = value.isEmpty() ? QString() : QStringLiteral("0x") + value;
        content.meaning = m_meaning->text();
        content.description = m_description->text();
        if (m_listener) {
            // Any mode other than modify inserts.
            if (m_mode == kModeModify)
                m_listener->OnModifyListItem(content, m_row);
            else
                m_listener->OnInsertListItem(content, m_row);
        }
    }
    accept();
}
