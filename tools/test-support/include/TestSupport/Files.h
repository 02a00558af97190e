#pragma once
// Scratch folders and whole-file reads for tests.

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

namespace testsupport {

// An empty folder "<name>-<pid>" in the temporary directory, so that runs at once do not meet.
inline std::filesystem::path tempDir(const std::string& name) {
    auto dir = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

// Removes a scratch folder when the test leaves its scope, also when an ASSERT ends it early.
struct RemoveWhenDone {
    std::filesystem::path dir;
    ~RemoveWhenDone() {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
};

inline std::vector<std::uint8_t> readFile(const std::filesystem::path& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

} // namespace testsupport
