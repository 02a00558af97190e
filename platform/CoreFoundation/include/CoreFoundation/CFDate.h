/*
 * Boxes a count of seconds as a CFType, so a date can be stored in the same collections as other
 * values. The time is set at construction and has no setter. Adding
 * kCFAbsoluteTimeIntervalSince1970 gives Unix time: 0 here is 978307200 there.
 */
#pragma once
// Points in time, as seconds since 1 January 2001 00:00 UTC.

#include <CoreFoundation/CFBase.h>

using CFTimeInterval = double;
using CFAbsoluteTime = CFTimeInterval;

// Seconds between 1970 and 2001.
inline constexpr CFTimeInterval kCFAbsoluteTimeIntervalSince1970 = 978307200.0;

CFAbsoluteTime CFAbsoluteTimeGetCurrent();

class CFDate final : public CFType {
public:
    explicit CFDate(CFAbsoluteTime time) : time_(time) {}
    CFAbsoluteTime absoluteTime() const { return time_; }
    CFTypeID typeID() const override;
    bool equals(const CFType& other) const override;
    CFHashCode hash() const override;
    std::string description() const override;

private:
    CFAbsoluteTime time_;
};
using CFDateRef = std::shared_ptr<const CFDate>;

CFTypeID CFDateGetTypeID();
CFDateRef CFDateCreate(CFAllocatorRef allocator, CFAbsoluteTime at);
CFAbsoluteTime CFDateGetAbsoluteTime(const CFDateRef& date);
