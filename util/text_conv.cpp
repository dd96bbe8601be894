/*
 * Converts between UTF-16 strings and narrow strings in numbered code pages through iconv.
 * CodePageCharset maps a code page to an iconv charset name, using the locale's code set for the
 * two ANSI pages. WideToNarrow and NarrowToWide cut their input at its first null and pass the raw
 * bytes to Convert, which writes a replacement for each rejected character instead of failing.
 * UTF-16 is in host byte order, so char16_t memory is used without swapping.
 */
#include "util/text_conv.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>

namespace {

// Move-only owner of an iconv descriptor.
class IconvHandle {
public:
    IconvHandle(const char* to, const char* from) : m_cd(iconv_open(to, from)) {}
    ~IconvHandle()
    {
        if (Valid())
            iconv_close(m_cd);
    }
    // The moved-from handle is marked invalid so its destructor does not close the descriptor
    // again.
    IconvHandle(IconvHandle&& other) noexcept : m_cd(other.m_cd) { other.m_cd = Invalid(); }
    IconvHandle& operator=(IconvHandle&& other) noexcept
    {
        if (this != &other) {
            if (Valid())
                iconv_close(m_cd);
            m_cd = other.m_cd;
            other.m_cd = Invalid();
        }
        return *this;
    }
    IconvHandle(const IconvHandle&) = delete;
    IconvHandle& operator=(const IconvHandle&) = delete;

    bool Valid() const { return m_cd != Invalid(); }
    iconv_t Get() const { return m_cd; }

private:
    static iconv_t Invalid() { return reinterpret_cast<iconv_t>(-1); }
    iconv_t m_cd;
};

std::string LocaleCharset()
{
    std::string charset;
    // The empty name takes LC_CTYPE from the environment, not from the process's current locale;
    // the C locale is the fallback.
    locale_t loc = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
    if (loc == static_cast<locale_t>(0))
        loc = newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
    if (loc != static_cast<locale_t>(0)) {
        const char* name = nl_langinfo_l(CODESET, loc);
        charset = name ? name : "";
        freelocale(loc);
    }
    // A plain ASCII locale cannot name our UTF-8 paths; read it as UTF-8.
    if (charset.empty() || charset == "ANSI_X3.4-1968" || charset == "ASCII" ||
        charset == "US-ASCII")
        charset = "UTF-8";
    return charset;
}

// The host's UTF-16 order, so char16_t memory can be handed to iconv as it is.
const char* HostUtf16() { return std::endian::native == std::endian::little ? "UTF-16LE" : "UTF-16BE"; }

// Converts inSize bytes (units of unitSize bytes) and writes replacement for every character the
// converter rejects. Returns false when iconv knows no such conversion.
bool Convert(const std::string& to, const std::string& from, const char* inBytes, size_t inSize,
             size_t unitSize, const std::string& replacement, std::string& out)
{
    IconvHandle cd(to.c_str(), from.c_str());
    if (!cd.Valid())
        return false;

    // Four bytes per input unit plus 16: 10 UTF-16 units (20 bytes) start with 56 bytes, and E2BIG
    // below doubles that.
    out.assign(inSize / unitSize * 4 + 16, '\0');
    char* in = const_cast<char*>(inBytes);  // iconv does not write through it
    size_t inLeft = inSize;
    size_t used = 0;
    while (true) {
        const bool flushing = inLeft == 0;  // one last call writes any shift sequence
        char* dst = out.data() + used;
        size_t outLeft = out.size() - used;
        const size_t rc = flushing ? iconv(cd.Get(), nullptr, nullptr, &dst, &outLeft)
                                   : iconv(cd.Get(), &in, &inLeft, &dst, &outLeft);
        // errno is saved at once, before resize or memcpy can change it, and is read only when rc
        // reports failure.
        const int error = errno;
        used = out.size() - outLeft;
        if (rc != static_cast<size_t>(-1)) {
            if (flushing)
                break;
            continue;
        }
        if (error == E2BIG) {
            out.resize(out.size() * 2);
            continue;
        }
        if (flushing)
            break;
        // EILSEQ or EINVAL: one character of input is dropped for the replacement.
        size_t skip = unitSize;
        // When the rejected unit begins a high and low surrogate pair, both units are dropped, so
        // the one character gets one replacement instead of two.
        if (unitSize == 2 && inLeft >= 4) {
            char16_t pair[2];
            std::memcpy(pair, in, sizeof pair);
            if (pair[0] >= 0xD800 && pair[0] < 0xDC00 && pair[1] >= 0xDC00 && pair[1] < 0xE000)
                skip = 4;
        }
        // EINVAL on a truncated final unit can leave fewer bytes than unitSize; min keeps inLeft
        // from wrapping below zero.
        skip = std::min(skip, inLeft);
        in += skip;
        inLeft -= skip;
        if (out.size() - used < replacement.size())
            out.resize(out.size() * 2 + replacement.size());
        std::memcpy(out.data() + used, replacement.data(), replacement.size());
        used += replacement.size();
    }
    out.resize(used);
    return true;
}

}  // namespace

std::string CodePageCharset(std::uint32_t codePage)
{
    switch (codePage) {
    case kCpAcp:
    case kCpThreadAcp: {
        // Computed once, at first use; later changes to the environment's locale are not seen.
        static const std::string locale = LocaleCharset();
        return locale;
    }
    case kCpGbk:
        return "CP936";
    case kCpUtf8:
        return "UTF-8";
    default:
        // For example, 1252 gives "CP1252"; whether iconv knows the name only shows in Convert.
        return "CP" + std::to_string(codePage);
    }
}

std::string WideToNarrow(const std::u16string& text, std::uint32_t codePage)
{
    const std::u16string::size_type end = text.find(u'\0');
    const size_t units = end == std::u16string::npos ? text.size() : end;
    std::string out;
    if (!Convert(CodePageCharset(codePage), HostUtf16(), reinterpret_cast<const char*>(text.data()),
                 units * 2, 2, "?", out))
        return {};
    return out;
}

std::u16string NarrowToWide(const std::string& text, std::uint32_t codePage)
{
    const size_t bytes = std::strlen(text.c_str());
    const char16_t question = u'?';
    std::string out;
    if (!Convert(HostUtf16(), CodePageCharset(codePage), text.data(), bytes, 1,
                 std::string(reinterpret_cast<const char*>(&question), 2), out))
        return {};
    std::u16string wide(out.size() / 2, u'\0');
    std::memcpy(wide.data(), out.data(), wide.size() * 2);
    return wide;
}

std::string AnsiToUtf8(const std::string& text)
{
    // The conversion goes through UTF-16, so anything the locale charset cannot decode comes out
    // as '?'.
    return WideToNarrow(NarrowToWide(text, kCpAcp), kCpUtf8);
}
