#pragma once

#include <string>

#include "report/report_data.h"

namespace tk_reporter {

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string Utf16ToUtf8(const std::u16string& text);

// The JSON text of one event: strings members first, then numbers members (written as unsigned
// 32-bit values), pretty-printed with an indent of four blanks. Either part may be null.
std::string BuildPayload(const StringFields* strings, const NumberFields* numbers);

}  // namespace tk_reporter
