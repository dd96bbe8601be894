/*
 * Looks up embedded resources by "TYPE:name" and returns text views of them. Find scans the
 * entries from the newest to the oldest, comparing type and name without regard to case, and
 * FindText builds on Find.
 */
#include "kit/resources.h"

#include "kit/text.h"

namespace kit {

void ResourceSet::Add(std::span<const ResourceEntry> entries)
{
    m_entries.insert(m_entries.end(), entries.begin(), entries.end());
}

std::optional<std::span<const std::uint8_t>> ResourceSet::Find(std::string_view id) const
{
    // Only the first colon splits the id, so the name part may itself contain colons.
    size_t colon = id.find(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    std::string_view type = id.substr(0, colon);
    std::string_view name = id.substr(colon + 1);
    // Later additions win, so a set added afterwards can replace a resource.
    for (auto it = m_entries.rbegin(); it != m_entries.rend(); ++it)
        if (EqualsNoCase(it->type, type) && EqualsNoCase(it->name, name))
            return std::span<const std::uint8_t>(it->data, it->size);
    return std::nullopt;
}

std::optional<std::string_view> ResourceSet::FindText(std::string_view id) const
{
    auto data = Find(id);
    if (!data)
        return std::nullopt;
    // The bytes are viewed in place, not copied; a leading UTF-8 byte-order mark is dropped.
    std::string_view text(reinterpret_cast<const char*>(data->data()), data->size());
    if (text.starts_with("\xEF\xBB\xBF"))
        text.remove_prefix(3);
    return text;
}

}  // namespace kit
