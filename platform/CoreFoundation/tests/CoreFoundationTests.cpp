/*
 * Checks the number, equality, string and collection functions through their public calls. Number
 * conversions run from a table that pairs a stored value with the type to read, the expected
 * return value and the expected output. The collection test builds dictionaries inside an array
 * inside a dictionary, then walks back down with checked casts.
 */
#include <CoreFoundation/CoreFoundation.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// One conversion: read number as type, then expect the return value in exact and the output in
// stored, which a lossy read fills too.
struct NumberCase {
    const char* name;
    CFNumberRef number;
    CFNumberType type;
    bool exact;
    double stored; // what lands in the out value, compared after conversion to double
};

// Starts at -1 and ignores the return value, so a null number shows as -1.
SInt32 sint32(CFNumberRef n) {
    SInt32 v = -1;
    CFNumberGetValue(n, kCFNumberSInt32Type, &v);
    return v;
}

CFNumberRef makeInt64(SInt64 v) {
    return CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &v);
}
CFNumberRef makeDouble(Float64 v) {
    return CFNumberCreate(kCFAllocatorDefault, kCFNumberFloat64Type, &v);
}

TEST(CFNumber, ConversionsReportLossAndClamp) {
    // 1 << 40 and NaN both land on the SInt32 maximum, 2147483647, and 2.5 truncates to 2; lossy
    // rows still have an output to compare.
    const NumberCase cases[] = {
        {"int to int32", makeInt64(4), kCFNumberSInt32Type, true, 4},
        {"negative int", makeInt64(-3), kCFNumberSInt32Type, true, -3},
        {"too big for int32", makeInt64(SInt64(1) << 40), kCFNumberSInt32Type, false, 2147483647.0},
        {"whole double to int32", makeDouble(48000.0), kCFNumberSInt32Type, true, 48000},
        {"fraction to int32", makeDouble(2.5), kCFNumberSInt32Type, false, 2},
        {"nan to int32", makeDouble(std::nan("")), kCFNumberSInt32Type, false, 2147483647.0},
        {"int to double", makeInt64(7), kCFNumberFloat64Type, true, 7},
        {"double to float32 lossy", makeDouble(0.1), kCFNumberFloat32Type, false, double(0.1f)},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(c.number) << c.name;
        double stored = 0;
        bool exact = false;
        // CFNumberGetValue writes through a void pointer, so the variable must match the type
        // code.
        switch (c.type) {
        case kCFNumberSInt32Type: {
            SInt32 v = 0;
            exact = CFNumberGetValue(c.number, c.type, &v);
            stored = v;
            break;
        }
        case kCFNumberFloat32Type: {
            Float32 v = 0;
            exact = CFNumberGetValue(c.number, c.type, &v);
            stored = v;
            break;
        }
        // Takes the Float64 row. A row of a further type needs its own branch, or its bytes would
        // land in a double.
        default: {
            Float64 v = 0;
            exact = CFNumberGetValue(c.number, c.type, &v);
            stored = v;
        }
        }
        EXPECT_EQ(exact, c.exact) << c.name;
        // Exact comparison works because SInt32 and Float32 values fit a double unchanged, and the
        // 0.1 row expects the float's own value.
        EXPECT_EQ(stored, c.stored) << c.name;
    }
    // 999 matches no type code, so the pointer is not read and just has to be non-null.
    EXPECT_FALSE(CFNumberCreate(kCFAllocatorDefault, 999, &cases));
    SInt32 v = 0;
    EXPECT_FALSE(CFNumberGetValue(nullptr, kCFNumberSInt32Type, &v));
}

TEST(CFNumber, SmallTypesRoundTrip) {
    // Negative, so the sign must survive the widening to SInt64 and the narrowing to SInt32.
    SInt16 in = -1234;
    auto n = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt16Type, &in);
    EXPECT_EQ(sint32(n), -1234);
    EXPECT_FALSE(CFNumberIsFloatType(n));
    Float32 f = 1.5f;
    EXPECT_TRUE(CFNumberIsFloatType(CFNumberCreate(kCFAllocatorDefault, kCFNumberFloat32Type, &f)));
}

TEST(CFEqual, ComparesContentsAndTypes) {
    const CFTypeRef s1 = CFStringCreate("OvrelBGMDevice");
    const CFTypeRef s2 = CFStringCreateWithCString(kCFAllocatorDefault, "OvrelBGMDevice", kCFStringEncodingUTF8);
    // Two objects with the same text: the pointers differ, so the next check can pass through
    // contents alone.
    EXPECT_NE(s1, s2);
    EXPECT_TRUE(CFEqual(s1, s2));
    EXPECT_FALSE(CFEqual(s1, CFStringCreate("other")));
    EXPECT_FALSE(CFEqual(makeInt64(1), kCFBooleanTrue)); // different types never equal
    EXPECT_TRUE(CFEqual(makeInt64(3), makeDouble(3.0)));
    EXPECT_TRUE(CFEqual(nullptr, nullptr));
    EXPECT_FALSE(CFEqual(s1, nullptr));
    EXPECT_EQ(kCFBooleanTrue, CFBooleanTrue()); // one shared value
    EXPECT_TRUE(CFBooleanGetValue(kCFBooleanTrue));
    EXPECT_FALSE(CFBooleanGetValue(kCFBooleanFalse));
    EXPECT_EQ(CFGetTypeID(s1), CFStringGetTypeID());
    EXPECT_EQ(CFGetTypeID(kCFBooleanFalse), CFBooleanGetTypeID());
}

