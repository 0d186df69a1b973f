#include "items/ui/CPerUnitDlg.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include <utility>

#include "items/ItemRows.h"
#include "widgets/Prompts.h"

namespace {

// The command line's reasons name its option first; the dialog's fields are
// what the operator typed, so the reason alone is told, as a sentence.
QString DialogReason(QString error, const QString &option)
{
    for (const char *flag : {"--counter ", "--values "}) {
        const QString prefix = QLatin1String(flag) + option + QStringLiteral(": ");
        if (error.startsWith(prefix))
            error = error.mid(prefix.size());
    }
    const QString pattern = QStringLiteral("--scan-pattern ");
    if (error.startsWith(pattern))
        error = QStringLiteral("the pattern ") + error.mid(pattern.size());
    if (!error.isEmpty())
        error[0] = error.at(0).toUpper();
    return error;
}

} // namespace

CPerUnitDlg::CPerUnitDlg(const ItemRows &rows, int row, const PerUnitSource *current, QVector<PerUnitSource> others,
                         QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint)
    , m_rows(rows)
    , m_row(row)
    , m_name(rows.text(row, kColMeaning))
    , m_others(std::move(others))
{
    setWindowTitle(QStringLiteral("Per unit: %1").arg(m_name));
    setModal(true);

    auto *what = new QLabel(QStringLiteral("The value %1 (bits %2) takes in each unit, handed out by the MAC ledger "
                                           "once per unit across every station:")
                                .arg(m_name, rows.text(row, kColBit)),
                            this);
    what->setWordWrap(true);
    m_none = new QRadioButton(QStringLiteral("None: the row's own value in every unit"), this);
    m_counter = new QRadioButton(QStringLiteral("Counter"), this);
    m_list = new QRadioButton(QStringLiteral("List file: one value per line, each used once"), this);
    m_scan = new QRadioButton(QStringLiteral("Scanned code: read off each unit's label before the unit is programmed"),
                              this);
    m_start = new QLineEdit(this);
    m_end = new QLineEdit(this);
    m_step = new QLineEdit(QStringLiteral("1"), this);
    m_bcd = new QCheckBox(QStringLiteral("BCD (decimal digits, four bits each)"), this);
    for (QLineEdit *edit : {m_start, m_end, m_step})
        edit->setPlaceholderText(QStringLiteral("decimal, or hexadecimal after 0x"));
    m_file = new QLineEdit(this);
    m_browse = new QPushButton(QStringLiteral("Browse..."), this);
    m_browse->setAutoDefault(false);
    m_pattern = new QLineEdit(this);
    m_pattern->setPlaceholderText(QStringLiteral("any code"));
    m_pattern->setToolTip(QStringLiteral("A regular expression the whole code must match, e.g. SN[0-9]{6}; a code "
                                         "that does not is refused and scanned again"));
    m_error = new QLabel(this);
    m_error->setWordWrap(true);
    m_error->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QPalette red = m_error->palette();
    red.setColor(QPalette::WindowText, QColor(200, 0, 0));
    m_error->setPalette(red);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);

    const std::pair<QWidget *, const char *> names[] = {
        {m_none, "none"}, {m_counter, "counter"}, {m_list, "list"},   {m_start, "start"},
        {m_end, "end"},   {m_step, "step"},       {m_bcd, "bcd"},     {m_file, "file"},
        {m_browse, "browse"}, {m_scan, "scan"},       {m_pattern, "pattern"},
        {buttons->button(QDialogButtonBox::Ok), "ok"},
        {buttons->button(QDialogButtonBox::Cancel), "cancel"}, {m_error, "error"}};
    for (const auto &[widget, name] : names)
        widget->setObjectName(QString::fromLatin1(name));

    auto *counter = new QFormLayout;
    counter->setContentsMargins(24, 0, 0, 0);
    counter->addRow(QStringLiteral("Start"), m_start);
    counter->addRow(QStringLiteral("End"), m_end);
    counter->addRow(QStringLiteral("Step"), m_step);
    counter->addRow(QString(), m_bcd);
    auto *file = new QHBoxLayout;
    file->setContentsMargins(24, 0, 0, 0);
    file->addWidget(m_file, 1);
    file->addWidget(m_browse);
    auto *scan = new QFormLayout;
    scan->setContentsMargins(24, 0, 0, 0);
    scan->addRow(QStringLiteral("Pattern"), m_pattern);

    auto *layout = new QVBoxLayout(this);
    layout->addWidget(what);
    layout->addWidget(m_none);
    layout->addWidget(m_counter);
    layout->addLayout(counter);
    layout->addWidget(m_list);
    layout->addLayout(file);
    layout->addWidget(m_scan);
    layout->addLayout(scan);
    layout->addWidget(m_error);
    layout->addWidget(buttons);
    setMinimumWidth(460);

    if (current && current->kind == PerUnitSource::Kind::Counter) {
        m_counter->setChecked(true);
        m_start->setText(QString::number(current->start));
        m_end->setText(QString::number(current->end));
        m_step->setText(QString::number(current->step));
        m_bcd->setChecked(current->bcd);
    } else if (current && current->kind == PerUnitSource::Kind::Scan) {
        m_scan->setChecked(true);
        m_pattern->setText(current->pattern);
    } else if (current) {
        m_list->setChecked(true);
        m_file->setText(current->path);
    } else {
        m_none->setChecked(true);
    }
    for (QRadioButton *kind : {m_none, m_counter, m_list, m_scan})
        connect(kind, &QRadioButton::toggled, this, &CPerUnitDlg::UpdateEnabled);
    connect(m_browse, &QPushButton::clicked, this, &CPerUnitDlg::OnBrowse);
    connect(buttons, &QDialogButtonBox::accepted, this, &CPerUnitDlg::OnOk);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    UpdateEnabled();
}

