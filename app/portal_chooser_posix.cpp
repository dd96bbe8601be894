// The desktop's folder chooser through the XDG desktop portal, over the session bus (sd-bus).

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/folder_picker.h"

namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
// Ten seconds, expressed in microseconds as sd_bus_call takes its timeout.
constexpr std::uint64_t kCallTimeoutUs = 10'000'000;

struct Response {
    bool arrived = false;
    // Starts at 2, so a Response whose code cannot be read counts as neither chosen nor cancelled.
    std::uint32_t code = 2;  // 0 chosen, 1 cancelled by the user, 2 otherwise
    std::string uri;
};

// Skips the value of the current dictionary entry, keeping the reader in step.
int ReadUris(sd_bus_message* m, std::string* first)
{
    // Expects a variant holding a string array; a value of any other shape makes the enter fail,
    // and the caller then stops parsing.
    int r = sd_bus_message_enter_container(m, 'v', "as");
    if (r < 0)
        return r;
    r = sd_bus_message_enter_container(m, 'a', "s");
    if (r < 0)
        return r;
    const char* uri = nullptr;
    // Keeps only the first URI; the later ones are read just to reach the end of the array.
    while ((r = sd_bus_message_read(m, "s", &uri)) > 0)
        if (first->empty())
            *first = uri;
    if (r < 0)
        return r;
    // Leaves the array and then the variant; only the second result goes back to the caller.
    sd_bus_message_exit_container(m);
    return sd_bus_message_exit_container(m);
}

// Handles the Request.Response signal, whose body is a u and an a{sv}. It marks the response as
// arrived before parsing, so the wait loop ends even when the body cannot be read. A parse error
// just stops the parse and keeps whatever code and uri were read so far.
int OnResponse(sd_bus_message* m, void* user, sd_bus_error* /*error*/)
{
    auto* response = static_cast<Response*>(user);
    response->arrived = true;
    if (sd_bus_message_read(m, "u", &response->code) < 0)
        return 0;
    if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0)
        return 0;
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
        const char* key = nullptr;
        if (sd_bus_message_read(m, "s", &key) < 0)
            return 0;
        // Only the uris entry is parsed; every other value is skipped so that the next dict entry
        // can be entered.
        const int r = std::string(key) == "uris" ? ReadUris(m, &response->uri) : sd_bus_message_skip(m, "v");
        if (r < 0)
            return 0;
        // Leaves the dict entry before the loop tries to enter the next one.
        sd_bus_message_exit_container(m);
    }
    return 0;
}

