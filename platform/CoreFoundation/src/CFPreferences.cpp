/*
 * Keeps preference values in memory per domain and stores each domain as one text file of
 * tab-separated key, type and value lines. Sets and reads work on the in-memory domain, which is
 * filled from its file on first use. Every change is also recorded as pending, and only
 * CFPreferencesSynchronize merges the pending changes into a fresh read of the file and writes it.
 * One lock guards the domains. The App functions are thin layers that choose the user and host for
 * the general ones.
 */
#include <CoreFoundation/CFDate.h>
#include <CoreFoundation/CFNumber.h>
#include <CoreFoundation/CFPreferences.h>

#include <Foundation/Locks.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>

namespace {

// Users, hosts and applications are told apart by comparing these texts, not object identity, so a
// caller's own string with the same text works as well.
const char* const kCurrentUser = "kCFPreferencesCurrentUser";
const char* const kAnyUser = "kCFPreferencesAnyUser";
const char* const kCurrentHost = "kCFPreferencesCurrentHost";
const char* const kAnyHost = "kCFPreferencesAnyHost";
const char* const kCurrentApplication = "kCFPreferencesCurrentApplication";
const char* const kAnyApplication = "kCFPreferencesAnyApplication";

// The values are what reads return; pending holds the changes not yet written, as a subset to
// replay over the file. A null pending entry must stay in the map, because it is the only record
// that a key was removed.
struct Domain {
    std::map<std::string, CFTypeRef> values;
    std::map<std::string, CFTypeRef> pending; // null: removed
    bool loaded = false;
};

ns::Lock prefsMutex;
std::map<std::string, Domain>& domains() OVREL_REQUIRES(prefsMutex) {
    static std::map<std::string, Domain> d;
    return d;
}

// A null reference becomes an empty text, so nameFor can compare a missing user or host without a
// check.
std::string text(const CFStringRef& s) {
    return s ? s->string() : std::string();
}

// A variable that is set but empty counts as unset. The environment is read again on each call.
std::filesystem::path directory() {
    if (const char* d = std::getenv("OVREL_PREFERENCES_DIR"); d && *d)
        return d;
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x)
        return std::filesystem::path(x) / "ovrel" / "preferences";
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home && *home ? home : "/tmp") / ".config" / "ovrel" / "preferences";
}

// The application ID names the file; path separators in it cannot reach outside the folder.
std::string domainName(const std::string& app, const std::string& user, const std::string& host) {
    // For example, application "a/b" for any user on the current host gives
    // "a_b.anyuser.currenthost.prefs". The current user and any host add no suffix, so the
    // commonest domain is just "a_b.prefs".
    std::string name = app.empty() ? "_" : app;
    for (char& c : name)
        if (c == '/' || c == '\\' || c == '\0')
            c = '_';
    if (name == "." || name == "..")
        name = "_" + name;
    if (user == kAnyUser)
        name += ".anyuser";
    if (host == kCurrentHost)
        name += ".currenthost";
    return name + ".prefs";
}

// Tabs separate fields and newlines end records, so neither may appear raw in a key or text. The
// backslash is doubled so that a literal backslash followed by "t" does not read back as a tab.
std::string escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\t')
            out += "\\t";
        else if (c == '\n')
            out += "\\n";
        else
            out.push_back(c);
    }
    return out;
}

