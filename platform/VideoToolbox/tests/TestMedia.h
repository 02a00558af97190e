/*
 * Gathers what a test needs to pass an encoded stream through a command-line tool: a temporary
 * directory and its removal, a binary write, the command's captured text, and reading a result
 * file back.
 */
#pragma once
// Helpers for tests that check encoded output with ffprobe/ffmpeg.

#include <TestSupport/CommandOutput.h>
#include <TestSupport/Files.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace testmedia {

inline std::string run(const std::string& command) {
    return testsupport::commandOutput(command);
}

using testsupport::tempDir;

using testsupport::RemoveWhenDone;

inline void writeFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

using testsupport::readFile;

} // namespace testmedia
