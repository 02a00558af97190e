#include <CoreFoundation/CFDate.h>
#include <CoreFoundation/CFNumber.h>
#include <CoreFoundation/CFPreferences.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>

#include <unistd.h>

namespace {

using DomainKey = std::tuple<std::string, std::string, std::string>; // application, user, host
using Domain = std::map<std::string, CFPropertyListRef>;

std::mutex prefsMutex;
std::map<DomainKey, Domain>& domains() {
    static auto* d = new std::map<DomainKey, Domain>(); // never destroyed: used until the process ends
    return *d;
}

const std::string currentUser = "kCFPreferencesCurrentUser";
const std::string anyUser = "kCFPreferencesAnyUser";
const std::string currentHost = "kCFPreferencesCurrentHost";
const std::string anyHost = "kCFPreferencesAnyHost";
const std::string anyApplication = "kCFPreferencesAnyApplication";
const std::string currentApplication = "kCFPreferencesCurrentApplication";

std::string text(const CFStringRef& s) {
    return s ? s->string() : std::string();
}

std::optional<std::string> folder() {
    const char* dir = std::getenv("OVREL_SIM_PREFERENCES");
    if (!dir || !*dir)
        return std::nullopt;
    return std::string(dir);
}

std::string tag(const std::string& name, const std::string& current, const char* currentTag, const char* anyTag) {
    return name == current ? currentTag : name == anyUser || name == anyHost ? anyTag : name;
}

std::string filePath(const std::string& dir, const DomainKey& key) {
    auto& [app, user, host] = key;
    std::string name = app + "." + tag(user, currentUser, "CurrentUser", "AnyUser") + "." +
                       tag(host, currentHost, "CurrentHost", "AnyHost") + ".json";
    // The names are the caller's; none of them may lead out of the folder.
    std::replace(name.begin(), name.end(), '/', '_');
    return dir + "/" + name;
}

CFPropertyListRef fromJSON(const nlohmann::json& j) {
    if (j.is_boolean())
        return j.get<bool>() ? kCFBooleanTrue : kCFBooleanFalse;
    if (j.is_number_integer())
        return std::make_shared<CFNumber>(SInt64(j.get<std::int64_t>()));
    if (j.is_number())
        return std::make_shared<CFNumber>(Float64(j.get<double>()));
    if (j.is_string())
        return CFStringCreate(j.get<std::string>());
    if (j.is_object() && j.contains("date") && j["date"].is_number())
        return CFDateCreate(kCFAllocatorDefault, j["date"].get<double>());
    return nullptr;
}

std::optional<nlohmann::json> toJSON(const CFPropertyListRef& v) {
    if (auto b = CFCast<CFBoolean>(v))
        return nlohmann::json(b->value());
    if (auto n = CFCast<CFNumber>(v))
        return n->isFloat() ? nlohmann::json(n->floatValue()) : nlohmann::json(n->integerValue());
    if (auto s = CFCast<CFString>(v))
        return nlohmann::json(s->string());
    if (auto d = CFCast<CFDate>(v))
        return nlohmann::json{{"date", d->absoluteTime()}};
    return std::nullopt; // not kept across processes
}

Domain& domainLocked(const DomainKey& key) {
    auto it = domains().find(key);
    if (it != domains().end())
        return it->second;
    Domain& domain = domains()[key];
    if (auto dir = folder()) {
        std::ifstream in(filePath(*dir, key));
        auto j = nlohmann::json::parse(in, nullptr, false);
        if (j.is_object())
            for (auto& [k, v] : j.items())
                if (auto value = fromJSON(v))
                    domain[k] = value;
    }
    return domain;
}

void journal(const std::string& line) {
    if (const char* path = std::getenv("OVREL_SIM_JOURNAL"))
        std::ofstream(path, std::ios::app) << line << "\n";
}

} // namespace

