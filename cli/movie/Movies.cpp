#include "cli/movie/Movies.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/mastering_display_metadata.h>
#include <libavutil/opt.h>
#include <libavutil/parseutils.h>
#include <libavutil/pixdesc.h>
#include <libavutil/timecode.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <limits>
#include <type_traits>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "cli/media/Frames.h"
#include "cli/media/Images.h"
#include "cli/media/OutputOptions.h"
#include "cli/movie/FloatVideo.h"
#include "cli/movie/MovieLog.h"
#include "cli/movie/MovieOutcome.h"
#include "cli/render/Render.h"
#include "cli/render/Sequences.h"
#include "cli/render/Worlds.h"
#include "cli/system/Console.h"
#include "cli/system/Signals.h"
#include "cli/system/Staging.h"
#include "cli/system/Text.h"
#include "hostsim/ThreadPool.h"

namespace drelmo_cli {

namespace {

namespace fs = std::filesystem;

constexpr const char* MOVIE_EXTENSIONS[] = {".mov", ".mp4", ".m4v", ".mkv", ".mxf", ".avi", ".webm",
                                             ".ts",  ".mts", ".m2ts", ".mpg", ".mpeg", ".y4m"};
constexpr int MAX_SIDE = 16384;  // as for image files
// FFmpeg's own time base, written out: its macro is a C compound literal.
constexpr AVRational MICROSECONDS{1, AV_TIME_BASE};

std::string AvError(int error) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(error, text, sizeof text);
    return text;
}

struct CloseInput {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct FreeOutput {
    void operator()(AVFormatContext* c) const {
        if (c->pb && !(c->oformat->flags & AVFMT_NOFILE)) avio_closep(&c->pb);
        avformat_free_context(c);
    }
};
struct FreeCodec {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FreeFrame {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct FreePacket {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FreeScaler {
    void operator()(SwsContext* s) const { sws_freeContext(s); }
};
struct FreeOptions {
    void operator()(AVDictionary* d) const { av_dict_free(&d); }
};

using InputFile = std::unique_ptr<AVFormatContext, CloseInput>;
using OutputFile = std::unique_ptr<AVFormatContext, FreeOutput>;
using Codec = std::unique_ptr<AVCodecContext, FreeCodec>;
using Frame = std::unique_ptr<AVFrame, FreeFrame>;
using Packet = std::unique_ptr<AVPacket, FreePacket>;
using Scaler = std::unique_ptr<SwsContext, FreeScaler>;

// The encoder of the source's codec family, at its depth and chroma.
const char* FamilyEncoder(AVCodecID source) {
    static const std::pair<AVCodecID, const char*> FAMILIES[] = {{AV_CODEC_ID_H264, "libx264"},
                                                                 {AV_CODEC_ID_HEVC, "libx265"},
                                                                 {AV_CODEC_ID_PRORES, "prores_ks"},
                                                                 {AV_CODEC_ID_DNXHD, "dnxhd"},
                                                                 {AV_CODEC_ID_FFV1, "ffv1"},
                                                                 {AV_CODEC_ID_AV1, "libsvtav1"}};
    for (const auto& [id, encoder] : FAMILIES)
        if (id == source) return encoder;
    return nullptr;
}

// Where chroma samples sit, in 1/256 of a luma sample, as the scaler takes it.
bool ChromaPosition(AVChromaLocation location, int& h, int& v) {
    struct Position {
        AVChromaLocation location;
        int h, v;
    };
    static const Position POSITIONS[] = {{AVCHROMA_LOC_LEFT, 0, 128},     {AVCHROMA_LOC_CENTER, 128, 128},
                                         {AVCHROMA_LOC_TOPLEFT, 0, 0},    {AVCHROMA_LOC_TOP, 128, 0},
                                         {AVCHROMA_LOC_BOTTOMLEFT, 0, 256}, {AVCHROMA_LOC_BOTTOM, 128, 256}};
    for (const Position& p : POSITIONS)
        if (p.location == location) {
            h = p.h;
            v = p.v;
            return true;
        }
    return false;
}

// The video's matrix, as the scaler takes it; FFmpeg's default where unknown.
const int* MatrixOf(const AVCodecContext& video) {
    return sws_getCoefficients(video.colorspace == AVCOL_SPC_UNSPECIFIED ? SWS_CS_DEFAULT : video.colorspace);
}

// A converter between a video format and the RGBA the effect is given, with the
// video's matrix, range and chroma siting, for `height` rows.
Scaler MakeScaler(int width, int height, AVPixelFormat from, AVPixelFormat to, const AVCodecContext& video) {
    SwsContext* s = sws_alloc_context();
    if (!s) throw std::bad_alloc();
    Scaler scaler(s);
    const bool fromVideo = to == AV_PIX_FMT_RGBA || to == AV_PIX_FMT_RGBA64;
    av_opt_set_int(s, "srcw", width, 0);
    av_opt_set_int(s, "srch", height, 0);
    av_opt_set_int(s, "dstw", width, 0);
    av_opt_set_int(s, "dsth", height, 0);
    av_opt_set_pixel_fmt(s, "src_format", from, 0);
    av_opt_set_pixel_fmt(s, "dst_format", to, 0);
    // Same size: no scaling, chroma interpolated in full, rounding exact.
    av_opt_set_int(s, "sws_flags", SWS_POINT | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT | SWS_FULL_CHR_H_INP | SWS_BITEXACT,
                   0);
    // The siting places chroma only on the axes it is subsampled on: a 4:4:4 video
    // that names one (x264 writes "left" for every chroma) has none to move.
    const AVPixFmtDescriptor* yuv = av_pix_fmt_desc_get(fromVideo ? from : to);
    int h = 0, v = 0;
    if (ChromaPosition(video.chroma_sample_location, h, v)) {
        if (yuv->log2_chroma_w) av_opt_set_int(s, fromVideo ? "src_h_chr_pos" : "dst_h_chr_pos", h, 0);
        if (yuv->log2_chroma_h) av_opt_set_int(s, fromVideo ? "src_v_chr_pos" : "dst_v_chr_pos", v, 0);
    }
    if (sws_init_context(s, nullptr, nullptr) < 0)
        throw std::runtime_error(std::string("no conversion between ") + av_get_pix_fmt_name(from) + " and " +
                                 av_get_pix_fmt_name(to));
    const int* matrix = MatrixOf(video);
    const int videoFull = video.color_range == AVCOL_RANGE_JPEG;
    sws_setColorspaceDetails(s, matrix, fromVideo ? videoFull : 1, matrix, fromVideo ? 1 : videoFull, 0, 1 << 16, 1 << 16);
    return scaler;
}

// A frame's conversion, shared among the cores in bands of rows where rows convert
// independently: without vertical chroma subsampling nothing crosses a row, and
// bands start at multiples of the dither pattern's height, so the result is the
// whole frame's conversion whatever the number of bands.
class Converter {
public:
    Converter(int width, int height, AVPixelFormat from, AVPixelFormat to, const AVCodecContext& video, int threads)
        : pool_(Bands(height, from, to, threads)) {
        const int bands = Bands(height, from, to, threads);
        const bool vertical = bands == 1;
        const int rows = vertical ? height : (height / bands + BAND - 1) / BAND * BAND;
        for (int top = 0; top < height; top += rows) {
            tops_.push_back(top);
            const int h = std::min(rows, height - top);
            heights_.push_back(h);
            scalers_.push_back(MakeScaler(width, h, from, to, video));
        }
    }

    void Convert(const uint8_t* const from[], const int fromStride[], uint8_t* const to[], const int toStride[]) const {
        const auto band = [&](size_t b) {
            const uint8_t* source[4] = {};
            uint8_t* destination[4] = {};
            for (int p = 0; p < 4; ++p) {
                if (from[p]) source[p] = from[p] + ptrdiff_t(tops_[b]) * fromStride[p];
                if (to[p]) destination[p] = to[p] + ptrdiff_t(tops_[b]) * toStride[p];
            }
            sws_scale(scalers_[b].get(), source, fromStride, 0, heights_[b], destination, toStride);
        };
        auto task = [&](int b, int) { band(size_t(b)); };
        pool_.Run(int(scalers_.size()), task);
    }

private:
    static constexpr int BAND = 64;  // rows; a multiple of the dither's 8

    static int Bands(int height, AVPixelFormat from, AVPixelFormat to, int threads) {
        const bool vertical = av_pix_fmt_desc_get(from)->log2_chroma_h || av_pix_fmt_desc_get(to)->log2_chroma_h;
        return vertical ? 1 : std::max(1, std::min(threads, (height + BAND - 1) / BAND));
    }

    // Threads of its own, started once for the movie: the stages convert at once.
    mutable hostsim::ThreadPool pool_;
    std::vector<int> tops_, heights_;
    std::vector<Scaler> scalers_;
};

// A component's sample at (x, y) of a frame of a format's layout, and its change.
// Formats of samples of up to 16 bits in whole bytes or fewer, as alpha is.
struct Component {
    const AVComponentDescriptor& c;
    bool bigEndian;
    uint32_t mask;

    Component(const AVPixFmtDescriptor& d, int index)
        : c(d.comp[index]), bigEndian(d.flags & AV_PIX_FMT_FLAG_BE), mask((uint32_t(1) << c.depth) - 1) {}
    uint8_t* At(uint8_t* const data[], const int linesize[], int x, int y) const {
        return data[c.plane] + ptrdiff_t(y) * linesize[c.plane] + ptrdiff_t(x) * c.step + c.offset;
    }
    bool Byte() const { return c.shift + c.depth <= 8; }
    uint32_t Get(const uint8_t* p) const {
        const uint32_t word = Byte() ? p[0] : bigEndian ? uint32_t(p[0]) << 8 | p[1] : uint32_t(p[1]) << 8 | p[0];
        return (word >> c.shift) & mask;
    }
    void Set(uint8_t* p, uint32_t v) const {
        if (Byte()) {
            p[0] = uint8_t((p[0] & ~(mask << c.shift)) | (v << c.shift));
            return;
        }
        uint32_t word = bigEndian ? uint32_t(p[0]) << 8 | p[1] : uint32_t(p[1]) << 8 | p[0];
        word = (word & ~(mask << c.shift)) | (v << c.shift);
        p[bigEndian ? 0 : 1] = uint8_t(word >> 8);
        p[bigEndian ? 1 : 0] = uint8_t(word);
    }
};

// The source frame's alpha into the encoder's frame, which has the same size: the
// same codes where the depths match, else scaled to the output's depth and rounded.
// Frames without alpha on either side are left alone, as are float samples, which
// the float conversion carries exactly.
void CopyAlpha(const AVFrame& from, AVFrame& to) {
    const AVPixFmtDescriptor* in = av_pix_fmt_desc_get(AVPixelFormat(from.format));
    const AVPixFmtDescriptor* out = av_pix_fmt_desc_get(AVPixelFormat(to.format));
    if (!in || !out || !(in->flags & out->flags & AV_PIX_FMT_FLAG_ALPHA)) return;
    if ((in->flags | out->flags) & (AV_PIX_FMT_FLAG_FLOAT | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_BITSTREAM)) return;
    const Component a(*in, in->nb_components - 1), b(*out, out->nb_components - 1);
    if (a.c.depth > 16 || b.c.depth > 16) return;
    // A plane of the same samples on both sides is copied row by row.
    const int bytes = a.Byte() ? 1 : 2;
    if (a.c.depth == b.c.depth && a.bigEndian == b.bigEndian && a.c.step == bytes && b.c.step == bytes &&
        a.c.offset == 0 && b.c.offset == 0 && a.c.shift == 0 && b.c.shift == 0) {
        for (int y = 0; y < std::min(from.height, to.height); ++y)
            std::memcpy(b.At(to.data, to.linesize, 0, y), a.At(from.data, from.linesize, 0, y),
                        size_t(std::min(from.width, to.width)) * size_t(bytes));
        return;
    }
    for (int y = 0; y < std::min(from.height, to.height); ++y)
        for (int x = 0; x < std::min(from.width, to.width); ++x) {
            const uint32_t v = a.Get(a.At(from.data, from.linesize, x, y));
            b.Set(b.At(to.data, to.linesize, x, y), a.mask == b.mask ? v : uint32_t((uint64_t(v) * b.mask + a.mask / 2) / a.mask));
        }
}

// A frame to render or encode, or another stream's packet to pass on.
struct PipeItem {
    Frame frame;
    Packet packet;
    std::unique_ptr<FileImage> picture;  // the frame's RGBA, as the effect sees it
    Frame source;                        // for an encoder's frame, the decoded one it was made from
    std::unique_ptr<FileImage> rendered; // and the effect's picture, where `picture` is the one it was given
    std::vector<FileImage> images;       // or, for an image sequence, the frame's file
    std::string path;
    int64_t number = 0;
};

// Pictures for the frames in flight, used again and again: a 4K frame is tens of
// megabytes to fault in afresh.
class Pictures {
public:
    explicit Pictures(const FileImage& shape) : shape_(shape) {}
    std::unique_ptr<FileImage> Take() {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (spare_.empty()) return std::make_unique<FileImage>(shape_);
        std::unique_ptr<FileImage> picture = std::move(spare_.back());
        spare_.pop_back();
        return picture;
    }
    void Give(std::unique_ptr<FileImage> picture) {
        const std::lock_guard<std::mutex> lock(mutex_);
        spare_.push_back(std::move(picture));
    }

private:
    const FileImage& shape_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<FileImage>> spare_;
};

// A short queue between two stages: Push waits while it is full, Pop while it is
// empty; once closed, Push refuses and Pop gives what is left, then nothing.
class Pipe {
public:
    bool Push(PipeItem item) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return closed_ || items_.size() < DEPTH; });
        if (closed_) return false;
        items_.push_back(std::move(item));
        changed_.notify_all();
        return true;
    }
    std::optional<PipeItem> Pop() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return closed_ || !items_.empty(); });
        if (items_.empty()) return std::nullopt;
        PipeItem item = std::move(items_.front());
        items_.pop_front();
        changed_.notify_all();
        return item;
    }
    void Close() {
        const std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        changed_.notify_all();
    }

