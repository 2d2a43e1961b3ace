// Movies through drelmo render, against Debian's ffmpeg: clips made with its test
// sources, and what comes out read back with ffmpeg and ffprobe.
#include <signal.h>

#include <nlohmann/json.hpp>

#include "tests/cli/MovieFixture.h"

using namespace drelmo_test;

namespace {

class Movies : public MovieTool {
public:
    // A clip of the test picture (and a tone where `sound` is given), `frames` long.
    void Clip(const std::string& name, const std::string& video, const std::string& sound = "", int frames = 10,
              const std::string& size = "64x48", int rate = 10) {
        // Both sources end on their own: -frames:v would end the file on its last
        // picture, with most of the sound still waiting to be written.
        const std::string seconds = std::to_string(double(frames) / rate);
        const std::string tone =
            sound.empty() ? "" : " -f lavfi -i sine=frequency=440:sample_rate=48000:duration=" + seconds + " " + sound;
        Output("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=" + size + ":rate=" +
               std::to_string(rate) + ":duration=" + seconds + tone + " " + video + " " + Quoted(Path(name)));
    }
    // The decoded pictures, as raw bytes of the given pixel format.
    std::string Pixels(const std::string& name, const std::string& format = "rgba") {
        return Output("ffmpeg -v error -i " + Quoted(Path(name)) + " -map 0:v -f rawvideo -pix_fmt " + format + " -");
    }
    // A checksum of the sound's packets, as stored.
    std::string SoundPackets(const std::string& name) {
        return Output("ffmpeg -v error -i " + Quoted(Path(name)) + " -map 0:a -c copy -f md5 -");
    }
    nlohmann::json Probe(const std::string& name) {
        return nlohmann::json::parse(Output("ffprobe -v error -count_frames -show_streams -show_format -of json " +
                                            Quoted(Path(name))));
    }
};

nlohmann::json VideoOf(const nlohmann::json& probe) {
    for (const auto& s : probe["streams"])
        if (s["codec_type"] == "video" && s.value("codec_name", "") != "") return s;
    return {};
}

std::string Tag(const nlohmann::json& probe, const char* tag) {
    for (const auto& s : probe["streams"])
        if (s.contains("tags") && s["tags"].contains(tag)) return s["tags"][tag];
    if (probe["format"].contains("tags") && probe["format"]["tags"].contains(tag)) return probe["format"]["tags"][tag];
    return "";
}

// A lossless RGB codec at neutral settings gives the source's pixels back, and
// with the effect on it gives what the image path gives for the same frames.
TEST_F(Movies, RgbCodecsAreExact) {
    struct Case {
        const char* name;
        const char* video;
    };
    const Case cases[] = {{"ffv1.mkv", "-c:v ffv1 -pix_fmt bgr0"},
                          {"qtrle.mov", "-c:v qtrle -pix_fmt rgb24"},
                          {"png.mov", "-c:v png -pix_fmt rgba"}};
    for (const Case& c : cases) {
        Clip(c.name, c.video, "-c:a pcm_s16le");
        const std::string neutral = std::string("neutral-") + c.name;
        const ToolRun run = Drelmo("render " + Quoted(Path(c.name)) + " -o " + Quoted(Path(neutral)) + " -q");
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(Pixels(neutral), Pixels(c.name)) << c.name;
        EXPECT_EQ(SoundPackets(neutral), SoundPackets(c.name)) << c.name;
    }
    // The effect on: the movie's frames as the image path renders them.
    const std::string settings = " --contrast 35 --pivot 100,90,80 --highlights-rolloff 0.3";
    Output("ffmpeg -v error -i " + Quoted(Path("ffv1.mkv")) + " -pix_fmt rgb24 " + Quoted(Path("frame.%d.png")));
    ASSERT_EQ(Drelmo("render " + Quoted(Path("frame.#.png")) + " -o " + Quoted(Path("graded.#.png")) + " -q" + settings).status, 0);
    ASSERT_EQ(Drelmo("render " + Quoted(Path("ffv1.mkv")) + " -o " + Quoted(Path("graded.mkv")) + " -q" + settings).status, 0);
    std::string images;
    for (int f = 1; f <= 10; ++f) images += Pixels("graded." + std::to_string(f) + ".png", "rgb24");
    EXPECT_EQ(Pixels("graded.mkv", "rgb24"), images);
    EXPECT_NE(Pixels("graded.mkv", "rgb24"), Pixels("ffv1.mkv", "rgb24"));
}

// Each family comes out in its own codec, profile and depth, with its frames, rate,
// sound packets, timecode and colour tags.
TEST_F(Movies, FamiliesKeepWhatTheSourceCarries) {
    struct Case {
        const char* name;
        const char* video;
        const char* sound;
        const char* size;
        int rate;
    };
    const Case cases[] = {
        {"h264.mov", "-c:v libx264 -pix_fmt yuv420p -color_primaries bt709 -color_trc bt709 -colorspace bt709 "
                     "-timecode 01:02:03:04", "-c:a aac", "64x48", 10},
        {"hevc.mp4", "-c:v libx265 -x265-params log-level=error -pix_fmt yuv420p10le", "-c:a aac", "64x48", 10},
        {"prores.mov", "-c:v prores_ks -profile:v 4 -pix_fmt yuva444p10le -timecode 10:00:00:00", "-c:a pcm_s24le",
         "64x48", 10},
        {"dnxhr.mov", "-c:v dnxhd -profile:v dnxhr_hqx -pix_fmt yuv422p10le", "-c:a pcm_s16le", "256x128", 10},
        // MXF wants a broadcast frame rate.
        {"mpeg2.mxf", "-c:v mpeg2video -pix_fmt yuv422p -b:v 8M", "-c:a pcm_s16le", "720x576", 25},
        {"ffv1.mkv", "-c:v ffv1 -pix_fmt yuv422p10le -color_range pc", "-c:a flac", "64x48", 10},
    };
    for (const Case& c : cases) {
        Clip(c.name, c.video, c.sound, 10, c.size, c.rate);
        const std::string out = std::string("graded-") + c.name;
        const ToolRun run = Drelmo("render " + Quoted(Path(c.name)) + " -o " + Quoted(Path(out)) + " --contrast 30 -q");
        ASSERT_EQ(run.status, 0) << c.name << ": " << run.err;
        const auto source = Probe(c.name), graded = Probe(out);
        const auto a = VideoOf(source), b = VideoOf(graded);
        for (const char* field : {"codec_name", "profile", "pix_fmt", "width", "height", "r_frame_rate",
                                  "nb_read_frames", "color_range", "color_space", "color_primaries", "color_transfer"})
            EXPECT_EQ(a.value(field, nlohmann::json()), b.value(field, nlohmann::json())) << c.name << " " << field;
        EXPECT_EQ(Tag(source, "timecode"), Tag(graded, "timecode")) << c.name;
        EXPECT_EQ(SoundPackets(out), SoundPackets(c.name)) << c.name;
        EXPECT_NE(Pixels(out), Pixels(c.name)) << c.name << ": the effect was applied";
    }
    EXPECT_EQ(TemporariesIn(dir_), std::vector<std::string>{});
}

// The conversions are shared among the cores in bands of rows; the frames are the
// same on one thread and on many.
TEST_F(Movies, ThreadsDoNotChangeTheFrames) {
    for (const char* video : {"-c:v prores_ks -profile:v 4 -pix_fmt yuva444p10le", "-c:v ffv1 -pix_fmt yuv420p10le"}) {
        Clip("clip.mov", video, "", 3, "160x300");
        for (const char* threads : {"1", "7"}) {
            const ToolRun run = Drelmo("render " + Quoted(Path("clip.mov")) + " -o " + Quoted(Path(std::string("t") + threads + ".mov")) +
                                       " --contrast 30 -q --threads " + threads);
            ASSERT_EQ(run.status, 0) << run.err;
        }
        EXPECT_EQ(Pixels("t1.mov", "rgba64le"), Pixels("t7.mov", "rgba64le")) << video;
    }
}

// Frames by number from 1, with the sound trimmed to them.
TEST_F(Movies, FramesSelectARange) {
    Clip("clip.mov", "-c:v libx264 -pix_fmt yuv420p", "-c:a pcm_s16le", 20);
    const ToolRun run = Drelmo("render " + Quoted(Path("clip.mov")) + " -o " + Quoted(Path("part.mov")) + " --frames 6-10 -q");
    ASSERT_EQ(run.status, 0) << run.err;
    const auto probe = Probe("part.mov");
    EXPECT_EQ(VideoOf(probe)["nb_read_frames"], "5");
    for (const auto& s : probe["streams"])
        if (s["codec_type"] == "audio") {
            EXPECT_NEAR(std::stod(s["duration"].get<std::string>()), 0.5, 0.03);
        }
    // The frames are the source's sixth to tenth.
    const std::string all = Pixels("clip.mov"), part = Pixels("part.mov");
    EXPECT_EQ(part.size(), all.size() / 4);
    // The sound of the last frame's time comes after its picture in the file; a
    // decoder on one thread gives that frame before the sound is read.
    ASSERT_EQ(Drelmo("render " + Quoted(Path("clip.mov")) + " -o " + Quoted(Path("one.mov")) +
                     " --frames 6-10 --threads 1 -q").status, 0);
    EXPECT_EQ(SoundPackets("one.mov"), SoundPackets("part.mov"));
    EXPECT_EQ(Drelmo("render " + Quoted(Path("clip.mov")) + " -o " + Quoted(Path("x.mov")) + " --frames 1,3").status, 2);
}

// A range moves the timecode and the chapters with it; frames past the end are
// missing, as in a sequence: the rest are written and the status says so.
TEST_F(Movies, RangesMoveTimecodeAndChapters) {
    Clip("clip.mov", "-c:v libx264 -pix_fmt yuv420p -timecode 01:00:00:00", "", 10);
    WriteText(Path("chapters.txt"), ";FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=500\ntitle=One\n"
                                    "[CHAPTER]\nTIMEBASE=1/1000\nSTART=500\nEND=1000\ntitle=Two\n");
    Output("ffmpeg -v error -y -i " + Quoted(Path("clip.mov")) + " -i " + Quoted(Path("chapters.txt")) +
           " -map 0:v -map_chapters 1 -c copy " + Quoted(Path("chapters.mkv")));
    ASSERT_EQ(Drelmo("render " + Quoted(Path("clip.mov")) + " -o " + Quoted(Path("tc.mov")) + " --frames 4-6 -q").status, 0);
    EXPECT_EQ(Tag(Probe("tc.mov"), "timecode"), "01:00:00:3");
    ASSERT_EQ(Drelmo("render " + Quoted(Path("chapters.mkv")) + " -o " + Quoted(Path("ch.mkv")) + " --frames 3-10 -q").status, 0);
    const auto chapters = nlohmann::json::parse(Output("ffprobe -v error -show_chapters -of json " + Quoted(Path("ch.mkv"))));
    ASSERT_EQ(chapters["chapters"].size(), 2u);
    EXPECT_EQ(chapters["chapters"][0]["end_time"], "0.300000");
    EXPECT_EQ(chapters["chapters"][1]["tags"]["title"], "Two");
    const ToolRun past = Drelmo("render " + Quoted(Path("clip.mov")) + " -o " + Quoted(Path("past.mov")) + " --frames 8-15");
    EXPECT_EQ(past.status, 1);
    EXPECT_NE(past.err.find("frames 11 to 15 are past the end"), std::string::npos) << past.err;
    EXPECT_EQ(VideoOf(Probe("past.mov"))["nb_read_frames"], "3");
}

// Interlaced video stays interlaced, field order and all; an AVI whose header
// counts a frame more than it holds is whole.
TEST_F(Movies, FieldsAndHeaderCounts) {
    Clip("fields.mov", "-c:v libx264 -flags +ildct+ilme -top 1 -field_order tt", "", 10, "64x64");
    ASSERT_EQ(Drelmo("render " + Quoted(Path("fields.mov")) + " -o " + Quoted(Path("fields-out.mov")) + " -q").status, 0);
    EXPECT_EQ(VideoOf(Probe("fields-out.mov"))["field_order"], "tt");
    Clip("v.avi", "-c:v mpeg4", "-c:a mp3", 24, "320x240", 24);
    const ToolRun avi = Drelmo("render " + Quoted(Path("v.avi")) + " -o " + Quoted(Path("v-out.avi")) + " --contrast 20");
    EXPECT_EQ(avi.status, 0) << avi.err;
    EXPECT_EQ(VideoOf(Probe("v-out.avi"))["nb_read_frames"], VideoOf(Probe("v.avi"))["nb_read_frames"]);
}

// Choices that cannot work are refused before any frame is decoded, and nothing is
// written.
TEST_F(Movies, MistakesAreRefusedFirst) {
    Clip("clip.mov", "-c:v prores_ks -profile:v 3 -pix_fmt yuv422p10le");
    struct Case {
        const char* out;
        const char* options;
        const char* says;
    };
    const Case cases[] = {
        {"x.mov", "--codec nosuch", "--codec: no video encoder named 'nosuch' here"},
        {"x.mov", "--codec-opt pix_fmt=yuv420p", "prores_ks cannot take pix_fmt=yuv420p; it takes"},
        {"x.mov", "--codec-opt bogus=1", "prores_ks has no option 'bogus'"},
        {"x.mov", "--codec-opt crf", "'crf' is not key=value"},
        {"x.png", "", "the input is a movie, so the output is a movie file too"},
        {"x.#.png", "--codec ffv1", "--codec, --codec-opt and --keep-partial are for movies"},
        {"x.mov", "-d half", "-d and --compression are for image files"},
        {"x.mp4", "--codec qtrle", "cannot hold qtrle video"},
    };
    for (const Case& c : cases) {
        const ToolRun run = Drelmo("render " + Quoted(Path("clip.mov")) + " -o " + Quoted(Path(c.out)) + " " + c.options);
        EXPECT_EQ(run.status, 2) << c.options;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        EXPECT_EQ(Files(), std::vector<std::string>{"clip.mov"}) << c.options;
    }
}

// MXF's muxer writes a frame only with its edit unit's sound: a source whose sound
// lost a packet would lose a frame there without an error. The render fails and
// writes nothing.
TEST_F(Movies, MxfKeepsEveryFrameOrFails) {
    Make("gap.mkv", "-f lavfi -i testsrc2=size=128x96:rate=25:duration=0.48 -f lavfi -i "
                    "sine=sample_rate=48000:duration=0.48 -af \"asetnsamples=n=1920,aselect='not(eq(n\\,6))'\" "
                    "-c:v mpeg2video -c:a pcm_s16le");
    const ToolRun run = Drelmo("render " + Quoted(Path("gap.mkv")) + " -o " + Quoted(Path("gap.mxf")));
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("the mxf muxer kept 11 of the 12 frames"), std::string::npos) << run.err;
    EXPECT_EQ(Files(), std::vector<std::string>{"gap.mkv"});
}

