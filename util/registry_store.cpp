/*
 * Keeps HKEY_CURRENT_USER in one text file. Each public call reads the file whole and parses it
 * into a list of keys holding their values; a write changes that list, serialises it in tree order
 * and replaces the file. Writers hold an exclusive lock on a separate ".lock" file from load to
 * replace, so concurrent updates do not lose each other's changes. A missing file reads as an
 * empty store, and text the parser does not understand fails the call instead of being
 * overwritten.
 */
#include "util/registry_store.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "util/file_descriptor.h"
#include "util/shell.h"
#include "util/text_conv.h"

namespace {

constexpr char kHeader[] = "Windows Registry Editor Version 5.00";
constexpr char kRoot[] = "HKEY_CURRENT_USER";

struct Value {
    std::string name;  // UTF-8; empty is the key's default value, "@" in the file
    RegistryValue value;
};

struct Key {
    std::string path;  // UTF-8, "HKEY_CURRENT_USER\..."
    std::vector<Value> values;
};

using Store = std::vector<Key>;

// Only ASCII letters fold; the bytes of multi-byte UTF-8 characters compare exactly.
char FoldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameName(const std::string& a, const std::string& b)
{
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [](char x, char y) { return FoldAscii(x) == FoldAscii(y); });
}

// Orders keys as a tree: a parent directly before its children.
bool KeyBefore(const Key& a, const Key& b)
{
    // Ranking the backslash below every other character keeps a subtree together. Comparing
    // "...\Soft\X" with "...\Soft2", '\' ranks 0x01 against '2' at 0x32, so the child sorts before
    // the sibling. With raw bytes, '\' (0x5c) would put Soft2 between Soft and its child.
    auto rank = [](char c) { return c == '\\' ? '\x01' : FoldAscii(c); };
    return std::lexicographical_compare(
        a.path.begin(), a.path.end(), b.path.begin(), b.path.end(),
        [&rank](char x, char y) { return static_cast<unsigned char>(rank(x)) < static_cast<unsigned char>(rank(y)); });
}

Key* FindKey(Store& store, const std::string& path)
{
    // Parse merges repeated sections through this lookup, so each path appears at most once in a
    // parsed store.
    for (Key& key : store)
        if (SameName(key.path, path))
            return &key;
    return nullptr;
}

std::string Escape(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == '\\' || c == '"')
            out += '\\';
        out += c;
    }
    return out;
}

// Reads a quoted string at text[pos] (pos at the opening quote); pos ends after the closing one.
bool ReadQuoted(const std::string& text, size_t& pos, std::string& out)
{
    if (pos >= text.size() || text[pos] != '"')
        return false;
    out.clear();
    for (++pos; pos < text.size(); ++pos) {
        char c = text[pos];
        // A backslash takes the next byte literally, so \" does not close the string.
        if (c == '\\' && pos + 1 < text.size()) {
            out += text[++pos];
        } else if (c == '"') {
            ++pos;
            return true;
        } else {
            out += c;
        }
    }
    return false;
}

std::vector<std::uint8_t> TextBytes(const std::string& utf8)
{
    return RegSzBytes(NarrowToWide(utf8, kCpUtf8));
}

// The REG_SZ bytes as text when the text form gives back exactly these bytes.
std::optional<std::string> BytesAsText(const std::vector<std::uint8_t>& bytes)
{
    // Text needs at least the two-byte null, and it must be made of whole UTF-16 units.
    if (bytes.size() < 2 || bytes.size() % 2 != 0)
        return std::nullopt;
    std::u16string wide;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
        wide.push_back(static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8)));
    if (wide.back() != u'\0')
        return std::nullopt;
    wide.pop_back();
    for (char16_t unit : wide)
        if (unit < 0x20 || unit == 0x7F)  // nulls and line ends would not survive a text line
            return std::nullopt;
    std::string utf8 = WideToNarrow(wide, kCpUtf8);
    // Re-encoding and comparing catches any units the UTF-8 conversion would alter. Such values
    // fall back to the hex form instead of changing on the next read.
    if (TextBytes(utf8) != bytes)
        return std::nullopt;
    return utf8;
}