std::string unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // A backslash at the very end has nothing to escape and is kept. After any other
        // backslash, a character except t and n stands for itself, which turns a doubled one back
        // into one.
        if (s[i] == '\\' && i + 1 < s.size()) {
            char n = s[++i];
            out.push_back(n == 't' ? '\t' : n == 'n' ? '\n' : n);
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// Gives "type, tab, payload", or nothing for a type the file format cannot hold; writeFile then
// leaves that key out.
std::optional<std::string> encode(const CFTypeRef& value) {
    char number[64];
    if (auto b = CFCast<CFBoolean>(value))
        return std::string("b\t") + (b->value() ? "1" : "0");
    if (auto n = CFCast<CFNumber>(value)) {
        if (n->isFloat()) {
            // Seventeen significant digits are enough for a double to read back as exactly the
            // same value.
            std::snprintf(number, sizeof number, "%.17g", n->floatValue());
            return std::string("f\t") + number;
        }
        return "i\t" + std::to_string(n->integerValue());
    }
    if (auto s = CFCast<CFString>(value))
        return "s\t" + escape(s->string());
    if (auto d = CFCast<CFDate>(value)) {
        std::snprintf(number, sizeof number, "%.17g", d->absoluteTime());
        return std::string("d\t") + number;
    }
    return std::nullopt;
}

// Null for an unknown type or a number that std::stoll or std::stod rejects by throwing; readFile
// skips such a line and keeps the rest.
CFTypeRef decode(const std::string& type, const std::string& v) {
    try {
        if (type == "b")
            return v == "1" ? CFBooleanTrue() : CFBooleanFalse();
        if (type == "i")
            return std::make_shared<CFNumber>(SInt64(std::stoll(v)));
        if (type == "f")
            return std::make_shared<CFNumber>(Float64(std::stod(v)));
        if (type == "s")
            return CFStringCreate(unescape(v));
        if (type == "d")
            return std::make_shared<CFDate>(std::stod(v));
    } catch (...) {
    }
    return nullptr;
}

// A file that is missing or cannot be opened gives an empty map. When a key occurs twice, the
// later line wins.
std::map<std::string, CFTypeRef> readFile(const std::filesystem::path& path) {
    std::map<std::string, CFTypeRef> values;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        // Escaped keys contain no raw tab, so the first two tabs are the separators. In "vol, tab,
        // i, tab, 5" they are at 3 and 5, giving key "vol", type "i" and value "5".
        auto t1 = line.find('\t');
        auto t2 = t1 == std::string::npos ? t1 : line.find('\t', t1 + 1);
        if (t2 == std::string::npos)
            continue;
        if (auto value = decode(line.substr(t1 + 1, t2 - t1 - 1), line.substr(t2 + 1)))
            values[unescape(line.substr(0, t1))] = value;
    }
    return values;
}

// Written beside the target and renamed over it, so a reader never sees half a file.
bool writeFile(const std::filesystem::path& path, const std::map<std::string, CFTypeRef>& values) {
    // A failure here is not checked at once; it shows when the temporary file cannot be opened.
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    std::string body;
    for (const auto& [key, value] : values)
        if (auto encoded = encode(value))
            body += escape(key) + "\t" + *encoded + "\n";
    std::random_device rd;
    auto tmp = path;
    // The process ID and a random number keep concurrent writers from sharing a temporary file.
    tmp += ".tmp." + std::to_string(getpid()) + "." + std::to_string(rd());
    {
        // The inner block closes the stream before the rename; the flush makes buffered write
        // errors visible to the check.
        std::ofstream out(tmp, std::ios::trunc);
        out << body;
        out.flush();
        if (!out) {
            std::filesystem::remove(tmp, ec);
            return false;
        }
    }
    std::filesystem::rename(tmp, path, ec);
    if (ec)
        std::filesystem::remove(tmp, ec);
    return !ec;
}

std::string resolveApp(const CFStringRef& app) {
    std::string a = text(app);
    return a == kCurrentApplication ? std::string("ovrel-recorder") : a;
}

// Reads the file only on the first use of a domain; later changes on disk show after
// CFPreferencesSynchronize. The reference is to be used under the lock.
Domain& domainLocked(const std::string& name) OVREL_REQUIRES(prefsMutex) {
    Domain& d = domains()[name];
    if (!d.loaded) {
        d.values = readFile(directory() / name);
        d.loaded = true;
    }
    return d;
}

// Anything but the any-user text, null included, means the current user, while anything but the
// current-host text means any host.
std::string nameFor(const CFStringRef& app, const CFStringRef& user, const CFStringRef& host) {
    return domainName(resolveApp(app), text(user) == kAnyUser ? kAnyUser : kCurrentUser,
                      text(host) == kCurrentHost ? kCurrentHost : kAnyHost);
}

} // namespace

// These constants are built on first call, so they can be used during static initialisation.
const CFStringRef& CFPreferencesCurrentUser() {
    static const CFStringRef s = CFStringCreate(kCurrentUser);
    return s;
}
const CFStringRef& CFPreferencesAnyUser() {
    static const CFStringRef s = CFStringCreate(kAnyUser);
    return s;
}
const CFStringRef& CFPreferencesCurrentHost() {
    static const CFStringRef s = CFStringCreate(kCurrentHost);
    return s;
}
const CFStringRef& CFPreferencesAnyHost() {
    static const CFStringRef s = CFStringCreate(kAnyHost);
    return s;
}
const CFStringRef& CFPreferencesCurrentApplication() {
    static const CFStringRef s = CFStringCreate(kCurrentApplication);
    return s;
}
const CFStringRef& CFPreferencesAnyApplication() {
    static const CFStringRef s = CFStringCreate(kAnyApplication);
    return s;
}

