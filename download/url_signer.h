#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Server time: the "time" member of the server-time reply, or the local clock whenever the reply
// is missing or unusable. Never cached.
std::int64_t GetServerTime();

// The "time" of a server-time reply body; 0 when the body gives no usable time.
std::int64_t ParseServerTime(const std::string& body);

// Twelve digits of local calendar time (year, month, day, hour, minute) at t.
std::string FormatTimestamp(std::int64_t t);

// base + "/" + timestamp + "/" + md5(key + timestamp + path) + path. The path is signed as given.
std::string SignUrl(const std::string& baseUrl, const std::string& path);
// Same, at a given instant (no server-time request).
std::string SignUrlAt(const std::string& baseUrl, const std::string& path, std::int64_t t);

// The two header lines of every download-service request: referer, then user agent.
std::vector<std::string> MakeRequestHeaders();