std::string FormatValue(const Value& entry)
{
    static const char kHex[] = "0123456789abcdef";
    // An empty name is the default value, written as a bare @.
    std::string line = entry.name.empty() ? "@" : "\"" + Escape(entry.name) + "\"";
    line += '=';
    const RegistryValue& value = entry.value;
    if (value.type == kRegSz) {
        if (std::optional<std::string> text = BytesAsText(value.data))
            return line + "\"" + Escape(*text) + "\"";
    }
    // Example: bytes 78 56 34 12 assemble little-endian to 0x12345678 and print as dword:12345678.
    // A DWORD of any other length falls through to hex.
    if (value.type == kRegDword && value.data.size() == 4) {
        const std::uint32_t number = value.data[0] | (value.data[1] << 8) | (value.data[2] << 16) |
                                     (static_cast<std::uint32_t>(value.data[3]) << 24);
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "dword:%08x", number);
        return line + buffer;
    }
    char prefix[32];
    // Type 3 uses the short hex: prefix, and every other type uses hex(type): with the type in
    // hex. So a REG_SZ that failed the text test comes out as hex(1):.
    if (value.type == 3)
        std::snprintf(prefix, sizeof prefix, "hex:");
    else
        std::snprintf(prefix, sizeof prefix, "hex(%x):", value.type);
    line += prefix;
    for (size_t i = 0; i < value.data.size(); ++i) {
        if (i)
            line += ',';
        line += kHex[value.data[i] >> 4];
        line += kHex[value.data[i] & 0xF];
    }
    return line;
}

std::string Serialise(Store store)
{
    // The store is taken by value, so sorting does not reorder the caller's copy. stable_sort
    // keeps keys that compare equal in their existing order.
    std::stable_sort(store.begin(), store.end(), KeyBefore);
    std::string text = std::string(kHeader) + "\n";
    for (const Key& key : store) {
        text += "\n[" + key.path + "]\n";
        for (const Value& value : key.values)
            text += FormatValue(value) + "\n";
    }
    return text;
}

bool ParseHex(std::string text, std::vector<std::uint8_t>& out)
{
    text.erase(std::remove_if(text.begin(), text.end(),
                              [](char c) { return c == ' ' || c == '\t' || c == '\\'; }),
               text.end());
    out.clear();
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find(',', pos);
        if (end == std::string::npos)
            end = text.size();
        const std::string byte = text.substr(pos, end - pos);
        if (byte.empty() || byte.size() > 2 ||
            byte.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            return false;
        out.push_back(static_cast<std::uint8_t>(std::strtoul(byte.c_str(), nullptr, 16)));
        pos = end + 1;
        // An empty text gives no bytes and succeeds, while "01," fails here because of its
        // trailing comma.
        if (end + 1 == text.size())
            return false;  // a trailing comma
    }
    return true;
}

