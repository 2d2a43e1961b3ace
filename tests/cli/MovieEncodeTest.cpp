// What a movie render writes, against Debian's ffmpeg: the encoder's quality and
// speed by default, the containers it writes, the streams it carries, and the tags
// that say how the picture is shown. The clips are made here with ffmpeg's test
// sources and read back with ffmpeg and ffprobe.
#include <functional>
#include <map>

#include <nlohmann/json.hpp>

#include "tests/cli/MovieFixture.h"

using namespace drelmo_test;

namespace {

// A moving grey gradient with grain and gentle chroma, inside the RGB gamut, so that
// a neutral render's conversions to RGBA and back lose nothing the encoder did not.
std::string Gradient(const std::string& size, int rate, const std::string& format) {
    return "-f lavfi -i \"nullsrc=s=" + size + ":r=" + std::to_string(rate) +
           ",geq=lum='40+mod(X+2*Y+4*N\\,160)+random(1)*16':cb='128+(X-W/2)*32/W':cr='128+(Y-H/2)*32/H',format=yuv420p,"
           "format=" + format + "\"";
}

class MoviesWritten : public MovieTool {
public:
    ToolRun Render(const std::string& from, const std::string& to, const std::string& options = "") {
        return Drelmo("render " + Quoted(Path(from)) + " -o " + Quoted(Path(to)) + " -q " + options);
    }
    nlohmann::json Probe(const std::string& name, const std::string& extra = "") {
        return nlohmann::json::parse(Output("ffprobe -v error -show_streams -show_format -of json " + extra + " " +
                                            Quoted(Path(name))));
    }
    // The first frame's side data of the video, by type.
    std::map<std::string, nlohmann::json> FirstFrameSideData(const std::string& name) {
        const auto probe = nlohmann::json::parse(Output("ffprobe -v error -select_streams v:0 -show_frames -read_intervals "
                                                        "%+#1 -of json " + Quoted(Path(name))));
        std::map<std::string, nlohmann::json> found;
        for (const auto& frame : probe["frames"])
            for (const auto& data : frame.value("side_data_list", nlohmann::json::array()))
                found[data["side_data_type"]] = data;
        return found;
    }
    // The video's bit rate: the stream's, else the container's less the other streams'.
    double VideoRate(const std::string& name) {
        const auto probe = Probe(name);
        double others = 0, video = 0;
        for (const auto& s : probe["streams"]) {
            const double rate = std::stod(s.value("bit_rate", std::string("0")));
            if (s["codec_type"] == "video" && video == 0)
                video = rate;
            else
                others += rate;
        }
        return video > 0 ? video : std::stod(probe["format"].value("bit_rate", std::string("0"))) - others;
    }
    // The PSNR of a movie's video against another's, over all planes, in dB.
    double Psnr(const std::string& name, const std::string& reference) {
        Output("ffmpeg -hide_banner -i " + Quoted(Path(name)) + " -i " + Quoted(Path(reference)) +
               " -lavfi '[0:v][1:v]psnr' -f null -");
        const std::string log = ReadText(Path("stderr.txt"));
        const size_t at = log.find("average:");
        EXPECT_NE(at, std::string::npos) << log;
        return at == std::string::npos ? 0 : std::atof(log.c_str() + at + 8);
    }
    // The packets of one stream, as stored.
    std::string Packets(const std::string& name, const std::string& map) {
        return Output("ffmpeg -v error -i " + Quoted(Path(name)) + " -map " + map + " -c copy -f md5 -");
    }
};

const nlohmann::json& Stream(const nlohmann::json& probe, const std::string& type, int n = 0) {
    static const nlohmann::json none;
    for (const auto& s : probe["streams"])
        if (s["codec_type"] == type && n-- == 0) return s;
    return none;
}

// A neutral render comes back at the source's rate and within half a decibel of
// ffmpeg's own transcode at that rate with the same encoder; AV1 is SVT-AV1's.
// Both run on one thread: x265's rate control on several threads of a busy
// machine varies by more than that from run to run.
TEST_F(MoviesWritten, QualityIsTheSourcesByDefault) {
    struct Case {
        const char* name;
        std::string source;
        const char* encoder;
        bool tagged;  // the container names the encoder
    };
    const std::map<std::string, std::string> oneThread = {
        {"libx265", " -x265-params pools=1:frame-threads=1:log-level=error"}};
    const Case cases[] = {
        {"h264.mp4", Gradient("320x240", 25, "yuv420p") + " -frames:v 25 -c:v libx264 -crf 18", "libx264", true},
        {"hevc.mp4", Gradient("320x240", 25, "yuv420p10le") + " -frames:v 25 -c:v libx265 -crf 16 -x265-params log-level=error",
         "libx265", true},
        {"mpeg2.mxf", Gradient("720x576", 25, "yuv422p") + " -frames:v 12 -c:v mpeg2video -b:v 50M -maxrate 50M -bufsize 4M",
         "mpeg2video", false},
        {"vp9.webm", Gradient("192x144", 25, "yuv420p") + " -frames:v 15 -c:v libvpx-vp9 -b:v 1M", "libvpx-vp9", true},
        {"av1.mkv", Gradient("128x96", 25, "yuv420p") + " -frames:v 10 -c:v libaom-av1 -cpu-used 8 -crf 20", "libsvtav1", true},
    };
    for (const Case& c : cases) {
        Make(c.name, c.source);
        const std::string neutral = std::string("neutral-") + c.name, plain = std::string("plain-") + c.name;
        const ToolRun run = Render(c.name, neutral, "--threads 1");
        ASSERT_EQ(run.status, 0) << c.name << ": " << run.err;
        const double rate = VideoRate(c.name);
        const auto single = oneThread.find(c.encoder);
        Make(plain, "-i " + Quoted(Path(c.name)) + " -threads 1 -c:v " + c.encoder + " -b:v " + std::to_string(int64_t(rate)) +
                        (single == oneThread.end() ? "" : single->second));
        const double ours = VideoRate(neutral);
        EXPECT_GT(ours, rate / 2) << c.name;
        EXPECT_LT(ours, rate * 2) << c.name;
        EXPECT_GT(Psnr(neutral, c.name), Psnr(plain, c.name) - 0.5) << c.name;
        if (c.tagged) {
            EXPECT_NE(Stream(Probe(neutral), "video").value("tags", nlohmann::json()).dump().find(c.encoder), std::string::npos)
                << c.name;
        }
    }
    // Every default gives way to the user's rate or quality: the render comes out at
    // the rate of ffmpeg's own encode with the same option, whatever the source's.
    // Both on one thread, as above: x265 on several threads of a busy machine now
    // and then spends a hundred times the bits on one frame.
    const struct {
        const char* encoder;
        const char* option;  // as --codec-opt takes it
        const char* ffmpeg;  // as ffmpeg takes it
    } overrides[] = {{"libx264", "crf=45", "-crf 45"},
                     {"libx264", "b=60k", "-b:v 60k"},
                     {"libx265", "x265-params=crf=45", "-x265-params crf=45:pools=1:frame-threads=1:log-level=error"}};
    const double defaultRate = VideoRate("neutral-h264.mp4");
    for (const auto& o : overrides) {
        const ToolRun run = Render("h264.mp4", "override.mp4",
                                   std::string("--threads 1 --codec ") + o.encoder + " --codec-opt " + o.option);
        ASSERT_EQ(run.status, 0) << o.option << ": " << run.err;
        Make("ffmpeg.mp4", "-i " + Quoted(Path("h264.mp4")) + " -threads 1 -c:v " + o.encoder + " " + o.ffmpeg);
        const double ours = VideoRate("override.mp4"), theirs = VideoRate("ffmpeg.mp4");
        const std::string rates = std::string(o.option) + ": ours " + std::to_string(int64_t(ours)) + ", ffmpeg's " +
                                  std::to_string(int64_t(theirs)) + ", the default " +
                                  std::to_string(int64_t(defaultRate));
        EXPECT_GT(ours, theirs / 1.5) << rates;
        EXPECT_LT(ours, theirs * 1.5) << rates;
    }
}

// Transport and program streams and YUV4MPEG go both ways; a container that cannot
// hold the source's codec gets its own, said so; a name that is no movie is refused.
TEST_F(MoviesWritten, BroadcastAndRawContainers) {
    const std::string clip = "-f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 10";
    Make("h264.mp4", clip + " -c:v libx264");
    Make("mpeg2.mpg", clip + " -c:v mpeg2video");
    Make("raw.y4m", Gradient("64x48", 25, "yuv420p") + " -frames:v 10");
    Make("h264.ts", clip + " -c:v libx264");
    Make("h264.m2ts", clip + " -c:v libx264");
    Make("prores.mov", clip + " -c:v prores_ks");
    Make("ffv1.mov", clip + " -c:v ffv1");
    struct Case {
        const char* from;
        const char* to;
        const char* codec;
        bool said;  // the tool says it changed the codec for the container
    };
    const Case cases[] = {
        {"h264.mp4", "out.ts", "h264", false},       {"h264.mp4", "out.mts", "h264", false},
        {"h264.mp4", "out.m2ts", "h264", false},     {"mpeg2.mpg", "out.mpg", "mpeg2video", false},
        {"h264.mp4", "out.y4m", "rawvideo", true},   {"raw.y4m", "out.y4m", "rawvideo", true},
        {"raw.y4m", "out.mov", "h264", true},        {"h264.ts", "out.mkv", "h264", false},
        {"h264.m2ts", "out.mp4", "h264", false},     {"mpeg2.mpg", "out.mp4", "mpeg2video", false},
        {"prores.mov", "prores.ts", "mpeg2video", true},
        // QuickTime writes FFV1 under its AVI tag, as ffmpeg does.
        {"ffv1.mov", "ffv1-out.mov", "ffv1", false},
    };
    for (const Case& c : cases) {
        const ToolRun run = Drelmo("render " + Quoted(Path(c.from)) + " -o " + Quoted(Path(c.to)));
        ASSERT_EQ(run.status, 0) << c.from << " -> " << c.to << ": " << run.err;
        EXPECT_EQ(run.err.find("(--codec chooses another)") != std::string::npos, c.said) << c.to << ": " << run.err;
        const auto probe = Probe(c.to, "-count_frames");
        EXPECT_EQ(Stream(probe, "video").value("codec_name", ""), c.codec) << c.from << " -> " << c.to;
        EXPECT_EQ(Stream(probe, "video").value("nb_read_frames", ""), "10") << c.from << " -> " << c.to;
    }
    // Pictures in YUV4MPEG come back as they went, but for the rounding of the
    // conversions to RGBA and back.
    EXPECT_GT(Psnr("out.y4m", "raw.y4m"), 60);
    for (const char* name : {"out.txt", "out.png"}) {
        const ToolRun run = Render("h264.mp4", name);
        EXPECT_EQ(run.status, 2) << name;
        EXPECT_NE(run.err.find("so the output is a movie file too"), std::string::npos) << run.err;
    }
}

// Other video streams are copied where the container holds them and named where it
// does not; cover pictures stay covers; HDR10 metadata reaches the HEVC bitstream.
TEST_F(MoviesWritten, EveryStreamGoesAlongOrIsNamed) {
    Make("two.mkv", "-f lavfi -i testsrc2=size=64x48:rate=10:duration=1 -f lavfi -i smptebars=size=32x24:rate=10:duration=1 "
                    "-map 0 -map 1 -c:v:0 libx264 -bf 0 -c:v:1 ffv1");
    Make("cover.png", "-f lavfi -i testsrc2=size=32x24 -frames:v 1");
    Make("plain.mp4", "-f lavfi -i testsrc2=size=64x48:rate=10:duration=1 -c:v libx264 -bf 0");
    Make("cover.mp4", "-i " + Quoted(Path("plain.mp4")) + " -i " + Quoted(Path("cover.png")) +
                          " -map 0 -map 1 -c copy -disposition:v:1 attached_pic");
    struct Case {
        const char* from;
        const char* to;
        const char* options;
        int videos;       // video streams in the output
        bool cover;       // the last is a cover picture
        const char* left;  // what the tool names as left out, or ""
    };
    const Case cases[] = {
        {"two.mkv", "two.mkv", "", 2, false, ""},
        {"two.mkv", "two.mp4", "", 1, false, "stream 1 (ffv1 video); it is left out"},
        {"two.mkv", "two.y4m", "", 1, false, "stream 1 (ffv1 video); it is left out"},
        {"cover.mp4", "cover.mp4", "", 2, true, ""},
        {"cover.mp4", "cover.m4v", "", 2, true, ""},
        {"cover.mp4", "cover.mkv", "", 2, true, ""},
        {"cover.mp4", "trimmed.mp4", "--frames 2-4", 2, true, ""},
        {"cover.mp4", "cover.mov", "", 1, false, "the cover picture of stream 1 (png); it is left out"},
    };
    for (const Case& c : cases) {
        const std::string out = std::string("out-") + c.to;
        const ToolRun run = Render(c.from, out, c.options);
        ASSERT_EQ(run.status, 0) << c.to << ": " << run.err;
        EXPECT_EQ(run.err.find("left out") != std::string::npos, *c.left != 0) << c.to << ": " << run.err;
        EXPECT_NE(run.err.find(c.left), std::string::npos) << c.to << ": " << run.err;
        const auto probe = Probe(out);
        const nlohmann::json& last = Stream(probe, "video", c.videos - 1);
        EXPECT_FALSE(last.is_null()) << c.to;
        if (last.is_null()) continue;
        EXPECT_TRUE(Stream(probe, "video", c.videos).is_null()) << c.to;
        EXPECT_EQ(last.value("disposition", nlohmann::json()).value("attached_pic", 0), c.cover ? 1 : 0) << c.to;
    }
    EXPECT_EQ(Packets("out-two.mkv", "0:v:1"), Packets("two.mkv", "0:v:1"));

    // HDR10: in the source's SEI alone (FFmpeg's own muxers keep none from libx265),
    // or in the container alone (FFV1); the user's own x265 parameters win.
    const std::string display = "G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,50)";
    Make("hdr.mkv", "-f lavfi -i testsrc2=size=64x48:rate=10 -frames:v 5 -pix_fmt yuv420p10le -c:v libx265 -x265-params "
                    "'log-level=error:hdr10=1:master-display=" + display + ":max-cll=1000,400' -color_primaries bt2020 "
                    "-color_trc smpte2084 -colorspace bt2020nc");
    // Rendered into FFV1, the metadata the frames carried goes to the container.
    ASSERT_EQ(Render("hdr.mkv", "hdr-ffv1.mkv", "--codec ffv1").status, 0);
    const auto container = Stream(Probe("hdr-ffv1.mkv"), "video").value("side_data_list", nlohmann::json::array());
    ASSERT_EQ(container.size(), 2u);
    struct Hdr {
        const char* from;
        const char* to;
        const char* options;
        int maxCll, maxFall;
    };
    const Hdr hdrs[] = {{"hdr.mkv", "hdr.mkv", "", 1000, 400},
                        {"hdr.mkv", "hdr.mp4", "--codec-opt x265-params=max-cll=500,100", 500, 100},
                        {"hdr-ffv1.mkv", "from-ffv1.mp4", "--codec libx265", 1000, 400}};
    EXPECT_EQ(FirstFrameSideData("hdr-ffv1.mkv").count("Mastering display metadata"), 0u);
    for (const Hdr& h : hdrs) {
        const std::string out = std::string("graded-") + h.to;
        const ToolRun run = Render(h.from, out, h.options);
        ASSERT_EQ(run.status, 0) << h.to << ": " << run.err;
        // The tool's own x265 parameters merge with the user's: x265 stays quiet.
        EXPECT_EQ(run.err.find("x265 ["), std::string::npos) << h.to << ": " << run.err;
        auto data = FirstFrameSideData(out);
        const nlohmann::json mastering = data.count("Mastering display metadata") ? data["Mastering display metadata"]
                                                                                   : nlohmann::json::object();
        const nlohmann::json light = data.count("Content light level metadata") ? data["Content light level metadata"]
                                                                                 : nlohmann::json::object();
        EXPECT_EQ(mastering.value("green_x", ""), "13250/50000") << h.to;
        EXPECT_EQ(mastering.value("red_y", ""), "16000/50000") << h.to;
        EXPECT_EQ(mastering.value("white_point_y", ""), "16450/50000") << h.to;
        EXPECT_EQ(mastering.value("max_luminance", ""), "10000000/10000") << h.to;
        EXPECT_EQ(mastering.value("min_luminance", ""), "50/10000") << h.to;
        EXPECT_EQ(light.value("max_content", 0), h.maxCll) << h.to;
        EXPECT_EQ(light.value("max_average", 0), h.maxFall) << h.to;
        EXPECT_EQ(Stream(Probe(out), "video").value("color_transfer", ""), "smpte2084") << h.to;
    }
}

// The tags and streams that ffmpeg's own transcode or copy keeps: aspect ratios,
// MPEG-2 in the common containers, subtitles in Matroska's own text, the timecode
// track's name; and advice that names a container that does hold the streams.
TEST_F(MoviesWritten, TagsAndAdviceAsFfmpegHasThem) {
    const std::string clip = "-f lavfi -i testsrc2=size=64x48:rate=10:duration=1";
    Make("prores.mov", clip + " -c:v prores_ks");
    Make("dnxhr.mov", "-f lavfi -i testsrc2=size=256x128:rate=10:duration=1 -c:v dnxhd -profile:v dnxhr_hq -pix_fmt yuv422p");
    Make("square.mp4", clip + " -c:v libx264");
    Make("wide.mp4", "-i " + Quoted(Path("square.mp4")) + " -c copy -aspect 16:9");
    WriteText(dir_ / "cues.srt", "1\n00:00:00,100 --> 00:00:00,300\nHello\n\n2\n00:00:00,500 --> 00:00:00,800\nWorld\n");
    Make("text.mov", clip + " -i " + Quoted(Path("cues.srt")) + " -c:v libx264 -c:s mov_text -timecode 01:00:00:00");
    Make("pcm.mov", clip + " -f lavfi -i sine=duration=1 -c:v libx264 -c:a pcm_s24le");
    using Probed = nlohmann::json;
    struct Case {
        const char* from;
        const char* to;
        const char* options;
        std::function<void(const Probed& source, const Probed& out)> check;
    };
    const auto sameAspect = [](const Probed& a, const Probed& b) {
        EXPECT_EQ(Stream(b, "video").value("sample_aspect_ratio", ""), Stream(a, "video").value("sample_aspect_ratio", ""));
        EXPECT_EQ(Stream(b, "video").value("display_aspect_ratio", ""), Stream(a, "video").value("display_aspect_ratio", ""));
    };
    const auto tenFrames = [](const Probed&, const Probed& b) { EXPECT_EQ(Stream(b, "video").value("nb_frames", ""), "10"); };
    const Case cases[] = {
        {"prores.mov", "prores.mov", "", sameAspect},
        {"dnxhr.mov", "dnxhr.mov", "", sameAspect},
        {"wide.mp4", "wide.mp4", "", sameAspect},
        {"wide.mp4", "wide.mkv", "", sameAspect},
        {"square.mp4", "mpeg2.mov", "--codec mpeg2video", tenFrames},
        {"square.mp4", "mpeg2.mp4", "--codec mpeg2video", tenFrames},
        {"square.mp4", "mpeg2.mkv", "--codec mpeg2video",
         [](const Probed&, const Probed& b) { EXPECT_EQ(Stream(b, "video").value("codec_name", ""), "mpeg2video"); }},
        {"text.mov", "text.mkv", "",
         [](const Probed&, const Probed& b) { EXPECT_EQ(Stream(b, "subtitle").value("codec_name", ""), "ass"); }},
        {"text.mov", "text.mov", "",
         [](const Probed&, const Probed& b) {
             EXPECT_EQ(Stream(b, "data").value("tags", Probed()).value("handler_name", ""), "TimeCodeHandler");
             EXPECT_EQ(Stream(b, "video").value("tags", Probed()).value("handler_name", ""), "VideoHandler");
             EXPECT_EQ(Stream(b, "data").value("tags", Probed()).value("timecode", ""), "01:00:00:0");
         }},
    };
    for (const Case& c : cases) {
        const std::string out = std::string("out-") + c.to;
        const ToolRun run = Render(c.from, out, c.options);
        ASSERT_EQ(run.status, 0) << c.from << " -> " << c.to << ": " << run.err;
        c.check(Probe(c.from), Probe(out));
    }
    // The cues in Matroska are those of ffmpeg's own conversion.
    Make("ffmpeg-text.mkv", "-i " + Quoted(Path("text.mov")) + " -map 0:v -map 0:s -c:v copy");
    EXPECT_EQ(Packets("out-text.mkv", "0:s"), Packets("ffmpeg-text.mkv", "0:s"));
    EXPECT_EQ(Output("ffmpeg -v error -i " + Quoted(Path("out-text.mkv")) + " -map 0:s -f srt -"), ReadText(dir_ / "cues.srt") + "\n");

    // Sound the container cannot hold is refused, naming containers that hold every
    // stream; the first of them does.
    const ToolRun refused = Render("pcm.mov", "pcm.mp4");
    EXPECT_EQ(refused.status, 2) << refused.err;
    const std::string advice = "a container that holds every stream: ";
    const size_t at = refused.err.find(advice);
    ASSERT_NE(at, std::string::npos) << refused.err;
    const std::string suggested = refused.err.substr(at + advice.size(), refused.err.find_first_of(",\n", at) - at - advice.size());
    EXPECT_EQ(refused.err.find(".mp4", at), std::string::npos) << refused.err;
    const ToolRun followed = Render("pcm.mov", "followed" + suggested);
    EXPECT_EQ(followed.status, 0) << suggested << ": " << followed.err;
    EXPECT_EQ(Stream(Probe("followed" + suggested), "audio").value("codec_name", ""), "pcm_s24le");
}

}  // namespace
