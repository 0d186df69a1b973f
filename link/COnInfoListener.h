#pragma once

#include <QString>
#include <cstdint>

#include "items/ListItemContent.h"
#include "link/CommandCode.h"
#include "link/ComportSetting.h"

// What became of one write run's frame, told once per write run, before its
// OnCommandResult. A unit's MAC addresses are settled by it: written when
// Acknowledged, free again when NotSent, uncertain otherwise.
enum class WriteFate {
    NotSent,      // the write frame never left: the pre-burn read failed, the
                  // check refused, the run was stopped or the port failed first
    Acknowledged, // the device accepted the write
    Refused,      // the device answered with its refusal code
    NoAnswer      // the frame went out but no good answer came (time-out,
                  // stop, broken line, a malformed answer)
};

// Everything the link worker and the dialogs need from the main window, and
// everything they hand back. The worker calls it on its own thread.
class COnInfoListener
{
public:
    using WriteFate = ::WriteFate;

    virtual ~COnInfoListener() = default;

    virtual void OnGetComport(QString &portName, LineSettings &line) = 0;
    // Only the port name and the baud rate are taken.
    virtual void OnSetComport(QString portName, LineSettings line) = 0;
    virtual CommandCode OnGetCommand() = 0;
    // payload has room for kMaxPayload (260) bytes; payloadLength never exceeds it.
    virtual void OnGetWriteData(uint8_t *payload, int32_t &payloadLength) = 0;
    virtual void OnGetReadRange(uint16_t &first, uint16_t &last) = 0;
    // data holds dataLength bytes, the read reply's payload after its first four
    // bytes. A short reply may carry fewer bytes than first..last names.
    virtual void OnReadData(uint16_t first, uint16_t last, const uint8_t *data, int dataLength) = 0;
    virtual void OnGetListItem(ListItemContent &out, int row) = 0;
    virtual void OnModifyListItem(ListItemContent content, int row) = 0;
    virtual void OnInsertListItem(ListItemContent content, int row) = 0;
    virtual void OnReserved(uint32_t value) = 0;
    // result: 1 success, 0 failure.
    virtual void OnCommandResult(CommandCode command, int32_t result) = 0;

    // ---- Write-run hooks, all on the worker thread. The defaults keep a
    // listener that knows nothing of them working as before: no check, the
    // payload sent as built, fates and port reasons unheard.
    //
    // Order within one write run: OnGetWriteData, OnWantUnitCheck; when that
    // is true, OnGetCheckRange, a read request for that range (a normal read
    // frame; no READ lines in the pane) and OnCheckUnit with the bytes read;
    // then the write frame, unless something before it failed; OnWriteFate;
    // OnCommandResult.

    // True: look at the unit before the write frame goes out.
    virtual bool OnWantUnitCheck() { return false; }

    // The bytes the check reads. first and last arrive as the payload's
    // range; widen them so that every field the check judges lies inside:
    // a field's zero bytes need not lie in the payload (a MAC address whose
    // low byte is 0 begins a byte above its field). PreBurnCheck's
    // UnitCheckRange does this for a table of rows.
    virtual void OnGetCheckRange(uint16_t &first, uint16_t &last)
    {
        (void)first;
        (void)last;
    }

    // unit: unitLength bytes read from the unit, OTP byte first onward; a
    // short reply may hold fewer than first..last. payload and payloadLength:
    // the write payload as OnGetWriteData built it, room for kMaxPayload
    // bytes; the listener may reduce it to the bits still missing. Returns 1
    // to send the payload as it now stands, 0 to refuse: nothing is sent and
    // the write fails.
    virtual int OnCheckUnit(uint16_t first, uint16_t last, const uint8_t *unit, int unitLength, uint8_t *payload,
                            int32_t &payloadLength)
    {
        (void)first;
        (void)last;
        (void)unit;
        (void)unitLength;
        (void)payload;
        (void)payloadLength;
        return 1;
    }

    virtual void OnWriteFate(WriteFate fate) { (void)fate; }

    // Connect: the port could not be opened or set up. reason is one
    // sentence for the operator, port path and cause ("no such port",
    // "not a serial port", "busy", "permission denied" with what to do).
    // The pane's line stays "OpenPort Fail!"; this comes just before it.
    virtual void OnOpenPortFail(QString reason) { (void)reason; }
};