// A cut or damaged movie renders what decodes, then fails naming the frame, and
// leaves nothing at the target unless asked to keep it; a movie without video,
// or a file that is no movie, fails plainly. An AV1 movie whose first picture is
// damaged goes to SVT-AV1, which is then never given a frame: it once waited
// forever, so the renders are bounded.
TEST_F(Movies, DamagedMoviesLeaveNothing) {
    Clip("whole.mkv", "-c:v ffv1 -pix_fmt bgr0", "-c:a pcm_s16le", 40, "160x120");
    const std::string bytes = ReadText(Path("whole.mkv"));
    WriteText(Path("cut.mkv"), bytes.substr(0, bytes.size() * 6 / 10));
    Clip("sound.mkv", "-vn", "-c:a pcm_s16le", 10);
    WriteText(Path("noise.mov"), "not a movie at all");
    Clip("av1.mkv", "-c:v libaom-av1 -cpu-used 8", "", 10, "128x96");
    std::string av1 = ReadText(Path("av1.mkv"));
    const size_t first = std::stoul(Output("ffprobe -v error -select_streams v -show_entries packet=pos -of csv=p=0 "
                                           "-read_intervals %+#1 " + Quoted(Path("av1.mkv"))));
    ASSERT_LT(first + 205, av1.size());
    av1.replace(first + 5, 200, 200, '\xAA');
    WriteText(Path("first-damaged.mkv"), av1);
    struct Case {
        const char* in;
        const char* says;
    };
    for (const Case& c : {Case{"cut.mkv", "ends after frame"}, Case{"sound.mkv", "has no video stream"},
                          Case{"noise.mov", "noise.mov: "}, Case{"first-damaged.mkv", "frame 1: "}}) {
        const ToolRun run = Shell("timeout 120", "render " + Quoted(Path(c.in)) + " -o " + Quoted(Path("out.mkv")));
        EXPECT_EQ(run.status, 1) << c.in;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        EXPECT_FALSE(fs::exists(Path("out.mkv"))) << c.in;
    }
    const ToolRun kept = Drelmo("render " + Quoted(Path("cut.mkv")) + " -o " + Quoted(Path("out.mkv")) + " --keep-partial");
    EXPECT_EQ(kept.status, 1);
    EXPECT_NE(kept.err.find("frames before it are in"), std::string::npos) << kept.err;
    const int frames = std::stoi(VideoOf(Probe("out.mkv"))["nb_read_frames"].get<std::string>());
    EXPECT_GT(frames, 0);
    EXPECT_LT(frames, 40);
    EXPECT_EQ(TemporariesIn(dir_), std::vector<std::string>{});
}

