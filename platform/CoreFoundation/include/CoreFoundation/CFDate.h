#pragma once

#include <CoreFoundation/CFBase.h>

// Seconds since the platform's reference date, 2001-01-01 00:00:00 UTC.
using CFAbsoluteTime = double;
using CFTimeInterval = double;
inline constexpr CFTimeInterval kCFAbsoluteTimeIntervalSince1970 = 978307200.0;

CFAbsoluteTime CFAbsoluteTimeGetCurrent();

// A point in time.
class CFDate final : public CFType {
public:
    explicit CFDate(CFAbsoluteTime at) : at_(at) {}
    CFAbsoluteTime absoluteTime() const { return at_; }

    CFTypeID typeID() const override;
    bool equals(const CFType& other) const override;
    CFHashCode hash() const override;
    // "2024-05-01 12:00:00 +0000"
    std::string description() const override;

private:
    CFAbsoluteTime at_;
};

using CFDateRef = std::shared_ptr<const CFDate>;

CFTypeID CFDateGetTypeID();
CFDateRef CFDateCreate(CFAllocatorRef allocator, CFAbsoluteTime at);
CFAbsoluteTime CFDateGetAbsoluteTime(const CFDateRef& date);
