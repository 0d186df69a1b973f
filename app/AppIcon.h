#pragma once

#include <QIcon>

// The application's icon, drawn rather than loaded so that no binary asset
// has to travel with the program: a chip with a fuse across it.
QIcon FusemarkIcon();
