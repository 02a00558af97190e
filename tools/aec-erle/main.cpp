// aec-erle: measures how much echo the canceller removes from a synthetic echo scenario.
#include "EchoScenario.h"

#include "ovrel_audio_processing/ovrel_audio_processing.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Help that was asked for goes to standard output; after a mistake the same text goes to standard
// error.
void usage(FILE* to) {
    std::fputs("usage: aec-erle [--rate HZ] [--delay-ms MS] [--echo-gain G] [--seconds S] [--near-talk]\n"
               "                [--seed N] [--min-erle DB]\n"
               "Feeds band-limited noise bursts as far end and their delayed, filtered copy (plus near-end talk\n"
               "with --near-talk) as microphone through the echo canceller and prints the echo-return-loss\n"
               "enhancement over the whole run and over its second half. With --min-erle the exit status is 1\n"
               "when the second half stays below DB.\n",
               to);
}

// The first test refuses a text without a number, the second trailing characters such as "30x",
// the third nan, inf and overflow. `value` is written even when the result is false.
bool parseNumber(const char* text, double& value) {
    char* end = nullptr;
    value = std::strtod(text, &end);
    return end != text && *end == '\0' && std::isfinite(value);
}

} // namespace

// Exit status: 0 for a finished run, 1 when the second half misses --min-erle, 2 when the options
// or the rate cannot be used.
int main(int argc, char** argv) {
    aecerle::ScenarioOptions options;
    // NAN stands for "no limit given". It cannot be typed, since parseNumber refuses nan.
    double minErle = NAN;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return 0;
        }
        // The only option without a value besides help, so it must be handled before the next
        // argument is read as a number.
        if (arg == "--near-talk") {
            options.nearTalk = true;
            continue;
        }
        double v = 0;
        if (i + 1 >= argc || !parseNumber(argv[i + 1], v)) {
            std::fprintf(stderr, "aec-erle: %s needs a number\n", arg.c_str());
            usage(stderr);
            return 2;
        }
        ++i;
        if (arg == "--rate") {
            options.rate = static_cast<int>(v);
        } else if (arg == "--delay-ms") {
            options.delayMs = static_cast<int>(v);
        } else if (arg == "--echo-gain") {
            options.echoGain = v;
        } else if (arg == "--seconds") {
            options.seconds = v;
        } else if (arg == "--seed") {
            options.seed = static_cast<uint32_t>(v);
        } else if (arg == "--min-erle") {
            minErle = v;
        } else {
            std::fprintf(stderr, "aec-erle: unknown option %s\n", arg.c_str());
            usage(stderr);
            return 2;
        }
    }
    // The upper limit also bounds memory: an hour at 48 kHz is 172.8 million samples in each
    // signal vector.
    if (options.delayMs < 0 || options.seconds <= 0 || options.seconds > 3600) {
        std::fprintf(stderr, "aec-erle: delay must be >= 0 and seconds within (0, 3600]\n");
        return 2;
    }

    // Created before the scenario, so a rate the canceller refuses ends the run before any signal
    // is generated.
    void* aec = OvrelWebRtcAECCreate(options.rate);
    if (!aec) {
        std::fprintf(stderr, "aec-erle: no echo canceller for %d Hz\n", options.rate);
        return 2;
    }
    const aecerle::Scenario scenario = aecerle::makeScenario(options);
    // The canceller sets the frame size here. measureErle cuts the joined output into its own 10
    // ms frames, so the two sizes need not match.
    const std::vector<float> output =
        aecerle::runFrames(scenario, OvrelWebRtcAECGetInputNumFrames(aec), [aec](const float* render, float* capture) {
            OvrelWebRtcAECRemoveEchoes(aec, render, capture);
        });
    // The lambda holds the bare handle, so it may be destroyed only once runFrames has returned.
    OvrelWebRtcAECDestroy(aec);
    const aecerle::ErleResult r = aecerle::measureErle(scenario, output);

    std::printf("rate %d Hz, echo delay %d ms, echo gain %.2f, %.1f s%s\n", options.rate, options.delayMs,
                options.echoGain, options.seconds, options.nearTalk ? ", near-end talk" : "");
    std::printf("ERLE whole run: %.1f dB\n", r.wholeDb);
    std::printf("ERLE second half: %.1f dB\n", r.lastHalfDb);
    if (options.nearTalk) {
        std::printf("near-end talk alone, output/input: %+.1f dB\n", r.nearEndChangeDb);
    }
    // Written as a negated >= so that NaN fails too: with a limit set, a second half without
    // measurable echo gives status 1 instead of passing.
    if (!std::isnan(minErle) && !(r.lastHalfDb >= minErle)) {
        std::fprintf(stderr, "aec-erle: second-half ERLE %.1f dB is below %.1f dB\n", r.lastHalfDb, minErle);
        return 1;
    }
    return 0;
}
