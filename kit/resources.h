#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kit {

// One embedded resource; tables of these are generated at build time (kit_add_resources).
struct ResourceEntry {
    const char* type;
    const char* name;
    const unsigned char* data;
    std::size_t size;
};

// Resources addressed as "TYPE:name", type and name compared without regard to case.
// Entries are kept by address: their names and data must outlive the set.
class ResourceSet {
public:
    void Add(std::span<const ResourceEntry> entries);
    std::optional<std::span<const std::uint8_t>> Find(std::string_view id) const;
    std::optional<std::string_view> FindText(std::string_view id) const;  // without a UTF-8 BOM
    std::size_t Count() const { return m_entries.size(); }

private:
    std::vector<ResourceEntry> m_entries;
};

}  // namespace kit