// Ctrl-C mid-movie: the movie is not written, no temporary is left.
TEST_F(Movies, InterruptLeavesNothing) {
    Clip("long.mkv", "-c:v ffv1 -pix_fmt bgr0", "", 300, "640x480");
    const std::string command = std::string("exec '") + DRELMO_TOOL + "' --plugin '" + DRELMO_MODULE + "' render " +
                                Quoted(Path("long.mkv")) + " -o " + Quoted(Path("out.mkv")) + " --gamma 1.7 -q --threads 1";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    for (int i = 0; i < 120000 && TemporariesIn(dir_).empty(); ++i) usleep(1000);  // up to two minutes on a busy machine
    usleep(100000);
    kill(child, SIGINT);
    int raw = 0;
    waitpid(child, &raw, 0);
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), 130);
    EXPECT_FALSE(fs::exists(Path("out.mkv")));
    EXPECT_EQ(TemporariesIn(dir_), std::vector<std::string>{});
}

// The mean difference of two frames' bytes, or a large number where their sizes differ.
double MeanDifference(const std::string& a, const std::string& b) {
    if (a.size() != b.size() || a.empty()) return 1e9;
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) sum += std::abs(int(uint8_t(a[i])) - int(uint8_t(b[i])));
    return sum / double(a.size());
}

