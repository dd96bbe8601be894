// ParseServerTime on any reply body: a number or 0, never a crash or an escaping exception.
#include <cstddef>
#include <cstdint>
#include <string>

#include "download/url_signer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string body(reinterpret_cast<const char*>(data), size);
    volatile std::int64_t t = ParseServerTime(body);
    (void)t;
    return 0;
}