// "file:///a%20b" -> "/a b"; empty for anything but a local file address.
std::string PathOfUri(const std::string& uri)
{
    constexpr std::string_view scheme = "file://";
    // An rfind at position 0 works as a prefix test.
    if (uri.rfind(scheme, 0) != 0)
        return {};
    const std::size_t slash = uri.find('/', scheme.size());  // after an optional host
    if (slash == std::string::npos)
        return {};
    std::string path;
    for (std::size_t i = slash; i < uri.size(); ++i) {
        // A %XX escape needs two hex digits after the percent sign, so "%20" becomes a space,
        // while a trailing "%2" or "%zz" is copied as it stands.
        if (uri[i] == '%' && i + 2 < uri.size() && std::isxdigit(static_cast<unsigned char>(uri[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(uri[i + 2]))) {
            path += static_cast<char>(std::stoi(uri.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            path += uri[i];
        }
    }
    return path;
}

// Flushes, closes and releases the connection on every return path of PortalChooseFolder.
struct Bus {
    sd_bus* bus = nullptr;
    ~Bus()
    {
        if (bus)
            sd_bus_flush_close_unref(bus);
    }
};

// Releasing the slot removes its match, and match is declared after response, so the handler
// cannot run once response is gone.
struct Slot {
    sd_bus_slot* slot = nullptr;
    ~Slot() { sd_bus_slot_unref(slot); }
};

struct Msg {
    sd_bus_message* m = nullptr;
    ~Msg() { sd_bus_message_unref(m); }
};

}  // namespace

// Asks the portal's FileChooser for one directory and waits for its Response signal. answered
// becomes true once the portal has accepted the request, and goes back to false only if the bus
// fails during the wait. When cancel is set, the request is closed and the result is empty.
std::string PortalChooseFolder(const std::string& parentWindow, const std::string& title,
                               const std::atomic<bool>* cancel, bool* answered)
{
    *answered = false;
    Bus bus;
    if (sd_bus_open_user(&bus.bus) < 0)
        return {};
    const char* unique = nullptr;
    if (sd_bus_get_unique_name(bus.bus, &unique) < 0 || !unique || !*unique)
        return {};
    // The request's object path is known before the call, so its answer cannot be missed.
    std::string sender = unique + 1;
    for (char& c : sender)
        if (c == '.')
            c = '_';
    static std::atomic<unsigned> counter{0};
    // The process id together with a counter kept per process keeps tokens distinct across calls
    // and across processes.
    const std::string token = "quillane" + std::to_string(getpid()) + "_" + std::to_string(++counter);
    std::string requestPath = std::string(kPortalPath) + "/request/" + sender + "/" + token;
    Response response;
    Slot match;
    if (sd_bus_match_signal(bus.bus, &match.slot, nullptr, requestPath.c_str(), "org.freedesktop.portal.Request",
                            "Response", OnResponse, &response) < 0)
        return {};

    Msg call;
    if (sd_bus_message_new_method_call(bus.bus, &call.m, kPortal, kPortalPath, "org.freedesktop.portal.FileChooser",
                                       "OpenFile") < 0 ||
        sd_bus_message_append(call.m, "ss", parentWindow.c_str(), title.c_str()) < 0 ||
        sd_bus_message_append(call.m, "a{sv}", 3, "handle_token", "s", token.c_str(), "directory", "b", 1, "modal",
                              "b", 1) < 0)
        return {};
    sd_bus_error error = SD_BUS_ERROR_NULL;
    Msg reply;
    // Blocks for up to kCallTimeoutUs waiting for the method reply. That reply carries only the
    // request handle; the choice arrives later as a signal.
    const int r = sd_bus_call(bus.bus, call.m, kCallTimeoutUs, &error, &reply.m);
    sd_bus_error_free(&error);
    if (r < 0)
        return {};  // no portal on this bus
    const char* handle = nullptr;
    if (sd_bus_message_read(reply.m, "o", &handle) < 0)
        return {};
    Slot otherMatch;  // an older portal may choose its own path
    // A handle that differs from the predicted path gets a second match, and both matches fill the
    // same Response.
    if (handle && requestPath != handle) {
        requestPath = handle;
        if (sd_bus_match_signal(bus.bus, &otherMatch.slot, nullptr, handle, "org.freedesktop.portal.Request",
                                "Response", OnResponse, &response) < 0)
            return {};
    }
    *answered = true;
    // Sleeps for up to 100 ms only when nothing was processed, so the cancel flag is checked about
    // every tenth of a second while idle.
    while (!response.arrived) {
        if (cancel && cancel->load()) {
            // Asks the portal to dismiss its dialog; the result of that call is ignored.
            sd_bus_call_method(bus.bus, kPortal, requestPath.c_str(), "org.freedesktop.portal.Request", "Close",
                               nullptr, nullptr, "");
            return {};
        }
        const int processed = sd_bus_process(bus.bus, nullptr);
        if (processed < 0) {
            *answered = false;  // the bus went away
            return {};
        }
        if (processed == 0)
            sd_bus_wait(bus.bus, 100'000);
    }
    // Only code 0 yields a path, and even then a URI that is not a local file gives empty.
    return response.code == 0 ? PathOfUri(response.uri) : std::string();
}
