/*
 * Passes calls on to the object and gives null a meaning: type and hash 0, text "(null)", equal
 * only to null. CFEqual compares contents just for matching type IDs.
 */
#include <CoreFoundation/CFBase.h>

CFTypeID CFGetTypeID(const CFTypeRef& object) {
    return object ? object->typeID() : 0;
}

bool CFEqual(const CFTypeRef& a, const CFTypeRef& b) {
    if (a == b) {
        return true;
    }
    if (!a || !b || a->typeID() != b->typeID()) {
        return false;
    }
    return a->equals(*b);
}

CFHashCode CFHash(const CFTypeRef& object) {
    return object ? object->hash() : 0;
}

std::string CFCopyDescription(const CFTypeRef& object) {
    return object ? object->description() : "(null)";
}
