/*
 * Turns the watcher's configuration into JSON for the UI and into a short text; seconds appear in
 * either form just for the unknown kind.
 */
#include "recorder/InternalAudioSession/SpecialAppStatus.h"

#include <Foundation/Describing.h>

nlohmann::json specialAppStatusPayload(const ZoomConfiguration& configuration) {
    // Starting value, which the unknown kind replaces.
    nlohmann::json described = {{"type", "correct"}};
    if (configuration.kind == ZoomConfiguration::Kind::unknown) {
        described = {{"type", "unknown"}, {"duration", configuration.seconds}};
    }
    return {{"app", "Zoom"}, {"configuration", described}};
}

std::string describeZoomConfiguration(const ZoomConfiguration& configuration) {
    if (configuration.kind == ZoomConfiguration::Kind::correct) {
        return "correct";
    }
    return "unknown(" + ns::describing(configuration.seconds) + ")";
}
