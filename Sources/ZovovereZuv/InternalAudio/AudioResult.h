#pragma once
// The outcome of a Core Audio operation: a value, or the OSStatus it failed with.

#include "ZovovereZuv/CoreAudioError.h"

#include <CoreAudioTypes/CoreAudioTypes.h>

#include <optional>
#include <type_traits>
#include <utility>

template <typename T> class AudioResult {
public:
    static AudioResult success(T value) { return AudioResult(std::move(value), noErr); }
    static AudioResult failure(OSStatus status) { return AudioResult(std::nullopt, status); }

    bool isSuccess() const { return value_.has_value(); }
    explicit operator bool() const { return isSuccess(); }

    // Throws std::bad_optional_access on a failure.
    const T& value() const& { return value_.value(); }
    T&& value() && { return std::move(value_).value(); }
    const std::optional<T>& optional() const { return value_; }
    // noErr for a success.
    OSStatus status() const { return status_; }

private:
    AudioResult(std::optional<T> value, OSStatus status) : value_(std::move(value)), status_(status) {}

    std::optional<T> value_;
    OSStatus status_;
};

// Runs a throwing operation and folds its outcome: a CoreAudioError keeps its status, any other error
// becomes a missing device.
template <typename F> auto toAudioResult(F&& operation) -> AudioResult<std::invoke_result_t<F&>> {
    using R = AudioResult<std::invoke_result_t<F&>>;
    try {
        return R::success(operation());
    } catch (const CoreAudioError& error) {
        return R::failure(error.status());
    } catch (...) {
        return R::failure(kAudioHardwareBadDeviceStatus);
    }
}
