/*
 * Holds a time as a double of seconds from the reference date, which lies
 * kCFAbsoluteTimeIntervalSince1970 seconds after the Unix epoch, and shifts by that constant to
 * read the clock or print.
 */
#include <CoreFoundation/CFDate.h>

#include <cstdio>
#include <ctime>
#include <functional>

namespace {
constexpr CFTypeID kDateTypeID = 42;
}

CFAbsoluteTime CFAbsoluteTimeGetCurrent() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9 - kCFAbsoluteTimeIntervalSince1970;
}

CFTypeID CFDate::typeID() const {
    return kDateTypeID;
}

// Exact comparison of doubles, with no tolerance.
bool CFDate::equals(const CFType& other) const {
    auto* d = dynamic_cast<const CFDate*>(&other);
    return d && d->time_ == time_;
}

CFHashCode CFDate::hash() const {
    return std::hash<double>()(time_);
}

std::string CFDate::description() const {
    // UTC, as the platform prints dates.
    std::time_t unix = std::time_t(time_ + kCFAbsoluteTimeIntervalSince1970);
    std::tm tm{};
    // gmtime_r fills our own tm; gmtime would share a static one between threads.
    gmtime_r(&unix, &tm);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000", &tm);
    return text;
}

CFTypeID CFDateGetTypeID() {
    return kDateTypeID;
}

CFDateRef CFDateCreate(CFAllocatorRef, CFAbsoluteTime at) {
    return std::make_shared<CFDate>(at);
}

// A null date gives 0, which is also the reference date itself.
CFAbsoluteTime CFDateGetAbsoluteTime(const CFDateRef& date) {
    return date ? date->absoluteTime() : 0;
}
