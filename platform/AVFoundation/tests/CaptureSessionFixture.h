/*
 * Gives each test a session, a dispatch queue and a collector that records sample callbacks and
 * session notifications in one log, so that tests can check their relative order. The output
 * helpers attach the collector and the queue, but leave adding the output to the session to the
 * test. One mutex guards what the collector records; it is not recursive, so code that holds it
 * must not call waitFor, note or count.
 */
#pragma once
// Shared by the capture-session tests: a collector of samples and notifications, in one ordered log.
#include <AVFoundation/AVCaptureTesting.h>
#include <AVFoundation/AVFoundation.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace capturetest {

using namespace avf;
using namespace std::chrono_literals;

// Records what the outputs deliver, and the notifications, in one ordered log.
class Collector : public AVCaptureVideoDataOutputSampleBufferDelegate,
                  public AVCaptureAudioDataOutputSampleBufferDelegate {
public:
    void captureOutputDidOutput(const AVCaptureOutputRef& output, const CMSampleBufferRef& sample,
                                const AVCaptureConnectionRef&) override {
        // Sleeps before locking, so a slow delegate holds up the delivery queue but not a test
        // reading the collector.
        if (delay.count())
            std::this_thread::sleep_for(delay);
        std::lock_guard lock(mutex);
        (output->mediaType() == AVMediaTypeAudio ? audio : video).push_back(sample);
        log.push_back(output->mediaType() == AVMediaTypeAudio ? "audio" : "video");
        cv.notify_all();
    }
    void captureOutputDidDrop(const AVCaptureOutputRef&, const CMSampleBufferRef& sample,
                              const AVCaptureConnectionRef&) override {
        std::lock_guard lock(mutex);
        // Drops are neither logged nor signalled: a wait on this count is rechecked only when a
        // sample or note arrives, or at the time limit.
        ++dropped;
        if (sample)
            droppedSamples.push_back(sample);
    }
    void note(const std::string& entry) {
        std::lock_guard lock(mutex);
        log.push_back(entry);
        cv.notify_all();
    }
    // The predicate runs with the mutex held, so it reads the fields directly and must not lock.
    // False means the limit passed with the predicate still false.
    bool waitFor(std::function<bool()> pred, std::chrono::seconds limit = 20s) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, limit, pred);
    }

    std::mutex mutex;
    std::condition_variable cv;
    std::vector<CMSampleBufferRef> video, audio, droppedSamples;
    std::vector<std::string> log;
    int dropped = 0;
    // Read without the mutex, so set it before samples flow.
    std::chrono::milliseconds delay{0};
};

class CaptureSession : public ::testing::Test {
protected:
    void SetUp() override {
        avf::testing::reset();
        collector = std::make_shared<Collector>();
        queue = std::make_shared<dispatch::DispatchQueue>("test.capture");
        session = std::make_shared<AVCaptureSession>();
        for (const char* name :
             {AVCaptureSessionDidStartRunningNotification, AVCaptureSessionDidStopRunningNotification,
              AVCaptureInputPortFormatDescriptionDidChangeNotification, AVCaptureSessionRuntimeErrorNotification})
            tokens.push_back(ns::NotificationCenter::defaultCenter().addObserver(
                name, nullptr, nullptr, [this](const ns::Notification& n) {
                    // An entry is the name, then the media type without a space for a format
                    // change, or a space and the code for an error, as in "... -11800".
                    std::string entry = n.name;
                    if (n.name == AVCaptureInputPortFormatDescriptionDidChangeNotification)
                        entry += static_cast<const AVCaptureInputPort*>(n.object)->mediaType();
                    if (auto e = captureSessionError(n))
                        entry += " " + std::to_string(e->code());
                    // Looked up through this at each call, so a collector that a test swaps in
                    // gets the later entries.
                    collector->note(entry);
                }));
    }
    void TearDown() override {
        // The session stops first; the observers, which capture this, go next; the queue is then
        // drained so that no delivery is pending at the reset.
        session->stopRunning();
        for (auto& t : tokens)
            ns::NotificationCenter::defaultCenter().removeObserver(t);
        session.reset();
        queue->sync([] {});
        avf::testing::reset();
    }
    std::shared_ptr<AVCaptureVideoDataOutput> videoOutput() {
        auto out = std::make_shared<AVCaptureVideoDataOutput>();
        out->setSampleBufferDelegate(collector, queue);
        return out;
    }
    std::shared_ptr<AVCaptureAudioDataOutput> audioOutput() {
        auto out = std::make_shared<AVCaptureAudioDataOutput>();
        out->setSampleBufferDelegate(collector, queue);
        return out;
    }
    size_t count(const std::string& entry) {
        std::lock_guard lock(collector->mutex);
        return size_t(std::count(collector->log.begin(), collector->log.end(), entry));
    }

    std::shared_ptr<Collector> collector;
    dispatch::DispatchQueuePtr queue;
    AVCaptureSessionRef session;
    std::vector<ns::NotificationCenter::ObserverToken> tokens;
};

} // namespace capturetest
