// The rows that take a value of their own per unit: set through "Per unit..."
// in the table's menu, marked in the table, kept in the settings, their pools
// numbered by the ledger before a press starts a unit, and handed out by a
// supply of the line's own on the ledger's connection, as addresses are.

#include "app/CFusemarkDlg.h"

#include <QSettings>

#include <utility>

#include "items/ui/CItemTable.h"
#include "items/ui/CPerUnitDlg.h"
#include "ledger/LedgerService.h"
#include "ledger/MacLedger.h"
#include "ledger/MacSupply.h"
#include "ledger/SharedLedger.h"
#include "widgets/Prompts.h"

namespace {

const char *const kPerUnitKey = "production/perUnit";

// A source as its settings line keeps it: the command line's option, after
// which of the three it is (and a list's content's digest, so that a list
// file changed since is never taken up as the one chosen; a scanned code's
// pattern after the first '=', as typed).
QString SettingsLine(const PerUnitSource &source)
{
    if (source.kind == PerUnitSource::Kind::Scan)
        return QStringLiteral("scan %1=%2").arg(source.row, source.pattern);
    if (source.kind == PerUnitSource::Kind::List)
        return QStringLiteral("values %1 %2=%3").arg(source.sha256, source.row, source.path);
    QString line = QStringLiteral("counter %1=%2:%3:%4").arg(source.row).arg(source.start).arg(source.end).arg(source.step);
    if (source.bcd)
        line += QStringLiteral(":bcd");
    return line;
}

struct NumberedPools
{
    QVector<int> pools;
    QString error;
};

} // namespace

void CFusemarkDlg::OpenPerUnitDialog(int row)
{
    if (m_operatorMode)
        return;
    const QString name = m_itemList->text(row, kColMeaning);
    if (name.isEmpty()) {
        ::ShowMessage(this, QStringLiteral("The row has no Meaning: name it (Modify item) before it takes a value per unit."),
                      QMessageBox::Warning);
        return;
    }
    const PerUnitSource *current = nullptr;
    QVector<PerUnitSource> others;
    for (const PerUnitSource &source : m_perUnit) {
        if (source.row == name)
            current = &source;
        else
            others << source;
    }
    CPerUnitDlg dialog(*m_itemList, row, current, others, this);
    if (dialog.exec() != QDialog::Accepted)
        return;
    others.reserve(others.size() + 1);
    if (dialog.HasSource()) {
        others << dialog.Source();
        PostDebugLine(QStringLiteral("Per unit: %1").arg(dialog.Source().Describe()), 4);
    } else if (current) {
        PostDebugLine(QStringLiteral("Per unit: %1 keeps its own value in every unit").arg(name), 4);
    }
    m_perUnit = others;
    ShowPerUnitMarks();
    SavePerUnit();
}

bool CFusemarkDlg::AskWriteCodes()
{
    m_writeCodes.clear();
    QString refusal;
    for (const PerUnitSource &source : PlanPerUnit(refusal)) {
        if (source.kind != PerUnitSource::Kind::Scan)
            continue;
        CodeRequest request;
        request.parent = this;
        request.text = QStringLiteral("Scan the code for %1 of the unit on %2:").arg(source.row, PortName());
        for (;;) {
            QString code;
            if (!AskCode(request, code))
                return false;
            // A misread label is scanned again; it is no unit.
            if (CheckScannedCode(source, code, request.refused)) {
                m_writeCodes.insert(source.row, code);
                break;
            }
            request.refused = QStringLiteral("Not taken: %1.").arg(request.refused);
            PostDebugLine(request.refused, 3);
        }
    }
    return true;
}

void CFusemarkDlg::ShowPerUnitMarks()
{
    QHash<QString, QString> marks;
    for (const PerUnitSource &source : m_perUnit)
        marks.insert(source.row, source.Describe());
    m_itemList->SetPerUnitRows(marks);
}

QVector<PerUnitSource> CFusemarkDlg::PlanPerUnit(QString &refusal) const
{
    refusal.clear();
    QVector<PerUnitSource> sources;
    const bool numbered = m_poolsLedger && m_poolsLedger == m_ledger->Shared();
    for (PerUnitSource source : m_perUnit) {
        // An unticked row is not written: its source waits.
        if (TickedRowNamed(*m_itemList, source.row) < 0)
            continue;
        QString error;
        if (!FitSourceToRows(*m_itemList, source, error)) {
            if (refusal.isEmpty())
                refusal = QStringLiteral("The row %1 cannot take its value per unit: %2.").arg(source.row, error);
            continue;
        }
        source.pool = numbered ? m_pools.value(source.PoolName(), 0) : 0;
        sources << source;
    }
    QString error;
    if (refusal.isEmpty() && !CheckSourcesApart(*m_itemList, sources, error))
        refusal = QStringLiteral("The per-unit values cannot be used: %1.").arg(error);
    return sources;
}

