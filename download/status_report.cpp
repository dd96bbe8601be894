/*
 * Builds the begin and end usage events of a game download as two field maps, one of texts and one
 * of 32-bit numbers, and passes them to the reporter when one is given. Number fields are cut to
 * their low 32 bits, and byte counts are first divided into whole kibibytes. The failed URL is
 * converted from UTF-8 to UTF-16. The Build functions do all of this without a reporter, so an
 * event can be produced and inspected on its own.
 */
#include "download/status_report.h"

#include "report/reporter.h"

namespace {

// Keeps the low 32 bits.
std::int32_t Low32(std::uint64_t value)
{
    // Values past the int32 range wrap rather than clamp: 0x80000000 becomes -2147483648 and
    // 0x100000005 becomes 5.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
}

// Signed values go through the same cut, so -1 stays -1.
std::int32_t Low32(std::int64_t value) { return Low32(static_cast<std::uint64_t>(value)); }

// Narrow texts are UTF-8 on this platform; a byte that starts no valid sequence becomes U+FFFD.
std::u16string Widen(const std::string& text)
{
    std::u16string out;
    out.reserve(text.size());
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        unsigned c = s[i];
        int extra = 0;
        // Lead bytes 0xC2 to 0xDF, 0xE0 to 0xEF and 0xF0 to 0xF4 take 1, 2 or 3 continuation
        // bytes. 0xC0, 0xC1, 0xF5 and above and lone continuation bytes keep extra at 0 and, being
        // 0x80 or more, each become one U+FFFD.
        if (c >= 0xC2 && c <= 0xDF)
            extra = 1;
        else if (c >= 0xE0 && c <= 0xEF)
            extra = 2;
        else if (c >= 0xF0 && c <= 0xF4)
            extra = 3;
        if (c >= 0x80 && extra == 0) {
            out += u'\uFFFD';
            ++i;
            continue;
        }
        // The mask keeps the lead byte's payload bits: for 0xC3 0xA9, 0xC3 & 0x1F is 3, and (3 <<
        // 6) | 0x29 gives U+00E9.
        std::uint32_t code = extra ? c & (0x3F >> extra) : c;
        int k = 1;
        // Stops at the first byte that is not a continuation byte or at the end of the text,
        // leaving k at or below extra.
        for (; k <= extra && i + k < n && (s[i + k] & 0xC0) == 0x80; ++k)
            code = (code << 6) | (s[i + k] & 0x3F);
        const std::uint32_t minimum[] = {0, 0x80, 0x800, 0x10000};
        // A truncated sequence, an overlong one (E0 80 80 decodes to 0, below 0x800), one above
        // U+10FFFF or a surrogate gives one U+FFFD. i then skips the lead and the continuation
        // bytes already read, so the byte that stopped the loop is decoded next.
        if (k <= extra || code < minimum[extra] || code > 0x10FFFF ||
            (code >= 0xD800 && code <= 0xDFFF)) {
            out += u'\uFFFD';
            i += static_cast<std::size_t>(k);
            continue;
        }
        i += static_cast<std::size_t>(extra) + 1;
        // Code points above the basic plane become a surrogate pair: U+1F600 gives 0xD83D followed
        // by 0xDE00.
        if (code >= 0x10000) {
            code -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (code >> 10));
            out += static_cast<char16_t>(0xDC00 + (code & 0x3FF));
        } else {
            out += static_cast<char16_t>(code);
        }
    }
    return out;
}

std::u16string TypeText(EDownloadType type) { return type == Update ? u"update" : u"download"; }

}  // namespace

StatusEvent BuildDownloadBeginEvent(EDownloadType type, std::int32_t gameId,
                                    std::int64_t beginTime)
{
    StatusEvent event;
    event.strings[u"_x"] = u"game_download_status";
    event.strings[u"download_event_id"] = u"download_begin";
    event.strings[u"download_type"] = TypeText(type);
    event.numbers[u"game_id"] = gameId;
    event.numbers[u"download_time_begin"] = Low32(beginTime);
    return event;
}

StatusEvent BuildDownloadEndEvent(EDownloadType type, std::int32_t gameId, std::int64_t beginTime,
                                  std::int64_t endTime, std::int64_t duration,
                                  std::uint64_t totalBytes, std::uint64_t downloadedBytes,
                                  bool complete, const std::string& failedUrl)
{
    StatusEvent event;
    event.strings[u"_x"] = u"game_download_status";
    event.strings[u"download_event_id"] = u"download_end";
    event.strings[u"download_type"] = TypeText(type);
    // The failed-URL field is present in every end event, as an empty text when failedUrl is
    // empty.
    event.strings[u"download_failed_url"] = Widen(failedUrl);
    event.numbers[u"game_id"] = gameId;
    event.numbers[u"download_time_begin"] = Low32(beginTime);
    event.numbers[u"download_time_end"] = Low32(endTime);
    event.numbers[u"download_time"] = Low32(duration);
    event.numbers[u"is_download_complete"] = complete ? 1 : 0;
    // Sizes are whole KiB, truncated: 1023 bytes reports 0 and 2047 reports 1.
    event.numbers[u"total_file_size_kb"] = Low32(totalBytes / 1024);
    event.numbers[u"downloaded_file_size_kb"] = Low32(downloadedBytes / 1024);
    return event;
}

void ReportDownloadBegin(tk_reporter::Reporter* reporter, EDownloadType type, std::int32_t gameId,
                         std::int64_t beginTime)
{
    StatusEvent event = BuildDownloadBeginEvent(type, gameId, beginTime);
    if (reporter)
        reporter->Report(event.numbers, event.strings);
}

void ReportDownloadEnd(tk_reporter::Reporter* reporter, EDownloadType type, std::int32_t gameId,
                       std::int64_t beginTime, std::int64_t endTime, std::int64_t duration,
                       std::uint64_t totalBytes, std::uint64_t downloadedBytes, bool complete,
                       const std::string& failedUrl)
{
    StatusEvent event = BuildDownloadEndEvent(type, gameId, beginTime, endTime, duration,
                                              totalBytes, downloadedBytes, complete, failedUrl);
    if (reporter)
        reporter->Report(event.numbers, event.strings);
}
