// A small stand-in for the desktop portal's folder chooser on a private session bus:
//   fake_portal RECORD ANSWER [--wait-signal]
// Owns org.freedesktop.portal.Desktop and answers FileChooser.OpenFile on the request object
// the caller named: ANSWER is the folder chosen ("-" for a cancel by the user). Each call's
// parent window, title and options are appended to RECORD. With --wait-signal the answer is
// held until the program gets SIGUSR1. Prints "ready" once the name is owned.

#include <signal.h>
#include <systemd/sd-bus.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

// Set once from the arguments in main and read by the bus callback.
const char* g_record = nullptr;
std::string g_answer;
// Written by the SIGUSR1 handler, hence volatile sig_atomic_t; main clears it after answering.
volatile sig_atomic_t g_release = 0;
bool g_wait = false;
// Only one request is held; a second OpenFile before SIGUSR1 replaces it.
std::string g_pending;  // request path waiting for its answer

void OnUsr1(int) { g_release = 1; }

std::string FileUri(const std::string& path)
{
    std::string uri = "file://";
    for (unsigned char c : path) {
        // Letters, digits and /-._~ pass unchanged; every other byte is percent-encoded in
        // upper-case hex, so a space becomes %20.
        if (std::isalnum(c) || std::strchr("/-._~", c)) {
            uri += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            uri += hex;
        }
    }
    return uri;
}

int Answer(sd_bus* bus, const std::string& path)
{
    // Response code 1 with an empty dictionary is a cancel; code 0 carries a dictionary with one
    // entry, uris, an array holding one file URI.
    if (g_answer == "-")
        return sd_bus_emit_signal(bus, path.c_str(), "org.freedesktop.portal.Request", "Response", "ua{sv}", 1, 0);
    return sd_bus_emit_signal(bus, path.c_str(), "org.freedesktop.portal.Request", "Response", "ua{sv}", 0, 1,
                              "uris", "as", 1, FileUri(g_answer).c_str());
}

int OpenFile(sd_bus_message* m, void* /*user*/, sd_bus_error* /*error*/)
{
    const char* parent = nullptr;
    const char* title = nullptr;
    int r = sd_bus_message_read(m, "ss", &parent, &title);
    if (r < 0)
        return r;
    // Used when the caller passes no handle_token.
    std::string token = "t";
    std::string options;
    if ((r = sd_bus_message_enter_container(m, 'a', "{sv}")) < 0)
        return r;
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
        const char* key = nullptr;
        sd_bus_message_read(m, "s", &key);
        const char* type = nullptr;
        // Only string and boolean options are recorded; values of any other type are skipped so
        // the loop can reach the next entry.
        sd_bus_message_peek_type(m, nullptr, &type);
        if (type && std::strcmp(type, "s") == 0) {
            const char* value = nullptr;
            sd_bus_message_read(m, "v", "s", &value);
            options += std::string(key) + "=" + value + ";";
            if (std::string(key) == "handle_token")
                token = value;
        } else if (type && std::strcmp(type, "b") == 0) {
            int value = 0;
            sd_bus_message_read(m, "v", "b", &value);
            options += std::string(key) + "=" + (value ? "true" : "false") + ";";
        } else {
            sd_bus_message_skip(m, "v");
        }
        sd_bus_message_exit_container(m);
    }
    // A unique sender name such as :1.42 loses its leading colon and its dots become underscores,
    // giving 1_42 in the request path.
    std::string sender = sd_bus_message_get_sender(m) + 1;
    for (char& c : sender)
        if (c == '.')
            c = '_';
    const std::string path = "/org/freedesktop/portal/desktop/request/" + sender + "/" + token;
    std::ofstream(g_record, std::ios::app) << "parent=" << parent << "|title=" << title << "|" << options << "\n";
    r = sd_bus_reply_method_return(m, "o", path.c_str());
    if (r < 0)
        return r;
    sd_bus* bus = sd_bus_message_get_bus(m);
    if (g_wait) {
        g_pending = path;
        return 1;
    }
    // The reply with the request path is flushed before the Response signal is emitted, so the
    // caller gets the path first.
    sd_bus_flush(bus);
    Answer(bus, path);
    return 1;
}

// Unprivileged callers may call OpenFile, which takes parent window, title and options and returns
// the request path.
const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("OpenFile", "ssa{sv}", "o", OpenFile, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: fake_portal RECORD ANSWER [--wait-signal]\n");
        return 2;
    }
    g_record = argv[1];
    g_answer = argv[2];
    g_wait = argc > 3 && std::string(argv[3]) == "--wait-signal";
    signal(SIGUSR1, OnUsr1);
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) < 0 ||
        sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.FileChooser",
                                 kVtable, nullptr) < 0 ||
        sd_bus_request_name(bus, "org.freedesktop.portal.Desktop", 0) < 0) {
        std::fprintf(stderr, "fake_portal: no session bus\n");
        return 1;
    }
    // Flushed at once, since stdout to a pipe is fully buffered and the reader waits for this
    // line.
    std::printf("ready\n");
    std::fflush(stdout);
    while (true) {
        const int r = sd_bus_process(bus, nullptr);
        if (r < 0)
            return 1;
        if (g_release && !g_pending.empty()) {
            Answer(bus, g_pending);
            sd_bus_flush(bus);
            g_pending.clear();
            g_release = 0;
        }
        // When nothing was processed the loop waits at most 50'000 microseconds, so a SIGUSR1
        // release is noticed within about 50 ms even with no bus traffic.
        if (r == 0)
            sd_bus_wait(bus, 50'000);
    }
}
