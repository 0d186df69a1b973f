#pragma once

#include <QString>

// Receives every debug line of the link. Level 5: a step starts, 4: success,
// 2: failure.
class COnDebugListener
{
public:
    virtual ~COnDebugListener() = default;
    virtual void OnDebugInfo(QString line, int level) = 0;
};