// Streams from screen recordings and calls change their picture's size midway: the
// output keeps the first size, later pictures are scaled to it, and the frame where
// it changed is named. Both ways (large to small reads past a buffer that is too
// small, small to large crops), on one thread and on several.
TEST_F(Movies, PicturesThatChangeSizeAreScaledToTheFirst) {
    // VP9 in WebM, 160x120 then 64x48, joined without coding again.
    Clip("a.webm", "-c:v libvpx-vp9 -deadline realtime", "", 10, "160x120");
    Clip("b.webm", "-c:v libvpx-vp9 -deadline realtime", "", 10, "64x48");
    WriteText(Path("list.txt"), "file '" + Path("a.webm") + "'\nfile '" + Path("b.webm") + "'\n");
    Output("ffmpeg -v error -y -f concat -safe 0 -i " + Quoted(Path("list.txt")) + " -c copy " + Quoted(Path("down.webm")));
    WriteText(Path("list.txt"), "file '" + Path("b.webm") + "'\nfile '" + Path("a.webm") + "'\n");
    Output("ffmpeg -v error -y -f concat -safe 0 -i " + Quoted(Path("list.txt")) + " -c copy " + Quoted(Path("up.webm")));
    // H.264 without B-frames, 96x64, 48x32 and back.
    Clip("large.h264", "-c:v libx264 -bf 0 -bsf:v h264_mp4toannexb", "", 5, "96x64");
    Clip("small.h264", "-c:v libx264 -bf 0 -bsf:v h264_mp4toannexb", "", 5, "48x32");
    WriteText(Path("all.h264"), ReadText(Path("large.h264")) + ReadText(Path("small.h264")) + ReadText(Path("large.h264")));
    Output("ffmpeg -v error -y -fflags +genpts -r 10 -i " + Quoted(Path("all.h264")) + " -c copy " + Quoted(Path("sizes.mp4")));
    struct Case {
        const char* in;
        const char* size;
        const char* scale;
        int frames;
        const char* says;
    };
    for (const Case& c : {Case{"down.webm", "160x120", "160:120", 20, "frame 11: the picture changes to 64x48 yuv420p"},
                          Case{"up.webm", "64x48", "64:48", 20, "frame 11: the picture changes to 160x120 yuv420p"},
                          Case{"sizes.mp4", "96x64", "96:64", 15, "frame 6: the picture changes to 48x32 yuv420p"}}) {
        // What ffmpeg gives for the same frames scaled to the first size.
        const std::string scaled = Output("ffmpeg -v error -i " + Quoted(Path(c.in)) + " -vf scale=" + c.scale +
                                          ":flags=bicubic -pix_fmt rgb24 -f rawvideo -");
        for (const char* threads : {"1", "4"}) {
            const std::string out = std::string("out-") + threads + ".mkv";
            const ToolRun run = Drelmo("render " + Quoted(Path(c.in)) + " -o " + Quoted(Path(out)) +
                                       " --codec ffv1 --threads " + threads);
            ASSERT_EQ(run.status, 0) << c.in << " " << run.err;
            EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
            const auto video = VideoOf(Probe(out));
            EXPECT_EQ(std::to_string(video["width"].get<int>()) + "x" + std::to_string(video["height"].get<int>()), c.size);
            EXPECT_EQ(video["nb_read_frames"], std::to_string(c.frames)) << c.in;
            EXPECT_LT(MeanDifference(Pixels(out, "rgb24"), scaled), 2.5) << c.in << " at " << threads << " threads";
        }
    }
}

