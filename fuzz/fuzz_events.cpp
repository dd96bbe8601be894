// The events sink's datagram decoding on any bytes, and on any bytes deflated (so the JSON
// reader is reached often): never a crash, and what it accepts is one line holding an object.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "tools/event_datagram.h"

namespace {

void Check(const unsigned char* data, std::size_t size)
{
    std::string error;
    std::optional<std::string> line = tools::DecodeEventDatagram(data, size, error);
    if (line ? (line->empty() || line->front() != '{' || line->find('\n') != std::string::npos) : error.empty())
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Check(data, size);
    uLongf deflatedSize = compressBound(static_cast<uLong>(size));
    std::string deflated(deflatedSize, '\0');
    if (compress(reinterpret_cast<Bytef*>(deflated.data()), &deflatedSize, data, static_cast<uLong>(size)) == Z_OK)
        Check(reinterpret_cast<const unsigned char*>(deflated.data()), deflatedSize);
    return 0;
}
