#pragma once

#include <CoreFoundation/CFBase.h>

#include <variant>

using CFNumberType = CFIndex;
inline constexpr CFNumberType kCFNumberSInt8Type = 1;
inline constexpr CFNumberType kCFNumberSInt16Type = 2;
inline constexpr CFNumberType kCFNumberSInt32Type = 3;
inline constexpr CFNumberType kCFNumberSInt64Type = 4;
inline constexpr CFNumberType kCFNumberFloat32Type = 5;
inline constexpr CFNumberType kCFNumberFloat64Type = 6;
inline constexpr CFNumberType kCFNumberIntType = 9;
inline constexpr CFNumberType kCFNumberLongLongType = 11;
inline constexpr CFNumberType kCFNumberDoubleType = 13;

// A number keeps the kind it was made from: an integer or a floating-point value.
class CFNumber final : public CFType {
public:
    explicit CFNumber(SInt64 value) : value_(value) {}
    explicit CFNumber(Float64 value) : value_(value) {}

    bool isFloat() const { return std::holds_alternative<Float64>(value_); }
    SInt64 integerValue() const;
    Float64 floatValue() const;

    CFTypeID typeID() const override;
    bool equals(const CFType& other) const override;
    CFHashCode hash() const override;
    std::string description() const override;

private:
    std::variant<SInt64, Float64> value_;
};

using CFNumberRef = std::shared_ptr<const CFNumber>;

CFTypeID CFNumberGetTypeID();
// Null for an unknown number type or a null value pointer.
CFNumberRef CFNumberCreate(CFAllocatorRef allocator, CFNumberType type, const void* valuePtr);
// Stores the value converted to the type; false when the conversion is lossy or out of range (the platform
// still stores the nearest value then), or the type is unknown.
Boolean CFNumberGetValue(const CFNumberRef& number, CFNumberType type, void* valuePtr);
Boolean CFNumberIsFloatType(const CFNumberRef& number);

class CFBoolean final : public CFType {
public:
    explicit CFBoolean(bool value) : value_(value) {}
    bool value() const { return value_; }

    CFTypeID typeID() const override;
    bool equals(const CFType& other) const override;
    CFHashCode hash() const override { return value_ ? 1 : 0; }
    std::string description() const override { return value_ ? "true" : "false"; }

private:
    bool value_;
};

using CFBooleanRef = std::shared_ptr<const CFBoolean>;

CFTypeID CFBooleanGetTypeID();
// The two shared values; functions rather than globals so that they exist during static initialisation.
const CFBooleanRef& CFBooleanTrue();
const CFBooleanRef& CFBooleanFalse();
#define kCFBooleanTrue (CFBooleanTrue())
#define kCFBooleanFalse (CFBooleanFalse())
Boolean CFBooleanGetValue(const CFBooleanRef& boolean);
