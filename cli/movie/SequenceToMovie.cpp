/*
 * Makes one movie out of numbered image files: an image is read, rendered through the plug-in,
 * copied into a planar RGB frame, converted to the encoder's format, encoded and muxed before the
 * next is read. The first image and the request settle rate, sample format, codec and size before
 * the loop, and these travel with the open output in a SequenceMovie. A frame that cannot be read
 * or rendered comes back as text, so that the ending can still keep the frames before it; encoder
 * and muxer failures are thrown. The movie is written to a staging path, and Commit comes only
 * after it is finished.
 */
#include "cli/movie/SequenceToMovie.h"

extern "C" {
#include <libavutil/parseutils.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <array>
#include <exception>
#include <filesystem>
#include <limits>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "cli/media/Images.h"
#include "cli/movie/Convert.h"
#include "cli/movie/Demux.h"
#include "cli/movie/Encode.h"
#include "cli/movie/FloatVideo.h"
#include "cli/movie/FrameFiles.h"
#include "cli/movie/MovieLog.h"
#include "cli/movie/Mux.h"
#include "cli/render/Sequences.h"
#include "cli/system/Console.h"
#include "cli/system/Signals.h"
#include "cli/system/Staging.h"
#include "cli/system/Text.h"
#include "cli/system/Usage.h"

namespace drelmo_cli {

namespace {

namespace fs = std::filesystem;

// The frame rate of a movie made from an image sequence: --frame-rate, else 24.
AVRational SequenceRate(const RenderRequest& request) {
    if (request.frameRate.empty()) return {24, 1};
    AVRational rate{0, 1};
    // The rate is inverted into a time base later, so both parts must be above zero. 30000/1001
    // passes as about 29.97; 2000 parses but is over the limit of 1000.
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
    // Size and format must be set before this call, which sizes the planes from them. Alignment 0
    // leaves the choice to FFmpeg, so a row may be padded; the copy below therefore steps by
    // linesize and not by width.
    if (const int e = av_frame_get_buffer(frame.get(), 0); e < 0) throw std::runtime_error(AvError(e));
    const std::array<int, 4> channels = ColourChannels(image);
    const AVPixFmtDescriptor& d = *av_pix_fmt_desc_get(format);
    const int count = image.Channels();
    // Samples are written into the planes in the image's own type, without scaling, so `format`
    // must have the image's depth.
    WithSamples(image, [&](const auto* samples) {
        using Sample = std::remove_const_t<std::remove_pointer_t<decltype(samples)>>;
        for (int c = 0; c < d.nb_components; ++c) {
            const int from = channels[size_t(c)];
            // Components count R, G, B, A, but GBR formats store their planes as G, B, R: red,
            // component 0, goes to plane 2.
            const int plane = d.comp[c].plane;
            for (int y = 0; y < image.Height(); ++y) {
                Sample* row = reinterpret_cast<Sample*>(frame->data[plane] + ptrdiff_t(y) * frame->linesize[plane]);
                // The image is interleaved: at 100 pixels wide with 4 channels, row 2 starts at
                // sample 800. Widening before multiplying keeps large images from overflowing int.
                const Sample* in = samples + size_t(y) * size_t(image.Width()) * size_t(count);
                // A colour channel the image lacks becomes 0, and a missing alpha becomes opaque:
                // 1 for float, 255 for 8-bit, 65535 for 16-bit.
                for (int x = 0; x < image.Width(); ++x)
                    row[x] = from >= 0 ? in[size_t(x) * size_t(count) + size_t(from)]
                                       : std::is_floating_point_v<Sample> ? Sample(c == 3 ? 1 : 0)
                                                                          : Sample(c == 3 ? std::numeric_limits<Sample>::max() : 0);
            }
        }
    });
    return frame;
}

// The planar RGB format of the first frame's depth, with alpha where it has one.
AVPixelFormat PlanarFormat(const FileImage& first) {
    // The first frame decides for the whole movie. Without alpha here the format has three
    // components, and FrameOfImage then reads no alpha from later frames either.
    const bool alpha = ColourChannels(first)[3] >= 0;
    return first.samples == FileImage::Samples::F32   ? (alpha ? AV_PIX_FMT_GBRAPF32 : AV_PIX_FMT_GBRPF32)
           : first.samples == FileImage::Samples::U16 ? (alpha ? AV_PIX_FMT_GBRAP16 : AV_PIX_FMT_GBRP16)
                                                      : (alpha ? AV_PIX_FMT_GBRAP : AV_PIX_FMT_GBRP);
}

// The request with the container's usual codec where none is asked for.
RenderRequest Asked(const RenderRequest& request) {
    // A copy, so the caller's request keeps its empty codec; the copy always leaves here with a
    // codec named.
    RenderRequest asked = request;
    const std::string extension = Lower(fs::path(request.output).extension().string());
    if (asked.codec.empty() && extension == ".mov") {
        asked.codec = "prores_ks";
        // A profile the user gave wins: "profile=3" starts with the prefix, so nothing is added. A
        // codec named by the user skips this branch and gets no profile from here.
        if (std::none_of(asked.codecOptions.begin(), asked.codecOptions.end(),
                         [](const std::string& o) { return o.rfind("profile=", 0) == 0; }))
            asked.codecOptions.push_back("profile=4");
    } else if (asked.codec.empty() && extension == ".mkv") {
        asked.codec = "ffv1";
    } else if (asked.codec.empty()) {
        const AVOutputFormat* muxer = av_guess_format(nullptr, request.output.c_str(), nullptr);
        const AVCodec* usual = muxer ? avcodec_find_encoder(muxer->video_codec) : nullptr;
        // One error covers a name no muxer matches, a container without a usual video codec, and a
        // codec this FFmpeg build cannot encode.
        if (!usual) throw UsageError(request.output + ": no usual video codec for it here; choose one with --codec");
        asked.codec = usual->name;
    }
    return asked;
}

// Whether the encoder asked for takes the frames as RGB. Throws UsageError where
// there is no such encoder.
bool EncodesRgb(const RenderRequest& asked, AVPixelFormat planar) {
    const AVCodec* codec = avcodec_find_encoder_by_name(asked.codec.c_str());
    // The lookup by name finds audio encoders too, hence the check of the type.
    if (!codec || codec->type != AVMEDIA_TYPE_VIDEO) throw UsageError("--codec: no video encoder named '" + asked.codec + "' here");
    std::vector<std::pair<std::string, std::string>> options = CodecOptions(asked.codecOptions);
    return av_pix_fmt_desc_get(EncoderFormat(*codec, options, planar))->flags & AV_PIX_FMT_FLAG_RGB;
}

// The frames as a movie source would give them: a stream of RGB pictures, the
// output tagged as BT.709 video where it is YUV.
Source SequenceSource(const FileImage& first, AVPixelFormat planar, AVRational rate, bool rgb) {
    Source source;
    // No file is behind this context; it exists to own the stream, which is freed with it.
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
    // One tick is one frame: at 30000/1001 the time base is 1001/30000.
    source.stream->time_base = av_inv_q(rate);
    source.stream->avg_frame_rate = source.stream->r_frame_rate = rate;
    source.stream->sample_aspect_ratio = {1, 1};
    // This decoder is not opened here; it only carries the size, format and colour tags that a
    // real one would report.
    AVCodecContext& tags = *source.decoder;
    tags.width = source.width;
    tags.height = source.height;
    tags.pix_fmt = planar;
    tags.sample_aspect_ratio = {1, 1};
    tags.colorspace = rgb ? AVCOL_SPC_RGB : AVCOL_SPC_BT709;
    // Full range uses all 8-bit codes, 0 to 255; limited range keeps luma within 16 to 235.
    tags.color_range = rgb ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
    // The start timecode, where the first file holds one.
    if (const std::string timecode = TimecodeOf(first.spec, rate); !timecode.empty())
        av_dict_set(&source.stream->metadata, "timecode", timecode.c_str(), 0);
    return source;
}

// The encoder's packets that are ready, written. Throws std::runtime_error where
// encoding or writing fails.
void Drain(Destination& out, AVPacket& packet, const std::string& output) {
    // DrainEncoder wants a packet count, but progress is counted in frames, so it is dropped here.
    int64_t packets = 0;
    const Drained drained = DrainEncoder(out, packet, packets);
    if (drained.encoderError) throw std::runtime_error(output + ": encoding failed: " + AvError(drained.encoderError));
    if (drained.muxerError) throw std::runtime_error(output + ": " + AvError(drained.muxerError));
}

// An image sequence's movie as it is made: its frames, the first read already,
// and the encoder they go to.
struct SequenceMovie {
    // File numbers in encoding order. The position here sets the timestamp, not the number: files
    // 10, 12 and 15 play as frames 0, 1 and 2 without gaps.
    const std::vector<int64_t> frames;
    const ImageFile firstFile;
    const AVPixelFormat planar;
    const AVRational rate;
    Source source;
    // Empty until OpenDestination fills it, which needs `source` first; `out.encoder` must not be
    // used before that.
    Destination out;
};

// The rendered frame converted, encoded as the movie's frame `index` and written.
void EncodeImage(SequenceMovie& movie, const VideoChange& convert, const FileImage& rendered, int64_t index,
                 AVPacket& encoded, const std::string& output) {
    AVCodecContext& encoder = *movie.out.encoder;
    const Frame picture = FrameOfImage(rendered, movie.planar);
    // A new frame each time, since an encoder may hold a reference to the one it was sent long
    // after the call returns.
    Frame frame(av_frame_alloc());
    if (!frame) throw std::bad_alloc();
    frame->format = encoder.pix_fmt;
    frame->width = encoder.width;
    frame->height = encoder.height;
    if (const int e = av_frame_get_buffer(frame.get(), 0); e < 0) throw std::runtime_error(AvError(e));
    convert.Convert(*picture, *frame);
    CopyAlpha(*picture, *frame);
    // `index` counts frames, and is rescaled to the encoder's ticks: frame 48 at 24 a second is 2
    // s, which is 48 in a 1/24 time base and 24000 in 1/12000.
    frame->pts = av_rescale_q(index, av_inv_q(movie.rate), encoder.time_base);
    frame->sample_aspect_ratio = {1, 1};
    frame->colorspace = encoder.colorspace;
    frame->color_range = encoder.color_range;
    if (const int e = avcodec_send_frame(&encoder, frame.get()); e < 0)
        throw std::runtime_error(output + ": encoding failed: " + AvError(e));
    // Packets are taken out after each frame, because an encoder whose output is left unread
    // refuses further input, and that would count as a failure above.
    Drain(movie.out, encoded, output);
}

// Every frame read, rendered and encoded, until one fails or a stop is asked for:
// why it failed, naming the frame, or "".
std::string EncodeFrames(PluginSession& session, const RenderRequest& request, const FramePattern& pattern,
                         SequenceMovie& movie, const VideoChange& convert, AVPacket& encoded, int64_t& written) {
    const FileImage& first = movie.firstFile.images.front();
    // Texts already said, so that a remark repeated on every frame appears once for the movie.
    std::set<std::string> noted;
    const auto note = [&](const std::string& text) {
        if (!request.quiet && noted.insert(text).second) Say(text);
    };
    // A stop is noticed between frames and also returns "", so the caller must ask StopSignal
    // again to tell it from success.
    for (size_t i = 0; i < movie.frames.size() && !StopSignal(); ++i) {
        const std::string in = pattern.ForFrame(movie.frames[i]);
        const std::string at = "frame " + std::to_string(movie.frames[i]) + ": ";
        ImageFile read;
        try {
            if (i > 0) read = ReadImageFile(in);
        } catch (const std::exception& e) {
            return at + e.what();
        }
        // The first image was read to set up the movie and is not read twice.
        const ImageFile& file = i == 0 ? movie.firstFile : read;
        const FileImage& image = file.images.front();
        // The encoder's size was fixed when it was opened, so a frame of another size ends the
        // movie and is not scaled.
        if (file.images.size() != 1 || image.Width() != movie.source.width || image.Height() != movie.source.height)
            return at + in + " is " + std::to_string(image.Width()) + "x" + std::to_string(image.Height()) +
                   ", not the movie's " + std::to_string(movie.source.width) + "x" + std::to_string(movie.source.height);
        FileImage rendered;
        try {
            // The first frame's sample type is passed, not this image's, because FrameOfImage
            // writes into the format chosen from the first frame.
            rendered = RenderImage(session, request, in, image, first.samples, note);
        } catch (const std::exception& e) {
            return at + e.what();
        }
        // Outside the try blocks: an encoding failure leaves as an exception, skips
        // EndSequenceMovie and so never reaches Commit, even with keepPartial.
        EncodeImage(movie, convert, rendered, int64_t(i), encoded, request.output);
        ++written;
        ShowProgress(size_t(written));
    }
    return "";
}

// The movie's end: finished and put in place, or left out, as the frames came.
int EndSequenceMovie(SequenceMovie& movie, StagedFile& staged, AVPacket& encoded, const RenderRequest& request,
                     const std::string& failure, int64_t written) {
    // A stop comes before any failure and before keepPartial. The exit code follows the shell's
    // convention: SIGINT, 2, gives 130.
    if (const int signal = StopSignal()) {
        Say("interrupted; " + request.output + " is not written");
        return 128 + signal;
    }
    // With keepPartial, a failure on the fifth frame goes on to finish a movie of four; a failure
    // on the first leaves nothing to keep.
    if (!failure.empty() && (!request.keepPartial || written == 0)) {
        Say(failure + "; " + request.output + " is not written");
        return 1;
    }
    // A null frame tells the encoder that the input is over, and Drain then collects the frames it
    // held back. This must come before FinishMovie, and Commit last, so that only a finished file
    // is put in place.
    avcodec_send_frame(movie.out.encoder.get(), nullptr);
    Drain(movie.out, encoded, request.output);
    FinishMovie(movie.out, request.output);
    staged.Commit();
    const std::string count = std::to_string(written) + (written == 1 ? " frame" : " frames");
    if (!failure.empty()) {
        Say(failure + "; the " + count + " before it are in " + request.output);
        // Still a failure to the caller, though a shorter movie was written.
        return 1;
    }
    if (!request.quiet) Say(count + " rendered into " + request.output);
    return 0;
}

// The first frame, which tells the movie's size and depth.
ImageFile FirstFrame(const FramePattern& pattern, int64_t frame) {
    ImageFile file = ReadImageFile(pattern.ForFrame(frame));
    if (file.images.size() != 1)
        throw UsageError(pattern.ForFrame(frame) + " holds " + std::to_string(file.images.size()) +
                         " images; a movie takes one a frame");
    return file;
}

}  // namespace

// Returns 0 when the movie is made or skipped, 1 when a frame failed, and 128 plus the signal
// after a stop. Unusable options, and encoder or muxer failures, are thrown.
int RunSequenceToMovie(PluginSession& session, const RenderRequest& request, const FramePattern& pattern) {
    if (!request.written.dataType.empty() || !request.written.compression.empty())
        throw UsageError("-d and --compression are for image files; a movie's encoder takes --codec and --codec-opt");
    if (request.skipExisting && fs::exists(request.output)) {
        if (!request.quiet) Say(request.output + " is there; left as it is (--skip-existing)");
        return 0;
    }
    const AVRational rate = SequenceRate(request);
    std::vector<int64_t> frames = SequenceFrames(pattern, request);
    av_log_set_level(AV_LOG_ERROR);
    MovieLog log;
    ImageFile firstFile = FirstFrame(pattern, frames.front());
    const AVPixelFormat planar = PlanarFormat(firstFile.images.front());
    const RenderRequest asked = Asked(request);
    // Needs `asked`, not `request`, whose codec may be empty.
    const bool rgb = EncodesRgb(asked, planar);
    Source source = SequenceSource(firstFile.images.front(), planar, rate, rgb);
    // `firstFile` is moved away here, so the format and the source, which read it, are worked out
    // above.
    SequenceMovie movie{std::move(frames), std::move(firstFile), planar, rate, std::move(source), {}};
    SweepStaleTemporaries(request.output, request.quiet);
    StagedFile staged(request.output);
    const int threads = session.Threads();
    movie.out = OpenDestination(request.output, movie.source, asked, staged.TemporaryPath(), threads, Window{});
    // The frames are RGB, as full-range RGB video is.
    AVCodecContext rgbFrames{};
    rgbFrames.colorspace = AVCOL_SPC_RGB;
    rgbFrames.color_range = AVCOL_RANGE_JPEG;
    const AVCodecContext& encoder = *movie.out.encoder;
    // Built once for all frames, and only after the encoder is open, since its pixel format and
    // colour tags are the target.
    const VideoChange convert(movie.source.width, movie.source.height, planar, rgbFrames, encoder.pix_fmt, encoder,
                              threads);
    if (!request.quiet && request.frameRate.empty()) Say("the movie runs at 24 frames a second (--frame-rate chooses)");
    // One packet serves every drain, the final one included.
    Packet encoded(av_packet_alloc());
    if (!encoded) throw std::bad_alloc();
    StartProgress(movie.frames.size(), !request.quiet);
    const AllowCleanStop cleanStop;
    // Kept outside the loop's function so that the count survives a failure and decides what can
    // be kept.
    int64_t written = 0;
    const std::string failure = EncodeFrames(session, request, pattern, movie, convert, *encoded, written);
    EndProgress();
    return EndSequenceMovie(movie, staged, *encoded, request, failure, written);
}

}  // namespace drelmo_cli
