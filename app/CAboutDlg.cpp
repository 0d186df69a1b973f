/*
 * Builds a fixed-size dialog in its constructor, placing the children in dialog units taken from
 * the font so the layout follows the text size; as children of the dialog they are deleted with
 * it.
 */
#include "app/CAboutDlg.h"

#include <QLabel>
#include <QPushButton>

#include "FusemarkBuild.h"
#include "app/AppIcon.h"
#include "widgets/DialogUnits.h"
#include "widgets/ProportionalLayout.h"
#include "widgets/ResourceIds.h"

CAboutDlg::CAboutDlg(QWidget *parent) : QDialog(parent)
{
    // The window carries the application's name, not "About Fusemark".
    setWindowTitle(QStringLiteral("Fusemark"));
    setWindowIcon(FusemarkIcon());
    const DialogUnits du(font());
    setFixedSize(du.x(170), du.y(62));

    auto *icon = new QLabel(this);
    icon->setPixmap(FusemarkIcon().pixmap(32, 32));
    // Only the position scales with the font; the size stays at 32 to match the pixmap.
    icon->setGeometry(du.x(14), du.y(14), 32, 32);

    auto *text = new QLabel(QStringLiteral("Fusemark, Version %1").arg(QLatin1String(kFusemarkVersion)), this);
    text->setGeometry(du.rect(42, 14, 114, 8));
    // Where 8 units are too low for the font, the label grows to its hint.
    text->resize(text->width(), qMax(text->height(), text->sizeHint().height()));
    ProportionalLayout::SetControlId(text, kIdAboutText);

    auto *ok = new QPushButton(QStringLiteral("OK"), this);
    ok->setGeometry(du.rect(113, 41, 50, 14));
    ok->setDefault(true);
    ProportionalLayout::SetControlId(ok, 1);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
}
