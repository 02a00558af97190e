#include "backend/X264Encoder.h"

#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstring>

extern "C" {
#include <x264.h>
}

namespace vtbackend {

namespace {

// x264 prints warnings (such as the CPU report) to standard error by default; the layer reports failures through
// its status codes instead.
void quietLog(void*, int, const char*, va_list) {}

int evenUp(int v) {
    return v + (v & 1);
}

} // namespace

std::unique_ptr<X264Encoder> X264Encoder::open(const X264Config& config, std::string& error) {
    if (config.width <= 0 || config.height <= 0 || config.width > 16384 || config.height > 16384) {
        error = "unsupported size " + std::to_string(config.width) + "x" + std::to_string(config.height);
        return nullptr;
    }
    x264_param_t p;
    if (x264_param_default_preset(&p, kX264Preset, kX264Tune) < 0) {
        error = "preset refused";
        return nullptr;
    }
    std::unique_ptr<X264Encoder> enc(new X264Encoder());
    enc->codedWidth_ = evenUp(config.width);
    enc->codedHeight_ = evenUp(config.height);

    p.pf_log = quietLog;
    p.i_log_level = X264_LOG_ERROR;
    p.i_threads = config.threads > 0 ? config.threads : 1;
    p.i_width = enc->codedWidth_;
    p.i_height = enc->codedHeight_;
    p.i_csp = X264_CSP_I420;
    // 4:2:0 crops in steps of two pixels, so an odd size cannot be signalled: the picture is padded by one
    // repeated column or row instead, which keeps every source pixel.

    // Frames come out in presentation order, one access unit per input picture.
    p.i_bframe = 0;
    p.i_keyint_max = config.maxKeyFrameInterval > 0 ? config.maxKeyFrameInterval : X264_KEYINT_MAX_INFINITE;
    // Key frames only where asked for (or at the maximum interval): segment boundaries follow the caller.
    p.i_scenecut_threshold = 0;

    if (config.averageBitRate > 0) {
        p.rc.i_rc_method = X264_RC_ABR;
        std::int64_t kbps = config.averageBitRate / 1000;
        p.rc.i_bitrate = static_cast<int>(kbps < 1 ? 1 : (kbps > INT_MAX ? INT_MAX : kbps));
    } else {
        p.rc.i_rc_method = X264_RC_CRF;
        p.rc.f_rf_constant = kX264QualityFallbackCrf;
    }

    // Rate control works per frame at the expected rate: reading durations from timestamps instead would hold
    // every frame back until the next one arrives.
    p.b_vfr_input = 0;
    const double fps = config.frameRate > 0 && config.frameRate <= 1000 ? config.frameRate : 30.0;
    p.i_fps_num = static_cast<std::uint32_t>(std::lround(fps * 1000));
    p.i_fps_den = 1000;
    p.i_timebase_num = p.i_fps_den;
    p.i_timebase_den = p.i_fps_num;

    // Screen and camera content is treated as BT.709 limited range, the matrix the converter writes.
    p.vui.i_colorprim = 1;
    p.vui.i_transfer = 1;
    p.vui.i_colmatrix = 1;
    p.vui.b_fullrange = 0;

    p.b_annexb = 0;
    p.b_repeat_headers = 0;

    if (x264_param_apply_profile(&p, config.profile == Profile::Baseline ? "baseline" : "main") < 0) {
        error = "profile refused";
        return nullptr;
    }
    enc->handle_ = x264_encoder_open(&p);
    if (enc->handle_ == nullptr) {
        error = "x264_encoder_open failed";
        return nullptr;
    }
    x264_nal_t* nals = nullptr;
    int count = 0;
    if (x264_encoder_headers(enc->handle_, &nals, &count) < 0) {
        error = "x264_encoder_headers failed";
        return nullptr;
    }
    for (int i = 0; i < count; ++i) {
        // Without Annex B each payload starts with its 4-byte length.
        if (nals[i].i_payload <= 4) {
            continue;
        }
        std::vector<std::uint8_t> body(nals[i].p_payload + 4, nals[i].p_payload + nals[i].i_payload);
        if (nals[i].i_type == NAL_SPS) {
            enc->sps_ = std::move(body);
        } else if (nals[i].i_type == NAL_PPS) {
            enc->pps_ = std::move(body);
        }
    }
    if (enc->sps_.empty() || enc->pps_.empty()) {
        error = "no parameter sets";
        return nullptr;
    }
    return enc;
}

X264Encoder::~X264Encoder() {
    if (handle_ != nullptr) {
        x264_encoder_close(handle_);
    }
}

bool X264Encoder::collect(int size, void* nalsPtr, int count, const void* pictureOut, std::vector<EncodedFrame>& out) {
    if (size < 0) {
        return false;
    }
    if (size == 0 || count <= 0) {
        return true;
    }
    auto* nals = static_cast<x264_nal_t*>(nalsPtr);
    const auto* pic = static_cast<const x264_picture_t*>(pictureOut);
    EncodedFrame frame;
    frame.keyFrame = pic->b_keyframe != 0;
    frame.tag = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(pic->opaque));
    // The payloads of one encode call are contiguous, but walk them so that nothing relies on it.
    frame.data.reserve(static_cast<std::size_t>(size));
    for (int i = 0; i < count; ++i) {
        frame.data.insert(frame.data.end(), nals[i].p_payload, nals[i].p_payload + nals[i].i_payload);
    }
    out.push_back(std::move(frame));
    return true;
}

bool X264Encoder::encode(const Picture& picture, std::uint64_t tag, bool forceKeyFrame,
                         std::vector<EncodedFrame>& out) {
    x264_picture_t in;
    x264_picture_init(&in);
    in.img.i_csp = picture.format == PictureFormat::NV12 ? X264_CSP_NV12 : X264_CSP_I420;
    in.img.i_plane = picture.format == PictureFormat::NV12 ? 2 : 3;
    for (int i = 0; i < in.img.i_plane; ++i) {
        in.img.plane[i] = const_cast<std::uint8_t*>(picture.plane[i]);
        in.img.i_stride[i] = picture.stride[i];
    }
    in.i_pts = nextPts_++;
    in.i_type = forceKeyFrame ? X264_TYPE_IDR : X264_TYPE_AUTO;
    in.opaque = reinterpret_cast<void*>(static_cast<std::uintptr_t>(tag));

    x264_picture_t pictureOut;
    x264_nal_t* nals = nullptr;
    int count = 0;
    int size = x264_encoder_encode(handle_, &nals, &count, &in, &pictureOut);
    return collect(size, nals, count, &pictureOut, out);
}

bool X264Encoder::flush(std::vector<EncodedFrame>& out) {
    while (x264_encoder_delayed_frames(handle_) > 0) {
        x264_picture_t pictureOut;
        x264_nal_t* nals = nullptr;
        int count = 0;
        int size = x264_encoder_encode(handle_, &nals, &count, nullptr, &pictureOut);
        if (!collect(size, nals, count, &pictureOut, out)) {
            return false;
        }
        if (size == 0) {
            break;
        }
    }
    return true;
}

int X264Encoder::delayedFrames() const {
    return x264_encoder_delayed_frames(handle_);
}

} // namespace vtbackend