private:
    static constexpr size_t DEPTH = 2;  // frames: enough to keep each stage busy
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<PipeItem> items_;
    bool closed_ = false;
};

// Frames whose picture differs from the one the movie opened with (streams from
// screen and video calls change size midway) are scaled to it, as ffmpeg does,
// keeping the source's matrix and range: both sides are the source's own kind of
// video.
class Resizer {
public:
    Resizer(int width, int height, AVPixelFormat format, const AVCodecContext& video)
        : width_(width), height_(height), format_(format), video_(video) {}
    Resizer(const Resizer&) = delete;
    Resizer& operator=(const Resizer&) = delete;

    // The frame at the opened size and format, with its times and side data: a
    // reference to `frame` where it is already. Throws std::runtime_error where no
    // conversion exists.
    Frame Fit(AVFrame& frame) {
        Frame fitted(av_frame_alloc());
        if (!fitted) throw std::bad_alloc();
        if (frame.width == width_ && frame.height == height_ && frame.format == format_) {
            av_frame_move_ref(fitted.get(), &frame);
            return fitted;
        }
        const AVPixelFormat from = AVPixelFormat(frame.format);
        if (frame.width <= 0 || frame.height <= 0 || frame.width > MAX_SIDE || frame.height > MAX_SIDE ||
            !av_pix_fmt_desc_get(from))
            throw std::runtime_error("a picture of " + std::to_string(frame.width) + "x" + std::to_string(frame.height) +
                                     " cannot be scaled");
        if (frame.width != fromWidth_ || frame.height != fromHeight_ || from != fromFormat_) {
            scaler_.reset(sws_getContext(frame.width, frame.height, from, width_, height_, format_,
                                         SWS_BICUBIC | SWS_ACCURATE_RND | SWS_BITEXACT, nullptr, nullptr, nullptr));
            if (!scaler_)
                throw std::runtime_error(std::string("no conversion from ") + av_get_pix_fmt_name(from) + " to " +
                                         av_get_pix_fmt_name(format_));
            const int* matrix = MatrixOf(video_);
            const int full = video_.color_range == AVCOL_RANGE_JPEG;
            sws_setColorspaceDetails(scaler_.get(), matrix, full, matrix, full, 0, 1 << 16, 1 << 16);
            fromWidth_ = frame.width;
            fromHeight_ = frame.height;
            fromFormat_ = from;
        }
        fitted->width = width_;
        fitted->height = height_;
        fitted->format = format_;
        if (const int e = av_frame_get_buffer(fitted.get(), 0); e < 0) throw std::runtime_error(AvError(e));
        if (const int e = av_frame_copy_props(fitted.get(), &frame); e < 0) throw std::runtime_error(AvError(e));
        // Scaled to the first picture, it takes the first picture's shape of pixel.
        fitted->sample_aspect_ratio = video_.sample_aspect_ratio;
        sws_scale(scaler_.get(), frame.data, frame.linesize, 0, frame.height, fitted->data, fitted->linesize);
        return fitted;
    }

private:
    const int width_, height_;
    const AVPixelFormat format_;
    const AVCodecContext& video_;
    int fromWidth_ = 0, fromHeight_ = 0;
    AVPixelFormat fromFormat_ = AV_PIX_FMT_NONE;
    Scaler scaler_;
};

// The video's duration in seconds, from the stream or the tag the Matroska muxer
// writes ("00:00:02.000000000"); 0 when unknown. The tag tells where the stream
// ends, counted from the file's zero: a video that starts later (B-frames held
// back beside another stream) lasts that much less.
double VideoSeconds(const AVStream& stream) {
    if (stream.duration != AV_NOPTS_VALUE && stream.duration > 0) return double(stream.duration) * av_q2d(stream.time_base);
    const AVDictionaryEntry* tag = av_dict_get(stream.metadata, "DURATION", nullptr, 0);
    int hours = 0, minutes = 0;
    double seconds = 0;
    if (!tag || std::sscanf(tag->value, "%d:%d:%lf", &hours, &minutes, &seconds) != 3) return 0;
    const double start = stream.start_time != AV_NOPTS_VALUE ? double(stream.start_time) * av_q2d(stream.time_base) : 0;
    return std::max(0.0, hours * 3600.0 + minutes * 60.0 + seconds - start);
}

}  // namespace

bool IsMoviePath(const std::string& path) {
    const std::string extension = Lower(fs::path(path).extension().string());
    return std::find_if(std::begin(MOVIE_EXTENSIONS), std::end(MOVIE_EXTENSIONS),
                        [&](const char* e) { return extension == e; }) != std::end(MOVIE_EXTENSIONS);
}