// A transport stream is read by its content whatever its name; a second programme
// that starts midway brings streams the output was not opened with. Their packets
// are left out, and said so; the first programme renders whole, in its own codec
// (MPEG-2, whose encoder counts time in frames, not in the stream's 1/90000).
TEST_F(Movies, StreamsThatAppearLaterAreLeftOut) {
    Output("ffmpeg -v error -y -f lavfi -i testsrc2=size=64x48:rate=10 -frames:v 300 -c:v mpeg2video -f mpegts " +
           Quoted(Path("one.ts")));
    Output("ffmpeg -v error -y -f lavfi -i testsrc2=size=64x48:rate=10 -frames:v 30 -c:v mpeg2video -f mpegts "
           "-mpegts_service_id 2 -mpegts_pmt_start_pid 0x1100 -mpegts_start_pid 0x1200 " + Quoted(Path("two.ts")));
    // The second programme's packets among the last third of the first's.
    const std::string one = ReadText(Path("one.ts")), two = ReadText(Path("two.ts"));
    constexpr size_t PACKET = 188;
    const size_t packets = one.size() / PACKET, later = packets * 2 / 3;
    std::string joined = one.substr(0, later * PACKET);
    for (size_t i = 0; later + i < packets || i * PACKET < two.size(); ++i) {
        if (later + i < packets) joined += one.substr((later + i) * PACKET, PACKET);
        if (i * PACKET < two.size()) joined += two.substr(i * PACKET, PACKET);
    }
    WriteText(Path("broadcast.mov"), joined);
    const ToolRun run = Drelmo("render " + Quoted(Path("broadcast.mov")) + " -o " + Quoted(Path("out.mkv")));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("of stream 1 (mpeg2video), which appeared after the movie was opened, are left out"),
              std::string::npos) << run.err;
    EXPECT_EQ(VideoOf(Probe("out.mkv"))["nb_read_frames"], "300");
}

