/*
 * Paints a vector picture laid out on a 32 by 32 grid and renders it at five pixel sizes into one
 * QIcon, so each size is drawn afresh, not resampled.
 */
#include "app/AppIcon.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

void PaintFusemarkIcon(QPainter &p, int size)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    // The real division matters: 16 gives 0.5, so a pin 2 units high becomes 1 pixel, where
    // integer division would give 0.
    p.scale(size / 32.0, size / 32.0);

    // Pins on both sides of the package.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(170, 170, 170));
    for (int i = 0; i < 4; ++i) {
        p.drawRect(QRectF(3, 8 + i * 5, 4, 2));
        p.drawRect(QRectF(25, 8 + i * 5, 4, 2));
    }
    // The package.
    p.setBrush(QColor(30, 60, 120));
    // Painted after the pins, this covers the one unit by which each reaches under its edge.
    p.drawRoundedRect(QRectF(6, 4, 20, 24), 2.5, 2.5);
    // A blown fuse link: two contacts and a broken zigzag between them.
    p.setBrush(QColor(255, 200, 40));
    p.drawRect(QRectF(9, 14, 3, 4));
    p.drawRect(QRectF(20, 14, 3, 4));
    QPen link(QColor(255, 200, 40), 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(link);
    p.setBrush(Qt::NoBrush);
    QPainterPath path;
    path.moveTo(12, 16);
    path.lineTo(14, 13);
    path.lineTo(15.5, 17);
    path.moveTo(16.5, 15);
    path.lineTo(18, 19);
    path.lineTo(20, 16);
    p.drawPath(path);
    // Orientation dot.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(200, 210, 230));
    p.drawEllipse(QRectF(8.5, 6.5, 2.5, 2.5));
    p.restore();
}

namespace {

QPixmap DrawIcon(int size)
{
    QPixmap pixmap(size, size);
    // A new QPixmap starts with undefined pixels; this clears what the drawing leaves uncovered.
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    PaintFusemarkIcon(p, size);
    return pixmap;
}

} // namespace

QIcon FusemarkIcon()
{
    QIcon icon;
    for (int size : {16, 24, 32, 48, 64})
        icon.addPixmap(DrawIcon(size));
    return icon;
}