void CFusemarkDlg::NumberValuePools(std::function<void(const QString &error)> done)
{
    QString refusal;
    const QVector<PerUnitSource> sources = PlanPerUnit(refusal);
    const std::shared_ptr<SharedLedger> ledger = m_ledger->Shared();
    QStringList names;
    for (const PerUnitSource &source : sources) {
        if (source.pool <= 0)
            names << source.PoolName();
    }
    if (names.isEmpty()) {
        done(QString());
        return;
    }
    // The numbers are the ledger's: the same pool on every station that
    // shares it, so that none hands out a value another has.
    m_ledger->Ask(
        [names](MacLedger &mac) {
            NumberedPools numbered;
            for (const QString &name : names) {
                int pool = 0;
                if (!mac.ValuePool(name, pool)) {
                    numbered.error = QStringLiteral("The MAC ledger could not number the per-unit values (%1): %2")
                                         .arg(name, mac.Error());
                    break;
                }
                numbered.pools << pool;
            }
            return numbered;
        },
        [this, names, ledger, done = std::move(done)](const NumberedPools &numbered) {
            if (numbered.error.isEmpty()) {
                if (m_poolsLedger != ledger) {
                    m_poolsLedger = ledger;
                    m_pools.clear();
                }
                for (int i = 0; i < names.size(); ++i)
                    m_pools.insert(names.at(i), numbered.pools.at(i));
            } else {
                PostDebugLine(numbered.error, 2);
            }
            done(numbered.error);
        });
}

std::vector<std::shared_ptr<UnitSupply>> CFusemarkDlg::ValueSupplies()
{
    QString refusal;
    const size_t count = size_t(PlanPerUnit(refusal).size());
    const std::shared_ptr<SharedLedger> ledger = m_ledger->Shared();
    // Of the ledger Supply() hands addresses out of; the ones of a ledger
    // given up end off the GUI thread, as its supply does.
    if (!m_valueSupplies.empty() && m_valueSupplies.front()->Ledger() != ledger) {
        for (std::shared_ptr<MacSupply> &supply : m_valueSupplies)
            m_lineEnds.End(std::move(supply));
        m_valueSupplies.clear();
    }
    while (m_valueSupplies.size() < count)
        m_valueSupplies.push_back(std::make_shared<MacSupply>(ledger, false));
    return std::vector<std::shared_ptr<UnitSupply>>(m_valueSupplies.begin(), m_valueSupplies.begin() + std::ptrdiff_t(count));
}

void CFusemarkDlg::SavePerUnit()
{
    if (!m_settings)
        return;
    QStringList lines;
    for (const PerUnitSource &source : m_perUnit)
        lines << SettingsLine(source);
    m_settings->setValue(QString::fromLatin1(kPerUnitKey), lines);
}

void CFusemarkDlg::RestorePerUnit(QSettings &settings)
{
    m_perUnit.clear();
    for (const QString &line : settings.value(QString::fromLatin1(kPerUnitKey)).toStringList()) {
        PerUnitSource source;
        QString error = QStringLiteral("unreadable settings line \"%1\"").arg(line);
        bool read = false;
        if (line.startsWith(QLatin1String("counter "))) {
            read = ParseCounterSource(line.mid(8), source, error);
        } else if (line.startsWith(QLatin1String("scan "))) {
            const QString option = line.mid(5);
            const int equals = int(option.indexOf(QLatin1Char('=')));
            read = equals > 0 && MakeScanSource(option.left(equals), option.mid(equals + 1), source, error);
        } else if (line.startsWith(QLatin1String("values "))) {
            const QString sha256 = line.mid(7).section(QLatin1Char(' '), 0, 0);
            read = LoadListSource(line.mid(7).section(QLatin1Char(' '), 1), source, error);
            if (read && source.sha256 != sha256) {
                read = false;
                error = QStringLiteral("the value list %1 of %2 has changed since it was chosen: choose it again "
                                       "(Per unit... in the table's menu)")
                            .arg(source.path, source.row);
            }
        }
        // A list file gone or changed since is told, not used unseen.
        if (!read) {
            PostDebugLine(QStringLiteral("Per unit: not taken up again: %1").arg(error), 2);
            continue;
        }
        m_perUnit << source;
        PostDebugLine(QStringLiteral("Per unit: %1").arg(source.Describe()), 4);
    }
    ShowPerUnitMarks();
}
