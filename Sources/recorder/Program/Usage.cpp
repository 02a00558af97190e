#include "recorder/Program/Usage.h"

#include "ZovovereZuv/PrintWithPrepend.h"

namespace {
// Printed unchanged: it is a help text, not a description of the message model. The literal's first line
// feed only keeps the text at the margin here.
constexpr std::string_view literal = R"usage(
Ovrel Recorder Usage:
  recorder <options_json>
  the only supported types of messages are in the struct under
  recorder/constants/messages

  boot up options json:
  {
    "type": "daemon-start",
    "payload": {
      "daemonOptions": {
        "port":   8080,
        "secret": "plainexample"
      }
    }
  }

  the recorder will then accept websocket messages:

  {
    "type": "recorder-start",
    "payload": {
      "recordingOptions": {
        "avgBitRate":      10000000,
        "fps":             30,
        "outputPath":      "/path/to/recording.mp4",
        "camOnly":         false,
        "cropRect":        { "x": 0, "y": 0, "width": 100, "height": 100 },
        "width":           100,
        "height":          100,
        "showCursor":      true,
        "highlightClicks": true,
        "hdEnabled":       false,
        "displayId":       "main",
        "audioDeviceId":   "main",
        "videoDeviceId":   "main",
        "videoCodec":      "h264",
        "recordInMono":    true,
      }
    }
  }

  { type: "cancel | pause | resume | get-windows" })usage";
} // namespace

const std::string_view usageText = literal.substr(1);

void usage() {
    printWithPrepend(usageText, "usage()");
}
