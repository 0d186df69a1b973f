#pragma once

#include <QString>
#include <cstdint>

#include "items/ListItemContent.h"
#include "link/CommandCode.h"
#include "link/ComportSetting.h"

// Everything the link worker and the dialogs need from the main window, and
// everything they hand back. The worker calls it on its own thread.
class COnInfoListener
{
public:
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

    // Connect: the port could not be opened or set up. reason is one
    // sentence for the operator, port path and cause ("no such port",
    // "not a serial port", "busy", "permission denied" with what to do).
    // The pane's line stays "OpenPort Fail!"; this comes just before it.
    virtual void OnOpenPortFail(QString reason) { (void)reason; }
};
