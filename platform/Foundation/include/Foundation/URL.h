#pragma once
// File URLs: a file-system path plus whether it names a directory.

#include <string>
#include <string_view>
#include <vector>

namespace ns {

class URL {
public:
    URL() = default;

    // A relative path is taken relative to the current directory; a trailing "/" marks a directory.
    static URL fileURLWithPath(std::string_view path);
    static URL fileURLWithPath(std::string_view path, bool isDirectory);

    // The path without a trailing "/" (except for the root itself).
    std::string path() const;
    // "file://" followed by the percent-encoded path, with a trailing "/" for a directory.
    std::string absoluteString() const;
    bool hasDirectoryPath() const { return isDirectory_; }
    bool isFileURL() const { return !path_.empty(); }

    // "/" and then each component, as the platform lists them.
    std::vector<std::string> pathComponents() const;
    std::string lastPathComponent() const;
    // Text after the last "." of the last component ("ts" for "0.audio.ts"), empty when there is none.
    std::string pathExtension() const;

    URL appendingPathComponent(std::string_view component) const;
    URL appendingPathComponent(std::string_view component, bool isDirectory) const;
    URL appendingPathExtension(std::string_view extension) const;
    URL deletingLastPathComponent() const;
    URL deletingPathExtension() const;

    bool operator==(const URL& other) const = default;

private:
    URL(std::string path, bool isDirectory) : path_(std::move(path)), isDirectory_(isDirectory) {}

    std::string path_; // normalised: absolute, no trailing "/" except for the root, no repeated "/"
    bool isDirectory_ = false;
};

} // namespace ns
