// A second recorder process for the tests of the output-folder lock: it makes an HLS encoder for a folder.
//   media_folder_child DIR try    exits 0 when it could take the folder (its encoder ends at once), 3 when
//                                 another process holds it
//   media_folder_child DIR kill   takes the folder and is killed (SIGKILL) while it holds it

#include "media/HlsEncoder.h"

#include <csignal>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3) {
        return 2;
    }
    const std::string mode = argv[2];
    const ns::URL playlist = ns::URL::fileURLWithPath(std::string(argv[1]) + "/playlist.m3u8");
    try {
        const auto encoder = HlsEncoder::create(64, 64, 300000, 30, true, playlist, 5.0);
        if (mode == "kill") {
            std::raise(SIGKILL);
        }
        encoder->stopWriting();
    } catch (const media::OutputFolderInUseError&) {
        return 3;
    }
    // The encoder's queues are left to the exit.
    std::_Exit(0);
}
