#pragma once

#include <QDialog>

class COnInfoListener;
class CLimitEdit;
class QLineEdit;
class QPushButton;

// Dialog 133: inserts a new item row or changes one. It never touches the list;
// it reads and stores rows only through the listener.
class CListItemContentDlg : public QDialog
{
    Q_OBJECT

public:
    enum Mode : int { kModeInsert = 0, kModeModify = 1 };
    enum ControlId : int {
        kIdOk = 1,
        kIdCancel = 2,
        kIdStartBit = 1005,
        kIdEndBit = 1006,
        kIdDescription = 1007,
        kIdMeaning = 1008,
        kIdValue = 1009
    };

    // row: the row to modify, or the position of the new row.
    CListItemContentDlg(COnInfoListener *listener, int mode, int row, QWidget *parent = nullptr);

    // The control with that id (its objectName is the id in decimal), or null.
    QWidget *Control(int id) const;

protected:
    void showEvent(QShowEvent *event) override;

private:
    // Runs once, when the dialog first shows: filters and, in modify mode, the row's texts.
    void OnInitDialog();
    void OnOK();

    COnInfoListener *m_listener;
    int m_mode;
    int m_row;
    bool m_initialised = false;

    QPushButton *m_ok;
    QPushButton *m_cancel;
    CLimitEdit *m_start;
    CLimitEdit *m_end;
    QLineEdit *m_description;
    QLineEdit *m_meaning;
    CLimitEdit *m_value;
};
