#pragma once

#include <QString>
#include <QVector>
#include <cstdint>
#include <functional>

// Where automatic mode finds the addresses it shows when no address may be
// handed out twice: the MAC ledger, which may live on another thread or
// another machine. An answer may therefore come later than the question.
class MacAddressSource
{
public:
    struct Answer
    {
        bool ok = false;
        QVector<uint64_t> free; // ascending; fewer than asked when the range is nearly used up
        QString error;          // for the operator, when not ok
        QString note;           // for the operator, ok or not: what the ledger did besides
    };
    using Done = std::function<void(const Answer &)>;

    virtual ~MacAddressSource() = default;

    // Records [first, last] as applied and finds its lowest count addresses
    // that may be handed out. done runs once, on the asking thread, before
    // this returns or later.
    virtual void ApplyRange(uint64_t first, uint64_t last, int count, Done done) = 0;
    // The lowest count addresses of [first, last] that may be handed out now.
    virtual void FindFree(uint64_t first, uint64_t last, int count, Done done) = 0;
};