void CFPreferencesSetValue(const CFStringRef& key, const CFPropertyListRef& value, const CFStringRef& applicationID,
                           const CFStringRef& userName, const CFStringRef& hostName) {
    if (!key || !applicationID)
        return;
    ns::LockGuard lock(prefsMutex);
    Domain& d = domainLocked(nameFor(applicationID, userName, hostName));
    if (value)
        d.values[key->string()] = value;
    else
        d.values.erase(key->string());
    // Recorded even for a removal: otherwise the next synchronize would bring the key back from
    // the file. A later set of the same key replaces the earlier entry.
    d.pending[key->string()] = value;
}

CFPropertyListRef CFPreferencesCopyValue(const CFStringRef& key, const CFStringRef& applicationID,
                                         const CFStringRef& userName, const CFStringRef& hostName) {
    if (!key || !applicationID)
        return nullptr;
    ns::LockGuard lock(prefsMutex);
    Domain& d = domainLocked(nameFor(applicationID, userName, hostName));
    auto it = d.values.find(key->string());
    return it == d.values.end() ? nullptr : it->second;
}

Boolean CFPreferencesSynchronize(const CFStringRef& applicationID, const CFStringRef& userName,
                                 const CFStringRef& hostName) {
    if (!applicationID)
        return false;
    ns::LockGuard lock(prefsMutex);
    std::string name = nameFor(applicationID, userName, hostName);
    Domain& d = domainLocked(name);
    auto path = directory() / name;
    // Merging into a fresh read keeps other processes' keys: with a=1 and b=2 on disk and a
    // pending a=3, the file becomes a=3, b=2.
    auto merged = readFile(path);
    for (const auto& [key, value] : d.pending) {
        if (value)
            merged[key] = value;
        else
            merged.erase(key);
    }
    // With nothing pending the file is not touched and the call succeeds. After a failed write the
    // pending changes stay for the next attempt.
    bool ok = d.pending.empty() || writeFile(path, merged);
    if (ok)
        d.pending.clear();
    // Values of other processes show; our unsaved changes stay on top.
    for (const auto& [key, value] : d.pending) {
        if (value)
            merged[key] = value;
        else
            merged.erase(key);
    }
    d.values = std::move(merged);
    return ok;
}

CFPropertyListRef CFPreferencesCopyAppValue(const CFStringRef& key, const CFStringRef& applicationID) {
    for (const auto& app : {applicationID, CFPreferencesAnyApplication()})
        for (const auto& host : {CFPreferencesCurrentHost(), CFPreferencesAnyHost()})
            if (auto v = CFPreferencesCopyValue(key, app, CFPreferencesCurrentUser(), host))
                return v;
    // The last resort is the any-user domain of the given application alone, on any host. Each
    // lookup locks separately, so another thread's set may fall between two of them.
    return CFPreferencesCopyValue(key, applicationID, CFPreferencesAnyUser(), CFPreferencesAnyHost());
}

Boolean CFPreferencesGetAppBooleanValue(const CFStringRef& key, const CFStringRef& applicationID,
                                        Boolean* keyExistsAndHasValidFormat) {
    auto value = CFPreferencesCopyAppValue(key, applicationID);
    // Stays empty for a missing or unusable value, which keeps that case apart from a stored
    // false. Texts match exactly, so "True" is not accepted.
    std::optional<bool> result;
    if (auto b = CFCast<CFBoolean>(value))
        result = b->value();
    else if (auto n = CFCast<CFNumber>(value))
        result = n->isFloat() ? n->floatValue() != 0 : n->integerValue() != 0;
    else if (auto s = CFCast<CFString>(value)) {
        const std::string& t = s->string();
        if (t == "true" || t == "YES" || t == "1")
            result = true;
        else if (t == "false" || t == "NO" || t == "0")
            result = false;
    }
    if (keyExistsAndHasValidFormat)
        *keyExistsAndHasValidFormat = result.has_value();
    return result.value_or(false);
}

void CFPreferencesSetAppValue(const CFStringRef& key, const CFPropertyListRef& value,
                              const CFStringRef& applicationID) {
    // CFPreferencesCopyAppValue looks at the current host first, so a value stored there hides the
    // one set here.
    CFPreferencesSetValue(key, value, applicationID, CFPreferencesCurrentUser(), CFPreferencesAnyHost());
}

Boolean CFPreferencesAppSynchronize(const CFStringRef& applicationID) {
    // Covers just the domain CFPreferencesSetAppValue writes; changes for the current host or any
    // user need their own CFPreferencesSynchronize.
    return CFPreferencesSynchronize(applicationID, CFPreferencesCurrentUser(), CFPreferencesAnyHost());
}