QWidget *CPerUnitDlg::Control(const QString &name) const { return findChild<QWidget *>(name); }

QString CPerUnitDlg::ErrorText() const { return m_error->text(); }

void CPerUnitDlg::UpdateEnabled()
{
    for (QWidget *field : {static_cast<QWidget *>(m_start), static_cast<QWidget *>(m_end),
                           static_cast<QWidget *>(m_step), static_cast<QWidget *>(m_bcd)})
        field->setEnabled(m_counter->isChecked());
    m_file->setEnabled(m_list->isChecked());
    m_browse->setEnabled(m_list->isChecked());
    m_pattern->setEnabled(m_scan->isChecked());
    m_error->clear();
}

void CPerUnitDlg::OnBrowse()
{
    OpenFileRequest request;
    request.parent = this;
    request.caption = QStringLiteral("Value list for %1").arg(m_name);
    request.filter = QStringLiteral("Value lists (*.txt *.csv) (*.txt *.csv);;All Files (*.*) (*)");
    request.initialName = m_file->text();
    const QString path = ChooseOpenFile(request);
    if (!path.isEmpty())
        m_file->setText(path);
}

void CPerUnitDlg::Refuse(const QString &error)
{
    m_error->setText(error);
    m_error->show();
}

void CPerUnitDlg::OnOk()
{
    if (m_none->isChecked()) {
        m_has = false;
        accept();
        return;
    }
    PerUnitSource source;
    QString error;
    QString option;
    if (m_counter->isChecked()) {
        if (m_start->text().trimmed().isEmpty() || m_end->text().trimmed().isEmpty()) {
            Refuse(QStringLiteral("Give the counter's start and end."));
            return;
        }
        const QString step = m_step->text().trimmed().isEmpty() ? QStringLiteral("1") : m_step->text().trimmed();
        option = QStringLiteral("%1=%2:%3:%4").arg(m_name, m_start->text().trimmed(), m_end->text().trimmed(), step);
        if (m_bcd->isChecked())
            option += QStringLiteral(":bcd");
        if (!ParseCounterSource(option, source, error)) {
            // The command line's usage names its option's form; here the
            // fields are the form.
            const QString reason = DialogReason(error, option);
            Refuse(reason.startsWith(QLatin1String("Give ROW="))
                       ? QStringLiteral("The start, end and step are whole numbers: decimal, or hexadecimal after 0x.")
                       : reason);
            return;
        }
    } else if (m_scan->isChecked()) {
        // The pattern is taken as typed: a blank in it is part of the codes.
        if (!MakeScanSource(m_name, m_pattern->text(), source, error)) {
            Refuse(DialogReason(error, option));
            return;
        }
    } else {
        if (m_file->text().trimmed().isEmpty()) {
            Refuse(QStringLiteral("Choose the list file."));
            return;
        }
        option = m_name + QLatin1Char('=') + QFileInfo(m_file->text().trimmed()).absoluteFilePath();
        if (!LoadListSource(option, source, error)) {
            Refuse(DialogReason(error, option));
            return;
        }
    }
    // The row is fitted as if ticked: a source may be set before its row is
    // ticked, and counts only once it is.
    MemoryItemRows rows = CopyItemRows(m_rows);
    rows.setTicked(m_row, true);
    QVector<PerUnitSource> all = m_others;
    all << source;
    if (!FitSourceToRows(rows, source, error) || !CheckSourcesApart(rows, all, error)) {
        Refuse(DialogReason(error, option));
        return;
    }
    m_has = true;
    m_source = source;
    accept();
}
