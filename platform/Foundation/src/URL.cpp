/*
 * Holds a file URL as an absolute path in path_ and a directory flag in isDirectory_. Incoming
 * text goes through normalise before it is stored; the methods that cut the path or add an
 * extension build on path_ directly, since it is already in that form. The overloads without an
 * isDirectory argument look at a trailing slash and then at the disk, so their result can depend
 * on what exists at that moment. An empty path_ is handled apart from the root throughout.
 */
#include "Foundation/URL.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>

namespace ns {

namespace {

std::string currentDirectory() {
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf) == nullptr)
        return "/";
    return buf;
}

bool isExistingDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Absolute, single "/" between components, no trailing "/" except for the root.
std::string normalise(std::string_view raw) {
    std::string joined;
    // Relative or empty input is resolved against the working directory: with /tmp current,
    // "a//b/" becomes "/tmp/a/b". A "." or ".." component is kept as it stands.
    if (raw.empty() || raw.front() != '/') {
        joined = currentDirectory();
        joined += '/';
    }
    joined += raw;
    std::string out;
    out.reserve(joined.size());
    for (char c : joined) {
        if (c == '/' && !out.empty() && out.back() == '/')
            continue;
        out += c;
    }
    if (out.size() > 1 && out.back() == '/')
        out.pop_back();
    return out;
}

bool endsWithSlash(std::string_view s) {
    return !s.empty() && s.back() == '/';
}

bool allowedInPath(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    // '%' is not listed, so a literal percent sign in a name gets escaped too, as do '?', '#' and
    // the bytes of non-ASCII characters.
    switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '@':
    case '/':
        return true;
    default:
        return false;
    }
}

// The offset of the "." that starts the extension of the last component, or npos.
std::size_t extensionDot(const std::string& path) {
    const auto slash = path.rfind('/');
    const auto start = slash == std::string::npos ? 0 : slash + 1;
    // The last dot may lie in a parent folder: in "/a.b/c" it is at 2 while the last component
    // starts at 5, so there is no extension. A final dot, as in "/a/x.", does not count either.
    const auto dot = path.rfind('.');
    // A leading dot names a hidden file, not an extension.
    if (dot == std::string::npos || dot <= start || dot + 1 == path.size())
        return std::string::npos;
    return dot;
}

} // namespace

URL URL::fileURLWithPath(std::string_view path) {
    auto p = normalise(path);
    // The slash has to be looked for in the raw argument, as normalise has already dropped it from
    // p.
    const bool dir = endsWithSlash(path) || isExistingDirectory(p);
    return URL(std::move(p), dir);
}

URL URL::fileURLWithPath(std::string_view path, bool isDirectory) {
    return URL(normalise(path), isDirectory);
}

std::string URL::path() const {
    return path_;
}

std::string URL::absoluteString() const {
    if (path_.empty())
        return {};
    std::string s = "file://";
    for (char ch : path_) {
        const auto c = static_cast<unsigned char>(ch);
        if (allowedInPath(c)) {
            s += ch;
        } else {
            // Room for '%', two hex digits and the terminator; a space becomes "%20".
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            s += buf;
        }
    }
    if (isDirectory_ && path_ != "/")
        s += '/';
    return s;
}

std::vector<std::string> URL::pathComponents() const {
    std::vector<std::string> parts;
    if (path_.empty())
        return parts;
    parts.emplace_back("/");
    std::size_t i = 1;
    while (i < path_.size()) {
        auto j = path_.find('/', i);
        if (j == std::string::npos)
            j = path_.size();
        parts.emplace_back(path_.substr(i, j - i));
        i = j + 1;
    }
    return parts;
}

std::string URL::lastPathComponent() const {
    if (path_.empty() || path_ == "/")
        return path_;
    return path_.substr(path_.rfind('/') + 1);
}

std::string URL::pathExtension() const {
    const auto dot = extensionDot(path_);
    return dot == std::string::npos ? std::string() : path_.substr(dot + 1);
}

URL URL::appendingPathComponent(std::string_view component) const {
    URL u = appendingPathComponent(component, endsWithSlash(component));
    if (!u.isDirectory_)
        u.isDirectory_ = isExistingDirectory(u.path_);
    return u;
}

URL URL::appendingPathComponent(std::string_view component, bool isDirectory) const {
    if (component.empty())
        return *this;
    // Without the "/" for an empty path_, normalise would resolve the component against the
    // working directory.
    std::string joined = path_.empty() ? std::string("/") : path_;
    if (joined.back() != '/')
        joined += '/';
    joined += component;
    return URL(normalise(joined), isDirectory);
}

URL URL::appendingPathExtension(std::string_view extension) const {
    if (extension.empty() || path_.empty() || path_ == "/")
        return *this;
    return URL(path_ + "." + std::string(extension), isDirectory_);
}

URL URL::deletingLastPathComponent() const {
    if (path_.empty() || path_ == "/")
        return *this;
    const auto slash = path_.rfind('/');
    // For "/a" the slash is at 0 and the cut would leave an empty string, so the root is named
    // outright; "/a/b" gives "/a".
    return URL(slash == 0 ? std::string("/") : path_.substr(0, slash), true);
}

URL URL::deletingPathExtension() const {
    const auto dot = extensionDot(path_);
    return dot == std::string::npos ? *this : URL(path_.substr(0, dot), isDirectory_);
}

} // namespace ns
