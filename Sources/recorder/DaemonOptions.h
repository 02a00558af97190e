#pragma once

#include <cstdint>
#include <string>

// What the command line "daemon-start" carries: where the UI listens and the secret to send back.
struct DaemonOptions {
    std::int64_t port = 0;
    std::string secret;
};
