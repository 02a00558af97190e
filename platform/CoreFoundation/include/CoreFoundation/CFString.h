#pragma once

#include <CoreFoundation/CFBase.h>

#include <string>
#include <string_view>

using CFStringEncoding = UInt32;
inline constexpr CFStringEncoding kCFStringEncodingUTF8 = 0x08000100;

// A text held as UTF-8.
class CFString final : public CFType {
public:
    explicit CFString(std::string utf8) : text_(std::move(utf8)) {}
    const std::string& string() const { return text_; }

    CFTypeID typeID() const override;
    bool equals(const CFType& other) const override;
    CFHashCode hash() const override;
    std::string description() const override { return text_; }

private:
    std::string text_;
};

using CFStringRef = std::shared_ptr<const CFString>;

CFTypeID CFStringGetTypeID();
// Null for a null text or an encoding other than UTF-8.
CFStringRef CFStringCreateWithCString(CFAllocatorRef allocator, const char* text, CFStringEncoding encoding);
// Our shorthand for the common case.
CFStringRef CFStringCreate(std::string_view utf8);
// Number of UTF-16 units, as the platform counts them.
CFIndex CFStringGetLength(const CFStringRef& string);
// Copies the text with its terminating zero; false when it does not fit or the encoding is not UTF-8.
Boolean CFStringGetCString(const CFStringRef& string, char* buffer, CFIndex bufferSize, CFStringEncoding encoding);
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding);