TEST(CFString, LengthCountsUtf16UnitsAndCopyNeedsRoom) {
    const auto ascii = CFStringCreate("Mic");
    const auto accented = CFStringCreate("Mikrofon \xC3\xA4"); // one BMP letter
    const auto emoji = CFStringCreate("\xF0\x9F\x8E\xA4");     // outside the BMP: a surrogate pair
    EXPECT_EQ(CFStringGetLength(ascii), 3);
    // Nine ASCII bytes and a two-byte letter: 11 bytes, 10 units.
    EXPECT_EQ(CFStringGetLength(accented), 10);
    EXPECT_EQ(CFStringGetLength(emoji), 2);

    // Room for three letters and the zero; the accented text needs 12 bytes.
    char buffer[4];
    EXPECT_TRUE(CFStringGetCString(ascii, buffer, sizeof buffer, kCFStringEncodingUTF8));
    EXPECT_STREQ(buffer, "Mic");
    EXPECT_FALSE(CFStringGetCString(accented, buffer, sizeof buffer, kCFStringEncodingUTF8));
    EXPECT_FALSE(CFStringCreateWithCString(kCFAllocatorDefault, nullptr, kCFStringEncodingUTF8));
    EXPECT_FALSE(CFStringCreateWithCString(kCFAllocatorDefault, "x", 0));
}

TEST(CFCollections, AggregateDescriptionShape) {
    // The shape the aggregate-device description takes: string keys, an array of dictionaries.
    auto sub1 = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                          &kCFTypeDictionaryValueCallBacks);
    CFDictionarySetValue(sub1, CFStringCreate("uid"), CFStringCreate("OvrelBGMDevice"));
    // Null callbacks here and the standard ones above behave alike, because the dictionary ignores
    // them.
    auto sub2 = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, nullptr, nullptr);
    CFDictionarySetValue(sub2, CFStringCreate("uid"), CFStringCreate("BuiltInMicrophoneDevice"));
    const CFTypeRef subs[] = {sub1, sub2};
    auto list = CFArrayCreate(kCFAllocatorDefault, subs, 2, &kCFTypeArrayCallBacks);

    auto description = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, nullptr, nullptr);
    CFDictionarySetValue(description, CFStringCreate("name"), CFStringCreate("first"));
    // A new key object with the same text finds the old entry, since keys match by content.
    CFDictionarySetValue(description, CFStringCreate("name"), CFStringCreate("Ovrel Recording Device"));
    CFDictionarySetValue(description, CFStringCreate("subdevices"), list);
    CFDictionarySetValue(description, nullptr, list); // refused, as the platform does
    // A read-only view of the same object, not a copy; later changes through description would
    // show here.
    CFDictionaryRef frozen = description;

    EXPECT_EQ(CFDictionaryGetCount(frozen), 2); // the second set replaced the first name
    auto name = CFCast<CFString>(CFDictionaryGetValue(frozen, CFStringCreate("name")));
    // ASSERT ends the test on a failed cast, as the next line reads through the pointer.
    ASSERT_TRUE(name);
    EXPECT_EQ(name->string(), "Ovrel Recording Device");
    EXPECT_FALSE(CFDictionaryContainsKey(frozen, CFStringCreate("master")));

    auto subdevices = CFCast<CFArray>(CFDictionaryGetValue(frozen, CFStringCreate("subdevices")));
    ASSERT_TRUE(subdevices);
    ASSERT_EQ(CFArrayGetCount(subdevices), 2);
    auto second = CFCast<CFDictionary>(CFArrayGetValueAtIndex(subdevices, 1));
    ASSERT_TRUE(second);
    EXPECT_EQ(CFCast<CFString>(second->value(CFStringCreate("uid")))->string(), "BuiltInMicrophoneDevice");
    // With two elements the last index is 1, so 2 is the first one out of range.
    EXPECT_FALSE(CFArrayGetValueAtIndex(subdevices, 2));
    EXPECT_FALSE(CFArrayGetValueAtIndex(subdevices, -1));
    EXPECT_FALSE(CFCast<CFString>(CFArrayGetValueAtIndex(subdevices, 0))); // a dictionary, not a string

    auto bundles = CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks);
    CFArrayAppendValue(bundles, CFStringCreate("us.zoom.xos"));
    EXPECT_TRUE(CFArrayContainsValue(bundles, CFStringCreate("us.zoom.xos")));
    // Matching is by whole text; a leading part is not enough.
    EXPECT_FALSE(CFArrayContainsValue(bundles, CFStringCreate("us.zoom")));
    // One element, so no separator; texts print without quotes.
    EXPECT_EQ(CFCopyDescription(bundles), "(us.zoom.xos)");
}

} // namespace