// Frames lost are missing frames, whichever count of the file tells: the header's
// frame count (MP4 and AVI, one frame short), the video's duration (Matroska's
// tag), the movie's duration (a WebM without the tag, as other muxers write
// them), a gap in a constant frame rate (a transport stream, which declares no
// count, with one picture's packets gone), or a decoder's damage report from any
// of its frame threads or from probing the movie (a stream whose first pictures
// lack their headers). Each fails at every thread count, and nothing is written.
TEST_F(Movies, LostFramesFailWhateverTellsOfThem) {
    Clip("whole.mp4", "-c:v libx264 -bf 0 -movflags +faststart", "", 10, "64x48");
    Clip("whole.webm", "-c:v libvpx-vp9 -deadline realtime", "", 50, "160x120", 25);
    Clip("hevc.mp4", "-c:v libx265 -x265-params log-level=error -movflags +faststart", "", 10, "64x48");
    Clip("whole.avi", "-c:v mjpeg", "", 10, "64x48");
    Clip("whole.ts", "-c:v libx264 -bf 0 -f mpegts", "", 20, "64x48");
    // The last video packet of each, from the demuxer.
    const auto lastPacket = [&](const std::string& name) {
        const std::string csv = Output("ffprobe -v error -select_streams v:0 -show_entries packet=pos,size -of csv=p=0 " +
                                       Quoted(Path(name)));
        const size_t line = csv.find_last_of('\n', csv.size() - 2);
        const std::string last = csv.substr(line == std::string::npos ? 0 : line + 1);  // "size,pos"
        return std::make_pair(std::stoul(last.substr(last.find(',') + 1)), std::stoul(last.substr(0, last.find(','))));
    };
    const std::string mp4 = ReadText(Path("whole.mp4"));
    std::string webm = ReadText(Path("whole.webm"));
    // Cut just before the last frame: nine of ten decode.
    WriteText(Path("last.mp4"), mp4.substr(0, lastPacket("whole.mp4").first));
    WriteText(Path("last.avi"), ReadText(Path("whole.avi")).substr(0, lastPacket("whole.avi").first));
    // A picture's transport packets left out (the video's are on pid 0x100): the
    // eighth, and the first, which carries the headers the next ones need.
    const std::string ts = ReadText(Path("whole.ts"));
    const auto without = [&](size_t picture) {
        std::string kept;
        for (size_t at = 0, pictures = 0; at + 188 <= ts.size(); at += 188) {
            const bool video = ((ts[at + 1] & 0x1f) << 8 | uint8_t(ts[at + 2])) == 0x100;
            if (video && (ts[at + 1] & 0x40)) ++pictures;
            if (!(video && pictures == picture)) kept += ts.substr(at, 188);
        }
        EXPECT_LT(kept.size(), ts.size());
        return kept;
    };
    WriteText(Path("gap.mkv"), without(8));
    WriteText(Path("headless.mkv"), without(1));
    WriteText(Path("half.webm"), webm.substr(0, webm.size() / 2));
    const size_t tag = webm.find("DURATION");
    ASSERT_NE(tag, std::string::npos);
    webm[tag] = 'X';
    WriteText(Path("untagged.webm"), webm.substr(0, webm.size() / 2));
    // The last frame's coded data overwritten.
    std::string hevc = ReadText(Path("hevc.mp4"));
    const auto [pos, size] = lastPacket("hevc.mp4");
    for (size_t i = pos + size / 4; i < pos + size; ++i) hevc[i] = char(0x5a ^ i);
    WriteText(Path("damaged.mp4"), hevc);
    for (const char* in : {"last.mp4", "last.avi", "half.webm", "untagged.webm", "gap.mkv", "headless.mkv", "damaged.mp4"})
        for (const char* threads : {"1", "2", "4", "16"}) {
            const ToolRun run = Drelmo("render " + Quoted(Path(in)) + " -o " + Quoted(Path("out.mkv")) + " --threads " + threads);
            EXPECT_EQ(run.status, 1) << in << " at " << threads << " threads: " << run.err;
            EXPECT_NE(run.err.find(in), std::string::npos) << run.err;
            EXPECT_FALSE(fs::exists(Path("out.mkv"))) << in;
            fs::remove(Path("out.mkv"));
        }
    EXPECT_EQ(TemporariesIn(dir_), std::vector<std::string>{});
}