bool ParseData(const std::string& data, RegistryValue& value)
{
    if (!data.empty() && data[0] == '"') {
        size_t pos = 0;
        std::string text;
        // The closing quote must end the data; anything after it is refused.
        if (!ReadQuoted(data, pos, text) || pos != data.size())
            return false;
        value.type = kRegSz;
        value.data = TextBytes(text);
        return true;
    }
    if (data.rfind("dword:", 0) == 0) {
        const std::string digits = data.substr(6);
        if (digits.size() != 8 || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            return false;
        const std::uint32_t number = static_cast<std::uint32_t>(std::strtoul(digits.c_str(), nullptr, 16));
        value.type = kRegDword;
        value.data = RegDwordBytes(number);
        return true;
    }
    if (data.rfind("hex:", 0) == 0) {
        value.type = 3;
        return ParseHex(data.substr(4), value.data);
    }
    if (data.rfind("hex(", 0) == 0) {
        const size_t close = data.find("):");
        // close == 4 means an empty type, "hex():". The type is capped at eight digits so that it
        // fits in 32 bits.
        if (close == std::string::npos || close == 4)
            return false;
        const std::string type = data.substr(4, close - 4);
        if (type.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos || type.size() > 8)
            return false;
        value.type = static_cast<std::uint32_t>(std::strtoul(type.c_str(), nullptr, 16));
        return ParseHex(data.substr(close + 2), value.data);
    }
    return false;
}

// Reads the store text. An empty text is an empty store; anything unreadable fails, so that a
// writer never replaces a file it does not understand.
bool Parse(const std::string& text, Store& store)
{
    std::vector<std::string> lines;
    size_t pos = 0;
    // A UTF-8 byte order mark is skipped and a CR before each LF is dropped, so files saved with
    // either still parse.
    if (text.rfind("\xEF\xBB\xBF", 0) == 0)
        pos = 3;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(std::move(line));
        pos = end + 1;
    }

    bool headerSeen = false;
    Key* current = nullptr;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string line = lines[i];
        const size_t first = line.find_first_not_of(" \t");
        // Blank lines and ';' comment lines are skipped everywhere, including before the header.
        if (first == std::string::npos || line[first] == ';')
            continue;
        line = line.substr(first);
        // The first remaining line must be the header. So a text with only blanks and comments is
        // an empty store, but one starting with anything else fails.
        if (!headerSeen) {
            if (line != kHeader)
                return false;
            headerSeen = true;
            continue;
        }
        if (line[0] == '[') {
            const size_t close = line.rfind(']');
            // An empty "[]" and a "[-...]" deletion section are refused rather than treated as
            // keys.
            if (close == std::string::npos || close == 1 || line[1] == '-')
                return false;
            const std::string path = line.substr(1, close - 1);
            // A repeated section reuses the existing key, so its values merge into it.
            current = FindKey(store, path);
            if (current == nullptr) {
                store.push_back(Key{path, {}});
                current = &store.back();
            }
            continue;
        }
        if (current == nullptr)
            return false;
        Value entry;
        size_t at = 0;
        if (line[0] == '@') {
            at = 1;
        } else if (!ReadQuoted(line, at, entry.name)) {
            return false;
        }
        if (at >= line.size() || line[at] != '=')
            return false;
        std::string data = line.substr(at + 1);
        // Only hex data may continue onto later lines. Those lines are joined with their
        // indentation, which ParseHex strips.
        if (data.rfind("hex", 0) == 0) {
            // Long binary data continues on the next lines after a trailing backslash.
            while (!data.empty() && data.back() == '\\' && i + 1 < lines.size())
                data += lines[++i];
        }
        if (!ParseData(data, entry.value))
            return false;
        // A later line for the same name, ignoring ASCII case, replaces the earlier value.
        auto same = std::find_if(current->values.begin(), current->values.end(),
                                 [&entry](const Value& v) { return SameName(v.name, entry.name); });
        if (same != current->values.end())
            *same = std::move(entry);
        else
            current->values.push_back(std::move(entry));
    }
    return true;
}

bool ReadWholeFile(const std::string& path, std::string& text)
{
    text.clear();
    FileDescriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // A missing file counts as success with empty text, so the first write starts from an empty
    // store. Any other open error fails.
    if (!fd.Valid())
        return errno == ENOENT;
    char buffer[8192];
    while (true) {
        const ssize_t got = read(fd.Get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        text.append(buffer, static_cast<size_t>(got));
    }
}

// "HKEY_CURRENT_USER\sub\key" in UTF-8; nothing for an empty part or a line break.
std::optional<std::string> KeyPath(const std::u16string& subKey)
{
    const std::string sub = WideToNarrow(subKey, kCpUtf8);
    // Line breaks are refused because the path is written on a single "[...]" line.
    if (sub.find_first_of("\r\n") != std::string::npos)
        return std::nullopt;
    // An empty subKey names the root key itself.
    if (sub.empty())
        return std::string(kRoot);
    // A leading, trailing or doubled backslash would give an empty part, as in "A\\B".
    if (sub.front() == '\\' || sub.back() == '\\' || sub.find("\\\\") != std::string::npos)
        return std::nullopt;
    return std::string(kRoot) + "\\" + sub;
}

bool LoadStore(const std::string& path, Store& store)
{
    std::string text;
    return ReadWholeFile(path, text) && Parse(text, store);
}

}  // namespace

std::optional<std::string> NormaliseRegistryText(const std::string& text)
{
    Store store;
    if (!Parse(text, store))
        return std::nullopt;
    return Serialise(store);
}

std::vector<std::uint8_t> RegDwordBytes(std::uint32_t number)
{
    return {static_cast<std::uint8_t>(number), static_cast<std::uint8_t>(number >> 8),
            static_cast<std::uint8_t>(number >> 16), static_cast<std::uint8_t>(number >> 24)};
}

