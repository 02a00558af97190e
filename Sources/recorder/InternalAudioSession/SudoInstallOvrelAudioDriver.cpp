#include "recorder/InternalAudioSession/OvrelInternalAudio.h"

bool OvrelInternalAudio::sudoInstallOvrelAudioDriver() {
    return false;
}

bool OvrelInternalAudio::installOvrelAudioDriverFrom(const std::filesystem::path&) {
    return false;
}
