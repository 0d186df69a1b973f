#include "widgets/DialogUnits.h"

#include <QFontMetricsF>
#include <cmath>

DialogUnits::DialogUnits(const QFont &font)
{
    const QFontMetricsF metrics(font);
    // The classic base unit: the average width of the 52 Latin letters.
    m_baseX = metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")) / 52.0;
    m_baseY = metrics.height();
}

int DialogUnits::x(int du) const { return int(std::lround(du * m_baseX / 4.0)); }
int DialogUnits::y(int du) const { return int(std::lround(du * m_baseY / 8.0)); }

QRect DialogUnits::rect(int left, int top, int width, int height) const
{
    return QRect(x(left), y(top), x(width), y(height));
}
