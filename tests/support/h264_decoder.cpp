#include "support/h264_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
}

#include <cmath>
#include <stdexcept>

namespace test_support {

struct H264Decoder::State {
    AVCodecContext* ctx = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
};

H264Decoder::H264Decoder() : state_(std::make_unique<State>()) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (!codec) throw std::runtime_error("no H.264 decoder in libavcodec");
    state_->ctx = avcodec_alloc_context3(codec);
    state_->ctx->thread_count = 1;
    state_->ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    if (avcodec_open2(state_->ctx, codec, nullptr) < 0) throw std::runtime_error("cannot open the H.264 decoder");
    state_->packet = av_packet_alloc();
    state_->frame = av_frame_alloc();
}

H264Decoder::~H264Decoder() {
    av_frame_free(&state_->frame);
    av_packet_free(&state_->packet);
    avcodec_free_context(&state_->ctx);
}

namespace {
std::string av_text(int err) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(err, buf, sizeof buf);
    return buf;
}

void copy_plane(std::vector<std::uint8_t>& out, const std::uint8_t* src, int stride, int w, int h) {
    out.resize(static_cast<std::size_t>(w) * h);
    for (int r = 0; r < h; ++r)
        std::copy(src + static_cast<std::ptrdiff_t>(r) * stride, src + static_cast<std::ptrdiff_t>(r) * stride + w,
                  out.data() + static_cast<std::size_t>(r) * w);
}
}  // namespace

std::vector<Picture> H264Decoder::decode(std::span<const std::uint8_t> annexb, std::string* error) {
    std::vector<Picture> out;
    AVPacket* pkt = state_->packet;
    if (av_new_packet(pkt, static_cast<int>(annexb.size())) < 0) {
        if (error) *error = "out of memory";
        return out;
    }
    std::copy(annexb.begin(), annexb.end(), pkt->data);
    int rc = avcodec_send_packet(state_->ctx, pkt);
    av_packet_unref(pkt);
    if (rc < 0) {
        if (error) *error = av_text(rc);
        return out;
    }
    while (true) {
        rc = avcodec_receive_frame(state_->ctx, state_->frame);
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) break;
        if (rc < 0) {
            if (error) *error = av_text(rc);
            break;
        }
        AVFrame* f = state_->frame;
        Picture p;
        p.width = f->width;
        p.height = f->height;
        p.key = f->key_frame != 0;
        int cw = (f->width + 1) / 2, ch = (f->height + 1) / 2;
        copy_plane(p.y, f->data[0], f->linesize[0], f->width, f->height);
        copy_plane(p.u, f->data[1], f->linesize[1], cw, ch);
        copy_plane(p.v, f->data[2], f->linesize[2], cw, ch);
        out.push_back(std::move(p));
        av_frame_unref(f);
    }
    return out;
}

double psnr(const std::uint8_t* a, std::size_t a_stride, const std::uint8_t* b, std::size_t b_stride, std::size_t width,
            std::size_t height) {
    double sse = 0;
    for (std::size_t r = 0; r < height; ++r)
        for (std::size_t c = 0; c < width; ++c) {
            double d = static_cast<double>(a[r * a_stride + c]) - b[r * b_stride + c];
            sse += d * d;
        }
    if (sse == 0) return 99.0;
    double mse = sse / (static_cast<double>(width) * height);
    return 10.0 * std::log10(255.0 * 255.0 / mse);
}

std::vector<int> nal_types(std::span<const std::uint8_t> s) {
    std::vector<int> types;
    for (std::size_t i = 0; i + 3 < s.size(); ++i) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            types.push_back(s[i + 3] & 0x1F);
            i += 2;
        }
    }
    return types;
}

}  // namespace test_support
