#pragma once

#include <QString>

// The five texts of one item row, in column order. The row index never travels
// inside the record: every operation takes it as a separate argument.
struct ListItemContent
{
    QString bit;
    QString read;
    QString write;
    QString meaning;
    QString description;
};
