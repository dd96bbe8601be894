/*
 * Signs download-service URLs with a minute-resolution timestamp and an MD5 digest over a settings
 * key, the timestamp and the path. The timestamp comes from the server-time reply, with the local
 * clock as fallback. It is fetched anew for every URL signed through SignUrl.
 */
#include "download/url_signer.h"

#include <cstdio>
#include <ctime>
#include <memory>

#include <json/json.h>

#include "net/network_service.h"
#include "util/md5.h"
#include "util/settings.h"

std::int64_t ParseServerTime(const std::string& body)
{
    if (body.empty())
        return 0;
    try {
        Json::CharReaderBuilder builder;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        Json::Value root;
        std::string errors;
        if (!reader->parse(body.data(), body.data() + body.size(), &root, &errors))
            return 0;
        if (!root.isObject() || !root.isMember("time"))
            return 0;
        const Json::Value& time = root["time"];
        if (!time.isNumeric())
            return 0;
        return time.asInt64();
    } catch (const std::exception&) {
        return 0;  // out of the 64-bit range
    }
}

std::int64_t GetServerTime()
{
    std::string body;
    if (CTalvikNetworkService* service = CTalvikNetworkService::GetInstance())
        body = service->Get(settings::TimeUrl());
    const std::int64_t t = ParseServerTime(body);
    // A reply that gives time 0 cannot be told apart from a failed one and also falls back to the
    // local clock.
    return t != 0 ? t : static_cast<std::int64_t>(std::time(nullptr));
}

std::string FormatTimestamp(std::int64_t t)
{
    const std::time_t when = static_cast<std::time_t>(t);
    std::tm local{};
    localtime_r(&when, &local);
    char text[32];
    // A four-digit year, then two digits each for month, day, hour and minute, fits easily in the
    // 32-byte buffer. Seconds are dropped, so signings within the same local minute share one
    // stamp.
    std::snprintf(text, sizeof text, "%4d%02d%02d%02d%02d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min);
    return text;
}

std::string SignUrlAt(const std::string& baseUrl, const std::string& path, std::int64_t t)
{
    const std::string stamp = FormatTimestamp(t);
    // The path is hashed exactly as passed, and the same text is appended after the digest, so
    // both must match byte for byte.
    const std::string digest = Md5Hex(settings::SigningKey() + stamp + path);
    return baseUrl + "/" + stamp + "/" + digest + path;
}

std::string SignUrl(const std::string& baseUrl, const std::string& path)
{
    return SignUrlAt(baseUrl, path, GetServerTime());
}

std::vector<std::string> MakeRequestHeaders()
{
    return {"referer:" + settings::Referer(), "user-agent:talvik.exe/6.0 talvikproxy.exe/1.0"};
}
