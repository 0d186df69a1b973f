// The frame parser and the reply checks of all four command classes, fed a
// device's bytes in pieces of any size.
#include <fuzzer/FuzzedDataProvider.h>

#include <memory>

#include "fuzz/FuzzSupport.h"
#include "link/CCommunication.h"
#include "link/Frame.h"

namespace {

std::unique_ptr<CCommunication> MakeCommand(int which)
{
    switch (which) {
    case 0: return std::make_unique<CCommReadConnectOtpCmd>();
    case 1: return std::make_unique<CCommReadOtp>();
    case 2: return std::make_unique<CCommWriteDisconnectOtpCmd>();
    default: return std::make_unique<CCommWriteOtp>();
    }
}

bool CodeBelongsTo(int which, int code)
{
    switch (which) {
    case 0: return code == CCommunication::kReplyConnected || code == CCommunication::kReplyMismatch;
    case 2: return code == CCommunication::kReplyDisconnected || code == CCommunication::kReplyMismatch;
    case 1: return code == CCommunication::kReplyOk || code == CCommunication::kReplyMismatch;
    default:
        return code == CCommunication::kReplyOk || code == CCommunication::kReplyRefused
            || code == CCommunication::kReplyMismatch;
    }
}

// What a frame's own bytes say about it, worked out apart from the parser.
bool WellSummed(const uint8_t *frame, int length)
{
    return length >= kFrameOverhead && FrameChecksum(frame, length - 1) == frame[length - 1];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    const int which = in.ConsumeIntegralInRange(0, 3);
    std::unique_ptr<CCommunication> command = MakeCommand(which);

    // The request: any stored payload that fits goes out as one well-formed
    // frame, and the parser takes it back whole.
    const std::vector<uint8_t> payload = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, kMaxPayload + 2));
    const int stored = command->SetRequestPayload(payload.data(), int32_t(payload.size()));
    FUZZ_CHECK(stored == (payload.size() <= size_t(kMaxPayload) ? 1 : 0));
    uint8_t request[kMaxFrame];
    int32_t requestLength = 0;
    FUZZ_CHECK(command->BuildRequest(request, requestLength) == 1);
    FUZZ_CHECK(requestLength >= kFrameOverhead && requestLength <= kMaxFrame);
    FUZZ_CHECK(request[0] == 0xFF && request[1] == 0xFE);
    FUZZ_CHECK((request[4] | (request[5] << 8)) + kFrameOverhead == requestLength);
    FUZZ_CHECK(WellSummed(request, requestLength));
    {
        FrameParser parser;
        bool complete = false;
        FUZZ_CHECK(parser.Feed(request, requestLength, complete) == requestLength && complete);
        FUZZ_CHECK(parser.FrameLength() == requestLength);
        FUZZ_CHECK(std::equal(request, request + requestLength, parser.Frame()));
    }

    // The reply stream: whatever the device sends, in pieces.
    while (in.remaining_bytes() > 0) {
        const std::vector<uint8_t> piece = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(1, 80));
        if (command->ReceiveBytes(piece.data(), int32_t(piece.size())) != 1)
            continue;
        const int length = command->ReceivedFrameLength();
        FUZZ_CHECK(length >= kFrameOverhead && length <= kMaxFrame);
        const int code = command->CheckReply();
        FUZZ_CHECK(CodeBelongsTo(which, code));
        if (code != CCommunication::kReplyMismatch) {
            // Only a whole, well-summed frame is ever accepted.
            FUZZ_CHECK(command->ReplyPayloadLength() + kFrameOverhead == length);
            FUZZ_CHECK(command->ReplyPayloadLength() >= 1);
        }
    }

    // The same frame in pieces of any size completes exactly once, on its last byte.
    {
        FrameParser parser;
        const QByteArray frame = BuildFrame(uint8_t(which), uint8_t(which + 1), QByteArray(reinterpret_cast<const char *>(data), int(std::min<size_t>(size, kMaxPayload))));
        const auto *bytes = reinterpret_cast<const uint8_t *>(frame.constData());
        int completions = 0;
        for (int at = 0; at < frame.size();) {
            const int step = 1 + (bytes[at] % 7);
            const int count = std::min<int>(step, int(frame.size()) - at);
            bool complete = false;
            const int used = parser.Feed(bytes + at, count, complete);
            FUZZ_CHECK(used == count);
            at += count;
            if (complete) {
                ++completions;
                FUZZ_CHECK(at == frame.size());
            }
        }
        FUZZ_CHECK(completions == 1);
        FUZZ_CHECK(parser.FrameLength() == frame.size());
        FUZZ_CHECK(std::equal(bytes, bytes + frame.size(), parser.Frame()));
    }
    return 0;
}
