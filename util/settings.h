#pragma once

#include <string>

// Run-time settings: the environment variable when set and non-empty, else the built-in default.
namespace settings {

std::string ServiceUrl();  // QUILLANE_SERVICE_URL: download service base address, no trailing "/"
std::string TimeUrl();     // QUILLANE_TIME_URL: server-time service address
std::string SigningKey();  // QUILLANE_SIGNING_KEY: no built-in value; never log it
std::string Referer();     // QUILLANE_REFERER
std::string EventHost();   // QUILLANE_EVENT_HOST

}  // namespace settings
