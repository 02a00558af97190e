/*
 * Defines the result codes of display calls such as starting or stopping a stream: plain 32-bit
 * integers, zero for success and nonzero for failures.
 */
#pragma once

#include <cstdint>

using CGError = std::int32_t;

constexpr CGError kCGErrorSuccess = 0;
constexpr CGError kCGErrorFailure = 1000;
constexpr CGError kCGErrorIllegalArgument = 1001;
constexpr CGError kCGErrorInvalidConnection = 1002;
constexpr CGError kCGErrorCannotComplete = 1004;
constexpr CGError kCGErrorNotImplemented = 1006;
constexpr CGError kCGErrorRangeCheck = 1007;
constexpr CGError kCGErrorInvalidOperation = 1010;
constexpr CGError kCGErrorNoneAvailable = 1011;