namespace {

std::string MovieKinds() {
    std::string list;
    for (const char* e : MOVIE_EXTENSIONS) list += (list.empty() ? "" : ", ") + std::string(e);
    return list;
}

// The frames asked for: one range A-B, numbered from 1.
void FrameRangeOf(const std::string& frames, int64_t& first, int64_t& last) {
    first = 1;
    last = INT64_MAX;
    if (frames.empty()) return;
    std::vector<int64_t> list;
    try {
        list = ParseFrameList(frames);
    } catch (const std::invalid_argument& e) {
        throw UsageError(std::string("--frames: ") + e.what());
    }
    for (size_t i = 1; i < list.size(); ++i)
        if (list[i] != list[i - 1] + 1) throw UsageError("--frames: a movie takes one range of frames, A-B");
    if (list.front() < 1) throw UsageError("--frames: a movie's first frame is 1");
    first = list.front();
    last = list.back();
}

// The video of a movie, decoding.
struct Source {
    InputFile file;
    AVStream* stream = nullptr;
    Codec decoder;
    // The picture as opened: every frame is rendered and encoded at this size and
    // format (the decoder's own fields follow the stream as it changes).
    int width = 0, height = 0;
    AVPixelFormat format = AV_PIX_FMT_NONE;
};

Source OpenSource(const std::string& path, int threads) {
    Source source;
    AVFormatContext* raw = nullptr;
    if (const int e = avformat_open_input(&raw, path.c_str(), nullptr, nullptr); e < 0)
        throw std::runtime_error(path + ": " + AvError(e));
    source.file.reset(raw);
    if (const int e = avformat_find_stream_info(raw, nullptr); e < 0) throw std::runtime_error(path + ": " + AvError(e));
    const AVCodec* codec = nullptr;
    const int index = av_find_best_stream(raw, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (index == AVERROR_STREAM_NOT_FOUND) throw std::runtime_error(path + ": the movie has no video stream");
    if (index < 0 || !codec)
        throw std::runtime_error(path + ": no decoder here for its video (" +
                                 avcodec_get_name(raw->streams[index < 0 ? 0 : index]->codecpar->codec_id) + ")");
    source.stream = raw->streams[index];
    AVCodecContext* d = nullptr;
    const auto open = [&](int threadCount) {
        source.decoder.reset(avcodec_alloc_context3(codec));
        d = source.decoder.get();
        if (!d || avcodec_parameters_to_context(d, source.stream->codecpar) < 0) throw std::bad_alloc();
        d->pkt_timebase = source.stream->time_base;
        d->thread_count = threadCount;
        // A damaged frame is an error, not a picture patched up by concealment.
        d->err_recognition |= AV_EF_EXPLODE;
        return avcodec_open2(d, codec, nullptr);
    };
    // A decoder the system refuses its threads decodes on one.
    int opened = open(threads);
    if (opened == AVERROR(EAGAIN) && threads != 1) opened = open(1);
    if (opened < 0) throw std::runtime_error(path + ": " + AvError(opened));
    if (d->width <= 0 || d->height <= 0 || d->width > MAX_SIDE || d->height > MAX_SIDE)
        throw std::runtime_error(path + ": the video is " + std::to_string(d->width) + "x" + std::to_string(d->height) +
                                 "; the tool renders up to " + std::to_string(MAX_SIDE) + " a side");
    if (d->pix_fmt == AV_PIX_FMT_NONE) throw std::runtime_error(path + ": the video's pixel format is unknown");
    source.width = d->width;
    source.height = d->height;
    source.format = d->pix_fmt;
    return source;
}

// A stage's thread, started before anything else of the movie's so that where the
// system limits threads (as containers and farms do) the pools and codecs, which
// run on fewer, are the ones left short. It waits for its work, runs it once and
// ends; one never given work ends when it is destroyed.
class Stage {
public:
    // Throws std::runtime_error naming the system's reason where no thread starts.
    explicit Stage(const char* name) {
        try {
            thread_ = std::thread([this] {
                std::unique_lock<std::mutex> lock(mutex_);
                given_.wait(lock, [&] { return work_ || ended_; });
                if (!work_) return;
                lock.unlock();
                work_();
            });
        } catch (const std::system_error& e) {
            throw std::runtime_error(std::string("cannot start a thread for ") + name + ": " + e.code().message());
        }
    }
    ~Stage() {
        Give(nullptr);
        Join();
    }
    Stage(const Stage&) = delete;
    Stage& operator=(const Stage&) = delete;

    // The work, once; nullptr ends a stage that has none.
    void Give(std::function<void()> work) {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (work_ || ended_) return;
        work_ = std::move(work);
        ended_ = !work_;
        given_.notify_one();
    }
    void Join() {
        if (thread_.joinable()) thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable given_;
    std::function<void()> work_;
    bool ended_ = false;
    std::thread thread_;
};

// The encoder and the file it writes into, ready for the first frame: everything
// the user may have chosen wrongly is found here, before anything is decoded.
// Text subtitles carried into a container that holds another kind of text
// (QuickTime's mov_text into Matroska's ASS), one packet at a time, as ffmpeg
// converts them.
class SubtitleConversion {
public:
    SubtitleConversion(Codec decoder, Codec encoder) : decoder_(std::move(decoder)), encoder_(std::move(encoder)) {}

    // The packet's text in the output's kind, keeping its times; false where it
    // holds no text (an empty cue). Throws std::runtime_error where it does not decode.
    bool Convert(AVPacket& packet) {
        AVSubtitle subtitle{};
        int got = 0;
        if (const int e = avcodec_decode_subtitle2(decoder_.get(), &subtitle, &got, &packet); e < 0)
            throw std::runtime_error("a subtitle does not decode: " + AvError(e));
        if (!got) return false;
        std::vector<uint8_t> text(MOST_BYTES);
        const int size = subtitle.num_rects > 0 ? avcodec_encode_subtitle(encoder_.get(), text.data(), int(text.size()), &subtitle) : 0;
        avsubtitle_free(&subtitle);
        if (size < 0) throw std::runtime_error("a subtitle cannot be converted: " + AvError(size));
        if (size == 0) return false;
        const int64_t pts = packet.pts, dts = packet.dts, duration = packet.duration;
        const int index = packet.stream_index;
        av_packet_unref(&packet);
        if (av_new_packet(&packet, size) < 0) throw std::bad_alloc();
        std::memcpy(packet.data, text.data(), size_t(size));
        packet.pts = pts;
        packet.dts = dts;
        packet.duration = duration;
        packet.stream_index = index;
        return true;
    }

private:
    static constexpr size_t MOST_BYTES = 1 << 20;  // of one cue's text, as ffmpeg allows
    Codec decoder_, encoder_;
};

// The subtitle stream's conversion into the container's own text, or nothing where
// either kind is not text or no converter is here. The stream's parameters are set
// for the output's kind.
std::unique_ptr<SubtitleConversion> ConvertSubtitles(const AVStream& from, const AVOutputFormat& muxer, AVStream& to) {
    const AVCodecDescriptor* source = avcodec_descriptor_get(from.codecpar->codec_id);
    const AVCodecDescriptor* target = avcodec_descriptor_get(muxer.subtitle_codec);
    if (!source || !target || !(source->props & AV_CODEC_PROP_TEXT_SUB) || !(target->props & AV_CODEC_PROP_TEXT_SUB))
        return nullptr;
    const AVCodec* decoding = avcodec_find_decoder(source->id);
    const AVCodec* encoding = avcodec_find_encoder(target->id);
    if (!decoding || !encoding) return nullptr;
    Codec decoder(avcodec_alloc_context3(decoding)), encoder(avcodec_alloc_context3(encoding));
    if (!decoder || !encoder || avcodec_parameters_to_context(decoder.get(), from.codecpar) < 0) throw std::bad_alloc();
    decoder->pkt_timebase = from.time_base;
    if (avcodec_open2(decoder.get(), decoding, nullptr) < 0) return nullptr;
    encoder->time_base = from.time_base;
    if (decoder->subtitle_header_size > 0) {
        encoder->subtitle_header = static_cast<uint8_t*>(av_mallocz(size_t(decoder->subtitle_header_size) + 1));
        if (!encoder->subtitle_header) throw std::bad_alloc();
        std::memcpy(encoder->subtitle_header, decoder->subtitle_header, size_t(decoder->subtitle_header_size));
        encoder->subtitle_header_size = decoder->subtitle_header_size;
    }
    if (avcodec_open2(encoder.get(), encoding, nullptr) < 0 || avcodec_parameters_from_context(to.codecpar, encoder.get()) < 0)
        return nullptr;
    return std::make_unique<SubtitleConversion>(std::move(decoder), std::move(encoder));
}

struct Destination {
    OutputFile file;
    Codec encoder;
    AVStream* video = nullptr;
    std::vector<int> streamFor;  // input stream index to output stream index, -1 for none
    std::map<int, std::unique_ptr<SubtitleConversion>> subtitles;  // by input stream index
};

std::vector<std::pair<std::string, std::string>> CodecOptions(const std::vector<std::string>& texts) {
    std::vector<std::pair<std::string, std::string>> options;
    for (const std::string& text : texts) {
        const size_t equals = text.find('=');
        if (equals == std::string::npos || equals == 0)
            throw UsageError("--codec-opt: '" + text + "' is not key=value");
        options.emplace_back(text.substr(0, equals), text.substr(equals + 1));
    }
    return options;
}

std::string FormatList(const AVPixelFormat* formats) {
    std::string list;
    for (const AVPixelFormat* f = formats; f && *f != AV_PIX_FMT_NONE; ++f)
        list += (list.empty() ? "" : ", ") + std::string(av_get_pix_fmt_name(*f));
    return list;
}

// The frames asked for, as numbers and as a window of time (in microseconds) that
// the other streams and the chapters keep too.
struct Window {
    bool trimmed = false;
    int64_t first = 1, last = INT64_MAX;
    int64_t start = 0, end = INT64_MAX;
};

// The timecode `frames` frames after the one given, at the frame rate; the same text
// where it is no timecode.
std::string LaterTimecode(const char* text, AVRational rate, int64_t frames) {
    AVTimecode timecode;
    if (frames <= 0 || av_timecode_init_from_string(&timecode, rate, text, nullptr) < 0) return text;
    char later[AV_TIMECODE_STR_SIZE];
    return av_timecode_make_string(&timecode, later, int(std::min<int64_t>(frames, INT32_MAX)));
}

void ShiftTimecode(AVDictionary** metadata, AVRational rate, int64_t frames) {
    if (const AVDictionaryEntry* tc = av_dict_get(*metadata, "timecode", nullptr, 0))
        av_dict_set(metadata, "timecode", LaterTimecode(tc->value, rate, frames).c_str(), 0);
}

// The movie's start timecode: its video's, a timecode track's or the file's; empty
// where it has none.
std::string StartTimecode(const AVFormatContext& input, const AVStream& video) {
    if (const AVDictionaryEntry* tc = av_dict_get(video.metadata, "timecode", nullptr, 0)) return tc->value;
    for (unsigned i = 0; i < input.nb_streams; ++i)
        if (const AVDictionaryEntry* tc = av_dict_get(input.streams[i]->metadata, "timecode", nullptr, 0))
            return tc->value;
    if (const AVDictionaryEntry* tc = av_dict_get(input.metadata, "timecode", nullptr, 0)) return tc->value;
    return "";
}

// The timecode of the frame `frames` after the start, as image files hold it
// (DPX and OpenEXR alike): hours, minutes, seconds and frames in binary-coded
// decimal, 0xHHMMSSFF, with the drop-frame flag in bit 6.
void SetTimecode(OIIO::ImageSpec& spec, const std::string& start, AVRational rate, int64_t frames) {
    AVTimecode timecode;
    if (start.empty() || av_timecode_init_from_string(&timecode, rate, start.c_str(), nullptr) < 0) return;
    char text[AV_TIMECODE_STR_SIZE];
    av_timecode_make_string(&timecode, text, int(std::min<int64_t>(frames, INT32_MAX)));
    unsigned hh = 0, mm = 0, ss = 0, ff = 0;
    char separator = 0;
    if (std::sscanf(text, "%u:%u:%u%c%u", &hh, &mm, &ss, &separator, &ff) != 5) return;
    const auto bcd = [](unsigned v) { return ((v / 10) % 10) << 4 | v % 10; };
    uint32_t packed[2] = {bcd(hh) << 24 | bcd(mm) << 16 | bcd(ss) << 8 | bcd(ff), 0};
    if (timecode.flags & AV_TIMECODE_FLAG_DROPFRAME) packed[0] |= 1u << 6;
    spec.attribute("smpte:TimeCode", OIIO::TypeTimeCode, packed);
}

// The timecode an image file holds, as text at the frame rate ("01:00:00:00", ';'
// before the frames where they drop); empty where it holds none.
std::string TimecodeOf(const OIIO::ImageSpec& spec, AVRational rate) {
    const OIIO::ParamValue* value = spec.find_attribute("smpte:TimeCode", OIIO::TypeTimeCode);
    if (!value) return "";
    const uint32_t packed = static_cast<const uint32_t*>(value->data())[0];
    const auto digits = [&](int shift, unsigned tensMask) {
        return ((packed >> (shift + 4)) & tensMask) * 10 + ((packed >> shift) & 0xf);
    };
    char text[AV_TIMECODE_STR_SIZE];
    const bool drop = packed & (1u << 6);
    std::snprintf(text, sizeof text, "%02u:%02u:%02u%c%02u", digits(24, 0x3), digits(16, 0x7), digits(8, 0x7),
                  drop ? ';' : ':', digits(0, 0x3));
    AVTimecode timecode;
    return av_timecode_init_from_string(&timecode, rate, text, nullptr) < 0 ? "" : text;
}

// The chapters that fall within the window, moved to its start.
void CopyChapters(const AVFormatContext& input, AVFormatContext& output, const Window& window) {
    if (input.nb_chapters == 0) return;
    output.chapters = static_cast<AVChapter**>(av_calloc(input.nb_chapters, sizeof(AVChapter*)));
    if (!output.chapters) throw std::bad_alloc();
    for (unsigned i = 0; i < input.nb_chapters; ++i) {
        const AVChapter& from = *input.chapters[i];
        const int64_t shift = av_rescale_q(window.start, MICROSECONDS, from.time_base);
        const int64_t end = window.end == INT64_MAX ? INT64_MAX : av_rescale_q(window.end, MICROSECONDS, from.time_base);
        if (from.end <= shift || from.start >= end) continue;
        AVChapter* to = static_cast<AVChapter*>(av_mallocz(sizeof(AVChapter)));
        if (!to) throw std::bad_alloc();
        to->id = from.id;
        to->time_base = from.time_base;
        to->start = std::max(from.start, shift) - shift;
        to->end = std::min(from.end, end) - shift;
        av_dict_copy(&to->metadata, from.metadata, 0);
        output.chapters[output.nb_chapters++] = to;
    }
}

// The pixel format an encoder is given: the one --codec-opt pix_fmt names (taken
// out of the options), else the source's where the encoder takes it, else the
// nearest it takes. Throws UsageError for one the encoder cannot take.
AVPixelFormat EncoderFormat(const AVCodec& codec, std::vector<std::pair<std::string, std::string>>& options,
                            AVPixelFormat source) {
    AVPixelFormat format = AV_PIX_FMT_NONE;
    for (auto it = options.begin(); it != options.end();) {
        if (it->first != "pix_fmt") {
            ++it;
            continue;
        }
        format = av_get_pix_fmt(it->second.c_str());
        if (format == AV_PIX_FMT_NONE) throw UsageError("--codec-opt: pix_fmt=" + it->second + " is no pixel format");
        it = options.erase(it);
    }
    const AVPixelFormat* formats = codec.pix_fmts;
    const bool known = [&] {
        for (const AVPixelFormat* f = formats; f && *f != AV_PIX_FMT_NONE; ++f)
            if (*f == format) return true;
        return !formats;
    }();
    if (format != AV_PIX_FMT_NONE && !known)
        throw UsageError(std::string("--codec-opt: ") + codec.name + " cannot take pix_fmt=" + av_get_pix_fmt_name(format) +
                         "; it takes " + FormatList(formats));
    if (format == AV_PIX_FMT_NONE) {
        format = source;
        bool taken = !formats;
        for (const AVPixelFormat* f = formats; f && *f != AV_PIX_FMT_NONE; ++f) taken = taken || *f == format;
        if (!taken) {
            const bool alpha = av_pix_fmt_desc_get(source)->flags & AV_PIX_FMT_FLAG_ALPHA;
            format = avcodec_find_best_pix_fmt_of_list(formats, source, alpha, nullptr);
        }
    }
    return format;
}

// The source's video bit rate in bits a second: the stream's own, else what the
// container's leaves after the other streams'; 0 where neither is known.
int64_t SourceVideoRate(const AVFormatContext& file, const AVStream& video) {
    if (video.codecpar->bit_rate > 0) return video.codecpar->bit_rate;
    if (file.bit_rate <= 0) return 0;
    int64_t others = 0;
    for (unsigned i = 0; i < file.nb_streams; ++i)
        if (file.streams[i] != &video) others += std::max<int64_t>(file.streams[i]->codecpar->bit_rate, 0);
    return file.bit_rate > others ? file.bit_rate - others : 0;
}

bool Lossy(AVCodecID id) {
    const AVCodecDescriptor* described = avcodec_descriptor_get(id);
    return described && (described->props & AV_CODEC_PROP_LOSSY);
}

// A `key=value:key=value` list of an encoder's own parameters (x265-params) with
// ours added where the user's list lacks the key: the user's keys win.
std::string MergedParams(const std::string& user, const std::vector<std::pair<std::string, std::string>>& ours) {
    std::set<std::string> keys;
    for (size_t start = 0; start < user.size();) {
        const size_t end = std::min(user.find(':', start), user.size());
        const std::string item = user.substr(start, end - start);
        keys.insert(item.substr(0, item.find('=')));
        start = end + 1;
    }
    std::string merged = user;
    for (const auto& [key, value] : ours)
        if (!keys.count(key)) merged += (merged.empty() ? "" : ":") + key + "=" + value;
    return merged;
}

// Whether the user's options choose the rate or the quality themselves, in the
// context's options or within an encoder's own parameter list.
bool RateChosen(const std::vector<std::pair<std::string, std::string>>& options) {
    static const std::set<std::string> RATE_KEYS = {"b", "crf", "qp", "q", "qscale", "global_quality", "cq", "lossless"};
    for (const auto& [key, value] : options) {
        if (RATE_KEYS.count(key)) return true;
        if (key == "x265-params" || key == "svtav1-params" || key == "aom-params")
            for (const char* inner : {"crf=", "qp=", "bitrate=", "tbr=", "lossless", "cq-level="})
                if (value.find(inner) != std::string::npos) return true;
    }
    return false;
}

// HDR10 metadata: the mastering display and the content light levels.
struct HdrLevels {
    std::optional<AVMasteringDisplayMetadata> display;
    std::optional<AVContentLightMetadata> light;
};

// The side data of the video's first frame, decoded from a second reading of the
// file: where a container keeps no HDR10 metadata of its own, the bitstream's SEI
// gives it to the frames. Nothing where that frame cannot be had.
HdrLevels FirstFrameLevels(const Source& source) {
    HdrLevels levels;
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, source.file->url, nullptr, nullptr) < 0) return levels;
    const InputFile file(raw);
    const int index = source.stream->index;
    if (unsigned(index) >= raw->nb_streams) return levels;
    const AVCodec* codec = avcodec_find_decoder(source.stream->codecpar->codec_id);
    const Codec decoder(codec ? avcodec_alloc_context3(codec) : nullptr);
    const Packet packet(av_packet_alloc());
    const Frame frame(av_frame_alloc());
    if (!decoder || !packet || !frame || avcodec_parameters_to_context(decoder.get(), source.stream->codecpar) < 0) return levels;
    decoder->thread_count = 1;
    if (avcodec_open2(decoder.get(), codec, nullptr) < 0) return levels;
    constexpr int MOST_PACKETS = 256;  // a first picture comes long before this
    bool got = false;
    for (int read = 0; !got && read < MOST_PACKETS && av_read_frame(raw, packet.get()) >= 0; ++read) {
        if (packet->stream_index == index && avcodec_send_packet(decoder.get(), packet.get()) >= 0)
            got = avcodec_receive_frame(decoder.get(), frame.get()) >= 0;
        av_packet_unref(packet.get());
    }
    if (!got && avcodec_send_packet(decoder.get(), nullptr) >= 0) got = avcodec_receive_frame(decoder.get(), frame.get()) >= 0;
    if (!got) return levels;
    if (const AVFrameSideData* d = av_frame_get_side_data(frame.get(), AV_FRAME_DATA_MASTERING_DISPLAY_METADATA))
        levels.display = *reinterpret_cast<const AVMasteringDisplayMetadata*>(d->data);
    if (const AVFrameSideData* d = av_frame_get_side_data(frame.get(), AV_FRAME_DATA_CONTENT_LIGHT_LEVEL))
        levels.light = *reinterpret_cast<const AVContentLightMetadata*>(d->data);
    return levels;
}

// The source's HDR10 metadata: the stream's, else, for video of a high dynamic
// range transfer, its first frame's.
HdrLevels SourceLevels(const Source& source) {
    HdrLevels levels;
    size_t size = 0;
    if (const uint8_t* d = av_stream_get_side_data(source.stream, AV_PKT_DATA_MASTERING_DISPLAY_METADATA, &size);
        d && size >= sizeof(AVMasteringDisplayMetadata))
        levels.display = *reinterpret_cast<const AVMasteringDisplayMetadata*>(d);
    if (const uint8_t* d = av_stream_get_side_data(source.stream, AV_PKT_DATA_CONTENT_LIGHT_LEVEL, &size);
        d && size >= sizeof(AVContentLightMetadata))
        levels.light = *reinterpret_cast<const AVContentLightMetadata*>(d);
    const AVColorTransferCharacteristic transfer = source.decoder->color_trc;
    if (!levels.display && !levels.light && (transfer == AVCOL_TRC_SMPTE2084 || transfer == AVCOL_TRC_ARIB_STD_B67))
        return FirstFrameLevels(source);
    return levels;
}

// x265's own parameters for HDR10 metadata: primaries and white point in units of
// 0.00002, luminances in units of 0.0001 cd/m², as its master-display takes them.
std::vector<std::pair<std::string, std::string>> X265Levels(const HdrLevels& levels) {
    std::vector<std::pair<std::string, std::string>> params;
    const auto units = [](AVRational q, double per) { return std::to_string(std::llround(av_q2d(q) * per)); };
    const auto point = [&](const AVRational xy[2]) {
        std::string text = "(";
        text += units(xy[0], 50000);
        text += ",";
        text += units(xy[1], 50000);
        return text + ")";
    };
    if (levels.display && levels.display->has_primaries && levels.display->has_luminance) {
        const AVMasteringDisplayMetadata& m = *levels.display;
        // FFmpeg keeps the primaries red, green, blue; x265 takes them green, blue, red.
        params.emplace_back("master-display", "G" + point(m.display_primaries[1]) + "B" + point(m.display_primaries[2]) +
                                                  "R" + point(m.display_primaries[0]) + "WP" + point(m.white_point) + "L(" +
                                                  units(m.max_luminance, 10000) + "," + units(m.min_luminance, 10000) + ")");
    }
    if (levels.light)
        params.emplace_back("max-cll", std::to_string(levels.light->MaxCLL) + "," + std::to_string(levels.light->MaxFALL));
    if (!params.empty()) {
        params.emplace_back("hdr10", "1");
        // Every keyframe carries the metadata, so a player that seeks finds it.
        params.emplace_back("repeat-headers", "1");
    }
    return params;
}

// Whether a muxer can hold a codec. Those that cannot say are taken at their word
// for sound and subtitles, as ffmpeg takes them; for video, MPEG's systems carry the
// kinds their players read (others become private data nothing decodes), and a
// muxer of decoded pictures (yuv4mpegpipe) its own.
bool Holds(const AVOutputFormat& muxer, AVCodecID id) {
    const int answer = avformat_query_codec(&muxer, id, FF_COMPLIANCE_NORMAL);
    // QuickTime's muxer writes video it has no tag for under its AVI tag (FFV1 in
    // .mov), which its own list does not tell.
    static const AVCodecTag* const RIFF[] = {avformat_get_riff_video_tags(), nullptr};
    if (answer == 0 && std::string(muxer.name) == "mov" && av_codec_get_tag(RIFF, id) != 0) return true;
    if (answer >= 0) return answer == 1;
    if (avcodec_get_type(id) != AVMEDIA_TYPE_VIDEO) return true;
    static const std::set<AVCodecID> TRANSPORT = {AV_CODEC_ID_MPEG1VIDEO, AV_CODEC_ID_MPEG2VIDEO, AV_CODEC_ID_MPEG4,
                                                  AV_CODEC_ID_H264,       AV_CODEC_ID_HEVC,       AV_CODEC_ID_VC1,
                                                  AV_CODEC_ID_DIRAC,      AV_CODEC_ID_CAVS};
    static const std::set<AVCodecID> PROGRAM = {AV_CODEC_ID_MPEG1VIDEO, AV_CODEC_ID_MPEG2VIDEO, AV_CODEC_ID_MPEG4,
                                                AV_CODEC_ID_H264};
    const std::string name = muxer.name;
    if (name == "mpegts") return TRANSPORT.count(id) > 0;
    if (name == "mpeg" || name == "vob" || name == "dvd" || name == "svcd" || name == "vcd") return PROGRAM.count(id) > 0;
    return muxer.video_codec != AV_CODEC_ID_WRAPPED_AVFRAME || id == AV_CODEC_ID_WRAPPED_AVFRAME;
}

// The movie names whose container holds all the streams, for the advice when the
// one chosen cannot.
std::string ContainersHolding(const AVFormatContext& output) {
    std::string list;
    std::set<const AVOutputFormat*> seen;
    for (const char* extension : MOVIE_EXTENSIONS) {
        const AVOutputFormat* muxer = av_guess_format(nullptr, (std::string("movie") + extension).c_str(), nullptr);
        if (!muxer || muxer == output.oformat || !seen.insert(muxer).second) continue;
        bool all = true;
        for (unsigned i = 0; i < output.nb_streams && all; ++i)
            all = avformat_query_codec(muxer, output.streams[i]->codecpar->codec_id, FF_COMPLIANCE_NORMAL) == 1;
        if (all) list += (list.empty() ? "" : ", ") + std::string(extension);
    }
    return list;
}

// A cover picture (a video stream of one attached picture): MP4 keeps it as its
// cover, Matroska as an attachment its readers show as the cover again; other
// containers (QuickTime's among them) write none, so it is left out, and said so.
// The output stream its packet goes to, or -1 for none.
int AddCover(AVFormatContext& output, const AVStream& cover, unsigned index, const std::string& path) {
    const std::string muxer = output.oformat->name;
    const AVCodecID id = cover.codecpar->codec_id;
    const char* mime = id == AV_CODEC_ID_PNG ? "image/png" : id == AV_CODEC_ID_MJPEG ? "image/jpeg" : nullptr;
    const bool asCover = (muxer == "mp4" || muxer == "ipod") && mime;
    const bool asAttachment = muxer == "matroska" && mime && cover.attached_pic.size > 0;
    if (!asCover && !asAttachment) {
        Say(path + ": " + output.oformat->name + " files cannot hold the cover picture of stream " + std::to_string(index) +
            " (" + avcodec_get_name(id) + "); it is left out");
        return -1;
    }
    AVStream* copy = avformat_new_stream(&output, nullptr);
    if (!copy || avcodec_parameters_copy(copy->codecpar, cover.codecpar) < 0) throw std::bad_alloc();
    copy->codecpar->codec_tag = 0;
    copy->time_base = cover.time_base;
    copy->disposition = cover.disposition;
    av_dict_copy(&copy->metadata, cover.metadata, 0);
    if (asCover) return copy->index;
    // The picture itself is the attachment's data; it is written with the header.
    const int size = cover.attached_pic.size;
    copy->codecpar->codec_type = AVMEDIA_TYPE_ATTACHMENT;
    copy->disposition = 0;
    av_freep(&copy->codecpar->extradata);
    copy->codecpar->extradata = static_cast<uint8_t*>(av_mallocz(size_t(size) + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!copy->codecpar->extradata) throw std::bad_alloc();
    std::memcpy(copy->codecpar->extradata, cover.attached_pic.data, size_t(size));
    copy->codecpar->extradata_size = size;
    av_dict_set(&copy->metadata, "filename", id == AV_CODEC_ID_PNG ? "cover.png" : "cover.jpg", AV_DICT_DONT_OVERWRITE);
    av_dict_set(&copy->metadata, "mimetype", mime, AV_DICT_DONT_OVERWRITE);
    return -1;
}

Destination OpenDestination(const std::string& path, const Source& source, const RenderRequest& request,
                            const std::string& temporary, int threads, const Window& window) {
    Destination out;
    AVFormatContext* raw = nullptr;
    avformat_alloc_output_context2(&raw, nullptr, nullptr, path.c_str());
    if (!raw) throw UsageError(path + ": no container format writes files named *" + fs::path(path).extension().string());
    out.file.reset(raw);
    const AVCodecParameters& in = *source.stream->codecpar;
    const AVCodecContext& decoder = *source.decoder;

    const char* family = FamilyEncoder(in.codec_id);
    const std::string name = !request.codec.empty() ? request.codec : family ? family : "";
    const AVCodec* codec = name.empty() ? avcodec_find_encoder(in.codec_id) : avcodec_find_encoder_by_name(name.c_str());
    // A container that cannot hold the source's codec takes its own default
    // (MPEG-2 in a transport stream, decoded pictures in .y4m), as does raw video
    // (from .y4m) in a container of coded video.
    const bool rawSource = in.codec_id == AV_CODEC_ID_RAWVIDEO || in.codec_id == AV_CODEC_ID_WRAPPED_AVFRAME;
    const AVCodecID own = raw->oformat->video_codec;
    const bool rawOutput = own == AV_CODEC_ID_RAWVIDEO || own == AV_CODEC_ID_WRAPPED_AVFRAME;
    if (request.codec.empty() && (!codec || !Holds(*raw->oformat, codec->id) || (rawSource && !rawOutput)))
        if (const AVCodec* ownEncoder = avcodec_find_encoder(own); ownEncoder && ownEncoder->type == AVMEDIA_TYPE_VIDEO) {
            if (!request.quiet && codec && ownEncoder != codec)
                Say(path + ": the source's " + avcodec_get_name(in.codec_id) + " video goes into " + raw->oformat->name +
                    " files as " + ownEncoder->name + " (--codec chooses another)");
            codec = ownEncoder;
            family = nullptr;
        }
    if (!codec || codec->type != AVMEDIA_TYPE_VIDEO) {
        if (!request.codec.empty()) throw UsageError("--codec: no video encoder named '" + request.codec + "' here");
        throw UsageError(std::string("no encoder here for the source's ") + avcodec_get_name(in.codec_id) +
                         (name.empty() ? "" : " (" + name + " is missing)") + "; choose one with --codec");
    }
    const std::string encoderName = codec->name;

    std::vector<std::pair<std::string, std::string>> options = CodecOptions(request.codecOptions);
    const AVPixelFormat format = EncoderFormat(*codec, options, decoder.pix_fmt);

    // The source's quality: a lossy encoder is given the lossy source's bit rate
    // unless the user chose a rate or quality. ProRes and DNxHD choose theirs by
    // profile (DNxHD's own profile by one of its table's nominal rates, which the
    // user gives).
    const bool byProfile = codec->id == AV_CODEC_ID_PRORES || codec->id == AV_CODEC_ID_DNXHD;
    const int64_t rate = Lossy(in.codec_id) && Lossy(codec->id) && !byProfile && !RateChosen(options)
                             ? SourceVideoRate(*source.file, *source.stream)
                             : 0;
    const HdrLevels levels = SourceLevels(source);
    std::vector<std::pair<std::string, std::string>> x265;
    if (encoderName == "libx265") {
        x265 = X265Levels(levels);
        // x265 prints its own report unless told otherwise.
        x265.emplace_back("log-level", "error");
    }
    // SVT-AV1 prints its configuration unless its log says otherwise.
    if (encoderName == "libsvtav1") setenv("SVT_LOG", "1", 0);
    const AVRational aspect = av_guess_sample_aspect_ratio(source.file.get(), source.stream, nullptr);

    AVDictionary* chosen = nullptr;
    std::unique_ptr<AVDictionary*, void (*)(AVDictionary**)> owner(&chosen, av_dict_free);
    AVCodecContext* e = nullptr;
    const auto open = [&](int threadCount) {
        out.encoder.reset(avcodec_alloc_context3(codec));
        e = out.encoder.get();
        if (!e) throw std::bad_alloc();
        e->width = source.width;
        e->height = source.height;
        e->pix_fmt = format;
        // The container's aspect where it states one, as players show it.
        e->sample_aspect_ratio = aspect;
        e->framerate = av_guess_frame_rate(source.file.get(), source.stream, nullptr);
        // Encoders count in frames where the rate is constant, as their rate control
        // assumes (libvpx takes a container's 1/1000 for a thousand frames a
        // second); those of a fixed set of frame rates (MPEG-1 and -2) always do.
        const bool constant = e->framerate.num > 0 && e->framerate.den > 0 && source.stream->avg_frame_rate.num > 0 &&
                              av_cmp_q(source.stream->r_frame_rate, source.stream->avg_frame_rate) == 0;
        e->time_base = codec->supported_framerates || constant ? av_inv_q(e->framerate) : source.stream->time_base;
        e->color_primaries = decoder.color_primaries;
        e->color_trc = decoder.color_trc;
        e->colorspace = decoder.colorspace;
        e->color_range = decoder.color_range;
        e->chroma_sample_location = decoder.chroma_sample_location;
        e->field_order = in.field_order;
        // Interlaced pictures are coded as fields, as they came.
        if (in.field_order != AV_FIELD_PROGRESSIVE && in.field_order != AV_FIELD_UNKNOWN)
            e->flags |= AV_CODEC_FLAG_INTERLACED_DCT | AV_CODEC_FLAG_INTERLACED_ME;
        // x265 takes the context's threads as frames coded at once, which costs a
        // short clip decibels; its pool of that many threads picks fewer.
        e->thread_count = encoderName == "libx265" ? 0 : threadCount;
        if (raw->oformat->flags & AVFMT_GLOBALHEADER) e->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;

        av_dict_free(&chosen);
        for (const auto& [key, value] : options) av_dict_set(&chosen, key.c_str(), value.c_str(), 0);
        // The same profile as the source's, within its family (ProRes 4444 stays 4444).
        if (request.codec.empty() && family && in.profile >= 0 &&
            (in.codec_id == AV_CODEC_ID_PRORES || in.codec_id == AV_CODEC_ID_DNXHD))
            av_dict_set_int(&chosen, "profile", in.profile, AV_DICT_DONT_OVERWRITE);
        if (rate > 0) av_dict_set_int(&chosen, "b", rate, 0);
        // AV1 at a preset that keeps up with the other stages: 1080p at tens of
        // frames a second on a workstation; libaom, where chosen, likewise.
        if (encoderName == "libsvtav1") av_dict_set(&chosen, "preset", "8", AV_DICT_DONT_OVERWRITE);
        if (encoderName == "libaom-av1") {
            av_dict_set(&chosen, "cpu-used", "6", AV_DICT_DONT_OVERWRITE);
            av_dict_set(&chosen, "row-mt", "1", AV_DICT_DONT_OVERWRITE);
            av_dict_set(&chosen, "tiles", "2x2", AV_DICT_DONT_OVERWRITE);
        }
        if (encoderName == "libx265") {
            std::vector<std::pair<std::string, std::string>> params = x265;
            params.emplace_back("pools", std::to_string(threadCount));
            const AVDictionaryEntry* user = av_dict_get(chosen, "x265-params", nullptr, 0);
            av_dict_set(&chosen, "x265-params", MergedParams(user ? user->value : "", params).c_str(), 0);
        }
        return avcodec_open2(e, codec, &chosen);
    };
    // An encoder the system refuses its threads encodes on one; one that cannot have
    // even that is no mistake of the user's.
    int opened = open(threads);
    if (opened == AVERROR(EAGAIN) && threads != 1) opened = open(1);
    if (opened == AVERROR(EAGAIN) || opened == AVERROR(ENOMEM))
        throw std::runtime_error(std::string(codec->name) + " cannot start: " + AvError(opened));
    if (opened < 0)
        throw UsageError(std::string(codec->name) + " cannot encode " + std::to_string(e->width) + "x" +
                         std::to_string(e->height) + " " + av_get_pix_fmt_name(format) + " video with these options: " +
                         AvError(opened));
    if (const AVDictionaryEntry* left = av_dict_get(chosen, "", nullptr, AV_DICT_IGNORE_SUFFIX))
        throw UsageError(std::string("--codec-opt: ") + codec->name + " has no option '" + left->key + "'");

    out.video = avformat_new_stream(raw, nullptr);
    if (!out.video || avcodec_parameters_from_context(out.video->codecpar, e) < 0) throw std::bad_alloc();
    out.video->time_base = e->time_base;
    out.video->avg_frame_rate = source.stream->avg_frame_rate;
    out.video->r_frame_rate = source.stream->r_frame_rate;
    out.video->sample_aspect_ratio = aspect;
    out.video->disposition = source.stream->disposition;
    av_dict_copy(&out.video->metadata, source.stream->metadata, 0);
    // The encoder tag names this encoder, as ffmpeg's does, not the source's.
    av_dict_set(&out.video->metadata, "encoder", (std::string(LIBAVCODEC_IDENT) + " " + codec->name).c_str(), 0);
    av_dict_copy(&raw->metadata, source.file->metadata, 0);
    // The stream's side data: the rotation the player is to show, HDR mastering
    // display and light levels.
    for (int i = 0; i < source.stream->nb_side_data; ++i) {
        const AVPacketSideData& data = source.stream->side_data[i];
        if (uint8_t* copy = av_stream_new_side_data(out.video, data.type, data.size))
            std::copy(data.data, data.data + data.size, copy);
    }
    // HDR10 metadata that only the frames carried goes to the container too.
    const auto add = [&](AVPacketSideDataType type, const auto& value) {
        if (value && !av_stream_get_side_data(out.video, type, nullptr))
            if (uint8_t* copy = av_stream_new_side_data(out.video, type, sizeof *value))
                std::memcpy(copy, &*value, sizeof *value);
    };
    add(AV_PKT_DATA_MASTERING_DISPLAY_METADATA, levels.display);
    add(AV_PKT_DATA_CONTENT_LIGHT_LEVEL, levels.light);

    // Every other stream, copied as it is; a start timecode carried on a data track
    // goes with the video, where the muxers look for it.
    const AVFormatContext& input = *source.file;
    out.streamFor.assign(input.nb_streams, -1);
    out.streamFor[size_t(source.stream->index)] = out.video->index;
    for (unsigned i = 0; i < input.nb_streams; ++i) {
        const AVStream* stream = input.streams[i];
        if (stream == source.stream) continue;
        if (const AVDictionaryEntry* tc = av_dict_get(stream->metadata, "timecode", nullptr, 0))
            av_dict_set(&out.video->metadata, "timecode", tc->value, AV_DICT_DONT_OVERWRITE);
        const AVMediaType type = stream->codecpar->codec_type;
        if (type != AVMEDIA_TYPE_VIDEO && type != AVMEDIA_TYPE_AUDIO && type != AVMEDIA_TYPE_SUBTITLE &&
            type != AVMEDIA_TYPE_ATTACHMENT)
            continue;
        if (stream->codecpar->codec_id == AV_CODEC_ID_NONE && type != AVMEDIA_TYPE_ATTACHMENT)
            throw std::runtime_error(source.file->url + std::string(": its ") + av_get_media_type_string(type) +
                                     " stream " + std::to_string(i) + " names no codec; the movie is damaged");
        if (stream->disposition & AV_DISPOSITION_ATTACHED_PIC) {
            out.streamFor[i] = AddCover(*raw, *stream, i, path);
            continue;
        }
        // Another video the container cannot hold is left out, and said so, as is
        // every stream of a container of pictures alone (.y4m); sound it cannot
        // hold is refused below, with advice.
        const bool videoOnly = raw->oformat->audio_codec == AV_CODEC_ID_NONE && raw->oformat->subtitle_codec == AV_CODEC_ID_NONE;
        const bool held = Holds(*raw->oformat, stream->codecpar->codec_id);
        if (type != AVMEDIA_TYPE_ATTACHMENT && (videoOnly || (type == AVMEDIA_TYPE_VIDEO && !held))) {
            Say(path + ": " + raw->oformat->name + " files cannot hold stream " + std::to_string(i) + " (" +
                avcodec_get_name(stream->codecpar->codec_id) + " " + av_get_media_type_string(type) + "); it is left out");
            continue;
        }
        AVStream* copy = avformat_new_stream(raw, nullptr);
        if (!copy || avcodec_parameters_copy(copy->codecpar, stream->codecpar) < 0) throw std::bad_alloc();
        copy->codecpar->codec_tag = 0;
        copy->time_base = stream->time_base;
        copy->disposition = stream->disposition;
        av_dict_copy(&copy->metadata, stream->metadata, 0);
        out.streamFor[i] = copy->index;
        if (type == AVMEDIA_TYPE_SUBTITLE && !held)
            if (auto conversion = ConvertSubtitles(*stream, *raw->oformat, *copy)) out.subtitles[int(i)] = std::move(conversion);
    }
    if (const AVDictionaryEntry* tc = av_dict_get(input.metadata, "timecode", nullptr, 0))
        av_dict_set(&out.video->metadata, "timecode", tc->value, AV_DICT_DONT_OVERWRITE);
    // The QuickTime muxer names the timecode track it makes after the video's
    // handler; without the name it writes its own for each ("VideoHandler",
    // "TimeCodeHandler"), as ffmpeg's own copy has them.
    if (const AVDictionaryEntry* handler = av_dict_get(out.video->metadata, "handler_name", nullptr, 0))
        if (av_dict_get(out.video->metadata, "timecode", nullptr, 0) && std::string(handler->value) == "VideoHandler")
            av_dict_set(&out.video->metadata, "handler_name", nullptr, 0);
    // Trimmed, the timecode is the first rendered frame's.
    if (window.trimmed) {
        ShiftTimecode(&out.video->metadata, e->framerate, window.first - 1);
        ShiftTimecode(&raw->metadata, e->framerate, window.first - 1);
    }
    CopyChapters(input, *raw, window);

    if (!(raw->oformat->flags & AVFMT_NOFILE))
        if (const int error = avio_open(&raw->pb, temporary.c_str(), AVIO_FLAG_WRITE); error < 0)
            throw std::runtime_error(path + ": " + AvError(error));
    // The muxer says here, before any frame, whether it can hold every stream.
    if (const int error = avformat_write_header(raw, nullptr); error < 0) {
        for (unsigned i = 0; i < raw->nb_streams; ++i) {
            const AVCodecParameters* p = raw->streams[i]->codecpar;
            if (avformat_query_codec(raw->oformat, p->codec_id, FF_COMPLIANCE_NORMAL) == 0) {
                const std::string others = ContainersHolding(*raw);
                throw UsageError(path + ": " + raw->oformat->name + " files cannot hold " + avcodec_get_name(p->codec_id) +
                                 " " + av_get_media_type_string(p->codec_type) +
                                 (p->codec_type == AVMEDIA_TYPE_VIDEO ? "; choose another --codec" : "") +
                                 (others.empty() ? "; no other container here holds every stream"
                                                 : "; a container that holds every stream: " + others));
            }
        }
        throw std::runtime_error(path + ": the " + raw->oformat->name + " muxer refuses the streams: " + AvError(error));
    }
    return out;
}


// The frame rate of a movie made from an image sequence: --frame-rate, else 24.
AVRational SequenceRate(const RenderRequest& request) {
    if (request.frameRate.empty()) return {24, 1};
    AVRational rate{0, 1};
    if (av_parse_video_rate(&rate, request.frameRate.c_str()) < 0 || rate.num <= 0 || rate.den <= 0 ||
        av_q2d(rate) > 1000)
        throw UsageError("--frame-rate: '" + request.frameRate + "' is no frame rate (25, 30000/1001, 23.976)");
    return rate;
}

// An image's samples as a planar RGB frame (and alpha where it has one), its
// channels found by their names as the image path finds them.
Frame FrameOfImage(const FileImage& image, AVPixelFormat format) {
    Frame frame(av_frame_alloc());
    if (!frame) throw std::bad_alloc();
    frame->width = image.Width();
    frame->height = image.Height();
    frame->format = format;
    if (const int e = av_frame_get_buffer(frame.get(), 0); e < 0) throw std::runtime_error(AvError(e));
    const std::array<int, 4> channels = ColourChannels(image);
    const AVPixFmtDescriptor& d = *av_pix_fmt_desc_get(format);
    const int count = image.Channels();
    WithSamples(image, [&](const auto* samples) {
        using Sample = std::remove_const_t<std::remove_pointer_t<decltype(samples)>>;
        for (int c = 0; c < d.nb_components; ++c) {
            const int from = channels[size_t(c)];
            const int plane = d.comp[c].plane;
            for (int y = 0; y < image.Height(); ++y) {
                Sample* row = reinterpret_cast<Sample*>(frame->data[plane] + ptrdiff_t(y) * frame->linesize[plane]);
                const Sample* in = samples + size_t(y) * size_t(image.Width()) * size_t(count);
                for (int x = 0; x < image.Width(); ++x)
                    row[x] = from >= 0 ? in[size_t(x) * size_t(count) + size_t(from)]
                                       : std::is_floating_point_v<Sample> ? Sample(c == 3 ? 1 : 0)
                                                                          : Sample(c == 3 ? std::numeric_limits<Sample>::max() : 0);
            }
        }
    });
    return frame;
}

// An image sequence into a movie: each frame read, rendered as the image path
// renders it, converted and encoded at the frame rate asked for, with the codec
// asked for or the container's usual one (ProRes 4444 for QuickTime, FFV1 for
// Matroska) at the frames' depth.
int RunSequenceToMovie(PluginSession& session, const RenderRequest& request, const FramePattern& pattern) {
    if (!request.written.dataType.empty() || !request.written.compression.empty())
        throw UsageError("-d and --compression are for image files; a movie's encoder takes --codec and --codec-opt");
    if (request.skipExisting && fs::exists(request.output)) {
        if (!request.quiet) Say(request.output + " is there; left as it is (--skip-existing)");
        return 0;
    }
    const AVRational rate = SequenceRate(request);
    const std::vector<int64_t> frames = SequenceFrames(pattern, request);
    av_log_set_level(AV_LOG_ERROR);
    MovieLog log;

    // The first frame tells the movie's size and depth.
    ImageFile firstFile = ReadImageFile(pattern.ForFrame(frames.front()));
    if (firstFile.images.size() != 1)
        throw UsageError(pattern.ForFrame(frames.front()) + " holds " + std::to_string(firstFile.images.size()) +
                         " images; a movie takes one a frame");
    const FileImage& first = firstFile.images.front();
    const bool alpha = ColourChannels(first)[3] >= 0;
    const AVPixelFormat planar = first.samples == FileImage::Samples::F32   ? (alpha ? AV_PIX_FMT_GBRAPF32 : AV_PIX_FMT_GBRPF32)
                                 : first.samples == FileImage::Samples::U16 ? (alpha ? AV_PIX_FMT_GBRAP16 : AV_PIX_FMT_GBRP16)
                                                                            : (alpha ? AV_PIX_FMT_GBRAP : AV_PIX_FMT_GBRP);

    // The container's usual codec where none is asked for.
    RenderRequest asked = request;
    const std::string extension = Lower(fs::path(request.output).extension().string());
    if (asked.codec.empty() && extension == ".mov") {
        asked.codec = "prores_ks";
        if (std::none_of(asked.codecOptions.begin(), asked.codecOptions.end(),
                         [](const std::string& o) { return o.rfind("profile=", 0) == 0; }))
            asked.codecOptions.push_back("profile=4");
    } else if (asked.codec.empty() && extension == ".mkv") {
        asked.codec = "ffv1";
    } else if (asked.codec.empty()) {
        const AVOutputFormat* muxer = av_guess_format(nullptr, request.output.c_str(), nullptr);
        const AVCodec* usual = muxer ? avcodec_find_encoder(muxer->video_codec) : nullptr;
        if (!usual) throw UsageError(request.output + ": no usual video codec for it here; choose one with --codec");
        asked.codec = usual->name;
    }
    const AVCodec* codec = avcodec_find_encoder_by_name(asked.codec.c_str());
    if (!codec || codec->type != AVMEDIA_TYPE_VIDEO) throw UsageError("--codec: no video encoder named '" + asked.codec + "' here");
    std::vector<std::pair<std::string, std::string>> options = CodecOptions(asked.codecOptions);
    const bool rgb = av_pix_fmt_desc_get(EncoderFormat(*codec, options, planar))->flags & AV_PIX_FMT_FLAG_RGB;

    // The frames as a movie source would give them: a stream of RGB pictures, the
    // output tagged as BT.709 video where it is YUV.
    Source source;
    source.file.reset(avformat_alloc_context());
    if (!source.file) throw std::bad_alloc();
    source.stream = avformat_new_stream(source.file.get(), nullptr);
    source.decoder.reset(avcodec_alloc_context3(nullptr));
    if (!source.stream || !source.decoder) throw std::bad_alloc();
    source.width = first.Width();
    source.height = first.Height();
    source.format = planar;
    AVCodecParameters& parameters = *source.stream->codecpar;
    parameters.codec_type = AVMEDIA_TYPE_VIDEO;
    parameters.width = source.width;
    parameters.height = source.height;
    parameters.format = planar;
    parameters.field_order = AV_FIELD_PROGRESSIVE;
    parameters.sample_aspect_ratio = {1, 1};
    source.stream->time_base = av_inv_q(rate);
    source.stream->avg_frame_rate = source.stream->r_frame_rate = rate;
    source.stream->sample_aspect_ratio = {1, 1};
    AVCodecContext& tags = *source.decoder;
    tags.width = source.width;
    tags.height = source.height;
    tags.pix_fmt = planar;
    tags.sample_aspect_ratio = {1, 1};
    tags.colorspace = rgb ? AVCOL_SPC_RGB : AVCOL_SPC_BT709;
    tags.color_range = rgb ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
    // The start timecode, where the first file holds one.
    if (const std::string timecode = TimecodeOf(first.spec, rate); !timecode.empty())
        av_dict_set(&source.stream->metadata, "timecode", timecode.c_str(), 0);

    SweepStaleTemporaries(request.output, request.quiet);
    StagedFile staged(request.output);
    const int threads = session.Threads();
    Destination out = OpenDestination(request.output, source, asked, staged.TemporaryPath(), threads, Window{});
    AVCodecContext& encoder = *out.encoder;
    // The frames are RGB, as full-range RGB video is.
    AVCodecContext rgbFrames{};
    rgbFrames.colorspace = AVCOL_SPC_RGB;
    rgbFrames.color_range = AVCOL_RANGE_JPEG;
    const VideoChange convert(source.width, source.height, planar, rgbFrames, encoder.pix_fmt, encoder, threads);
    if (!request.quiet && request.frameRate.empty()) Say("the movie runs at 24 frames a second (--frame-rate chooses)");

    Packet encoded(av_packet_alloc());
    if (!encoded) throw std::bad_alloc();
    const auto drain = [&] {
        for (;;) {
            const int got = avcodec_receive_packet(&encoder, encoded.get());
            if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return;
            if (got < 0) throw std::runtime_error(request.output + ": encoding failed: " + AvError(got));
            av_packet_rescale_ts(encoded.get(), encoder.time_base, out.video->time_base);
            encoded->stream_index = out.video->index;
            if (const int e = av_interleaved_write_frame(out.file.get(), encoded.get()); e < 0)
                throw std::runtime_error(request.output + ": " + AvError(e));
        }
    };
    std::set<std::string> noted;
    const auto note = [&](const std::string& text) {
        if (!request.quiet && noted.insert(text).second) Say(text);
    };
    StartProgress(frames.size(), !request.quiet);
    const AllowCleanStop cleanStop;
    std::string failure;
    int64_t written = 0;
    for (size_t i = 0; i < frames.size() && !StopSignal(); ++i) {
        const std::string in = pattern.ForFrame(frames[i]);
        const std::string at = "frame " + std::to_string(frames[i]) + ": ";
        ImageFile read;
        try {
            if (i > 0) read = ReadImageFile(in);
        } catch (const std::exception& e) {
            failure = at + e.what();
            break;
        }
        const ImageFile& file = i == 0 ? firstFile : read;
        const FileImage& image = file.images.front();
        if (file.images.size() != 1 || image.Width() != source.width || image.Height() != source.height) {
            failure = at + in + " is " + std::to_string(image.Width()) + "x" + std::to_string(image.Height()) +
                      ", not the movie's " + std::to_string(source.width) + "x" + std::to_string(source.height);
            break;
        }
        FileImage rendered;
        try {
            rendered = RenderImage(session, request, in, image, first.samples, note);
        } catch (const std::exception& e) {
            failure = at + e.what();
            break;
        }
        const Frame picture = FrameOfImage(rendered, planar);
        Frame frame(av_frame_alloc());
        if (!frame) throw std::bad_alloc();
        frame->format = encoder.pix_fmt;
        frame->width = encoder.width;
        frame->height = encoder.height;
        if (const int e = av_frame_get_buffer(frame.get(), 0); e < 0) throw std::runtime_error(AvError(e));
        convert.Convert(*picture, *frame);
        CopyAlpha(*picture, *frame);
        frame->pts = av_rescale_q(int64_t(i), av_inv_q(rate), encoder.time_base);
        frame->sample_aspect_ratio = {1, 1};
        frame->colorspace = encoder.colorspace;
        frame->color_range = encoder.color_range;
        if (const int e = avcodec_send_frame(&encoder, frame.get()); e < 0)
            throw std::runtime_error(request.output + ": encoding failed: " + AvError(e));
        drain();
        ++written;
        ShowProgress(size_t(written));
    }
    EndProgress();
    if (const int signal = StopSignal()) {
        Say("interrupted; " + request.output + " is not written");
        return 128 + signal;
    }
    if (!failure.empty() && (!request.keepPartial || written == 0)) {
        Say(failure + "; " + request.output + " is not written");
        return 1;
    }
    avcodec_send_frame(&encoder, nullptr);
    drain();
    if (const int e = av_write_trailer(out.file.get()); e < 0) throw std::runtime_error(request.output + ": " + AvError(e));
    if (out.file->pb) {
        if (out.file->pb->error < 0) throw std::runtime_error(request.output + ": " + AvError(out.file->pb->error));
        if (const int e = avio_closep(&out.file->pb); e < 0) throw std::runtime_error(request.output + ": " + AvError(e));
    }
    staged.Commit();
    const std::string count = std::to_string(written) + (written == 1 ? " frame" : " frames");
    if (!failure.empty()) {
        Say(failure + "; the " + count + " before it are in " + request.output);
        return 1;
    }
    if (!request.quiet) Say(count + " rendered into " + request.output);
    return 0;
}

}  // namespace

int RunMovieRender(PluginSession& session, const RenderRequest& request) {
    try {
        CheckHostAndDepth(request.host, request.depth);
        if (!IsMoviePath(request.input)) {
            const std::optional<FramePattern> frames = IsFile(request.input) ? std::nullopt : FramePattern::Parse(request.input);
            if (!frames)
                throw UsageError("the output is a movie, so the input is a movie too (" + MovieKinds() +
                                 ") or an image sequence with a frame number pattern, such as shot.####.exr");
            return RunSequenceToMovie(session, request, *frames);
        }
        if (!request.frameRate.empty())
            throw UsageError("--frame-rate is for movies made from an image sequence; a movie keeps its own");
        // A movie into an image sequence: a file for each frame, numbered as the
        // movie's frames are.
        std::optional<FramePattern> sequence;
        if (!IsMoviePath(request.output) && !IsFile(request.output)) sequence = FramePattern::Parse(request.output);
        if (!IsMoviePath(request.output) && !sequence)
            throw UsageError("the input is a movie, so the output is a movie file too (" + MovieKinds() +
                             ") or an image sequence with a frame number pattern, such as frames.####.exr");
        OutputFormat frameFormat;
        if (sequence) {
            if (!request.codec.empty() || !request.codecOptions.empty() || request.keepPartial)
                throw UsageError("--codec, --codec-opt and --keep-partial are for movies; image files take -d and --compression");
            try {
                frameFormat = OutputFormatFor(sequence->ForFrame(1));
            } catch (const std::invalid_argument& e) {
                throw UsageError(e.what());
            }
            CheckOutputOptions(request.written, frameFormat.name);
        } else if (!request.written.dataType.empty() || !request.written.compression.empty()) {
            throw UsageError("-d and --compression are for image files; a movie's encoder takes --codec and --codec-opt");
        }
        if (SameFile(request.input, request.output))
            throw UsageError(request.output + ": the output would overwrite the input");
        std::error_code error;
        int64_t first, last;
        FrameRangeOf(request.frames, first, last);
        if (!sequence && request.skipExisting && fs::exists(request.output, error)) {
            if (!request.quiet) Say(request.output + " is there; left as it is (--skip-existing)");
            return 0;
        }

        // The libraries' own chatter (encoder statistics, notices) is not for the
        // user; their errors are.
        av_log_set_level(AV_LOG_ERROR);
        MovieLog log;
        Stage reader("the decoder"), writer("the encoder");
        const int threads = session.Threads();
        Source source = OpenSource(request.input, threads);
        AVCodecContext& decoder = *source.decoder;
        AVFormatContext& input = *source.file;

        // The frames asked for, as a window of time that the other streams keep too.
        const AVRational rate = av_guess_frame_rate(&input, source.stream, nullptr);
        const int64_t streamStart = source.stream->start_time == AV_NOPTS_VALUE
                                        ? 0
                                        : av_rescale_q(source.stream->start_time, source.stream->time_base, MICROSECONDS);
        const auto frameTime = [&](int64_t frames) {
            return rate.num > 0 ? streamStart + av_rescale_q(frames, av_inv_q(rate), MICROSECONDS) : streamStart;
        };
        Window window;
        window.trimmed = !request.frames.empty();
        window.first = first;
        window.last = last;
        window.start = window.trimmed ? frameTime(first - 1) : 0;
        window.end = window.trimmed && last != INT64_MAX ? frameTime(last) : INT64_MAX;

        SweepStaleTemporaries(sequence ? sequence->ForFrame(first) : request.output, request.quiet);
        std::optional<StagedFile> staged;
        Destination out;
        if (sequence) {
            CheckFolders({sequence->ForFrame(first)});
            out.streamFor.assign(input.nb_streams, -1);
        } else {
            staged.emplace(request.output);
            out = OpenDestination(request.output, source, request, staged->TemporaryPath(), threads, window);
        }

        // The world: deep video renders in Premiere Pro's float world, which keeps
        // its levels below black and above white, 8-bit video in the 8-bit world;
        // --host and --depth choose otherwise.
        const bool deep = av_pix_fmt_desc_get(source.format)->comp[0].depth > 8;
        FileImage own;
        own.samples = deep ? FileImage::Samples::F32 : FileImage::Samples::U8;
        const WorldChoice world = ChooseWorld(own, request.host, request.depth);
        if (!request.quiet && deep && world.layout == hostsim::PixelLayout::ARGB16 && request.depth == "auto")
            Say("deep video renders in After Effects' 16-bit world, where the effect sees levels below black and above white "
                "held to them (After Effects has no float world)");
        // Into the effect: the float world takes the video through libzimg
        // unclipped, the integer worlds take RGBA at the video's precision from
        // libswscale. Out of it: the source plus the effect's change to the world
        // (see cli/FloatVideo.h), so that what the effect leaves alone keeps its
        // codes; else, for formats that conversion does not take, the picture
        // converted.
        // An image sequence takes the picture itself.
        std::optional<VideoChange> change;
        if (!sequence) try {
                change.emplace(source.width, source.height, source.format, decoder, out.encoder->pix_fmt, *out.encoder,
                               threads);
            } catch (const std::runtime_error&) {
                change.reset();
            }
        std::optional<VideoToFloat> toFloat;
        if ((change || sequence) && world.layout == hostsim::PixelLayout::BGRA32F) try {
                toFloat.emplace(source.width, source.height, source.format, decoder, threads);
            } catch (const std::runtime_error&) {
                toFloat.reset();
            }
        const FileImage::Samples kept = toFloat ? FileImage::Samples::F32
                                        : deep  ? FileImage::Samples::U16
                                                : FileImage::Samples::U8;
        const AVPixelFormat working = deep ? AV_PIX_FMT_RGBA64 : AV_PIX_FMT_RGBA;
        std::optional<Converter> toEffect, toEncoder;
        if (!toFloat) toEffect.emplace(source.width, source.height, source.format, working, decoder, threads);
        if (!change && !sequence)
            toEncoder.emplace(source.width, source.height, working, out.encoder->pix_fmt, *out.encoder, threads);
        // The world gives back the picture it was given, sample for sample, where
        // they are of one kind; otherwise the picture before is read back from it.
        // An image sequence's files: the video's colour, and alpha where it has one,
        // with the frame rate; in 8 bits for 8-bit video, else in 16, or as floats
        // in OpenEXR from the float world (-d chooses otherwise).
        FileImage frameShape;
        const std::string startTimecode = StartTimecode(input, *source.stream);
        if (sequence) {
            const bool alpha = av_pix_fmt_desc_get(source.format)->flags & AV_PIX_FMT_FLAG_ALPHA;
            const OIIO::TypeDesc type = kept == FileImage::Samples::F32 && frameFormat.name == "openexr" ? OIIO::TypeDesc::FLOAT
                                        : deep ? OIIO::TypeDesc::UINT16
                                               : OIIO::TypeDesc::UINT8;
            frameShape.spec = OIIO::ImageSpec(source.width, source.height, alpha ? 4 : 3, type);
            frameShape.spec.attribute("oiio:UnassociatedAlpha", 1);
            if (rate.num > 0 && rate.den > 0) {
                const int fps[2] = {rate.num, rate.den};
                frameShape.spec.attribute("FramesPerSecond", OIIO::TypeRational, fps);
            }
            frameShape.samples = kept;
            const size_t n = size_t(source.width) * size_t(source.height) * size_t(frameShape.spec.nchannels);
            if (kept == FileImage::Samples::F32)
                frameShape.f32.resize(n);
            else if (kept == FileImage::Samples::U16)
                frameShape.u16.resize(n);
            else
                frameShape.u8.resize(n);
        }
        const bool sameSamples = (kept == FileImage::Samples::F32 && world.layout == hostsim::PixelLayout::BGRA32F) ||
                                 (kept == FileImage::Samples::U8 && (world.layout == hostsim::PixelLayout::ARGB8 ||
                                                                     world.layout == hostsim::PixelLayout::BGRA8));
        FileImage shape;
        shape.spec = OIIO::ImageSpec(source.width, source.height, 4, TypeOf(kept));
        shape.spec.alpha_channel = 3;
        shape.samples = kept;
        const size_t samples = size_t(source.width) * size_t(source.height) * 4;
        if (kept == FileImage::Samples::F32)
            shape.f32.resize(samples);
        else if (kept == FileImage::Samples::U16)
            shape.u16.resize(samples);
        else
            shape.u8.resize(samples);
        const int strides[4] = {source.width * 4 * (deep ? 2 : 1)};
        Resizer resizer(source.width, source.height, source.format, decoder);
        Pictures pictures(shape);


        // What the movie says it holds. Durations estimated from the bit rate are
        // guesses, not declarations. An AVI's header counts a frame more than the
        // file holds when its last frame is empty.
        Tally tally;
        tally.headerFrames = source.stream->nb_frames > 0 ? source.stream->nb_frames : 0;
        tally.headerCountsPackets = std::string(input.iformat->name) == "avi";
        // At a constant frame rate a frame follows the last one frame later; a longer
        // gap is frames lost in the file (a damaged or dropped packet), where the
        // movie declares no count (transport streams) or its count is intact. An
        // AVI's times are its packets' places, and an empty packet is a frame
        // repeated, not lost; its count tells instead.
        const bool constantRate = !tally.headerCountsPackets && source.stream->r_frame_rate.num > 0 &&
                                  source.stream->avg_frame_rate.num > 0 &&
                                  av_cmp_q(source.stream->r_frame_rate, source.stream->avg_frame_rate) == 0;
        tally.frameSeconds = rate.num > 0 && rate.den > 0 ? av_q2d(av_inv_q(rate)) : 0;
        if (input.duration_estimation_method != AVFMT_DURATION_FROM_BITRATE) {
            tally.videoSeconds = VideoSeconds(*source.stream);
            // Matroska declares where the movie ends, counted from zero, not how long
            // it lasts from its start.
            const bool declaresEnd = std::string(input.iformat->name).find("matroska") != std::string::npos;
            const double start = declaresEnd && input.start_time != AV_NOPTS_VALUE ? double(input.start_time) / AV_TIME_BASE : 0;
            if (input.duration != AV_NOPTS_VALUE && input.duration > 0)
                tally.movieSeconds = std::max(0.0, double(input.duration) / AV_TIME_BASE - start);
        }
        const int64_t movieStart = input.start_time == AV_NOPTS_VALUE ? 0 : input.start_time;
        const int64_t videoStart = source.stream->start_time == AV_NOPTS_VALUE ? 0 : source.stream->start_time;
        int64_t expected = tally.headerFrames;
        if (expected == 0 && tally.frameSeconds > 0 && tally.videoSeconds > 0)
            expected = std::llround(tally.videoSeconds / tally.frameSeconds);
        StartProgress(size_t(expected > 0 ? std::max<int64_t>(0, std::min(expected, last) - first + 1) : 0), !request.quiet);

        // Three stages at once: a thread reads and decodes, this one converts and
        // renders, a third encodes and writes. Other streams' packets go through in
        // order with the frames, so the muxer sees them as they were read.
        Pipe decodedFrames, encodable;
        std::atomic<bool> cancel{false};
        int64_t number = 0, written = 0;
        std::string failure;        // why decoding stopped early, naming the frame
        std::string encodeFailure;  // why encoding or writing failed
        std::map<int, int64_t> lateStreams;  // packets of streams that appeared after opening, by stream
        const int64_t videoShift = window.trimmed ? av_rescale_q(window.start, MICROSECONDS, source.stream->time_base) : 0;

        const auto decode = [&] {
            Packet packet(av_packet_alloc());
            Frame decoded(av_frame_alloc());
            const auto stop = [&](const std::string& why) {
                if (failure.empty()) failure = why;
                return false;
            };
            std::set<std::string> changes;
            int64_t damagedFrame = 0;  // the frame being decoded when the log first told of damage
            int64_t previousAt = AV_NOPTS_VALUE;  // the latest frame's time so far
            // Passes on the frames the decoder has ready; false when decoding is to stop.
            const auto receive = [&]() {
                for (;;) {
                    const int got = avcodec_receive_frame(&decoder, decoded.get());
                    if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return true;
                    if (got < 0) return stop("frame " + std::to_string(number + 1) + ": " + request.input + ": " + AvError(got));
                    ++number;
                    if (decoded->decode_error_flags || (decoded->flags & AV_FRAME_FLAG_CORRUPT))
                        return stop("frame " + std::to_string(number) + ": damaged in " + request.input);
                    // A frame thread's damage may reach only the log; the frames decoded
                    // meanwhile come before it, and its error may yet come in its place.
                    if (damagedFrame == 0 && !log.DecoderDamage().empty()) damagedFrame = number;
                    const int64_t at = decoded->best_effort_timestamp != AV_NOPTS_VALUE ? decoded->best_effort_timestamp
                                                                                          : decoded->pts;
                    if (at != AV_NOPTS_VALUE && constantRate && previousAt != AV_NOPTS_VALUE && at > previousAt &&
                        double(at - previousAt) * av_q2d(source.stream->time_base) > 1.5 * tally.frameSeconds)
                        return stop("frame " + std::to_string(number) + ": missing from " + request.input + ": no picture from " +
                                    Seconds(double(previousAt - videoStart) * av_q2d(source.stream->time_base) + tally.frameSeconds) +
                                    " to " + Seconds(double(at - videoStart) * av_q2d(source.stream->time_base)));
                    if (at != AV_NOPTS_VALUE) previousAt = std::max(previousAt == AV_NOPTS_VALUE ? at : previousAt, at);
                    if (at != AV_NOPTS_VALUE) {
                        const double lasts = decoded->pkt_duration > 0
                                                 ? double(decoded->pkt_duration) * av_q2d(source.stream->time_base)
                                                 : tally.frameSeconds;
                        tally.videoEnd = std::max(tally.videoEnd,
                                                  double(at - videoStart) * av_q2d(source.stream->time_base) + lasts);
                    }
                    if (decoded->width != source.width || decoded->height != source.height ||
                        decoded->format != source.format) {
                        const char* format = av_get_pix_fmt_name(AVPixelFormat(decoded->format));
                        const std::string size = std::to_string(decoded->width) + "x" + std::to_string(decoded->height) +
                                                 " " + (format ? format : "of an unknown format");
                        if (!request.quiet && changes.insert(size).second)
                            Say("frame " + std::to_string(number) + ": the picture changes to " + size + " in " +
                                request.input + "; scaled to " + std::to_string(source.width) + "x" +
                                std::to_string(source.height) + " as the first");
                    }
                    if (number >= first && number <= last) {
                        PipeItem item;
                        item.picture = pictures.Take();
                        uint8_t* planes[4] = {deep ? reinterpret_cast<uint8_t*>(item.picture->u16.data())
                                                   : item.picture->u8.data()};
                        try {
                            // The frame goes on at the opened size: its alpha is the output's.
                            Frame fitted = resizer.Fit(*decoded);
                            if (toFloat)
                                toFloat->Convert(*fitted, item.picture->f32.data());
                            else
                                toEffect->Convert(fitted->data, fitted->linesize, planes, strides);
                            item.frame = std::move(fitted);
                        } catch (const std::runtime_error& e) {
                            return stop("frame " + std::to_string(number) + ": " + request.input + ": " + e.what());
                        }
                        if (!decodedFrames.Push(std::move(item))) return false;
                    }
                    av_frame_unref(decoded.get());
                    if (number >= last) return false;
                }
            };
            bool decoding = packet && decoded;
            if (!decoding) stop("out of memory");
            while (decoding && !cancel && !StopSignal()) {
                const int read = av_read_frame(&input, packet.get());
                if (read == AVERROR_EOF) {
                    // The end, or a read that failed on the way there.
                    if (input.pb && input.pb->error < 0)
                        decoding = stop("frame " + std::to_string(number + 1) + ": " + request.input + ": " +
                                        AvError(input.pb->error));
                    break;
                }
                if (read < 0) {
                    decoding = stop("frame " + std::to_string(number + 1) + ": " + request.input + ": " + AvError(read));
                    break;
                }
                const AVStream* from = input.streams[packet->stream_index];
                if (packet->pts != AV_NOPTS_VALUE) {
                    const int64_t end = packet->pts + std::max<int64_t>(packet->duration, 0);
                    tally.readEnd = std::max(tally.readEnd,
                                             double(av_rescale_q(end, from->time_base, MICROSECONDS) - movieStart) / AV_TIME_BASE);
                }
                // A stream that appeared after opening (a programme of a transport
                // stream that starts midway) has no place in the out.file->
                if (size_t(packet->stream_index) >= out.streamFor.size()) {
                    ++lateStreams[packet->stream_index];
                    av_packet_unref(packet.get());
                    continue;
                }
                const int to = out.streamFor[size_t(packet->stream_index)];
                if (packet->stream_index == source.stream->index) {
                    tally.packets = tally.headerCountsPackets && packet->pts != AV_NOPTS_VALUE
                                        ? std::max(tally.packets, packet->pts - videoStart + 1)
                                        : tally.packets + 1;
                    const int e = avcodec_send_packet(&decoder, packet.get());
                    decoding = e < 0 && e != AVERROR(EAGAIN)
                                   ? stop("frame " + std::to_string(number + 1) + ": " + request.input + ": " + AvError(e))
                                   : receive();
                } else if (to >= 0) {
                    // Other streams keep what falls within the frames asked for.
                    const int64_t at = packet->pts == AV_NOPTS_VALUE
                                           ? AV_NOPTS_VALUE
                                           : av_rescale_q(packet->pts, from->time_base, MICROSECONDS);
                    // A cover picture belongs to the whole movie, trimmed or not.
                    const bool cover = from->disposition & AV_DISPOSITION_ATTACHED_PIC;
                    if (!window.trimmed || cover || (at != AV_NOPTS_VALUE && at >= window.start && at < window.end)) {
                        if (window.trimmed && !cover) {
                            const int64_t shift = av_rescale_q(window.start, MICROSECONDS, from->time_base);
                            packet->pts -= shift;
                            if (packet->dts != AV_NOPTS_VALUE) packet->dts -= shift;
                        }
                        bool holdsText = true;
                        if (const auto c = out.subtitles.find(packet->stream_index); c != out.subtitles.end()) try {
                                holdsText = c->second->Convert(*packet);
                            } catch (const std::runtime_error& e) {
                                decoding = stop(request.input + ": stream " + std::to_string(packet->stream_index) + ": " +
                                                e.what());
                                break;
                            }
                        if (!holdsText) {
                            av_packet_unref(packet.get());
                            continue;
                        }
                        av_packet_rescale_ts(packet.get(), from->time_base, out.file->streams[to]->time_base);
                        packet->stream_index = to;
                        packet->pos = -1;
                        PipeItem item;
                        item.packet.reset(av_packet_alloc());
                        if (!item.packet) {
                            decoding = stop("out of memory");
                            break;
                        }
                        av_packet_move_ref(item.packet.get(), packet.get());
                        decoding = decodedFrames.Push(std::move(item));
                    }
                }
                av_packet_unref(packet.get());
            }
            if (decoding && !cancel && !StopSignal()) {
                avcodec_send_packet(&decoder, nullptr);
                decoding = receive();
            }
            // Damage that a frame thread reported and no frame's error came with.
            if (decoding && !cancel && !StopSignal())
                if (const std::string damage = log.DecoderDamage(); !damage.empty())
                    stop("frame " + std::to_string(damagedFrame ? damagedFrame : number + 1) + ": damaged in " +
                         request.input + ": " + damage);
        };

        const auto encode = [&] {
            Packet encoded(av_packet_alloc());
            int64_t packetsOut = 0;
            const auto fail = [&](const std::string& why) {
                encodeFailure = why;
                cancel = true;
                decodedFrames.Close();
                encodable.Close();
            };
            const auto drain = [&]() {
                for (;;) {
                    const int got = avcodec_receive_packet(out.encoder.get(), encoded.get());
                    if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return true;
                    if (got < 0) return fail(request.output + ": encoding failed: " + AvError(got)), false;
                    av_packet_rescale_ts(encoded.get(), out.encoder->time_base, out.video->time_base);
                    encoded->stream_index = out.video->index;
                    ++packetsOut;
                    if (const int e = av_interleaved_write_frame(out.file.get(), encoded.get()); e < 0)
                        return fail(request.output + ": writing the video's packet " + std::to_string(packetsOut) + ": " +
                                    AvError(e)),
                               false;
                }
            };
            if (!encoded) return fail("out of memory");
            for (std::optional<PipeItem> item; (item = encodable.Pop());) {
                if (item->packet) {
                    const int stream = item->packet->stream_index;
                    if (const int e = av_interleaved_write_frame(out.file.get(), item->packet.get()); e < 0)
                        return fail(request.output + ": writing a packet of stream " + std::to_string(stream) + ": " +
                                    AvError(e) + " (its time stamps in " + request.input + " may be damaged)");
                    continue;
                }
                const uint8_t* from[4] = {deep ? reinterpret_cast<const uint8_t*>(item->picture->u16.data())
                                               : item->picture->u8.data()};
                if (change)
                    change->Apply(*item->source, *item->picture, *item->rendered, *item->frame);
                else
                    toEncoder->Convert(from, strides, item->frame->data, item->frame->linesize);
                // The effect keeps alpha: the output's is the source's, exact where the
                // depths match.
                CopyAlpha(*item->source, *item->frame);
                item->source.reset();
                pictures.Give(std::move(item->picture));
                if (item->rendered) pictures.Give(std::move(item->rendered));
                if (const int e = avcodec_send_frame(out.encoder.get(), item->frame.get()); e < 0)
                    return fail(request.output + ": encoding failed: " + AvError(e));
                if (!drain()) return;
            }
            if (cancel) return;
            avcodec_send_frame(out.encoder.get(), nullptr);
            drain();
        };

        // An image sequence's files, each written whole; a file that cannot be
        // written fails its frame, and the others go on.
        int64_t failedFiles = 0;
        const auto writeFiles = [&] {
            for (std::optional<PipeItem> item; (item = encodable.Pop());) {
                try {
                    WriteImageFile(item->path, item->images);
                } catch (const std::exception& e) {
                    ++failedFiles;
                    Say("frame " + std::to_string(item->number) + ": " + e.what());
                }
            }
        };

        // Whatever happens here, the other two stages are stopped and joined.
        struct Joined {
            Stage& a;
            Stage& b;
            Pipe& one;
            Pipe& two;
            std::atomic<bool>& cancel;
            ~Joined() {
                cancel = true;
                one.Close();
                two.Close();
                a.Give(nullptr);
                b.Give(nullptr);
                a.Join();
                b.Join();
            }
        } joined{reader, writer, decodedFrames, encodable, cancel};
        // A stage ends on any exception of its own, as on a failure, and closes its
        // pipes so that the others end too.
        reader.Give([&] {
            try {
                decode();
            } catch (const std::exception& e) {
                if (failure.empty()) failure = "frame " + std::to_string(number + 1) + ": " + request.input + ": " + e.what();
            }
            decodedFrames.Close();
        });
        writer.Give([&] {
            try {
                if (sequence)
                    writeFiles();
                else
                    encode();
            } catch (const std::exception& e) {
                if (encodeFailure.empty()) encodeFailure = request.output + ": " + e.what();
                cancel = true;
                decodedFrames.Close();
            }
            encodable.Close();
        });

        std::optional<std::pair<hostsim::World, hostsim::World>> worlds;
        int64_t frameNumber = first - 1;  // the movie's number of the frame in hand
        int64_t skipped = 0;              // frames of a sequence whose file is there (--skip-existing)
        const AllowCleanStop cleanStop;
        for (std::optional<PipeItem> item; !StopSignal() && (item = decodedFrames.Pop());) {
            if (item->packet) {
                if (!encodable.Push(std::move(*item))) break;
                continue;
            }
            if (sequence && request.skipExisting && fs::exists(sequence->ForFrame(frameNumber + 1), error)) {
                ++frameNumber;
                ++skipped;
                pictures.Give(std::move(item->picture));
                continue;
            }
            AVFrame& frame = *item->frame;
            FileImage& picture = *item->picture;
            // The worlds are made once and reused for every frame; the rendered
            // frame goes back into its picture.
            if (!worlds) worlds.emplace(WorldFor(picture, world.layout), WorldFor(picture, world.layout));
            FillWorld(picture, worlds->first, &session.WorkPool());
            RenderWorld(session, request.input + " frame " + std::to_string(first + written), worlds->first,
                         worlds->second);
            ++frameNumber;
            if (sequence) {
                PipeItem file;
                file.number = frameNumber;
                file.path = sequence->ForFrame(frameNumber);
                file.images.push_back(FromWorld(worlds->second, frameShape, OutputSamples(frameShape, request.written),
                                                &session.WorkPool()));
                ApplyOutputOptions(file.images.back(), request.written, "", frameFormat.name);
                SetTimecode(file.images.back().spec, startTimecode, rate, frameNumber - 1);
                pictures.Give(std::move(item->picture));
                if (!encodable.Push(std::move(file))) break;
                ++written;
                ShowProgress(size_t(written));
                continue;
            }
            PipeItem next;
            if (change) {
                // The picture given stays beside the one rendered: the output is the
                // change between them.
                next.rendered = pictures.Take();
                FillImage(worlds->second, *next.rendered, &session.WorkPool());
                if (!sameSamples) FillImage(worlds->first, picture, &session.WorkPool());
            } else {
                FillImage(worlds->second, picture, &session.WorkPool());
            }
            next.picture = std::move(item->picture);
            next.source = std::move(item->frame);
            next.frame.reset(av_frame_alloc());
            if (!next.frame) throw std::bad_alloc();
            AVFrame& converted = *next.frame;
            converted.format = out.encoder->pix_fmt;
            converted.width = out.encoder->width;
            converted.height = out.encoder->height;
            if (const int e = av_frame_get_buffer(&converted, 0); e < 0) throw std::runtime_error(AvError(e));
            const int64_t pts = frame.best_effort_timestamp != AV_NOPTS_VALUE ? frame.best_effort_timestamp : frame.pts;
            converted.pts = pts == AV_NOPTS_VALUE
                                ? AV_NOPTS_VALUE
                                : av_rescale_q(pts - videoShift, source.stream->time_base, out.encoder->time_base);
            converted.sample_aspect_ratio = frame.sample_aspect_ratio;
            converted.interlaced_frame = frame.interlaced_frame;
            converted.top_field_first = frame.top_field_first;
            converted.color_primaries = out.encoder->color_primaries;
            converted.color_trc = out.encoder->color_trc;
            converted.colorspace = out.encoder->colorspace;
            converted.color_range = out.encoder->color_range;
            // HDR mastering display and light levels go with each frame.
            for (const AVFrameSideDataType type : {AV_FRAME_DATA_MASTERING_DISPLAY_METADATA, AV_FRAME_DATA_CONTENT_LIGHT_LEVEL})
                if (const AVFrameSideData* data = av_frame_get_side_data(&frame, type))
                    if (AVFrameSideData* copy = av_frame_new_side_data(&converted, type, data->size))
                        std::copy(data->data, data->data + data->size, copy->data);
            if (!encodable.Push(std::move(next))) break;
            ++written;
            ShowProgress(size_t(written));
        }
        // The decoder's end, then the encoder's; a stop abandons both.
        if (StopSignal()) {
            cancel = true;
            decodedFrames.Close();
        }
        reader.Join();
        encodable.Close();
        writer.Join();
        EndProgress();
        if (const int signal = StopSignal()) {
            if (sequence)
                Say("interrupted; " + std::to_string(written - failedFiles) + " frames written whole, the rest not started");
            else
                Say("interrupted; " + request.output + " is not written");
            return 128 + signal;
        }
        if (!encodeFailure.empty()) throw std::runtime_error(encodeFailure);
        for (const auto& [index, packets] : lateStreams)
            Say(std::to_string(packets) + (packets == 1 ? " packet" : " packets") + " of stream " + std::to_string(index) +
                " (" + avcodec_get_name(input.streams[index]->codecpar->codec_id) +
                "), which appeared after the movie was opened, are left out of " + request.output);
        tally.decoded = number;
        MovieEnd end;
        end.input = request.input;
        end.output = request.output;
        end.frames = request.frames;
        end.sequence = bool(sequence);
        end.trimmed = window.trimmed;
        end.keepPartial = request.keepPartial;
        end.quiet = request.quiet;
        end.first = first;
        end.last = last;
        end.tally = tally;
        end.written = written;
        end.skipped = skipped;
        end.failedFiles = failedFiles;
        end.failure = failure;
        end.damage = log.DemuxerDamage();
        const MovieOutcome outcome = JudgeMovie(end);
        if (outcome.finish) {
            if (const int e = av_write_trailer(out.file.get()); e < 0) throw std::runtime_error(request.output + ": " + AvError(e));
            if (out.file->pb) {
                if (out.file->pb->error < 0) throw std::runtime_error(request.output + ": " + AvError(out.file->pb->error));
                if (const int e = avio_closep(&out.file->pb); e < 0) throw std::runtime_error(request.output + ": " + AvError(e));
            }
            staged->Commit();
        }
        if (!outcome.message.empty()) Say(outcome.message);
        return outcome.status;
    } catch (const std::exception&) {
        return RenderFailed();
    }
}

}  // namespace drelmo_cli
