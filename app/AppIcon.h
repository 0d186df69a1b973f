#pragma once

#include <QIcon>

class QPainter;

// The application's icon, drawn rather than loaded so that no binary asset
// has to travel with the program: a chip with a fuse across it. The icons
// the desktop shows for the installed program are drawn by the same code.
QIcon FusemarkIcon();

// Draws the icon into the square (0, 0, size, size) of any paint device.
void PaintFusemarkIcon(QPainter &painter, int size);
