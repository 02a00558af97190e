#pragma once
// Helpers of the permission and window tests: PNG files decoded by ffmpeg, files on disk, captured output.

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace desktoptest {

// Standard output of the program; nothing when it cannot be run or fails.
inline std::optional<std::string> output(const std::vector<std::string>& argv) {
    int out[2];
    if (pipe(out) != 0)
        return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string bytes;
    char buffer[65536];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0)
        bytes.append(buffer, size_t(n));
    close(out[0]);
    if (rc != 0)
        return std::nullopt;
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return bytes;
}

struct DecodedImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;
};

// The file as ffprobe and ffmpeg read it: a PNG of the given size, decoded to RGBA.
inline std::optional<DecodedImage> decodePng(const std::string& path) {
    auto probe = output({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                         "stream=codec_name,width,height", "-of", "csv=p=0", path});
    if (!probe)
        return std::nullopt;
    DecodedImage image;
    char codec[16] = {};
    if (std::sscanf(probe->c_str(), "%15[^,],%d,%d", codec, &image.width, &image.height) != 3 ||
        std::string(codec) != "png")
        return std::nullopt;
    auto raw = output({"ffmpeg", "-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", "rgba", "-"});
    if (!raw || raw->size() != std::size_t(image.width) * std::size_t(image.height) * 4)
        return std::nullopt;
    image.rgba.assign(raw->begin(), raw->end());
    return image;
}

inline bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

} // namespace desktoptest
