/*
 * Implements the UTF-8 string type. Equality and hash work on bytes, so differently composed forms
 * of a letter are unequal, while the length is counted in UTF-16 units. Encodings other than UTF-8
 * are refused.
 */
#include <CoreFoundation/CFString.h>

#include <cstring>
#include <functional>

namespace {
constexpr CFTypeID kStringTypeID = 7;
}

CFTypeID CFString::typeID() const {
    return kStringTypeID;
}

bool CFString::equals(const CFType& other) const {
    const auto* string = dynamic_cast<const CFString*>(&other);
    return string != nullptr && string->text_ == text_;
}

CFHashCode CFString::hash() const {
    return std::hash<std::string>{}(text_);
}

CFTypeID CFStringGetTypeID() {
    return kStringTypeID;
}

CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* text, CFStringEncoding encoding) {
    if (text == nullptr || encoding != kCFStringEncodingUTF8) {
        return nullptr;
    }
    return std::make_shared<const CFString>(std::string(text));
}

CFStringRef CFStringCreate(std::string_view utf8) {
    return std::make_shared<const CFString>(std::string(utf8));
}

// Counts lead bytes, taking the text to be valid UTF-8: C3 A4 is one unit, F0 9F 8E A4 is two.
CFIndex CFStringGetLength(const CFStringRef& string) {
    if (!string) {
        return 0;
    }
    CFIndex units = 0;
    for (unsigned char c : string->string()) {
        if ((c & 0xC0) == 0x80) {
            continue; // continuation byte
        }
        units += (c >= 0xF0) ? 2 : 1; // four-byte sequences are surrogate pairs
    }
    return units;
}

Boolean CFStringGetCString(const CFStringRef& string, char* buffer, CFIndex bufferSize, CFStringEncoding encoding) {
    if (!string || buffer == nullptr || encoding != kCFStringEncodingUTF8) {
        return false;
    }
    const std::string& text = string->string();
    // The size is in bytes with the zero included: "Mic" needs 4. On failure the buffer is left
    // unwritten.
    if (bufferSize <= 0 || static_cast<std::size_t>(bufferSize) < text.size() + 1) {
        return false;
    }
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return true;
}

// One UTF-16 unit takes at most three bytes; a surrogate pair takes four, below its six. The
// terminating zero is not counted.
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding) {
    return encoding == kCFStringEncodingUTF8 ? length * 3 : -1;
}
