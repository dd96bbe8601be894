#pragma once

#include <cstddef>
#include <optional>
#include <string>

// Decoding of one usage-event datagram for quillane-events.
namespace tools {

// Largest inflated event accepted.
inline constexpr size_t kMaxEventInflated = 16 * 1024 * 1024;
// Deepest nesting of arrays and objects accepted; the JSON reader and writer recurse per level.
inline constexpr size_t kMaxEventNesting = 64;

// The datagram must be exactly one complete zlib stream holding one JSON object; the result
// is that object as one compact line without a newline. Nothing, with error filled, for
// anything else (bad zlib, too large, not JSON, nested too deep, not an object).
std::optional<std::string> DecodeEventDatagram(const unsigned char* data, size_t size, std::string& error);

}  // namespace tools