const CFStringRef& CFPreferencesCurrentUser() {
    static const CFStringRef s = CFStringCreate(currentUser);
    return s;
}
const CFStringRef& CFPreferencesAnyUser() {
    static const CFStringRef s = CFStringCreate(anyUser);
    return s;
}
const CFStringRef& CFPreferencesCurrentHost() {
    static const CFStringRef s = CFStringCreate(currentHost);
    return s;
}
const CFStringRef& CFPreferencesAnyHost() {
    static const CFStringRef s = CFStringCreate(anyHost);
    return s;
}
const CFStringRef& CFPreferencesAnyApplication() {
    static const CFStringRef s = CFStringCreate(anyApplication);
    return s;
}
const CFStringRef& CFPreferencesCurrentApplication() {
    static const CFStringRef s = CFStringCreate(currentApplication);
    return s;
}

void CFPreferencesSetValue(const CFStringRef& key, const CFPropertyListRef& value, const CFStringRef& applicationID,
                           const CFStringRef& userName, const CFStringRef& hostName) {
    if (!key || !applicationID)
        return;
    {
        std::lock_guard lock(prefsMutex);
        Domain& domain = domainLocked({text(applicationID), text(userName), text(hostName)});
        if (value)
            domain[key->string()] = value;
        else
            domain.erase(key->string());
    }
    journal("preferences set " + text(applicationID) + " " + key->string() + " " +
            (value ? CFCopyDescription(value) : std::string("(none)")));
}

CFPropertyListRef CFPreferencesCopyValue(const CFStringRef& key, const CFStringRef& applicationID,
                                         const CFStringRef& userName, const CFStringRef& hostName) {
    if (!key || !applicationID)
        return nullptr;
    std::lock_guard lock(prefsMutex);
    const Domain& domain = domainLocked({text(applicationID), text(userName), text(hostName)});
    auto it = domain.find(key->string());
    return it == domain.end() ? nullptr : it->second;
}

CFPropertyListRef CFPreferencesCopyAppValue(const CFStringRef& key, const CFStringRef& applicationID) {
    if (!key || !applicationID)
        return nullptr;
    for (const auto* user : {&currentUser, &anyUser})
        for (const std::string& app : {text(applicationID), anyApplication})
            for (const auto* host : {&currentHost, &anyHost})
                if (auto v =
                        CFPreferencesCopyValue(key, CFStringCreate(app), CFStringCreate(*user), CFStringCreate(*host)))
                    return v;
    return nullptr;
}

Boolean CFPreferencesGetAppBooleanValue(const CFStringRef& key, const CFStringRef& applicationID,
                                        Boolean* keyExistsAndHasValidFormat) {
    std::optional<bool> result;
    const CFPropertyListRef v = CFPreferencesCopyAppValue(key, applicationID);
    if (auto b = CFCast<CFBoolean>(v)) {
        result = b->value();
    } else if (auto n = CFCast<CFNumber>(v)) {
        result = n->isFloat() ? n->floatValue() != 0 : n->integerValue() != 0;
    } else if (auto s = CFCast<CFString>(v)) {
        std::string lower = s->string();
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return char(c >= 'A' && c <= 'Z' ? c + 32 : c); });
        if (lower == "true" || lower == "yes")
            result = true;
        else if (lower == "false" || lower == "no")
            result = false;
    }
    if (keyExistsAndHasValidFormat)
        *keyExistsAndHasValidFormat = result.has_value();
    return result.value_or(false);
}

Boolean CFPreferencesSynchronize(const CFStringRef& applicationID, const CFStringRef& userName,
                                 const CFStringRef& hostName) {
    if (!applicationID)
        return false;
    journal("preferences synchronize " + text(applicationID));
    auto dir = folder();
    if (!dir)
        return true;
    const DomainKey key{text(applicationID), text(userName), text(hostName)};
    nlohmann::json j = nlohmann::json::object();
    {
        std::lock_guard lock(prefsMutex);
        for (const auto& [k, v] : domainLocked(key))
            if (auto value = toJSON(v))
                j[k] = *value;
    }
    // Whole or not at all: a reader never sees half a file.
    const std::string path = filePath(*dir, key);
    const std::string temporary = path + ".tmp." + std::to_string(::getpid());
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << j.dump(2) << "\n";
        if (!out.flush())
            return std::remove(temporary.c_str()), false;
    }
    return std::rename(temporary.c_str(), path.c_str()) == 0;
}

namespace cftesting {
void resetPreferences() {
    std::lock_guard lock(prefsMutex);
    domains().clear();
}
} // namespace cftesting
