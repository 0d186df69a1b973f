#pragma once

#include <QDialog>
#include <QVector>

#include "production/PerUnitValues.h"

class ItemRows;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

// "Per unit..." of the item table's menu: whether one row takes a value of
// its own per unit, from a counter (start, end, step, binary or BCD), from
// the lines of a list file or from the code scanned off each unit's label
// (matching a pattern, if one is given), or none. OK checks the input as the
// command line's --counter, --values and --scan do, fits it to the row's bits and to the
// other rows' sources, and refuses it with the reason in the dialog; the
// dialog stays open until the input holds or the operator cancels.
class CPerUnitDlg : public QDialog
{
    Q_OBJECT

public:
    // row: the table's row; current: its source now, or null; others: the
    // sources of the other rows.
    CPerUnitDlg(const ItemRows &rows, int row, const PerUnitSource *current, QVector<PerUnitSource> others,
                QWidget *parent = nullptr);

    // After OK: whether the row takes a value per unit, and from what.
    bool HasSource() const { return m_has; }
    const PerUnitSource &Source() const { return m_source; }

    // For tests: the controls by their object names ("none", "counter",
    // "list", "scan", "start", "end", "step", "bcd", "file", "browse",
    // "pattern", "ok", "cancel"), and the refusal shown.
    QWidget *Control(const QString &name) const;
    QString ErrorText() const;

private:
    void OnBrowse();
    void OnOk();
    void UpdateEnabled();
    void Refuse(const QString &error);

    const ItemRows &m_rows;
    const int m_row;
    const QString m_name;
    const QVector<PerUnitSource> m_others;
    bool m_has = false;
    PerUnitSource m_source;

    QRadioButton *m_none = nullptr;
    QRadioButton *m_counter = nullptr;
    QRadioButton *m_list = nullptr;
    QRadioButton *m_scan = nullptr;
    QLineEdit *m_start = nullptr;
    QLineEdit *m_end = nullptr;
    QLineEdit *m_step = nullptr;
    QCheckBox *m_bcd = nullptr;
    QLineEdit *m_file = nullptr;
    QPushButton *m_browse = nullptr;
    QLineEdit *m_pattern = nullptr;
    QLabel *m_error = nullptr;
};
