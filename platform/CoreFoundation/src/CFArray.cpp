/*
 * Implements the array type over a vector of shared references, with free functions as the calling
 * surface. Creating an array copies the references, not the objects behind them; the capacity and
 * callback arguments are ignored. The readers take a null array as an empty one, and appending to
 * a null array does nothing.
 */
#include <CoreFoundation/CFArray.h>

#include <algorithm>

namespace {
constexpr CFTypeID kArrayTypeID = 19;
}

CFTypeID CFArray::typeID() const {
    return kArrayTypeID;
}

bool CFArray::equals(const CFType& other) const {
    const auto* array = dynamic_cast<const CFArray*>(&other);
    // The four-iterator form also compares lengths, so (a) and (a, b) differ.
    return array != nullptr && std::equal(values_.begin(), values_.end(), array->values_.begin(), array->values_.end(),
                                          [](const CFTypeRef& a, const CFTypeRef& b) { return CFEqual(a, b); });
}

// Equal arrays have equal counts, so they hash alike; arrays of the same length collide and need
// CFEqual to tell them apart.
CFHashCode CFArray::hash() const {
    return values_.size();
}

std::string CFArray::description() const {
    std::string text = "(";
    for (std::size_t i = 0; i < values_.size(); ++i) {
        text += (i ? ", " : "") + CFCopyDescription(values_[i]);
    }
    return text + ")";
}

CFTypeID CFArrayGetTypeID() {
    return kArrayTypeID;
}

CFArrayRef CFArrayCreate(CFAllocatorRef, const CFTypeRef* values, CFIndex numValues, const CFArrayCallBacks*) {
    std::vector<CFTypeRef> copy;
    if (values != nullptr && numValues > 0) {
        copy.assign(values, values + numValues);
    }
    return std::make_shared<const CFArray>(std::move(copy));
}

CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef, CFIndex, const CFArrayCallBacks*) {
    return std::make_shared<CFArray>();
}

void CFArrayAppendValue(const CFMutableArrayRef& array, CFTypeRef value) {
    if (array) {
        array->append(std::move(value));
    }
}

CFIndex CFArrayGetCount(const CFArrayRef& array) {
    return array ? static_cast<CFIndex>(array->values().size()) : 0;
}

// Null stands for an index out of range, but also for a null element, which append lets in.
CFTypeRef CFArrayGetValueAtIndex(const CFArrayRef& array, CFIndex index) {
    if (!array || index < 0 || static_cast<std::size_t>(index) >= array->values().size()) {
        return nullptr;
    }
    return array->values()[static_cast<std::size_t>(index)];
}

Boolean CFArrayContainsValue(const CFArrayRef& array, const CFTypeRef& value) {
    return array && std::any_of(array->values().begin(), array->values().end(),
                                [&](const CFTypeRef& v) { return CFEqual(v, value); });
}