// Whole movies whose counts read differently are not taken for cut: Matroska's
// duration tag tells where a stream ends, and a video held back behind another
// stream (x264's B-frames) starts late.
TEST_F(Movies, WholeMoviesAreNotTakenForCut) {
    Output("ffmpeg -v error -f lavfi -i testsrc2=size=64x48:rate=10:duration=1 -f lavfi -i "
           "smptebars=size=32x24:rate=10:duration=1 -map 0 -map 1 -c:v:0 libx264 -c:v:1 ffv1 " +
           Quoted(Path("late.mkv")));
    const ToolRun run = Drelmo("render " + Quoted(Path("late.mkv")) + " -o " + Quoted(Path("out.mkv")));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("10 frames rendered"), std::string::npos) << run.err;
}

// One damaged ProRes frame makes its decoder complain of every slice: each message
// is shown once, even under -q, and how often it came is said at the end.
TEST_F(Movies, LibraryMessagesComeOnceWithTheirCount) {
    Clip("clip.mov", "-c:v prores_ks -profile:v 3", "", 3, "1280x720");
    const std::string csv = Output("ffprobe -v error -select_streams v:0 -show_entries packet=pos,size -of csv=p=0 " +
                                   Quoted(Path("clip.mov")));
    const std::string second = csv.substr(csv.find('\n') + 1);  // "size,pos" of the second frame
    const size_t size = std::stoul(second), pos = std::stoul(second.substr(second.find(',') + 1));
    std::string bytes = ReadText(Path("clip.mov"));
    for (size_t i = pos + 3000; i + 100 < pos + size; i += 50) bytes[i] = char(~bytes[i]);
    WriteText(Path("damaged.mov"), bytes);
    const ToolRun run = Drelmo("render " + Quoted(Path("damaged.mov")) + " -o " + Quoted(Path("out.mov")) + " -q");
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("frame 2: "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(" more times like it)"), std::string::npos) << run.err;
    std::istringstream lines(run.err);
    std::set<std::string> seen;
    for (std::string line; std::getline(lines, line);) EXPECT_TRUE(seen.insert(line).second) << "twice: " << line;
    EXPECT_LT(seen.size(), 60u) << run.err;
}

}  // namespace
