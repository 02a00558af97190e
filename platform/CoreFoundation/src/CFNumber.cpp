/*
 * Keeps numbers as either an SInt64 or a Float64, and booleans as a type of their own.
 * CFNumberCreate widens the caller's value to one of the two by its type code, and
 * CFNumberGetValue narrows it back through storeInteger or storeFloat. A lossy read still writes a
 * truncated, clamped or rounded result and returns false, so false does not mean that the output
 * was left alone.
 */
#include <CoreFoundation/CFNumber.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

namespace {
constexpr CFTypeID kBooleanTypeID = 21;
constexpr CFTypeID kNumberTypeID = 22;

// Out-of-range values clamp: 1099511627776 read as SInt32 stores 2147483647 and returns false. The
// output must have room for sizeof(T) bytes.
template <typename T> bool storeInteger(const CFNumber& number, void* out) {
    T result{};
    bool exact = true;
    if (number.isFloat()) {
        const Float64 value = number.floatValue();
        if (!std::isfinite(value) || value < static_cast<Float64>(std::numeric_limits<T>::min()) ||
            value > static_cast<Float64>(std::numeric_limits<T>::max())) {
            exact = false;
            // NaN is not below zero, so it ends up at the maximum, as positive infinity does.
            result = value < 0 ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
        } else {
            result = static_cast<T>(value);
            // Converting back shows a lost fraction: 2.5 becomes 2, and 2.0 is not 2.5, so the
            // result is inexact.
            exact = static_cast<Float64>(result) == value;
        }
    } else {
        const SInt64 value = number.integerValue();
        if (value < static_cast<SInt64>(std::numeric_limits<T>::min()) ||
            value > static_cast<SInt64>(std::numeric_limits<T>::max())) {
            exact = false;
            result = value < 0 ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
        } else {
            result = static_cast<T>(value);
        }
    }
    std::memcpy(out, &result, sizeof(T));
    return exact;
}

template <typename T> bool storeFloat(const CFNumber& number, void* out) {
    const T result = number.isFloat() ? static_cast<T>(number.floatValue()) : static_cast<T>(number.integerValue());
    std::memcpy(out, &result, sizeof(T));
    if (number.isFloat()) {
        // NaN never equals itself, so without its own test a NaN would count as lossy.
        return std::isnan(number.floatValue()) || static_cast<Float64>(result) == number.floatValue();
    }
    // 16777217 as Float32 becomes 16777216, so the way back differs and the result is false.
    return static_cast<SInt64>(result) == number.integerValue();
}
} // namespace

SInt64 CFNumber::integerValue() const {
    if (const auto* f = std::get_if<Float64>(&value_)) {
        return static_cast<SInt64>(*f);
    }
    return std::get<SInt64>(value_);
}

Float64 CFNumber::floatValue() const {
    if (const auto* i = std::get_if<SInt64>(&value_)) {
        return static_cast<Float64>(*i);
    }
    return std::get<Float64>(value_);
}

CFTypeID CFNumber::typeID() const {
    return kNumberTypeID;
}

bool CFNumber::equals(const CFType& other) const {
    const auto* number = dynamic_cast<const CFNumber*>(&other);
    if (number == nullptr) {
        return false;
    }
    // Two integers compare as integers because a double cannot tell 9007199254740993 from
    // 9007199254740992; a mixed pair compares as doubles, so 3 equals 3.0.
    if (!isFloat() && !number->isFloat()) {
        return integerValue() == number->integerValue();
    }
    return floatValue() == number->floatValue();
}

// Hashes the double form for integers too, since 3 and 3.0 are equal and must hash alike.
CFHashCode CFNumber::hash() const {
    return std::hash<Float64>{}(floatValue());
}

std::string CFNumber::description() const {
    return isFloat() ? std::to_string(floatValue()) : std::to_string(integerValue());
}

CFTypeID CFNumberGetTypeID() {
    return kNumberTypeID;
}

CFNumberRef CFNumberCreate(CFAllocatorRef, CFNumberType type, const void* valuePtr) {
    if (valuePtr == nullptr) {
        return nullptr;
    }
    // The sample's type sets how many bytes are read, so the type code must match what valuePtr
    // points to. memcpy asks for no alignment.
    auto integer = [&](auto sample) {
        std::memcpy(&sample, valuePtr, sizeof(sample));
        return std::make_shared<const CFNumber>(static_cast<SInt64>(sample));
    };
    auto floating = [&](auto sample) {
        std::memcpy(&sample, valuePtr, sizeof(sample));
        return std::make_shared<const CFNumber>(static_cast<Float64>(sample));
    };
    switch (type) {
    case kCFNumberSInt8Type:
        return integer(std::int8_t{});
    case kCFNumberSInt16Type:
        return integer(SInt16{});
    case kCFNumberSInt32Type:
    case kCFNumberIntType:
        return integer(SInt32{});
    case kCFNumberSInt64Type:
    case kCFNumberLongLongType:
        return integer(SInt64{});
    case kCFNumberFloat32Type:
        return floating(Float32{});
    case kCFNumberFloat64Type:
    case kCFNumberDoubleType:
        return floating(Float64{});
    default:
        return nullptr;
    }
}

Boolean CFNumberGetValue(const CFNumberRef& number, CFNumberType type, void* valuePtr) {
    if (!number || valuePtr == nullptr) {
        return false;
    }
    switch (type) {
    case kCFNumberSInt8Type:
        return storeInteger<std::int8_t>(*number, valuePtr);
    case kCFNumberSInt16Type:
        return storeInteger<SInt16>(*number, valuePtr);
    case kCFNumberSInt32Type:
    case kCFNumberIntType:
        return storeInteger<SInt32>(*number, valuePtr);
    case kCFNumberSInt64Type:
    case kCFNumberLongLongType:
        return storeInteger<SInt64>(*number, valuePtr);
    case kCFNumberFloat32Type:
        return storeFloat<Float32>(*number, valuePtr);
    case kCFNumberFloat64Type:
    case kCFNumberDoubleType:
        return storeFloat<Float64>(*number, valuePtr);
    default:
        return false;
    }
}

Boolean CFNumberIsFloatType(const CFNumberRef& number) {
    return number && number->isFloat();
}

CFTypeID CFBoolean::typeID() const {
    return kBooleanTypeID;
}

bool CFBoolean::equals(const CFType& other) const {
    const auto* boolean = dynamic_cast<const CFBoolean*>(&other);
    return boolean != nullptr && boolean->value_ == value_;
}

CFTypeID CFBooleanGetTypeID() {
    return kBooleanTypeID;
}

// Created on first use and then shared, so the constants can be compared by pointer; equals still
// compares the value for other CFBoolean objects.
const CFBooleanRef& CFBooleanTrue() {
    static const CFBooleanRef value = std::make_shared<const CFBoolean>(true);
    return value;
}

const CFBooleanRef& CFBooleanFalse() {
    static const CFBooleanRef value = std::make_shared<const CFBoolean>(false);
    return value;
}

// A null boolean reads as false.
Boolean CFBooleanGetValue(const CFBooleanRef& boolean) {
    return boolean && boolean->value();
}
