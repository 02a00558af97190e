/*
 * Provides plain value types for geometry and the inline arithmetic on them. Sizes may be
 * negative, so the edge getters, comparison and intersection work on the mirrored positive form,
 * and callers need not normalize first. An infinite origin marks the null rectangle, which is
 * distinct from one of zero size.
 */
#pragma once
// Points, sizes and rectangles in the global display space (origin top left, y down, one point per pixel).

#include <algorithm>
#include <cmath>
#include <limits>

using CGFloat = double;

struct CGPoint {
    CGFloat x = 0;
    CGFloat y = 0;
};

struct CGSize {
    CGFloat width = 0;
    CGFloat height = 0;
};

struct CGRect {
    CGPoint origin;
    CGSize size;
};

inline constexpr CGRect CGRectNull{{std::numeric_limits<CGFloat>::infinity(), std::numeric_limits<CGFloat>::infinity()},
                                   {0, 0}};
inline constexpr CGRect CGRectZero{};

inline constexpr CGRect CGRectMake(CGFloat x, CGFloat y, CGFloat width, CGFloat height) {
    return CGRect{{x, y}, {width, height}};
}

// One infinite origin coordinate of either sign is enough; the size is not looked at.
inline bool CGRectIsNull(const CGRect& r) {
    return std::isinf(r.origin.x) || std::isinf(r.origin.y);
}

// A rectangle with negative size describes the same area as its mirrored positive form.
inline CGRect CGRectStandardize(const CGRect& r) {
    if (CGRectIsNull(r))
        return r;
    CGRect s = r;
    if (s.size.width < 0) {
        // The origin moves before the sign flips: x 10 with width -4 becomes x 6 with width 4.
        s.origin.x += s.size.width;
        s.size.width = -s.size.width;
    }
    if (s.size.height < 0) {
        s.origin.y += s.size.height;
        s.size.height = -s.size.height;
    }
    return s;
}

// A negative size is not empty, as it still covers an area.
inline bool CGRectIsEmpty(const CGRect& r) {
    return CGRectIsNull(r) || r.size.width == 0 || r.size.height == 0;
}

inline bool CGRectEqualToRect(const CGRect& a, const CGRect& b) {
    // Null rectangles equal each other whatever their remaining fields hold, and never equal a
    // non-null one.
    if (CGRectIsNull(a) || CGRectIsNull(b))
        return CGRectIsNull(a) && CGRectIsNull(b);
    CGRect x = CGRectStandardize(a), y = CGRectStandardize(b);
    return x.origin.x == y.origin.x && x.origin.y == y.origin.y && x.size.width == y.size.width &&
           x.size.height == y.size.height;
}

inline CGFloat CGRectGetMinX(const CGRect& r) {
    return CGRectStandardize(r).origin.x;
}
inline CGFloat CGRectGetMinY(const CGRect& r) {
    return CGRectStandardize(r).origin.y;
}
inline CGFloat CGRectGetWidth(const CGRect& r) {
    // Matches the standardized width without building the rectangle.
    return std::abs(r.size.width);
}
inline CGFloat CGRectGetHeight(const CGRect& r) {
    return std::abs(r.size.height);
}
// For x 10 and width -4 this is 6 + 4 = 10, the right edge of the mirrored form.
inline CGFloat CGRectGetMaxX(const CGRect& r) {
    return CGRectGetMinX(r) + CGRectGetWidth(r);
}
inline CGFloat CGRectGetMaxY(const CGRect& r) {
    return CGRectGetMinY(r) + CGRectGetHeight(r);
}

// The common area; CGRectNull when the two do not overlap.
inline CGRect CGRectIntersection(const CGRect& a, const CGRect& b) {
    if (CGRectIsNull(a) || CGRectIsNull(b))
        return CGRectNull;
    CGFloat x0 = std::max(CGRectGetMinX(a), CGRectGetMinX(b));
    CGFloat y0 = std::max(CGRectGetMinY(a), CGRectGetMinY(b));
    CGFloat x1 = std::min(CGRectGetMaxX(a), CGRectGetMaxX(b));
    CGFloat y1 = std::min(CGRectGetMaxY(a), CGRectGetMaxY(b));
    // The comparison is strict, so rectangles that only touch give a zero-size result, not null:
    // spans 0 to 10 and 10 to 20 meet at x 10 with width 0. Callers that need area must check the
    // size as well.
    if (x1 < x0 || y1 < y0)
        return CGRectNull;
    return CGRectMake(x0, y0, x1 - x0, y1 - y0);
}
