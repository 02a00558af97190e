/*
 * Keeps key and value references as pairs in a vector, behind both class methods and C-style
 * functions. A mutable reference converts to a CFDictionaryRef for the same object, so changes
 * made through one are seen through the other.
 */
#pragma once

#include <CoreFoundation/CFBase.h>

#include <utility>
#include <vector>

// Holds a version number and no function pointers, so a caller cannot pass in its own compare or
// retain functions.
struct CFDictionaryKeyCallBacks {
    CFIndex version = 0;
};
struct CFDictionaryValueCallBacks {
    CFIndex version = 0;
};
inline constexpr CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks{};
inline constexpr CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks{};

// Keys compare with CFEqual; entries keep the order in which keys were first set.
class CFDictionary final : public CFType {
public:
    using Entry = std::pair<CFTypeRef, CFTypeRef>;

    // Exposes the live storage; set and remove can invalidate iterators taken from it.
    const std::vector<Entry>& entries() const { return entries_; }
    CFTypeRef value(const CFTypeRef& key) const;
    void set(CFTypeRef key, CFTypeRef value);
    void remove(const CFTypeRef& key);

    CFTypeID typeID() const override;
    bool equals(const CFType& other) const override;
    // Equal contents have equal counts, so the hash agrees whatever order the keys were set in.
    // The price is collisions: every dictionary with two entries hashes to 2.
    CFHashCode hash() const override { return entries_.size(); }
    std::string description() const override;

private:
    // The vector is what preserves insertion order; no separate key index is kept beside it that
    // would need updating.
    std::vector<Entry> entries_;
};

using CFDictionaryRef = std::shared_ptr<const CFDictionary>;
using CFMutableDictionaryRef = std::shared_ptr<CFDictionary>;

CFTypeID CFDictionaryGetTypeID();
CFDictionaryRef CFDictionaryCreate(CFAllocatorRef allocator, const CFTypeRef* keys, const CFTypeRef* values,
                                   CFIndex numValues, const CFDictionaryKeyCallBacks* keyCallBacks,
                                   const CFDictionaryValueCallBacks* valueCallBacks);
CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef allocator, CFIndex capacity,
                                                 const CFDictionaryKeyCallBacks* keyCallBacks,
                                                 const CFDictionaryValueCallBacks* valueCallBacks);
// A null key or value is ignored, as the platform refuses them.
void CFDictionarySetValue(const CFMutableDictionaryRef& dictionary, CFTypeRef key, CFTypeRef value);
void CFDictionaryRemoveValue(const CFMutableDictionaryRef& dictionary, const CFTypeRef& key);
// Null when the key is absent.
CFTypeRef CFDictionaryGetValue(const CFDictionaryRef& dictionary, const CFTypeRef& key);
Boolean CFDictionaryContainsKey(const CFDictionaryRef& dictionary, const CFTypeRef& key);
CFIndex CFDictionaryGetCount(const CFDictionaryRef& dictionary);
