// drelmo preview over HTTP, without a browser: each route against `drelmo render`,
// refusals of bad values and foreign Host headers, coalescing of bursts, and the
// command's start and stop.
#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "cli/media/Images.h"
#include "cli/preview/Preview.h"
#include "tests/cli/ToolFixture.h"

using namespace drelmo_test;
using drelmo_cli::FrameCoalescer;
using drelmo_cli::PreviewFrame;
using drelmo_cli::PreviewSettings;

namespace {

struct Frame {
    nlohmann::json meta;
    std::string pixels;
    std::vector<float> curve;  // input, output pairs
};

Frame ParseFrame(const std::string& body) {
    EXPECT_GE(body.size(), 4u);
    if (body.size() < 4) return {};
    uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n |= uint32_t(uint8_t(body[size_t(i)])) << (8 * i);
    Frame f{nlohmann::json::parse(body.substr(4, n)), body.substr(4 + n), {}};
    const size_t pixels = size_t(f.meta["width"].get<int>()) * f.meta["height"].get<int>() * 4;
    const size_t points = f.meta.contains("curve") ? f.meta["curve"]["count"].get<size_t>() : 0;
    EXPECT_EQ(f.pixels.size(), pixels + points * 8);
    f.curve.resize(points * 2);
    if (points > 0 && f.pixels.size() == pixels + points * 8) std::memcpy(f.curve.data(), f.pixels.data() + pixels, points * 8);
    f.pixels.resize(std::min(f.pixels.size(), pixels));
    return f;
}

// An 8-bit RGBA file as the bytes an RGBA frame holds.
std::string RgbaOf(const std::string& path) {
    const auto samples = Read<uint8_t>(path, OIIO::TypeDesc::UINT8);
    return std::string(samples.begin(), samples.end());
}

class Preview : public Tool {
public:
    void SetUp() override {
        Tool::SetUp();
        input_ = Path("in.png");
        Write(input_, 40, 30, OIIO::TypeDesc::UINT8, VariedSamples<uint8_t>(40, 30, 255, false));
    }
    void TearDown() override {
        if (server_) {
            server_->Stop();
            serving_.join();
            server_.reset();
        }
        Tool::TearDown();
    }

