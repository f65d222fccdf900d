#ifndef MIBBET_TESTS_FRAME_BYTES_H
#define MIBBET_TESTS_FRAME_BYTES_H

#include "ir/frames.h"

#include <cstdint>
#include <initializer_list>
#include <vector>

// What a line carries for whole transmissions of codes, one after another:
// each code's frame twelve times.
inline std::vector<std::uint8_t> transmissionBytes(const std::vector<int>& codes)
{
    std::vector<std::uint8_t> bytes;
    for (const int code : codes) {
        for (int i = 0; i < 12; ++i)
            bytes.insert(bytes.end(), irFrame(code).begin(), irFrame(code).end());
    }
    return bytes;
}

inline std::vector<std::uint8_t> transmissionBytes(std::initializer_list<int> codes)
{
    return transmissionBytes(std::vector<int>(codes));
}

#endif
