/*
 * Wraps a vector of shared references as a CFType, so an array can itself be an element of another
 * collection. A CFMutableArrayRef converts to a CFArrayRef without copying, so later appends show
 * through both.
 */
#pragma once

#include <CoreFoundation/CFBase.h>

#include <vector>

// Every array holds its values by reference; the callbacks argument is accepted for call shape only.
struct CFArrayCallBacks {
    CFIndex version = 0;
};
inline constexpr CFArrayCallBacks kCFTypeArrayCallBacks{};

class CFArray final : public CFType {
public:
    CFArray() = default;
    explicit CFArray(std::vector<CFTypeRef> values) : values_(std::move(values)) {}

    // Returns the live vector, not a copy: append can invalidate iterators and element references
    // taken from it.
    const std::vector<CFTypeRef>& values() const { return values_; }
    void append(CFTypeRef value) { values_.push_back(std::move(value)); }

    CFTypeID typeID() const override;
    bool equals(const CFType& other) const override;
    CFHashCode hash() const override;
    std::string description() const override;

private:
    // Each entry shares ownership, so an element lives at least as long as the array holds it.
    std::vector<CFTypeRef> values_;
};

using CFArrayRef = std::shared_ptr<const CFArray>;
using CFMutableArrayRef = std::shared_ptr<CFArray>;

CFTypeID CFArrayGetTypeID();
CFArrayRef CFArrayCreate(CFAllocatorRef allocator, const CFTypeRef* values, CFIndex numValues,
                         const CFArrayCallBacks* callBacks);
CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef allocator, CFIndex capacity, const CFArrayCallBacks* callBacks);
void CFArrayAppendValue(const CFMutableArrayRef& array, CFTypeRef value);
CFIndex CFArrayGetCount(const CFArrayRef& array);
// Null for an index out of range.
CFTypeRef CFArrayGetValueAtIndex(const CFArrayRef& array, CFIndex index);
Boolean CFArrayContainsValue(const CFArrayRef& array, const CFTypeRef& value);
