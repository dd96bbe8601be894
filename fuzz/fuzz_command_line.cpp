// SplitCommandLine on any text: never a crash; arguments never hold more bytes than the line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "util/shell.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string line(reinterpret_cast<const char*>(data), size);
    std::size_t bytes = 0;
    for (const std::string& arg : SplitCommandLine(line))
        bytes += arg.size();
    if (bytes > line.size())
        std::abort();
    return 0;
}
