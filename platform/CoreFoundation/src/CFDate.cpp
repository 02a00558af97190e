#include <CoreFoundation/CFDate.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <functional>

namespace {
constexpr CFTypeID kDateTypeID = 42;
}

CFAbsoluteTime CFAbsoluteTimeGetCurrent() {
    const auto since1970 = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch());
    return since1970.count() - kCFAbsoluteTimeIntervalSince1970;
}

CFTypeID CFDate::typeID() const {
    return kDateTypeID;
}

bool CFDate::equals(const CFType& other) const {
    const auto* date = dynamic_cast<const CFDate*>(&other);
    return date && date->at_ == at_;
}

CFHashCode CFDate::hash() const {
    return std::hash<double>{}(at_);
}

std::string CFDate::description() const {
    const std::time_t t = std::time_t(std::floor(at_ + kCFAbsoluteTimeIntervalSince1970));
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000", &tm);
    return text;
}

CFTypeID CFDateGetTypeID() {
    return kDateTypeID;
}

CFDateRef CFDateCreate(CFAllocatorRef, CFAbsoluteTime at) {
    return std::make_shared<CFDate>(at);
}

CFAbsoluteTime CFDateGetAbsoluteTime(const CFDateRef& date) {
    return date ? date->absoluteTime() : 0;
}
