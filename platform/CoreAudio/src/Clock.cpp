// Device clocks: each device counts frames from its own anchor at its rate, off by its drift (an aggregate at
// its master's); the world's clock is monotonic time or a manual one that tests advance.

#include "World.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace halsim::detail {

const Device& World::clockOf(const Device& d) {
    if (d.aggregate) {
        if (Device* master = deviceByUID(d.masterUID)) {
            return *master;
        }
    }
    return d;
}

Float64 World::rateOf(const Device& d) {
    const Device& c = clockOf(d);
    return c.aggregate ? 44100.0 : c.spec.sampleRate;
}

UInt32 World::bufferOf(const Device& d) {
    const Device& c = clockOf(d);
    return c.aggregate ? 512 : c.spec.bufferFrames;
}

double World::clockRateOf(const Device& d) {
    const Device& c = clockOf(d);
    return rateOf(c) * (1.0 + (c.aggregate ? 0.0 : c.spec.clockDrift));
}

double World::frameAt(const Device& d, double host) {
    const Device& c = clockOf(d);
    return c.anchorFrame + (host - c.anchorHost) * clockRateOf(c) / 1e9;
}

double World::hostAt(const Device& d, double frame) {
    const Device& c = clockOf(d);
    return c.anchorHost + (frame - c.anchorFrame) * 1e9 / clockRateOf(c);
}

void World::reanchor(Device& d, double host) {
    d.anchorFrame = frameAt(d, host);
    d.anchorHost = host;
}

void World::useManualClock(bool manual) {
    if (manual == manual_) {
        return;
    }
    const double before = now();
    manual_ = manual;
    manualNow_ = before;
    const double after = manual ? before : static_cast<double>(monotonicNanos());
    // Keep every device clock continuous across the switch.
    for (auto& [id, d] : devices_) {
        d->anchorHost += after - before;
    }
    for (auto& [id, app] : apps_) {
        app.startHost += after - before;
    }
    epoch_ += after - before;
    wake();
}

bool World::manualClock() {
    return manual_;
}

UInt64 World::now() {
    return manual_ ? static_cast<UInt64>(manualNow_) : monotonicNanos();
}

} // namespace halsim::detail
