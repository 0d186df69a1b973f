#pragma once

#include <QFont>
#include <QRect>

// Dialog layouts are given in dialog units: a quarter of the dialog font's
// average character width horizontally, an eighth of its height vertically.
class DialogUnits
{
public:
    explicit DialogUnits(const QFont &font);

    int x(int du) const;
    int y(int du) const;
    QRect rect(int left, int top, int width, int height) const;

private:
    double m_baseX;
    double m_baseY;
};
