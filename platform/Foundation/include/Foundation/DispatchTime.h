#pragma once
// Points in time on the monotonic clock, for deadlines and time-outs.

#include <chrono>

namespace dispatch {

struct DispatchTime {
    using Clock = std::chrono::steady_clock;
    Clock::time_point point;

    static DispatchTime now() { return {Clock::now()}; }
    // Never reached: a wait with this deadline waits for ever.
    static DispatchTime distantFuture() { return {Clock::time_point::max()}; }

    friend DispatchTime operator+(DispatchTime t, double seconds) {
        return {t.point + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds))};
    }
    template <class Rep, class Period>
    friend DispatchTime operator+(DispatchTime t, std::chrono::duration<Rep, Period> d) {
        return {t.point + std::chrono::duration_cast<Clock::duration>(d)};
    }
    friend auto operator<=>(const DispatchTime&, const DispatchTime&) = default;
};

enum class DispatchTimeoutResult { success, timedOut };

} // namespace dispatch
