/*
 * Turns one received datagram into one compact JSON line in three gated stages. Inflate undoes a
 * single zlib stream with a size cap. NestingDepth then scans the inflated text without recursion,
 * and only text within kMaxEventNesting reaches rapidjson. rapidjson parses it with UTF-8
 * validation and writes the object back out compactly. Each stage returns nothing and fills the
 * caller's error on failure, so the message reported comes from the first stage that failed.
 */
#include "tools/event_datagram.h"

#include <zlib.h>

#include <algorithm>

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace tools {

namespace {

// Inflates in 16 KiB chunks, appending each chunk to out. The size check runs after each chunk, so
// at most kMaxEventInflated plus one chunk is held before rejecting. Success needs Z_STREAM_END
// with no input bytes left over.
std::optional<std::string> Inflate(const unsigned char* data, size_t size, std::string& error)
{
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) {
        error = "zlib cannot start";
        return std::nullopt;
    }
    std::string out;
    char buffer[16384];
    stream.next_in = const_cast<unsigned char*>(data);
    stream.avail_in = static_cast<uInt>(size);
    int rc = Z_OK;
    while (rc == Z_OK) {
        stream.next_out = reinterpret_cast<unsigned char*>(buffer);
        stream.avail_out = sizeof buffer;
        rc = inflate(&stream, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - stream.avail_out);
        if (out.size() > kMaxEventInflated) {
            inflateEnd(&stream);
            error = "inflates to more than 16 MiB";
            return std::nullopt;
        }
        // Z_BUF_ERROR with no input left means the data stopped before the stream's end. The loop
        // also stops on any code other than Z_OK, and both cases fall through to the not-complete
        // message below.
        if (rc == Z_BUF_ERROR && stream.avail_in == 0)
            break;  // input ended inside the stream
    }
    const bool complete = rc == Z_STREAM_END;
    const bool trailing = stream.avail_in != 0;
    if (!complete)
        error = std::string("not a complete zlib stream") + (stream.msg ? std::string(" (") + stream.msg + ")" : "");
    else if (trailing)
        error = "bytes after the end of the zlib stream";
    inflateEnd(&stream);
    if (!complete || trailing)
        return std::nullopt;
    return out;
}

// Deepest nesting of brackets outside strings; a scan that cannot overflow the stack, so the
// recursive reader only ever sees shallow text.
size_t NestingDepth(const std::string& text)
{
    // Quotes switch string mode on and off, and a backslash inside a string skips the next
    // character. For ["\"[",{}] the depth is 2, because the bracket inside the string is not
    // counted. Closers met at depth zero are ignored rather than taking depth below zero.
    size_t depth = 0, deepest = 0;
    bool inString = false, escaped = false;
    for (char c : text) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

}  // namespace

std::optional<std::string> DecodeEventDatagram(const unsigned char* data, size_t size, std::string& error)
{
    std::optional<std::string> text = Inflate(data, size, error);
    if (!text)
        return std::nullopt;
    if (NestingDepth(*text) > kMaxEventNesting) {
        error = "JSON nested deeper than " + std::to_string(kMaxEventNesting) + " levels";
        return std::nullopt;
    }
    rapidjson::Document document;
    // kParseValidateEncodingFlag rejects text that is not valid UTF-8, so the writer below only
    // meets valid strings.
    document.Parse<rapidjson::kParseValidateEncodingFlag>(text->data(), text->size());
    if (document.HasParseError()) {
        error = std::string("not JSON: ") + rapidjson::GetParseError_En(document.GetParseError()) + " at offset " +
                std::to_string(document.GetErrorOffset());
        return std::nullopt;
    }
    if (!document.IsObject()) {
        error = "JSON that is not an object";
        return std::nullopt;
    }
    // Writing the parsed document back drops all whitespace, so a pretty-printed event still comes
    // out as one line.
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    document.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace tools
