#pragma once

// Included by the widget tests, and only for this effect: under
// ThreadSanitizer Qt's global thread pool gets a single thread.
//
// Qt's raster engine fills large areas in pieces on that pool whenever a
// header view or the style paints. The pool's threads then hand their own
// bookkeeping to one another under a futex-based lock ThreadSanitizer cannot
// see, in a local function of libQt6Core without a symbol, so no suppression
// can name it without naming all of QtCore. With one pool thread painting
// still goes through the pool, but no two pool threads meet. None of our
// code runs on that pool, so nothing of ours goes unwatched.

#include <QThreadPool>

#include "threading/ThreadHandover.h"

namespace {

[[maybe_unused]] const bool kOnePoolThreadUnderTsan = [] {
#ifdef FUSEMARK_TSAN
    QThreadPool::globalInstance()->setMaxThreadCount(1);
#endif
    return true;
}();

} // namespace
