#pragma once

// What became of the frame that carried a unit's write. A unit's values are
// settled by it: its MAC addresses become written when Acknowledged, free
// again when NotSent, uncertain otherwise.
enum class WriteFate {
    NotSent,      // the write frame never left: the look at the unit failed or
                  // refused it, the run was stopped or the port failed first
    Acknowledged, // the device accepted the write
    Refused,      // the device answered with its refusal code
    NoAnswer      // the frame went out but no good answer came (time-out,
                  // stop, broken line, a malformed answer)
};
