#pragma once
// How the internal-audio path removes the echo of the played sound from the microphone, chosen once per
// process by INTERNAL_AUDIO_AEC_TYPE: "none", "VPIO", "webRTC_Aggregate", "webRTC_PlayThru"; anything else or
// unset means webRTC_ViaAggregate.

#include <optional>
#include <string_view>

enum class AcousticEchoCancellationType { none, appleVPIO, webRTC_ViaAggregate, webRTC_ViaPlayThru };

AcousticEchoCancellationType acousticEchoCancellationType(std::optional<std::string_view> environmentValue);
// The process's type, read from the environment at first use and kept.
AcousticEchoCancellationType processAcousticEchoCancellationType();
