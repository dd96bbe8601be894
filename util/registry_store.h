#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The per-user registry (HKEY_CURRENT_USER) kept as a ".reg" text file: QUILLANE_REGISTRY_FILE,
// else $XDG_CONFIG_HOME/quillane/registry.reg, else ~/.config/quillane/registry.reg. Writers
// serialise on a lock file beside it and replace the file atomically. Key and value names
// compare without regard to ASCII case, as in the registry.

constexpr std::uint32_t kRegSz = 1;     // UTF-16 text with its terminating null
constexpr std::uint32_t kRegDword = 4;  // 4 bytes, little-endian

struct RegistryValue {
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;  // exactly the bytes written
};

// The REG_SZ bytes of text: UTF-16 little-endian with the terminating null.
std::vector<std::uint8_t> RegSzBytes(const std::u16string& text);
// The REG_DWORD bytes of number: four bytes, little-endian.
std::vector<std::uint8_t> RegDwordBytes(std::uint32_t number);

// Empty when neither the override nor a home folder is known.
std::string RegistryFilePath();

// Sets valueName in HKEY_CURRENT_USER\subKey (backslash-separated, no leading backslash),
// creating the key and its parents. data may be null (size is then 0). True when the value was
// stored; false when the key path is invalid or the store cannot be read, locked or replaced.
bool WriteRegistryValue(const std::u16string& subKey, const std::u16string& valueName,
                        std::uint32_t type, const void* data, std::uint32_t size);

std::optional<RegistryValue> ReadRegistryValue(const std::u16string& subKey,
                                               const std::u16string& valueName);

// A store text rewritten in the form the writers produce (header, keys in tree order, values),
// or nothing when the reader does not understand it. Touches no file.
std::optional<std::string> NormaliseRegistryText(const std::string& text);

// True when HKEY_CURRENT_USER\subKey exists in the store.
bool RegistryKeyExists(const std::u16string& subKey);