std::vector<std::uint8_t> RegSzBytes(const std::u16string& text)
{
    std::vector<std::uint8_t> bytes;
    bytes.reserve((text.size() + 1) * 2);
    // Appending u'\0' adds the terminator, so "A" gives the bytes 41 00 00 00.
    for (char16_t unit : text + u'\0') {
        bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    return bytes;
}

std::string RegistryFilePath()
{
    const char* file = std::getenv("QUILLANE_REGISTRY_FILE");
    if (file && *file)
        return file;
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // XDG_CONFIG_HOME is used only when it is absolute; a relative value falls through to HOME.
    if (config && config[0] == '/')
        return std::string(config) + "/quillane/registry.reg";
    const char* home = std::getenv("HOME");
    if (home && *home)
        return std::string(home) + "/.config/quillane/registry.reg";
    return {};
}

bool WriteRegistryValue(const std::u16string& subKey, const std::u16string& valueName,
                        std::uint32_t type, const void* data, std::uint32_t size)
{
    try {
        const std::optional<std::string> keyPath = KeyPath(subKey);
        const std::string name = WideToNarrow(valueName, kCpUtf8);
        const std::string file = RegistryFilePath();
        if (!keyPath || file.empty() || name.find_first_of("\r\n") != std::string::npos)
            return false;
        const size_t slash = file.rfind('/');
        // A file name with no folder, or one directly under /, needs no folder created.
        if (slash != std::string::npos && slash > 0 && CreateFolderTree(file.substr(0, slash)) != 0)
            return false;

        // The lock is a separate file because the store file is replaced by rename, which would
        // leave a lock on the old file. The lock is released when this descriptor closes on
        // return.
        FileDescriptor lock(open((file + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        if (!lock.Valid())
            return false;
        while (flock(lock.Get(), LOCK_EX) != 0) {
            if (errno != EINTR)
                return false;
        }

        Store store;
        // Loading only after locking means the change is applied to the latest content from any
        // other writer.
        if (!LoadStore(file, store))
            return false;
        // The key and every missing parent, as an export would list them.
        for (size_t end = keyPath->find('\\'); ; end = keyPath->find('\\', end + 1)) {
            // Example: for HKEY_CURRENT_USER\A\B the loop sees HKEY_CURRENT_USER, which is skipped
            // as the root. It then sees HKEY_CURRENT_USER\A and then the whole path, adding each
            // one that is missing.
            const std::string part = keyPath->substr(0, end);
            if (part != kRoot && FindKey(store, part) == nullptr)
                store.push_back(Key{part, {}});
            if (end == std::string::npos)
                break;
        }
        Key* key = FindKey(store, *keyPath);
        if (key == nullptr) {  // values directly under the root
            store.push_back(Key{*keyPath, {}});
            key = &store.back();
        }
        RegistryValue value;
        value.type = type;
        // A null data pointer stores an empty value, whatever size says.
        if (data != nullptr)
            value.data.assign(static_cast<const std::uint8_t*>(data),
                              static_cast<const std::uint8_t*>(data) + size);
        auto same = std::find_if(key->values.begin(), key->values.end(),
                                 [&name](const Value& v) { return SameName(v.name, name); });
        // A matching value keeps its stored name spelling and only takes the new type and bytes.
        if (same != key->values.end())
            same->value = std::move(value);
        else
            key->values.push_back(Value{name, std::move(value)});
        return ReplaceFileContents(file, Serialise(std::move(store)), 0600);
    } catch (...) {
        return false;
    }
}

std::optional<RegistryValue> ReadRegistryValue(const std::u16string& subKey,
                                               const std::u16string& valueName)
{
    try {
        const std::optional<std::string> keyPath = KeyPath(subKey);
        const std::string file = RegistryFilePath();
        Store store;
        // Reads take no lock. They rely on writers replacing the file through ReplaceFileContents,
        // so they see either the old or the new content whole.
        if (!keyPath || file.empty() || !LoadStore(file, store))
            return std::nullopt;
        Key* key = FindKey(store, *keyPath);
        if (key == nullptr)
            return std::nullopt;
        const std::string name = WideToNarrow(valueName, kCpUtf8);
        // Value names compare ignoring ASCII case; an empty valueName reads the default value.
        for (const Value& value : key->values)
            if (SameName(value.name, name))
                return value.value;
        return std::nullopt;
    } catch (...) {
        return std::nullopt;
    }
}

bool RegistryKeyExists(const std::u16string& subKey)
{
    try {
        const std::optional<std::string> keyPath = KeyPath(subKey);
        const std::string file = RegistryFilePath();
        Store store;
        return keyPath && !file.empty() && LoadStore(file, store) && FindKey(store, *keyPath);
    } catch (...) {
        return false;
    }
}
