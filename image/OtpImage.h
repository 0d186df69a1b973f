#pragma once

#include <array>
#include <cstdint>

// The device's whole OTP as bytes: index n is byte address n, and OTP bit b is
// bit b % 8 of byte b / 8, least significant first. Bit numbers come from user
// texts, so they are 64-bit and may lie anywhere; a bit outside the image has no
// place in it and is ignored rather than wrapped onto another address.
struct OtpImage
{
    static constexpr int kBytes = 256;
    static constexpr int64_t kBits = int64_t(kBytes) * 8;

    std::array<uint8_t, kBytes> bytes{};

    static constexpr bool holdsBit(int64_t bit) { return bit >= 0 && bit < kBits; }

    bool bit(int64_t bit) const
    {
        return holdsBit(bit) && (bytes[size_t(bit / 8)] >> (bit % 8)) & 1u;
    }

    // OTP cells can only be programmed from 0 to 1, so the image only ever gains bits.
    void setBit(int64_t bit)
    {
        if (holdsBit(bit))
            bytes[size_t(bit / 8)] = uint8_t(bytes[size_t(bit / 8)] | (1u << (bit % 8)));
    }

    bool operator==(const OtpImage &other) const { return bytes == other.bytes; }
    bool operator!=(const OtpImage &other) const { return bytes != other.bytes; }
};
