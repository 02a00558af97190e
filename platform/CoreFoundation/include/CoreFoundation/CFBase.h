#pragma once
// Core Foundation values shared by the audio layers: immutable, reference-counted by std::shared_ptr, so a
// reference handed out by a property read needs no release and cannot leak.

#include <CoreAudioTypes/CoreAudioTypes.h>

#include <cstddef>
#include <memory>
#include <string>

using CFIndex = long;
using CFTypeID = unsigned long;
using CFHashCode = unsigned long;

// Allocators are accepted for call-shape compatibility; every object comes from the C++ heap.
struct CFAllocator;
using CFAllocatorRef = const CFAllocator*;
inline constexpr CFAllocatorRef kCFAllocatorDefault = nullptr;

class CFType {
public:
    CFType() = default;
    CFType(const CFType&) = delete;
    CFType& operator=(const CFType&) = delete;
    virtual ~CFType() = default;

    virtual CFTypeID typeID() const = 0;
    virtual bool equals(const CFType& other) const = 0;
    virtual CFHashCode hash() const = 0;
    // Short human-readable text, for log lines and test failures.
    virtual std::string description() const = 0;
};

using CFTypeRef = std::shared_ptr<const CFType>;

CFTypeID CFGetTypeID(const CFTypeRef& object);
// Equal when both are null, or both are values of the same type with equal contents.
bool CFEqual(const CFTypeRef& a, const CFTypeRef& b);
CFHashCode CFHash(const CFTypeRef& object);
std::string CFCopyDescription(const CFTypeRef& object);

// A value as a more specific reference, or null when it is of another type (the bridging cast).
template <typename T> std::shared_ptr<const T> CFCast(const CFTypeRef& object) {
    return std::dynamic_pointer_cast<const T>(object);
}
