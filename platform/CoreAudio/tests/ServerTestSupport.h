#pragma once
// A private sound server for the tests of the server backend: its own runtime folder and socket, two null
// sinks ("speakers" and "headphones") and a sine source as the microphone. The process's environment is
// pointed at it (and OVREL_AUDIO_BACKEND=pulse) before the first audio call, so that the backend, pactl and
// pacat all talk to it; it is ended by its process id.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace servertest {

inline bool onPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string rest = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= rest.size()) {
        const std::size_t end = rest.find(':', start);
        const std::string dir = rest.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) {
            return true;
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return false;
}

// Runs a shell command; its standard output.
inline std::string run(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) {
            out.append(buffer, n);
        }
        pclose(p);
    }
    return out;
}

inline std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) {
        s.pop_back();
    }
    return s;
}

class PrivateSoundServer {
public:
    static bool available() { return onPath("pulseaudio") && onPath("pactl") && onPath("pacat"); }

    // Throws when the server does not come up.
    PrivateSoundServer() {
        char folder[] = "/tmp/ovrel-sound-server-XXXXXX";
        if (!mkdtemp(folder)) {
            throw std::runtime_error("no scratch folder");
        }
        dir_ = folder;
        std::filesystem::create_directories(dir_ + "/run");
        std::filesystem::create_directories(dir_ + "/config");
        socket_ = dir_ + "/run/native";
        {
            std::ofstream config(dir_ + "/server.pa");
            config << "load-module module-null-sink sink_name=speakers sink_properties=device.description=Speakers\n"
                   << "load-module module-null-sink sink_name=headphones "
                      "sink_properties=device.description=Headphones\n"
                   << "load-module module-sine-source source_name=microphone rate=44100 frequency=440\n"
                   << "set-default-sink speakers\n"
                   << "set-default-source microphone\n"
                   // Last: once the socket answers, everything above is there.
                   << "load-module module-native-protocol-unix socket=" << socket_ << " auth-anonymous=1\n";
        }
        setenv("HOME", dir_.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (dir_ + "/run").c_str(), 1);
        setenv("PULSE_RUNTIME_PATH", (dir_ + "/run").c_str(), 1);
        setenv("PULSE_SERVER", ("unix:" + socket_).c_str(), 1);
        setenv("OVREL_AUDIO_BACKEND", "pulse", 1);
        launch();
    }
    ~PrivateSoundServer() { stop(); }
    PrivateSoundServer(const PrivateSoundServer&) = delete;
    PrivateSoundServer& operator=(const PrivateSoundServer&) = delete;

    const std::string& folder() const { return dir_; }

    // A signal to the server process (SIGSTOP hangs it, SIGCONT lets it go on).
    void signal(int number) const {
        if (pid_ > 0) {
            kill(pid_, number);
        }
    }
    // Killed as a crash ends it: no goodbye to its clients.
    void crash() {
        end(SIGKILL);
        std::filesystem::remove(socket_);
    }
    // After crash(): the same server again, on the same socket, with the same devices. Throws when it does not
    // come up.
    void restart() { launch(); }

    void stop() {
        end(SIGTERM);
        cleanUp();
    }

private:
    void end(int number) {
        if (pid_ > 0) {
            kill(pid_, number);
            int status = 0;
            waitpid(pid_, &status, 0);
            pid_ = 0;
        }
    }
    void launch() {
        const std::string configArg = "--file=" + dir_ + "/server.pa";
        const std::string log = dir_ + "/server.log";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        // -n: none of the machine's configuration; --system=false with the warning when run as root. Under
        // setpriv, where there is one, the server also ends when this test process dies.
        const bool guarded = onPath("setpriv");
        const char* argv[] = {"setpriv",
                              "--pdeathsig",
                              "TERM",
                              "pulseaudio",
                              "-n",
                              "--daemonize=no",
                              "--exit-idle-time=-1",
                              "--disable-shm=true",
                              "--system=false",
                              "--use-pid-file=false",
                              configArg.c_str(),
                              nullptr};
        char* const* args = const_cast<char* const*>(guarded ? argv : argv + 3);
        const int status = posix_spawnp(&pid_, args[0], &actions, nullptr, args, environ);
        posix_spawn_file_actions_destroy(&actions);
        if (status != 0) {
            pid_ = 0;
            cleanUp();
            throw std::runtime_error("pulseaudio did not start");
        }
        for (int i = 0; i < 200; ++i) {
            if (answers()) {
                return;
            }
            int wstatus = 0;
            if (waitpid(pid_, &wstatus, WNOHANG) == pid_) {
                pid_ = 0;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        const std::string why = run("cat '" + log + "'");
        stop();
        throw std::runtime_error("pulseaudio did not answer: " + why);
    }
    bool answers() const {
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_.c_str());
        const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        close(fd);
        return ok;
    }
    void cleanUp() {
        if (!dir_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(dir_, ignored);
            dir_.clear();
        }
    }

    std::string dir_;
    std::string socket_;
    pid_t pid_ = 0;
};

// A stereo float tone file for pacat, "tone.raw" in the folder.
inline std::string writeTone(const std::string& folder, double frequency, double amplitude, double seconds) {
    const std::string path = folder + "/tone.raw";
    std::ofstream out(path, std::ios::binary);
    const int frames = static_cast<int>(44100 * seconds);
    for (int i = 0; i < frames; ++i) {
        const float v = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * frequency * i / 44100.0));
        out.write(reinterpret_cast<const char*>(&v), 4);
        out.write(reinterpret_cast<const char*>(&v), 4);
    }
    return path;
}

// What a sink played for some seconds, recorded from its monitor by parec (mono float at 44.1 kHz), less the
// first samples that the caller leaves out.
inline std::vector<float> recordMonitor(const std::string& folder, const std::string& sink, double seconds,
                                        std::size_t leaveOut) {
    const std::string path = folder + "/monitor.raw";
    run("timeout " + std::to_string(seconds) +
        " parec --latency-msec=20 --raw --format=float32le --rate=44100 --channels=1 -d " + sink + ".monitor > '" +
        path + "' 2>/dev/null");
    std::vector<float> samples;
    {
        std::ifstream in(path, std::ios::binary);
        float v = 0;
        while (in.read(reinterpret_cast<char*>(&v), 4)) {
            samples.push_back(v);
        }
    }
    std::filesystem::remove(path);
    if (samples.size() > leaveOut) {
        samples.erase(samples.begin(), samples.begin() + static_cast<long>(leaveOut));
    }
    return samples;
}

inline double rms(const std::vector<float>& v) {
    double sum = 0;
    for (float x : v) {
        sum += double(x) * x;
    }
    return v.empty() ? 0 : std::sqrt(sum / double(v.size()));
}

// The frequency from the rising zero crossings.
inline double frequency(const std::vector<float>& v, double rate) {
    int crossings = 0;
    for (std::size_t i = 1; i < v.size(); ++i) {
        if (v[i - 1] < 0 && v[i] >= 0) {
            ++crossings;
        }
    }
    return v.empty() ? 0 : crossings * rate / double(v.size());
}

} // namespace servertest
