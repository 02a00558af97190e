/*
 * Connects capture inputs to outputs and runs the sources that push samples between them. Adding
 * an input or output creates one connection for each port whose media type matches; a start turns
 * those connections into fixed routes and gives every source a sink that delivers along them.
 * Sources live in a runner that is replaced at each start and emptied of work by a stop. mutex_
 * guards the lists, the running flag and the configuration depth. Start and stop notifications go
 * out after the lock is released, so an observer can call back into the session.
 */
#include <AVFoundation/AVCaptureSession.h>
#include <AVFoundation/AVError.h>

#include "CaptureBackend.h"

#include <algorithm>
#include <map>

namespace avf {

// The running sources of one session start.
class AVCaptureSessionRunner {
public:
    // Owns the sources that started successfully; a source whose start failed is never put here,
    // so stopSources does not stop it.
    std::vector<std::unique_ptr<avfx::CaptureSource>> sources;
    // One runner is shared by the sinks of all sources in a run, so the sample counters need a
    // lock of their own, separate from the session's.
    ns::Lock mutex;
    // Audio samples sent before their format notice.
    std::map<const AVCaptureInputPort*, int> undeclaredAudio OVREL_GUARDED_BY(mutex);
};

namespace {

// Folds the settings of all video data outputs into one request, because a source is made once per
// input and not once per output. Later outputs override earlier ones.
avfx::SourceOptions optionsFor(const std::vector<AVCaptureOutputRef>& outputs) {
    avfx::SourceOptions options;
    for (const auto& o : outputs) {
        if (auto video = std::dynamic_pointer_cast<AVCaptureVideoDataOutput>(o)) {
            auto settings = video->videoSettings();
            auto w = settings.find(kCVPixelBufferWidthKey), h = settings.find(kCVPixelBufferHeightKey);
            if (auto f = settings.find(kCVPixelBufferPixelFormatTypeKey); f != settings.end() && f->second > 0)
                options.pixelFormat = std::uint32_t(f->second);
            // Width and height are taken only as a positive pair from the same output. An output
            // that sets only a width changes neither value, so sizes of two outputs are never
            // mixed.
            if (w != settings.end() && h != settings.end() && w->second > 0 && h->second > 0) {
                options.width = std::size_t(w->second);
                options.height = std::size_t(h->second);
            }
        }
    }
    return options;
}

} // namespace

AVCaptureSession::AVCaptureSession() = default;

AVCaptureSession::~AVCaptureSession() {
    stopSources();
}

void AVCaptureSession::beginConfiguration() {
    ns::LockGuard lock(mutex_);
    ++configurationDepth_;
}

void AVCaptureSession::commitConfiguration() {
    ns::LockGuard lock(mutex_);
    // Configurations nest: with depth 2 the first commit only lowers it to 1, and the second
    // restarts the sources. A commit without a matching begin leaves the depth at 0 and does
    // nothing.
    if (configurationDepth_ > 0 && --configurationDepth_ == 0 && running_) {
        // Changes made while running take effect as one.
        stopSources();
        startSources();
    }
}

bool AVCaptureSession::canAddInput(const AVCaptureInputRef& input) const {
    if (avfx::takeFailCanAddInput() || !input)
        return false;
    ns::LockGuard lock(mutex_);
    if (std::find(inputs_.begin(), inputs_.end(), input) != inputs_.end())
        return false;
    if (auto device = std::dynamic_pointer_cast<AVCaptureDeviceInput>(input)) {
        if (!device->device()->isConnected())
            return false;
        // Two different input objects may wrap the same device, so the devices are compared as
        // well as the input pointers.
        for (const auto& other : inputs_)
            if (auto d = std::dynamic_pointer_cast<AVCaptureDeviceInput>(other); d && d->device() == device->device())
                return false;
    }
    return true;
}

void AVCaptureSession::addInput(const AVCaptureInputRef& input) {
    ns::LockGuard lock(mutex_);
    if (!input || std::find(inputs_.begin(), inputs_.end(), input) != inputs_.end())
        return;
    inputs_.push_back(input);
    for (const auto& o : outputs_)
        connect(input, o);
    // Inside a configuration the restart is left to the outermost commit, so that several
    // additions cost one restart.
    if (running_ && configurationDepth_ == 0) {
        stopSources();
        startSources();
    }
}

void AVCaptureSession::removeInput(const AVCaptureInputRef& input) {
    ns::LockGuard lock(mutex_);
    std::erase(inputs_, input);
    // Connections cannot be dropped per input here, so each output is cleared and reconnected to
    // the inputs that remain. Connection objects held from before the call are no longer the ones
    // in use.
    for (const auto& o : outputs_) {
        o->clearConnections();
        for (const auto& i : inputs_)
            connect(i, o);
    }
}

bool AVCaptureSession::canAddOutput(const AVCaptureOutputRef& output) const {
    if (avfx::takeFailCanAddOutput() || !output)
        return false;
    ns::LockGuard lock(mutex_);
    return std::find(outputs_.begin(), outputs_.end(), output) == outputs_.end();
}

void AVCaptureSession::addOutput(const AVCaptureOutputRef& output) {
    ns::LockGuard lock(mutex_);
    if (!output || std::find(outputs_.begin(), outputs_.end(), output) != outputs_.end())
        return;
    outputs_.push_back(output);
    for (const auto& i : inputs_)
        connect(i, output);
}

void AVCaptureSession::removeOutput(const AVCaptureOutputRef& output) {
    ns::LockGuard lock(mutex_);
    std::erase(outputs_, output);
    if (output)
        output->clearConnections();
}

std::vector<AVCaptureInputRef> AVCaptureSession::inputs() const {
    ns::LockGuard lock(mutex_);
    return inputs_;
}

std::vector<AVCaptureOutputRef> AVCaptureSession::outputs() const {
    ns::LockGuard lock(mutex_);
    return outputs_;
}

// Does not look for existing connections: calling it twice for the same pair would double the
// routes and deliver each sample twice. Callers therefore refuse duplicates or clear the output
// first.
void AVCaptureSession::connect(const AVCaptureInputRef& input, const AVCaptureOutputRef& output) {
    for (const auto& port : input->ports())
        if (port->mediaType() == output->mediaType())
            output->addConnection(std::make_shared<AVCaptureConnection>(port, output.get()));
}

bool AVCaptureSession::isRunning() const {
    ns::LockGuard lock(mutex_);
    return running_;
}

void AVCaptureSession::startRunning() {
    {
        ns::LockGuard lock(mutex_);
        if (running_)
            return;
        running_ = true;
        startSources();
    }
    avfx::postNotification(AVCaptureSessionDidStartRunningNotification, this);
}

void AVCaptureSession::stopRunning() {
    {
        ns::LockGuard lock(mutex_);
        if (!running_)
            return;
        running_ = false;
        stopSources();
    }
    avfx::postNotification(AVCaptureSessionDidStopRunningNotification, this);
}

void AVCaptureSession::startSources() {
    runner_ = std::make_unique<AVCaptureSessionRunner>();
    AVCaptureSessionRunner* runner = runner_.get();
    std::weak_ptr<AVCaptureSession> weakSelf;
    try {
        weakSelf = weak_from_this();
    } catch (...) {
    }
    auto options = optionsFor(outputs_);
    for (const auto& input : inputs_) {
        auto source = input->makeSource(options);
        if (!source)
            continue;
        // The outputs this input feeds, fixed for this run.
        std::vector<std::pair<AVCaptureOutputRef, AVCaptureConnectionRef>> routes;
        // An output appears once for each of its connections that leads back to this input. The
        // copied references keep outputs and connections alive as long as the sink exists.
        for (const auto& o : outputs_)
            for (const auto& c : o->connections())
                for (const auto& p : c->inputPorts())
                    if (p->input() == input.get())
                        routes.emplace_back(o, c);
        avfx::SampleSink sink;
        sink.sample = [runner, routes](const AVCaptureInputPortRef& port, const CMSampleBufferRef& sample) {
            auto format = CMSampleBufferGetFormatDescription(sample);
            bool audio = port->mediaType() == AVMediaTypeAudio;
            bool announce = false;
            if (audio && avfx::portFormatDelay() > 0) {
                ns::LockGuard lock(runner->mutex);
                int& sent = runner->undeclaredAudio[port.get()];
                // Counts samples per port until the format may be announced, then stores -1 for
                // good. With a delay of 2, the first two samples raise the count to 1 and 2, and
                // the third sets -1 and updates the format.
                if (sent >= 0 && sent < avfx::portFormatDelay())
                    ++sent;
                else if (sent >= 0) {
                    sent = -1;
                    announce = port->updateFormatDescription(format);
                } else {
                    announce = port->updateFormatDescription(format);
                }
            } else {
                announce = port->updateFormatDescription(format);
            }
            // Posted before the delivery below, so observers learn of a changed format before the
            // first sample that has it reaches an output.
            if (announce)
                avfx::postNotification(AVCaptureInputPortFormatDescriptionDidChangeNotification, port.get());
            for (const auto& [output, connection] : routes)
                output->deliver(sample, connection);
        };
        // Used only as the sender's identity in the notification; the callback never reads the
        // session through it.
        const void* self = this;
        sink.error = [self, weakSelf](long code) {
            (void)weakSelf;
            avfx::postNotification(
                AVCaptureSessionRuntimeErrorNotification, self,
                {{AVCaptureSessionErrorKey, std::shared_ptr<const ns::Error>(std::make_shared<AVError>(code))}});
        };
        // A source that fails to start is reported and dropped, while the other inputs still run
        // and the session stays marked as running.
        if (source->start(std::move(sink)))
            runner_->sources.push_back(std::move(source));
        else
            avfx::postNotification(AVCaptureSessionRuntimeErrorNotification, this,
                                   {{AVCaptureSessionErrorKey,
                                     std::shared_ptr<const ns::Error>(std::make_shared<AVError>(AVErrorUnknown))}});
    }
}

void AVCaptureSession::stopSources() {
    // The sinks hold a plain pointer to the runner, so this local keeps it alive until every
    // stop() has returned. Moving it out leaves runner_ null, which makes a repeated stop do
    // nothing.
    std::unique_ptr<AVCaptureSessionRunner> runner;
    {
        ns::LockGuard lock(mutex_);
        runner = std::move(runner_);
    }
    if (!runner)
        return;
    for (auto& s : runner->sources)
        s->stop();
}

} // namespace avf
