// The frame's fixed sizes: what the frame layer reads and builds, and what
// the trace must have room for. Kept apart from frame.h so that the trace,
// which frame.h includes, can use them too.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velkar::frame {

constexpr std::uint8_t kStart = 0xA7;
// The response body (and its check byte) is read into this many bytes, so
// the longest frame that can pass has a length byte of kBodySize - 1.
constexpr std::size_t kBodySize = 40;
constexpr std::size_t kMaxData = 22;
constexpr std::size_t kMaxRequest = kMaxData + 4;
// How many bytes may be read while looking for the start byte.
constexpr int kStartSearch = 5;

}  // namespace velkar::frame
