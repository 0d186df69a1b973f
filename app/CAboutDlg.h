#pragma once

#include <QDialog>

// The About box: the application's icon, one line of text and OK.
class CAboutDlg : public QDialog
{
    Q_OBJECT
public:
    explicit CAboutDlg(QWidget *parent = nullptr);
};