    void Start(drelmo_cli::PreviewRequest request = {}) {
        session_ = std::make_unique<drelmo_cli::PluginSession>(DRELMO_MODULE, 2);
        if (request.input.empty()) request.input = input_;
        server_ = std::make_unique<drelmo_cli::PreviewServer>(*session_, request);
        port_ = server_->Bind();
        serving_ = std::thread([this] { server_->Serve(); });
        while (!server_->Running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // A GET as the page makes it: with the token on every /api route.
    httplib::Result Get(const std::string& path, const std::string& host = "", httplib::Headers headers = {}) {
        return Bare(WithToken(path), host, std::move(headers));
    }
    httplib::Result Bare(const std::string& path, const std::string& host = "", httplib::Headers headers = {}) {
        httplib::Client client("127.0.0.1", port_);
        // A full-size render on a busy machine may take longer than the library's 5 s.
        client.set_read_timeout(60, 0);
        if (!host.empty()) headers.emplace("Host", host);
        return client.Get(path.c_str(), headers);
    }
    std::string WithToken(const std::string& path) const {
        if (path.rfind("/api/", 0) != 0) return path;
        return path + (path.find('?') == std::string::npos ? "?" : "&") + "token=" + server_->Token();
    }
    std::string Served() const { return "127.0.0.1:" + std::to_string(port_); }

    std::string input_;
    std::unique_ptr<drelmo_cli::PluginSession> session_;
    std::unique_ptr<drelmo_cli::PreviewServer> server_;
    std::thread serving_;
    int port_ = 0;
};

const char* SETTINGS_QUERY = "contrast=35&pivot=100,90,80&gamma=1.2&quality=4&blend-with-original=12.5"
                             "&clamp-white-on-output=true&offset=0";
// In the order the plug-in declares them, as the command shown has them.
const char* SETTINGS_ARGS = "--quality 4 --gamma 1.2 --contrast 35 --pivot 100,90,80 --blend-with-original 12.5 "
                            "--clamp-white-on-output=true";

TEST_F(Preview, EachRouteAnswersAsTheToolDoes) {
    Start();
    for (const char* page : {"/", "/preview.js", "/preview.css"}) {
        const auto res = Get(page);
        ASSERT_TRUE(res) << page;
        EXPECT_EQ(res->status, 200) << page;
        EXPECT_FALSE(res->body.empty()) << page;
    }
    EXPECT_NE(Get("/")->body.find("/preview.js"), std::string::npos);

    // What the plug-in declares, as the tool's options have it.
    const auto info = nlohmann::json::parse(Get("/api/info")->body);
    EXPECT_EQ(info["width"], 40);
    EXPECT_EQ(info["height"], 30);
    ASSERT_EQ(info["params"].size(), session_->Options().size());
    for (size_t i = 0; i < session_->Options().size(); ++i)
        EXPECT_EQ(info["params"][i]["flag"], session_->Options()[i].flag);

    // The input as it is, then the frame as `drelmo render` writes it, byte for byte.
    const Frame before = ParseFrame(Get("/api/before")->body);
    EXPECT_EQ(before.pixels, RgbaOf(input_));
    const auto rendered = Get(std::string("/api/render?") + SETTINGS_QUERY);
    ASSERT_EQ(rendered->status, 200) << rendered->body;
    const Frame frame = ParseFrame(rendered->body);
    ASSERT_EQ(Drelmo("render " + input_ + " -o " + Path("out.png") + " " + SETTINGS_ARGS).status, 0);
    EXPECT_EQ(frame.pixels, RgbaOf(Path("out.png")));
    // Values at their defaults (offset 0) are left out of the command.
    EXPECT_EQ(frame.meta["command"], "drelmo render " + input_ + " -o " + Path("in-drelmo.png") + " " + SETTINGS_ARGS);
    EXPECT_NE(frame.pixels, before.pixels);
    const Frame full = ParseFrame(Get(std::string("/api/render?size=full&") + SETTINGS_QUERY)->body);
    EXPECT_EQ(full.pixels, frame.pixels);
    EXPECT_EQ(full.meta["size"], "full");

    // The download is the file the command writes.
    const auto download = Get(std::string("/api/download?") + SETTINGS_QUERY);
    ASSERT_EQ(download->status, 200) << download->body;
    EXPECT_EQ(download->get_header_value("Content-Disposition"), "attachment; filename=\"in-drelmo.png\"");
    EXPECT_EQ(download->body, ReadText(Path("out.png")));
    EXPECT_EQ(ParseFrame(rendered->body).meta["changedOnDisk"], "");
    // The image changed or gone on disk: frames still come from the image as it
    // was read, and say so; the download, which the command shown would no longer
    // give, is refused.
    for (const bool gone : {false, true}) {
        if (gone)
            fs::remove(input_);
        else
            Write(input_, 40, 30, OIIO::TypeDesc::UINT8, VariedSamples<uint8_t>(40, 30, 200, false));
        const Frame stale = ParseFrame(Get(std::string("/api/render?") + SETTINGS_QUERY + "&shadows-rolloff=0.5")->body);
        EXPECT_EQ(stale.meta["width"], 40);
        EXPECT_NE(stale.meta["changedOnDisk"].get<std::string>().find(gone ? "no longer on disk" : "changed on disk"),
                  std::string::npos) << stale.meta["changedOnDisk"];
        const auto refused = Get(std::string("/api/download?") + SETTINGS_QUERY);
        EXPECT_EQ(refused->status, 409) << gone;
        EXPECT_EQ(refused->body.rfind("no download: in.png ", 0), 0u) << refused->body;
    }

    // The curve is the one `drelmo curve` measures.
    ASSERT_EQ(Drelmo("curve --csv " + Path("curve.csv") + " " + SETTINGS_ARGS).status, 0);
    std::istringstream csv(ReadText(Path("curve.csv")));
    std::string line;
    std::getline(csv, line);
    const auto& points = frame.curve;
    size_t i = 0;
    for (; std::getline(csv, line); i += 2) {
        ASSERT_LT(i + 1, points.size());
        EXPECT_FLOAT_EQ(points[i + 1], std::stof(line.substr(line.find(',') + 1)));
    }
    EXPECT_EQ(i, points.size());

    // Nothing else is served, and no path is taken from a request.
    for (const char* other : {"/index.html", "/api", "/api/frame", "/../in.png", "/api/render/../../in.png", "/in.png"})
        EXPECT_EQ(Get(other)->status, 404) << other;
    httplib::Client client("127.0.0.1", port_);
    EXPECT_NE(client.Post("/api/render", "contrast=40", "application/x-www-form-urlencoded")->status, 200);
}

TEST_F(Preview, ProxyFitsTheProxySizeAndFullSizeIsTheImage) {
    drelmo_cli::PreviewRequest request;
    request.proxyWidth = 20;
    request.proxyHeight = 20;
    Start(request);
    const Frame proxy = ParseFrame(Get("/api/render?contrast=20")->body);
    EXPECT_EQ(proxy.meta["width"], 20);
    EXPECT_EQ(proxy.meta["height"], 15);
    const Frame full = ParseFrame(Get("/api/render?contrast=20&size=full")->body);
    ASSERT_EQ(Drelmo("render " + input_ + " -o " + Path("out.png") + " --contrast 20").status, 0);
    EXPECT_EQ(full.pixels, RgbaOf(Path("out.png")));
}

// A sequence shows one frame, the first on disk unless --frame says; the command
// renders the sequence, and its output of that frame is the frame shown.
TEST_F(Preview, SequencesShowOneFrame) {
    Write(Path("seq.0004.png"), 16, 12, OIIO::TypeDesc::UINT8, VariedSamples<uint8_t>(16, 12, 255, false));
    Write(Path("seq.0005.png"), 16, 12, OIIO::TypeDesc::UINT8, VariedSamples<uint8_t>(16, 12, 200, false));
    ASSERT_EQ(Drelmo("render '" + Path("seq.####.png") + "' -o '" + Path("out.####.png") + "' --contrast 20").status, 0);
    for (const auto& [frame, file] : {std::pair<std::optional<int64_t>, std::string>{std::nullopt, "out.0004.png"},
                                      {5, "out.0005.png"}}) {
        drelmo_cli::PreviewRequest request;
        request.input = Path("seq.####.png");
        request.frame = frame;
        Start(request);
        const auto info = nlohmann::json::parse(Get("/api/info")->body);
        EXPECT_EQ(info["input"], "seq.####.png, frame " + std::string(frame ? "5" : "4"));
        const Frame shown = ParseFrame(Get("/api/render?contrast=20")->body);
        EXPECT_EQ(shown.pixels, RgbaOf(Path(file))) << file;
        EXPECT_EQ(shown.meta["command"], "drelmo render '" + Path("seq.####.png") + "' -o '" +
                                             Path("seq.####-drelmo.png") + "' --contrast 20");
        EXPECT_EQ(Get("/api/download?contrast=20")->get_header_value("Content-Disposition"),
                  "attachment; filename=\"seq." + std::string(frame ? "0005" : "0004") + "-drelmo.png\"");
        server_->Stop();
        serving_.join();
        server_.reset();
    }
}

TEST_F(Preview, BadValuesGet400WithTheReason) {
    Start();
    const struct {
        const char* query;
        const char* reason;
    } cases[] = {
        {"contrast=400", "--contrast: Contrast: 400 is outside its valid range"},
        {"contrast=nan", "--contrast: 'nan' is not a number"},
        {"contrast=inf", "--contrast: 'inf' is not a number"},
        {"contrast=1e999", "--contrast: '1e999' is not a number"},
        {"contrast=0x10", "--contrast: '0x10' is not a number"},
        {"contrast=", "--contrast: '' is not a number"},
        {"contrast=4%200", "--contrast: '4 0' is not a number"},
        {"blend-with-original=101", "--blend-with-original: Blend with original: 101 is outside"},
        {"quality=0", "--quality: choice 0 does not exist"},
        {"quality=6", "--quality: Quality: choice 6 is outside its valid range"},
        {"pivot=256,0,0", "--pivot: '256,0,0' is not a colour"},
        {"pivot=1,2", "--pivot: '1,2' is not a colour"},
        {"pivot=%23zzzzzz", "--pivot: '#zzzzzz' is not a colour"},
        {"clamp-white-on-output=maybe", "--clamp-white-on-output: 'maybe' is not on or off"},
        {"nosuch=1", "'nosuch' is no parameter"},
        {"host=fcp", "host: 'fcp' is not auto, ae or premiere"},
        {"depth=12", "depth: '12' is not auto, 8, 16 or 32f"},
        {"host=ae&depth=32f", "--depth 32f: After Effects renders 8-bit and 16-bit worlds only"},
        {"size=huge", "size: 'huge' is not proxy or full"},
        {"contrast=1&contrast=2", "contrast is given twice"},
    };
    for (const auto& c : cases)
        for (const char* route : {"/api/render?", "/api/render?size=full&", "/api/download?"}) {
            if (std::strncmp(c.query, "size", 4) == 0 && std::strcmp(route, "/api/render?") != 0) continue;
            const auto res = Get(route + std::string(c.query));
            ASSERT_TRUE(res) << route << c.query;
            EXPECT_EQ(res->status, 400) << route << c.query;
            EXPECT_EQ(res->body.rfind(c.reason, 0), 0u) << route << c.query << ": " << res->body;
        }
    EXPECT_EQ(Get("/api/before?depth=12")->status, 400);
    EXPECT_EQ(server_->Renders(), 0u);
    EXPECT_EQ(Get("/api/render?contrast=40")->status, 200);
}

TEST_F(Preview, ForeignHostHeadersAreRefused) {
    Start();
    const std::string port = std::to_string(port_);
    for (const std::string& host : {"evil.example:" + port, "127.0.0.1.evil.example:" + port, std::string("127.0.0.1"),
                                    "127.0.0.1:1" + port, "localhost.:" + port, "[::1]" + port})
        for (const char* route : {"/", "/api/info", "/api/render?contrast=1"}) {
            const auto res = Get(route, host);
            ASSERT_TRUE(res);
            EXPECT_EQ(res->status, 403) << host << route;
        }
    for (const std::string& host : {Served(), "localhost:" + port, "LocalHost:" + port, "[::1]:" + port})
        EXPECT_EQ(Get("/api/info", host)->status, 200) << host;
}

TEST(PreviewHost, AllowedHostsByAddressServed) {
    const struct {
        const char* host;
        const char* bound;
        bool allowed;
    } cases[] = {
        {"127.0.0.1:8000", "127.0.0.1", true},   {"localhost:8000", "127.0.0.1", true},
        {"127.0.0.2:8000", "127.0.0.1", true},   {"[::1]:8000", "127.0.0.1", true},
        {"127.0.0.1:8001", "127.0.0.1", false},  {"127.0.0.1", "127.0.0.1", false},
        {"rebind.example:8000", "127.0.0.1", false}, {"192.168.1.4:8000", "127.0.0.1", false},
        {"", "127.0.0.1", false},                {"[::1:8000", "::1", false},
        {"[::1]:8000", "::1", true},             {"localhost:8000", "::1", true},
        {"192.168.1.4:8000", "192.168.1.4", true}, {"localhost:8000", "192.168.1.4", false},
        {"192.168.1.5:8000", "192.168.1.4", false}, {"host.example:8000", "192.168.1.4", false},
        {"192.168.1.4:8000", "0.0.0.0", true},   {"[fe80::1]:8000", "::", true},
        {"localhost:8000", "0.0.0.0", true},     {"host.example:8000", "0.0.0.0", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(drelmo_cli::HostAllowed(c.host, c.bound, 8000), c.allowed) << c.host << " on " << c.bound;
}

TEST(PreviewCommand, ShellWordsQuoteWhatTheShellWouldChange) {
    EXPECT_EQ(drelmo_cli::ShellWord("shot_01/in-1.5.png"), "shot_01/in-1.5.png");
    EXPECT_EQ(drelmo_cli::ShellWord("100,90,80"), "100,90,80");
    EXPECT_EQ(drelmo_cli::ShellWord("my shot.png"), "'my shot.png'");
    EXPECT_EQ(drelmo_cli::ShellWord("#808080"), "'#808080'");
    EXPECT_EQ(drelmo_cli::ShellWord("it's$HOME`x`.png"), "'it'\\''s$HOME`x`.png'");
    EXPECT_EQ(drelmo_cli::ShellWord(""), "''");
}

// The first render is held until every request is in; then only the newest
// settings render, and every later request gets that frame.
TEST(PreviewCoalescing, OnlyTheNewestWaitingSettingsRender) {
    constexpr int REQUESTS = 100;
    std::vector<std::string> rendered;
    FrameCoalescer* self = nullptr;
    FrameCoalescer coalescer([&](const PreviewSettings& s, uint64_t) {
        if (rendered.empty())
            while (self->Requests() < REQUESTS) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        rendered.push_back(s.host);
        return PreviewFrame{0, 200, s.host};
    });
    self = &coalescer;
    std::vector<std::shared_ptr<const PreviewFrame>> answers(REQUESTS);
    std::vector<std::thread> clients;
    const auto ask = [&](int i) {
        PreviewSettings s;
        s.host = std::to_string(i);
        answers[size_t(i)] = coalescer.Request(s);
    };
    clients.emplace_back(ask, 0);
    while (coalescer.Requests() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (int i = 1; i < REQUESTS; ++i) {
        clients.emplace_back(ask, i);
        while (coalescer.Requests() < uint64_t(i) + 1) std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    for (std::thread& t : clients) t.join();
    EXPECT_EQ(rendered, (std::vector<std::string>{"0", std::to_string(REQUESTS - 1)}));
    EXPECT_EQ(coalescer.Renders(), 2u);
    EXPECT_EQ(answers[0]->body, "0");
    EXPECT_EQ(answers[0]->generation, 1u);
    for (int i = 1; i < REQUESTS; ++i) {
        EXPECT_EQ(answers[size_t(i)]->body, std::to_string(REQUESTS - 1)) << i;
        EXPECT_EQ(answers[size_t(i)]->generation, uint64_t(REQUESTS));
    }
}

TEST(PreviewCoalescing, AFailedRenderAnswers500AndTheNextRenders) {
    bool fail = true;
    FrameCoalescer coalescer([&](const PreviewSettings&, uint64_t) -> PreviewFrame {
        if (fail) throw std::runtime_error("in.png: render failed");
        return {0, 200, "frame"};
    });
    const auto failed = coalescer.Request({});
    EXPECT_EQ(failed->status, 500);
    EXPECT_EQ(failed->body, "in.png: render failed");
    fail = false;
    EXPECT_EQ(coalescer.Request({})->body, "frame");
}

// A burst of changes from many connections at once: every one is answered with a
// frame as new as its own settings or newer, and fewer frames render than asked.
TEST_F(Preview, BurstsOfChangesCoalesce) {
    Write(input_, 320, 240, OIIO::TypeDesc::UINT8, VariedSamples<uint8_t>(320, 240, 255, false));
    Start();
    constexpr int CHANGES = 100;
    std::atomic<int> ok{0};
    std::vector<int> generations(CHANGES);
    std::vector<std::thread> clients;
    for (int i = 0; i < CHANGES; ++i)
        clients.emplace_back([&, i] {
            const auto res = Get("/api/render?contrast=" + std::to_string(i - 50));
            if (!res || res->status != 200) return;
            ++ok;
            generations[size_t(i)] = ParseFrame(res->body).meta["generation"];
        });
    for (std::thread& t : clients) t.join();
    EXPECT_EQ(ok, CHANGES);
    EXPECT_LT(server_->Renders(), uint64_t(CHANGES));
    const int newest = *std::max_element(generations.begin(), generations.end());
    EXPECT_EQ(newest, CHANGES);
    // The last settings are on screen: the newest frame is that of one of the
    // requests, and asking for them again renders the same pixels.
    const auto again = Get("/api/render?contrast=12");
    ASSERT_EQ(again->status, 200);
    EXPECT_EQ(ParseFrame(again->body).meta["generation"], CHANGES + 1);
}

// A frame sent for a smaller room is reduced, each pixel the mean of those it
// covers; the pointer's readout is in the world's own units, of the client's
// last frame.
TEST_F(Preview, ViewsReducedToTheirRoomAndPixelsInTheWorldsUnits) {
    Start();
    const Frame whole = ParseFrame(Get("/api/render?contrast=20&depth=8&client=a&seq=1")->body);
    const Frame small = ParseFrame(Get("/api/render?contrast=20&depth=8&view=20x20&client=a&seq=2")->body);
    ASSERT_EQ(small.meta["width"], 20);
    ASSERT_EQ(small.meta["height"], 15);
    EXPECT_EQ(small.meta["renderWidth"], 40);
    for (int y = 0; y < 15; ++y)
        for (int x = 0; x < 20; ++x)
            for (int c = 0; c < 4; ++c) {
                int sum = 0;
                for (int dy = 0; dy < 2; ++dy)
                    for (int dx = 0; dx < 2; ++dx)
                        sum += uint8_t(whole.pixels[size_t(((2 * y + dy) * 40 + 2 * x + dx) * 4 + c)]);
                ASSERT_EQ(uint8_t(small.pixels[size_t((y * 20 + x) * 4 + c)]), (sum + 2) / 4) << x << "," << y;
            }
    // A room larger than the frame leaves it as it is.
    EXPECT_EQ(ParseFrame(Get("/api/render?contrast=20&depth=8&view=400x400")->body).pixels, whole.pixels);
    EXPECT_EQ(Get("/api/render?view=0x10")->status, 400);
    EXPECT_EQ(Get("/api/render?view=10x10x2")->status, 400);

    // 8-bit codes, 16-bit codes to 32768, and floats, of the frame each world gives.
    const std::vector<uint8_t> samples = VariedSamples<uint8_t>(40, 30, 255, false);
    const size_t at = (size_t(7) * 40 + 5) * 4;
    const struct {
        const char* depth;
        const char* units;
        double scale;
    } worlds[] = {{"8", "0..255", 1}, {"16", "0..32768", 32768.0 / 255}, {"32f", "float", 1.0 / 255}};
    for (const auto& w : worlds) {
        const std::string q = std::string("depth=") + w.depth + "&host=" + (w.depth[0] == '3' ? "premiere" : "ae");
        ASSERT_EQ(Get("/api/render?contrast=20&client=b&seq=3&" + q)->status, 200);
        const auto j = nlohmann::json::parse(Get("/api/pixel?x=5&y=7&client=b&" + q)->body);
        EXPECT_EQ(j["units"], w.units);
        EXPECT_EQ(j["seq"], 3);
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(j["before"][size_t(c)].get<double>(), samples[at + size_t(c)] * w.scale, w.scale / 2 + 1e-6)
                << w.depth;
        EXPECT_EQ(j["after"].size(), 4u);
        EXPECT_NE(j["after"], j["before"]) << w.depth;
    }
    // Another client's frame is not this one's.
    EXPECT_FALSE(nlohmann::json::parse(Get("/api/pixel?x=5&y=7&client=c")->body).contains("after"));
    EXPECT_EQ(Get("/api/pixel?x=40&y=0")->status, 400);
    EXPECT_EQ(Get("/api/pixel?x=1")->status, 400);
}

// A raw connection to the server, for what no well-behaved client sends.
class RawSocket {
public:
    explicit RawSocket(int port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(uint16_t(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    }
    ~RawSocket() {
        if (fd_ >= 0) close(fd_);
    }
    RawSocket(const RawSocket&) = delete;
    RawSocket& operator=(const RawSocket&) = delete;
    bool Connected() const { return connected_; }
    bool Send(const std::string& bytes) { return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size()); }
    // What the server sends until it closes the connection or `seconds` pass.
    std::string Receive(double seconds, bool* closed = nullptr) {
        std::string got;
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0) break;
            char buffer[4096];
            const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) {
                if (closed) *closed = true;
                break;
            }
            got.append(buffer, size_t(n));
        }
        return got;
    }

private:
    int fd_;
    bool connected_ = false;
};

TEST(PreviewToken, ComparedWholeWhateverItsLength) {
    EXPECT_TRUE(drelmo_cli::SameSecret("0123abcd", "0123abcd"));
    EXPECT_TRUE(drelmo_cli::SameSecret("", ""));
    for (const char* other : {"0123abce", "1123abcd", "0123abc", "0123abcd0", "", "0123ABCD"})
        EXPECT_FALSE(drelmo_cli::SameSecret("0123abcd", other)) << other;
}

// Every /api route wants the token of the address printed, in the query or a
// header; the page's own files do not, since they hold nothing of the image.
TEST_F(Preview, TheTokenOfTheAddressIsWantedOnEveryApiRoute) {
    Start();
    const std::string& token = server_->Token();
    EXPECT_EQ(token.size(), 32u);
    EXPECT_EQ(server_->Url(), "http://" + Served() + "/?token=" + token);
    std::string wrong = token;
    wrong.back() = wrong.back() == '0' ? '1' : '0';
    for (const char* route : {"/api/info", "/api/before", "/api/render?contrast=10", "/api/render?size=full&contrast=10",
                              "/api/pixel?x=1&y=1", "/api/download?contrast=10", "/api/nosuch"}) {
        const std::string path = route;
        const char* join = path.find('?') == std::string::npos ? "?" : "&";
        for (const std::string& refused : {path, path + join + "token=" + wrong, path + join + "token=",
                                           path + join + "token=" + token.substr(0, 31),
                                           path + join + "token=" + wrong + "&token=" + token}) {
            const auto res = Bare(refused);
            ASSERT_TRUE(res) << refused;
            EXPECT_EQ(res->status, 403) << refused;
            EXPECT_NE(res->body.find("token"), std::string::npos) << refused;
        }
        const auto res = Bare(path, "", {{"X-Drelmo-Token", token}});
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->status, path == "/api/nosuch" ? 404 : 200) << path << ": " << res->body;
    }
    for (const char* page : {"/", "/preview.js", "/preview.css"}) {
        const auto res = Bare(page);
        ASSERT_TRUE(res) << page;
        EXPECT_EQ(res->status, 200) << page;
    }
    // Only the requests with the token rendered.
    EXPECT_EQ(server_->Renders(), 2u);
}

// A page of another origin, this machine's other ports included, gets nothing,
// token or not: browsers name such a request's site and origin.
TEST_F(Preview, RequestsFromOtherPagesAreRefused) {
    Start();
    const std::string port = std::to_string(port_);
    const struct {
        const char* header;
        std::string value;
        bool served;
    } cases[] = {
        {"Sec-Fetch-Site", "cross-site", false},
        {"Sec-Fetch-Site", "same-site", false},
        {"Sec-Fetch-Site", "Cross-Site", false},
        {"Sec-Fetch-Site", "same-origin", true},
        {"Sec-Fetch-Site", "none", true},
        {"Origin", "http://127.0.0.1:" + std::to_string(port_ + 1), false},
        {"Origin", "http://evil.example", false},
        {"Origin", "null", false},
        {"Origin", "https://127.0.0.1:" + port, false},
        {"Origin", "http://" + Served(), true},
    };
    for (const auto& c : cases)
        for (const char* route : {"/", "/api/info", "/api/render?contrast=30"}) {
            const auto res = Get(route, "", {{c.header, c.value}});
            ASSERT_TRUE(res);
            EXPECT_EQ(res->status, c.served ? 200 : 403) << c.header << ": " << c.value << " " << route;
        }
    // One render for each case served.
    EXPECT_EQ(server_->Renders(), 3u);
    // Nor may another page frame this one.
    for (const char* route : {"/", "/api/info"}) {
        const auto res = Get(route);
        EXPECT_NE(res->get_header_value("Content-Security-Policy").find("frame-ancestors 'none'"), std::string::npos);
        EXPECT_EQ(res->get_header_value("X-Frame-Options"), "DENY");
        EXPECT_EQ(res->get_header_value("Referrer-Policy"), "no-referrer");
    }
}

// Only GET; a body is refused from its head, before a byte of it is read, and the
// connection is closed; so is a head of too many or too large fields.
TEST_F(Preview, MethodsBodiesAndHeadsBeyondTheirBoundsAreRefused) {
    Start();
    const std::string host = "Host: " + Served() + "\r\n";
    const std::string query = "/api/render?contrast=10&token=" + server_->Token();
    std::string many, large;
    for (int i = 0; i < 65; ++i) many += "X-Field-" + std::to_string(i) + ": 1\r\n";
    for (int i = 0; i < 3; ++i) large += "X-Large-" + std::to_string(i) + ": " + std::string(6000, 'a') + "\r\n";
    const struct {
        std::string head;
        const char* status;
    } cases[] = {
        {"POST " + query + " HTTP/1.1\r\n" + host + "Content-Length: 400000000\r\n\r\n", "405"},
        {"GET " + query + " HTTP/1.1\r\n" + host + "Content-Length: 400000000\r\n\r\n", "413"},
        {"GET " + query + " HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n", "413"},
        {"POST " + query + " HTTP/1.1\r\n" + host + "\r\n", "405"},
        {"PUT / HTTP/1.1\r\n" + host + "\r\n", "405"},
        {"DELETE " + query + " HTTP/1.1\r\n" + host + "\r\n", "405"},
        {"OPTIONS / HTTP/1.1\r\n" + host + "\r\n", "405"},
        {"GET " + query + " HTTP/1.1\r\n" + host + many + "\r\n", "431"},
        {"GET " + query + " HTTP/1.1\r\n" + host + large + "\r\n", "431"},
    };
    // At once, since each connection ends only when the server gives up waiting
    // for its next request.
    std::vector<std::string> answers(std::size(cases));
    std::vector<char> closed(std::size(cases), 0);
    std::vector<std::thread> clients;
    for (size_t i = 0; i < std::size(cases); ++i)
        clients.emplace_back([&, i] {
            RawSocket raw(port_);
            bool ended = false;
            if (raw.Connected() && raw.Send(cases[i].head)) answers[i] = raw.Receive(10, &ended);
            closed[i] = ended;
        });
    for (std::thread& t : clients) t.join();
    for (size_t i = 0; i < std::size(cases); ++i) {
        const std::string what = cases[i].head.substr(0, cases[i].head.find('?'));
        EXPECT_EQ(answers[i].substr(0, 12), std::string("HTTP/1.1 ") + cases[i].status) << what << ": " << answers[i];
        EXPECT_TRUE(closed[i]) << what;
    }
    EXPECT_EQ(server_->Renders(), 0u);
    EXPECT_EQ(Get("/api/render?contrast=10")->status, 200);
}

// Connections that trickle their heads hold no worker the page needs: with 50
// of them open, each sending a byte every half second, the page's requests are
// answered; and one that stops sending is dropped within a few seconds.
TEST_F(Preview, SlowClientsDoNotStarveThePage) {
    Start();
    constexpr int SLOW = 50;
    std::vector<std::unique_ptr<RawSocket>> slow;
    for (int i = 0; i < SLOW; ++i) {
        slow.push_back(std::make_unique<RawSocket>(port_));
        ASSERT_TRUE(slow.back()->Connected());
        ASSERT_TRUE(slow.back()->Send("GET /api/info HTTP/1.1\r\nHost: " + Served() + "\r\nX-Slow: "));
    }
    RawSocket silent(port_);
    ASSERT_TRUE(silent.Send("GET / HTTP/1.1\r\nHost: "));
    std::atomic<bool> trickling{true};
    std::thread trickle([&] {
        while (trickling) {
            for (auto& s : slow) s->Send("a");
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    });
    int answered = 0;
    for (const char* route : {"/", "/api/info", "/api/render?contrast=10", "/preview.js", "/api/render?contrast=20"}) {
        httplib::Client client("127.0.0.1", port_);
        client.set_connection_timeout(3, 0);
        client.set_read_timeout(3, 0);
        const auto res = client.Get(WithToken(route).c_str());
        answered += res && res->status == 200;
    }
    bool dropped = false;
    silent.Receive(6, &dropped);
    trickling = false;
    trickle.join();
    slow.clear();
    EXPECT_EQ(answered, 5);
    EXPECT_TRUE(dropped);
}

// Frames of one client's settings never answer another's requests, and each
// client's newest settings replace its older ones still waiting.
TEST(PreviewCoalescing, ClientsGetOnlyTheirOwnFrames) {
    std::atomic<bool> release{false};
    std::vector<std::string> rendered;
    FrameCoalescer coalescer([&](const PreviewSettings& s, uint64_t) {
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        rendered.push_back(s.client + s.host);
        return PreviewFrame{0, 200, s.client + s.host};
    });
    const auto ask = [&](const std::string& client, const std::string& host) {
        PreviewSettings s;
        s.client = client;
        s.host = host;
        return coalescer.Request(s);
    };
    std::vector<std::shared_ptr<const PreviewFrame>> answers(5);
    std::vector<std::thread> clients;
    const auto start = [&](size_t i, const char* client, const char* host) {
        clients.emplace_back([&, i, client, host] { answers[i] = ask(client, host); });
        while (coalescer.Requests() < i + 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    start(0, "a", "1");  // renders, held
    start(1, "b", "1");
    start(2, "a", "2");
    start(3, "b", "2");
    start(4, "a", "3");
    release = true;
    for (std::thread& t : clients) t.join();
    // b waited longest, so its newest renders before a's newest.
    EXPECT_EQ(rendered, (std::vector<std::string>{"a1", "b2", "a3"}));
    const char* expected[] = {"a1", "b2", "a3", "b2", "a3"};
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(answers[i]->body, expected[i]) << i;
}

// `drelmo ARGS` as a child process, sent SIGINT once it has printed its address
// (or after 60 s without it); a child that outlives the signal by 30 s is killed.
ToolRun Interrupted(Tool& tool, const std::string& args) {
    const std::string out = tool.Path("stdout.txt"), err = tool.Path("stderr.txt");
    fs::remove(out);
    fs::remove(err);
    const std::string command = "exec '" + std::string(DRELMO_TOOL) + "' --plugin '" + DRELMO_MODULE + "' " + args;
    const pid_t child = fork();
    if (child == 0) {
        std::signal(SIGINT, SIG_DFL);
        const int in = open("/dev/null", O_RDONLY), o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644),
                  e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(in, 0);
        dup2(o, 1);
        dup2(e, 2);
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    const auto waited = [&](double seconds, int& raw) {
        for (int i = 0; i < int(seconds * 100); ++i) {
            if (waitpid(child, &raw, WNOHANG) == child) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    };
    int raw = 0;
    bool ended = false;
    for (int i = 0; i < 6000 && !ended; ++i) {
        std::error_code error;
        if (fs::exists(out, error) && fs::file_size(out, error) > 0) break;
        ended = waitpid(child, &raw, WNOHANG) == child;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!ended) {
        kill(child, SIGINT);
        if (!waited(30, raw)) {
            kill(child, SIGKILL);
            waitpid(child, &raw, 0);
            ADD_FAILURE() << args << ": still running 30 s after SIGINT";
        }
    }
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, ReadText(out), ReadText(err)};
}

TEST_F(Tool, PreviewPrintsItsAddressAndEndsCleanlyOnInterrupt) {
    Write(Path("in.png"), 8, 8, OIIO::TypeDesc::UINT8, VariedSamples<uint8_t>(8, 8, 255, false));
    const ToolRun run = Interrupted(*this, "preview " + Path("in.png"));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.rfind("http://127.0.0.1:", 0), 0u) << run.out;
    EXPECT_NE(run.out.find("/?token="), std::string::npos) << run.out;
    EXPECT_NE(run.err.find("Ctrl-C ends it"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("warning"), std::string::npos) << run.err;

    const ToolRun open = Interrupted(*this, "preview --bind 0.0.0.0 -q " + Path("in.png"));
    EXPECT_EQ(open.status, 0) << open.err;
    EXPECT_NE(open.err.find("warning: serving on 0.0.0.0"), std::string::npos) << open.err;

    const struct {
        const char* args;
        int status;
        const char* message;
    } refusals[] = {
        {"preview --bind example.com in.png", 2, "--bind: 'example.com' is not an address"},
        {"preview --proxy 10x10 in.png", 2, "--proxy: each side from 16 to 16384"},
        {"preview --proxy wide in.png", 2, "--proxy: 'wide' is not WIDTHxHEIGHT"},
        {"preview --proxy 1920x1080x5 in.png", 2, "--proxy: '1920x1080x5' is not WIDTHxHEIGHT"},
        {"preview --bind 192.0.2.1 in.png", 1, "--bind 192.0.2.1: not an address of this machine"},
        {"preview --contrast 400 in.png", 2, "--contrast: Contrast: 400 is outside"},
        {"preview --host ae --depth 32f in.png", 2, "--depth 32f: After Effects renders"},
        {"preview missing.png", 1, "missing.png: No such file or directory"},
        {"preview --frame 3 in.png", 2, "--frame needs an input with a frame number pattern"},
        {"preview -o out.png shot.####.png", 2, "the output needs a frame number pattern too"},
        {"preview shot.####.png", 1, "no frames of "},
    };
    for (const auto& r : refusals) {
        std::string args = r.args;
        args.replace(args.rfind(' ') + 1, std::string::npos, Path(args.substr(args.rfind(' ') + 1)));
        // They end by themselves; the timeout only bounds a server that would not.
        const ToolRun refused = Shell("timeout --preserve-status -s INT 60", args);
        EXPECT_EQ(refused.status, r.status) << r.args << ": " << refused.err;
        EXPECT_NE(refused.err.find(r.message), std::string::npos) << r.args << ": " << refused.err;
        EXPECT_TRUE(refused.out.empty()) << r.args;
    }
}

}  // namespace
