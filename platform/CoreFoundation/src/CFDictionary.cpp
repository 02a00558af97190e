/*
 * Stores key-value pairs in the order of first insertion and finds a key by scanning them with
 * CFEqual, so lookup cost grows with the count and keys need no hash. CFDictionary::set keeps keys
 * unique, on which equality and the count depend. The create and set functions leave out pairs
 * with a null key or value, so that a null from a lookup can mean absence. Callbacks and capacity
 * are ignored.
 */
#include <CoreFoundation/CFDictionary.h>

#include <algorithm>

namespace {
constexpr CFTypeID kDictionaryTypeID = 18;
}

CFTypeRef CFDictionary::value(const CFTypeRef& key) const {
    for (const auto& [k, v] : entries_) {
        if (CFEqual(k, key)) {
            return v;
        }
    }
    return nullptr;
}

// A known key keeps its place and its first key object; just the value is replaced.
void CFDictionary::set(CFTypeRef key, CFTypeRef value) {
    for (auto& entry : entries_) {
        if (CFEqual(entry.first, key)) {
            entry.second = std::move(value);
            return;
        }
    }
    entries_.emplace_back(std::move(key), std::move(value));
}

void CFDictionary::remove(const CFTypeRef& key) {
    std::erase_if(entries_, [&](const Entry& entry) { return CFEqual(entry.first, key); });
}

CFTypeID CFDictionary::typeID() const {
    return kDictionaryTypeID;
}

bool CFDictionary::equals(const CFType& other) const {
    const auto* dictionary = dynamic_cast<const CFDictionary*>(&other);
    // With equal counts and unique keys, finding each of our entries in the other is enough,
    // whatever the order. A missing key comes back as null, which differs from a non-null value.
    if (dictionary == nullptr || dictionary->entries_.size() != entries_.size()) {
        return false;
    }
    return std::all_of(entries_.begin(), entries_.end(),
                       [&](const Entry& entry) { return CFEqual(dictionary->value(entry.first), entry.second); });
}

std::string CFDictionary::description() const {
    std::string text = "{";
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        text += (i ? ", " : "") + CFCopyDescription(entries_[i].first) + " = " + CFCopyDescription(entries_[i].second);
    }
    return text + "}";
}

CFTypeID CFDictionaryGetTypeID() {
    return kDictionaryTypeID;
}

CFDictionaryRef CFDictionaryCreate(CFAllocatorRef, const CFTypeRef* keys, const CFTypeRef* values, CFIndex numValues,
                                   const CFDictionaryKeyCallBacks*, const CFDictionaryValueCallBacks*) {
    auto dictionary = std::make_shared<CFDictionary>();
    // A pair with a null is skipped without ending the loop, and a repeated key takes the last
    // value: keys a, b, a with values 1, 2, 3 give a = 3, b = 2.
    for (CFIndex i = 0; keys != nullptr && values != nullptr && i < numValues; ++i) {
        if (keys[i] && values[i]) {
            dictionary->set(keys[i], values[i]);
        }
    }
    return dictionary;
}

CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef, CFIndex, const CFDictionaryKeyCallBacks*,
                                                 const CFDictionaryValueCallBacks*) {
    return std::make_shared<CFDictionary>();
}

void CFDictionarySetValue(const CFMutableDictionaryRef& dictionary, CFTypeRef key, CFTypeRef value) {
    if (dictionary && key && value) {
        dictionary->set(std::move(key), std::move(value));
    }
}

void CFDictionaryRemoveValue(const CFMutableDictionaryRef& dictionary, const CFTypeRef& key) {
    if (dictionary) {
        dictionary->remove(key);
    }
}

CFTypeRef CFDictionaryGetValue(const CFDictionaryRef& dictionary, const CFTypeRef& key) {
    return dictionary ? dictionary->value(key) : nullptr;
}

Boolean CFDictionaryContainsKey(const CFDictionaryRef& dictionary, const CFTypeRef& key) {
    return dictionary && dictionary->value(key) != nullptr;
}

CFIndex CFDictionaryGetCount(const CFDictionaryRef& dictionary) {
    return dictionary ? static_cast<CFIndex>(dictionary->entries().size()) : 0;
}
