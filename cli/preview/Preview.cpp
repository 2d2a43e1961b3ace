#include "cli/preview/Preview.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <OpenImageIO/imagebuf.h>
#include <OpenImageIO/imagebufalgo.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <deque>
#include <random>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "cli/commands/Commands.h"
#include "cli/commands/Plot.h"
#include "cli/media/Frames.h"
#include "cli/preview/PageFiles.h"
#include "cli/render/Worlds.h"
#include "cli/system/Console.h"
#include "cli/system/Signals.h"
#include "cli/system/Text.h"

namespace drelmo_cli {

using hostsim::PixelLayout;
using hostsim::World;
using nlohmann::ordered_json;

namespace fs = std::filesystem;

std::shared_ptr<const PreviewFrame> FrameCoalescer::Request(PreviewSettings settings) {
    std::unique_lock<std::mutex> lock(mutex_);
    const uint64_t mine = ++submitted_;
    // The same client's older settings still waiting are replaced, and their
    // requests get this frame: only the newest of a client renders next.
    const std::string client = settings.client;
    auto entry = pending_.find(client);
    if (entry == pending_.end()) {
        entry = pending_.emplace(client, Waiting{mine, std::move(settings), std::make_shared<Slot>()}).first;
    } else {
        entry->second.generation = mine;
        entry->second.settings = std::move(settings);
    }
    const std::shared_ptr<Slot> slot = entry->second.slot;
    for (;;) {
        if (slot->frame) return slot->frame;
        if (!busy_ && !pending_.empty()) {
            auto oldest = std::min_element(pending_.begin(), pending_.end(), [](const auto& a, const auto& b) {
                return a.second.generation < b.second.generation;
            });
            Waiting next = std::move(oldest->second);
            pending_.erase(oldest);
            busy_ = true;
            lock.unlock();
            std::shared_ptr<const PreviewFrame> frame;
            try {
                PreviewFrame made = render_(next.settings, next.generation);
                made.generation = next.generation;
                frame = std::make_shared<const PreviewFrame>(std::move(made));
            } catch (const std::exception& e) {
                frame = std::make_shared<const PreviewFrame>(PreviewFrame{next.generation, 500, e.what()});
            }
            lock.lock();
            busy_ = false;
            ++renders_;
            next.slot->frame = std::move(frame);
            done_.notify_all();
            continue;
        }
        done_.wait(lock);
    }
}

uint64_t FrameCoalescer::Requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return submitted_;
}

uint64_t FrameCoalescer::Renders() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return renders_;
}

namespace {

bool IsAddress(const std::string& text, int family) {
    unsigned char buffer[16];
    return inet_pton(family, text.c_str(), buffer) == 1;
}

bool IsWildcard(const std::string& address) { return address == "0.0.0.0" || address == "::"; }

// The value of a parameter as the option text that sets it.
std::string ValueText(const hostsim::DeclaredParam& p, const PF_ParamDef& def) {
    const hostsim::ParamDescription& d = p.described;
    switch (d.kind) {
        case hostsim::ParamKind::FloatSlider:
        case hostsim::ParamKind::FixedSlider:
            return hostsim::ShortestText(d.ValueOf(def));
        case hostsim::ParamKind::Popup:
            return std::to_string(static_cast<long>(d.ValueOf(def)));
        case hostsim::ParamKind::Checkbox:
            return d.ValueOf(def) != 0 ? "true" : "false";
        case hostsim::ParamKind::Colour: {
            if (&def == &p.current && p.floatColor) {
                // Decimals mark a floating-point colour, so each keeps a point.
                std::string text;
                for (float c : {p.floatColor->red, p.floatColor->green, p.floatColor->blue}) {
                    std::string n = hostsim::ShortestText(c);
                    if (n.find_first_of(".e") == std::string::npos) n += ".0";
                    text += (text.empty() ? "" : ",") + n;
                }
                return text;
            }
            const PF_Pixel& c = def.u.cd.value;
            return std::to_string(c.red) + "," + std::to_string(c.green) + "," + std::to_string(c.blue);
        }
        case hostsim::ParamKind::Other:
            return {};
    }
    return {};
}

// True when the current value is the one the plug-in declared.
bool AtDefault(const hostsim::DeclaredParam& p) {
    const hostsim::ParamDescription& d = p.described;
    if (d.kind == hostsim::ParamKind::Colour) {
        const PF_Pixel &now = p.current.u.cd.value, &declared = p.declared.u.cd.value;
        return !p.floatColor && now.red == declared.red && now.green == declared.green && now.blue == declared.blue;
    }
    return d.ValueOf(p.current) == d.ValueOf(p.declared);
}

// What the page needs of a parameter beyond its option: its kind, and a slider's
// ranges and decimals or a popup's choices.
void DescribeFor(ordered_json& j, const hostsim::ParamDescription& d) {
    switch (d.kind) {
        case hostsim::ParamKind::FloatSlider:
        case hostsim::ParamKind::FixedSlider:
            j["kind"] = d.kind == hostsim::ParamKind::FloatSlider ? "float" : "percent";
            j["validMin"] = d.LimitDecimal(d.valid.min);
            j["validMax"] = d.LimitDecimal(d.valid.max);
            j["sliderMin"] = d.LimitDecimal(d.slider.min);
            j["sliderMax"] = d.LimitDecimal(d.slider.max);
            j["precision"] = d.precision;
            break;
        case hostsim::ParamKind::Popup:
            j["kind"] = "popup";
            j["choices"] = d.choiceNames;
            break;
        case hostsim::ParamKind::Colour:
            j["kind"] = "colour";
            break;
        case hostsim::ParamKind::Checkbox:
            j["kind"] = "checkbox";
            break;
        case hostsim::ParamKind::Other:
            break;
    }
}

const hostsim::DeclaredParam& BySlot(const hostsim::ParamStore& store, int32_t slot) {
    return store.Find(hostsim::ParamRef::Slot(slot));
}

// The image scaled down to fit width x height, in its own sample type; the image
// itself where it fits already.
FileImage Proxy(const FileImage& image, int width, int height) {
    const double scale = std::min({1.0, double(width) / image.Width(), double(height) / image.Height()});
    if (scale >= 1.0) return image;
    const int w = std::max(1, int(std::lround(image.Width() * scale)));
    const int h = std::max(1, int(std::lround(image.Height() * scale)));
    OIIO::ImageSpec plain(image.Width(), image.Height(), image.Channels(), TypeOf(image.samples));
    FileImage source = image;
    OIIO::ImageBuf from;
    WithSamples(source, [&](auto* samples) { from = OIIO::ImageBuf(plain, samples); });
    OIIO::ImageSpec scaled(w, h, image.Channels(), TypeOf(image.samples));
    OIIO::ImageBuf to(scaled);
    if (!OIIO::ImageBufAlgo::resize(to, from)) throw std::runtime_error("the proxy cannot be made: " + to.geterror());
    FileImage proxy;
    proxy.spec = image.spec;
    proxy.spec.width = proxy.spec.full_width = w;
    proxy.spec.height = proxy.spec.full_height = h;
    proxy.spec.x = proxy.spec.y = proxy.spec.full_x = proxy.spec.full_y = 0;
    proxy.samples = image.samples;
    const size_t n = size_t(w) * size_t(h) * size_t(image.Channels());
    proxy.u8.resize(proxy.samples == FileImage::Samples::U8 ? n : 0);
    proxy.u16.resize(proxy.samples == FileImage::Samples::U16 ? n : 0);
    proxy.f32.resize(proxy.samples == FileImage::Samples::F32 ? n : 0);
    WithSamples(proxy, [&](auto* samples) { to.get_pixels(to.roi(), TypeOf(proxy.samples), samples); });
    return proxy;
}

// A world's pixels as 8-bit RGBA, converted as an 8-bit RGBA file would be written;
// `stops` other than 0 brightens the colour channels first, as a viewer's exposure
// does, so that values above white come into view.
FileImage Rgba8(const World& world, hostsim::ThreadPool* pool, double stops = 0) {
    FileImage like;
    like.spec = OIIO::ImageSpec(world.Width(), world.Height(), 4, OIIO::TypeDesc::UINT8);
    like.spec.alpha_channel = 3;
    like.samples = FileImage::Samples::U8;
    like.u8.resize(size_t(world.Width()) * size_t(world.Height()) * 4);
    if (stops == 0) return FromWorld(world, like, pool);
    const FileImage values = FromWorld(world, like, FileImage::Samples::F32, pool);
    const float gain = float(std::exp2(stops));
    FileImage rgba = like;
    rgba.u8.resize(values.f32.size());
    for (size_t i = 0; i < values.f32.size(); ++i) {
        const float v = (i % 4 == 3) ? values.f32[i] : values.f32[i] * gain;
        // NaN shows as black; the comparisons keep it out of the cast.
        rgba.u8[i] = v > 0.0f ? uint8_t(std::lround(std::min(v, 1.0f) * 255.0f)) : uint8_t(0);
    }
    return rgba;
}

// A frame's body: the length of the JSON, the JSON, the pixels, and the curve's
// points as float32 pairs.
std::string FrameBody(const ordered_json& meta, const FileImage& rgba, const std::vector<float>& curve = {}) {
    const std::string text = meta.dump(-1, ' ', true);
    const uint32_t n = uint32_t(text.size());
    std::string body;
    body.reserve(4 + text.size() + rgba.u8.size() + curve.size() * 4);
    for (int i = 0; i < 4; ++i) body += char((n >> (8 * i)) & 0xFF);
    body += text;
    body.append(reinterpret_cast<const char*>(rgba.u8.data()), rgba.u8.size());
    for (float f : curve) {
        uint32_t bits;
        std::memcpy(&bits, &f, 4);
        for (int i = 0; i < 4; ++i) body += char((bits >> (8 * i)) & 0xFF);
    }
    return body;
}

// The 8-bit picture reduced to fit width x height, each pixel the mean of the
// pixels it covers; the picture itself where it fits already. Rows of the result
// are made a band at a time on the pool.
FileImage Reduced(FileImage rgba, int width, int height, hostsim::ThreadPool* pool) {
    const int W = rgba.Width(), H = rgba.Height();
    if (width <= 0 || height <= 0 || (W <= width && H <= height)) return rgba;
    const double scale = std::min(double(width) / W, double(height) / H);
    const int w = std::max(1, int(std::lround(W * scale))), h = std::max(1, int(std::lround(H * scale)));
    // Each result pixel covers source columns from[x] to from[x + 1] - 1, at least one.
    std::vector<int> from(size_t(w) + 1);
    for (int x = 0; x <= w; ++x) from[size_t(x)] = int(int64_t(x) * W / w);
    std::vector<uint8_t> out(size_t(w) * size_t(h) * 4);
    const auto rows = [&](int band, int bands) {
        std::vector<uint32_t> sums(size_t(w) * 4);
        for (int y = int(int64_t(h) * band / bands); y < int(int64_t(h) * (band + 1) / bands); ++y) {
            const int y0 = int(int64_t(y) * H / h), y1 = std::max(y0 + 1, int(int64_t(y + 1) * H / h));
            std::fill(sums.begin(), sums.end(), 0u);
            for (int sy = y0; sy < y1; ++sy) {
                const uint8_t* row = rgba.u8.data() + size_t(sy) * size_t(W) * 4;
                for (int x = 0; x < w; ++x) {
                    uint32_t* sum = &sums[size_t(x) * 4];
                    const int x1 = std::max(from[size_t(x)] + 1, from[size_t(x) + 1]);
                    for (const uint8_t* p = row + size_t(from[size_t(x)]) * 4; p < row + size_t(x1) * 4; p += 4) {
                        sum[0] += p[0];
                        sum[1] += p[1];
                        sum[2] += p[2];
                        sum[3] += p[3];
                    }
                }
            }
            uint8_t* target = out.data() + size_t(y) * size_t(w) * 4;
            for (int x = 0; x < w; ++x) {
                const uint32_t n =
                    uint32_t(std::max(1, from[size_t(x) + 1] - from[size_t(x)])) * uint32_t(y1 - y0);
                for (int c = 0; c < 4; ++c) target[x * 4 + c] = uint8_t((sums[size_t(x) * 4 + size_t(c)] + n / 2) / n);
            }
        }
    };
    const int bands = pool ? std::max(1, std::min(pool->Threads(), h / 16)) : 1;
    if (bands == 1) {
        rows(0, 1);
    } else {
        auto band = [&](int b, int) { rows(b, bands); };
        pool->Run(bands, band);
    }
    rgba.spec.width = rgba.spec.full_width = w;
    rgba.spec.height = rgba.spec.full_height = h;
    rgba.u8 = std::move(out);
    return rgba;
}

// What a world's channel values are in: its codes' range, or plain values.
std::string UnitsOf(PixelLayout layout) {
    switch (layout) {
        case PixelLayout::ARGB8:
        case PixelLayout::BGRA8:
            return "0..255";
        case PixelLayout::ARGB16:
            return "0..32768";
        case PixelLayout::BGRA32F:
            break;
    }
    return "float";
}

// The pixel of a world at x, y as [R, G, B, A] in its own units.
ordered_json PixelOf(const World& world, int x, int y) {
    double argb[4];
    world.GetPixel(x, y, argb);
    ordered_json rgba = ordered_json::array();
    for (int c : {1, 2, 3, 0}) {
        if (std::isfinite(argb[c]))
            rgba.push_back(argb[c]);
        else
            rgba.push_back(std::isnan(argb[c]) ? "nan" : argb[c] > 0 ? "inf" : "-inf");
    }
    return rgba;
}

std::string LayoutText(PixelLayout layout) {
    switch (layout) {
        case PixelLayout::ARGB8:
            return "After Effects 8-bit";
        case PixelLayout::ARGB16:
            return "After Effects 16-bit";
        case PixelLayout::BGRA8:
            return "Premiere Pro 8-bit BGRA";
        case PixelLayout::BGRA32F:
            return "Premiere Pro float BGRA";
    }
    return {};
}

// The names the page shows for the host and depth choices.
const std::vector<std::pair<std::string, std::string>> HOST_CHOICES = {
    {"auto", "Automatic"}, {"ae", "After Effects"}, {"premiere", "Premiere Pro"}};
const std::vector<std::pair<std::string, std::string>> DEPTH_CHOICES = {
    {"auto", "Automatic"}, {"8", "8-bit"}, {"16", "16-bit"}, {"32f", "32-bit float"}};

std::string SamplesText(const FileImage& image) {
    switch (image.samples) {
        case FileImage::Samples::U8:
            return "8-bit";
        case FileImage::Samples::U16:
            return "16-bit";
        case FileImage::Samples::F32:
            break;
    }
    return "float";
}

struct BadRequest : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// A request that the state of the files refuses; a 409.
struct Conflict : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// 128 bits from the system's random source, as hexadecimal digits.
std::string NewToken() {
    std::random_device source;
    std::string token;
    for (int i = 0; i < 4; ++i) {
        char part[9];
        std::snprintf(part, sizeof part, "%08x", unsigned(source()));
        token += part;
    }
    return token;
}

// The server's connections, each on a thread of its own while it lasts, up to
// `limit` at once; more wait for one to end. A client that holds its connection
// open therefore holds only its own thread, and the page's requests find another.
// Threads that end stay for the next connection, as many as a page keeps busy.
class ConnectionQueue : public httplib::TaskQueue {
public:
    explicit ConnectionQueue(size_t limit) : limit_(limit) {}
    ~ConnectionQueue() override = default;

    void enqueue(std::function<void()> task) override {
        std::unique_lock<std::mutex> lock(mutex_);
        queue_.push_back(std::move(task));
        if (queue_.size() <= idle_) {
            wake_.notify_one();
            return;
        }
        if (threads_.size() < limit_) {
            try {
                threads_.emplace_back([this] { Work(); });
            } catch (const std::system_error&) {
                // No thread to be had: the connection waits for a running one.
                if (threads_.empty()) {
                    auto run = std::move(queue_.back());
                    queue_.pop_back();
                    lock.unlock();
                    run();
                }
            }
        }
    }

    void shutdown() override {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (std::thread& t : threads_) t.join();
        threads_.clear();
    }

private:
    void Work() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            ++idle_;
            wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            --idle_;
            if (queue_.empty()) return;
            auto task = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            task();
            lock.lock();
        }
    }

    const size_t limit_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> threads_;
    size_t idle_ = 0;
    bool stopping_ = false;
};

}  // namespace

bool IsLoopback(const std::string& address) {
    in_addr v4{};
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    return inet_pton(AF_INET6, address.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

bool HostAllowed(const std::string& host, const std::string& bound, int port) {
    // "name:port", or "[v6]:port"; the port must be the one served.
    std::string name, portText;
    if (!host.empty() && host.front() == '[') {
        const size_t close = host.find(']');
        if (close == std::string::npos || close + 1 >= host.size() || host[close + 1] != ':') return false;
        name = host.substr(1, close - 1);
        portText = host.substr(close + 2);
    } else {
        const size_t colon = host.rfind(':');
        if (colon == std::string::npos) return false;
        name = host.substr(0, colon);
        portText = host.substr(colon + 1);
    }
    if (portText != std::to_string(port)) return false;
    name = Lower(name);
    const bool literal = IsAddress(name, AF_INET) || IsAddress(name, AF_INET6);
    // A name that is an address literal cannot be rebound to another machine, nor
    // can localhost; any other name could be a foreign page's.
    if (IsWildcard(bound)) return literal || name == "localhost";
    if (IsLoopback(bound) && (name == "localhost" || (literal && IsLoopback(name)))) return true;
    return name == Lower(bound);
}

bool SameSecret(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    unsigned char differ = 0;
    for (size_t i = 0; i < a.size(); ++i) differ |= static_cast<unsigned char>(a[i] ^ b[i]);
    return differ == 0;
}

std::string ShellWord(const std::string& word) {
    const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
    });
    if (plain) return word;
    std::string quoted = "'";
    for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

struct PreviewServer::Impl {
    PluginSession& session;
    PreviewRequest request;
    std::string modulePath;
    int threads;
    std::string bindAddress;  // literal
    int port = 0;
    ImageFile file;    // as read at the start, every image of it
    FileImage image;   // its first image, which the page shows
    FileImage proxy;   // scaled once
    std::string formatName;  // of the file read
    std::string shown;       // the file's name, and the frame of a sequence
    std::string readPath;    // the file read: the input, or the sequence's frame
    std::string downloadName;
    std::string outputFormat;
    std::string note;  // said once on the page
    std::string token;  // in the address printed; every /api route wants it
    int listening = -1;  // the server's socket
    fs::file_time_type readTime;  // of the file read, to notice it change
    uintmax_t readSize = 0;
    ordered_json info;
    httplib::Server http;
    // The proxy's renders run one at a time (the coalescer's), and so do the
    // full-size renders and downloads (this lock's); each has its session, whose
    // hosts and pool are made once and given each render's values.
    std::unique_ptr<PluginSession> proxySession, fullSession;
    // The option texts each session was last given; each is used by one render at a time.
    mutable std::map<const PluginSession*, std::map<int32_t, std::string>> configured;
    std::mutex fullRenders;
    // The last proxy frame of each client, in its world, for the pointer's readout.
    struct Rendered {
        uint64_t seq = 0;
        std::shared_ptr<const World> world;
    };
    mutable std::mutex renderedMutex;
    mutable std::map<std::string, Rendered> rendered;
    // The proxy in each world it has been asked in, converted once, and the 8-bit
    // picture of each; renders only read them.
    struct ProxyWorld {
        World world;
        FileImage rgba;
    };
    mutable std::mutex proxyWorldsMutex;
    mutable std::map<PixelLayout, std::unique_ptr<ProxyWorld>> proxyWorlds;

    Impl(PluginSession& s, const PreviewRequest& r) : session(s), request(r) {}

    // The settings of a request, each value checked as the option checks it.
    PreviewSettings Parse(const httplib::Params& query, std::string* size) const {
        PreviewSettings settings;
        std::set<std::string> seen;
        hostsim::ParamStore scratch = session.Declared();
        std::map<int32_t, std::string> given;
        for (const auto& entry : query) {
            // Named, not bound: lambdas below capture them.
            const std::string& key = entry.first;
            const std::string& value = entry.second;
            if (!seen.insert(key).second) throw BadRequest(key + " is given twice");
            if (key == "host") {
                if (value != "auto" && value != "ae" && value != "premiere")
                    throw BadRequest("host: '" + value + "' is not auto, ae or premiere");
                settings.host = value;
            } else if (key == "depth") {
                if (value != "auto" && value != "8" && value != "16" && value != "32f")
                    throw BadRequest("depth: '" + value + "' is not auto, 8, 16 or 32f");
                settings.depth = value;
            } else if (key == "size" && size) {
                if (value != "proxy" && value != "full") throw BadRequest("size: '" + value + "' is not proxy or full");
                *size = value;
            } else if (key == "token") {
                // Checked before routing.
            } else if (key == "client") {
                if (value.empty() || value.size() > 40 || !std::all_of(value.begin(), value.end(), [](char c) {
                        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
                    }))
                    throw BadRequest("client: '" + value + "' is not up to 40 letters, digits, - or _");
                settings.client = value;
            } else if (key == "seq") {
                settings.seq = Count(key, value);
            } else if (key == "view") {
                int w = 0, h = 0;
                char end = 0;
                if (std::sscanf(value.c_str(), "%dx%d%c", &w, &h, &end) != 2 || w < 1 || h < 1 || w > 16384 ||
                    h > 16384 || value.find_first_not_of("0123456789x") != std::string::npos)
                    throw BadRequest("view: '" + value + "' is not WIDTHxHEIGHT, each from 1 to 16384");
                settings.viewWidth = w;
                settings.viewHeight = h;
            } else if (key == "exposure") {
                double stops = 0;
                const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), stops);
                if (error != std::errc() || end != value.data() + value.size() || !(std::fabs(stops) <= 16))
                    throw BadRequest("exposure: '" + value + "' is not a number of stops from -16 to 16");
                settings.exposure = stops;
            } else {
                const auto option = std::find_if(session.Options().begin(), session.Options().end(),
                                                 [&](const ParamOption& o) { return o.flag == "--" + key; });
                if (option == session.Options().end()) throw BadRequest("'" + key + "' is no parameter");
                try {
                    ApplyOption(scratch, *option, value);
                } catch (const UsageError& e) {
                    throw BadRequest(e.what());
                }
                given[option->slot] = value;
            }
        }
        try {
            CheckHostAndDepth(settings.host, settings.depth);
        } catch (const UsageError& e) {
            throw BadRequest(e.what());
        }
        // Values the plug-in's default gives anyway are left out, as they are from
        // the command line.
        for (const ParamOption& o : session.Options()) {
            const auto text = given.find(o.slot);
            if (text != given.end() && !AtDefault(BySlot(scratch, o.slot))) settings.values.emplace_back(o, text->second);
        }
        return settings;
    }

    static uint64_t Count(const std::string& key, const std::string& value) {
        uint64_t n = 0;
        const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), n);
        if (error != std::errc() || end != value.data() + value.size() || value.size() > 15)
            throw BadRequest(key + ": '" + value + "' is not a count");
        return n;
    }

    std::string Command(const PreviewSettings& s) const {
        const std::string program = request.program.empty() ? "drelmo" : ShellWord(request.program);
        std::string command = program + " render " + ShellWord(request.input) + " -o " + ShellWord(request.output);
        if (s.host != "auto") command += " --host " + s.host;
        if (s.depth != "auto") command += " --depth " + s.depth;
        for (const auto& [option, text] : s.values) {
            if (option.kind == hostsim::ParamKind::Checkbox)
                command += " " + option.flag + "=" + ShellWord(text);
            else
                command += " " + option.flag + " " + ShellWord(text);
        }
        return command;
    }

    // The session given exactly these settings: the values given, and every other
    // parameter its declared default, as `drelmo render` would have them. Only
    // values that differ from the session's last are set again, since each is set
    // in every host the session has.
    PluginSession& Configure(PluginSession& target, const PreviewSettings& s) const {
        std::map<int32_t, std::string>& last = configured[&target];
        for (const ParamOption& o : target.Options()) {
            const auto given = std::find_if(s.values.begin(), s.values.end(),
                                            [&](const auto& v) { return v.first.slot == o.slot; });
            const hostsim::DeclaredParam& p = BySlot(target.Declared(), o.slot);
            const std::string text = given != s.values.end() ? given->second : ValueText(p, p.declared);
            const auto known = last.find(o.slot);
            if (known != last.end() && known->second == text) continue;
            target.SetValue(o, text);
            last[o.slot] = text;
        }
        return target;
    }

    ProxyWorld& ProxyIn(PixelLayout layout) const {
        const std::lock_guard<std::mutex> lock(proxyWorldsMutex);
        auto& kept = proxyWorlds[layout];
        if (!kept) {
            World world = ToWorld(proxy, layout, &proxySession->WorkPool());
            FileImage rgba = Rgba8(world, &proxySession->WorkPool());
            kept = std::make_unique<ProxyWorld>(ProxyWorld{std::move(world), std::move(rgba)});
        }
        return *kept;
    }

    PreviewFrame RenderFrame(const PreviewSettings& s, uint64_t generation, bool full) const {
        const auto start = std::chrono::steady_clock::now();
        const FileImage& source = full ? image : proxy;
        PluginSession& rendering = Configure(full ? *fullSession : *proxySession, s);
        const WorldChoice world = ChooseWorld(source, s.host, s.depth);
        std::optional<World> fullInput;
        if (full) fullInput = ToWorld(source, world.layout, &rendering.WorkPool());
        World& input = full ? *fullInput : ProxyIn(world.layout).world;
        auto output = std::make_shared<World>(world.layout, input.Width(), input.Height(),
                                              input.RowBytes() - input.Width() * hostsim::BytesPerPixel(world.layout));
        RenderWorld(rendering, readPath, input, *output);
        const TransferCurve curve = MeasureCurve(rendering);
        const FileImage rgba =
            Reduced(Rgba8(*output, &rendering.WorkPool(), s.exposure), s.viewWidth, s.viewHeight, &rendering.WorkPool());
        if (!full) {
            const std::lock_guard<std::mutex> lock(renderedMutex);
            // One frame kept per page; a page that went away leaves room for another.
            if (rendered.size() >= 16 && !rendered.count(s.client)) rendered.erase(rendered.begin());
            rendered[s.client] = {s.seq, output};
        }
        ordered_json meta;
        meta["generation"] = generation;
        meta["client"] = s.client;
        meta["seq"] = s.seq;
        meta["exposure"] = s.exposure;
        meta["units"] = UnitsOf(world.layout);
        meta["width"] = rgba.Width();
        meta["height"] = rgba.Height();
        meta["renderWidth"] = output->Width();
        meta["renderHeight"] = output->Height();
        meta["size"] = full ? "full" : "proxy";
        meta["world"] = LayoutText(world.layout);
        meta["note"] = world.note;
        meta["command"] = Command(s);
        ordered_json values = ordered_json::object();
        for (const auto& [option, text] : s.values) values[option.flag.substr(2)] = text;
        meta["values"] = values;
        meta["host"] = s.host;
        meta["depth"] = s.depth;
        std::vector<float> points;
        points.reserve(curve.points.size() * 2);
        for (const CurvePoint& p : curve.points) {
            points.push_back(p.input);
            points.push_back(std::isfinite(p.output) ? p.output : 0.0f);
        }
        meta["curve"] = {{"pivot", curve.pivot}, {"count", points.size() / 2}};
        meta["changedOnDisk"] = ChangedOnDisk();
        meta["renderMs"] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        return {generation, 200, FrameBody(meta, rgba, points)};
    }

    std::string Before(const PreviewSettings& s, bool full) const {
        const FileImage& source = full ? image : proxy;
        const WorldChoice world = ChooseWorld(source, s.host, s.depth);
        hostsim::ThreadPool* pool = &proxySession->WorkPool();
        FileImage rgba;
        if (!full) {
            const ProxyWorld& kept = ProxyIn(world.layout);
            rgba = s.exposure == 0 ? kept.rgba : Rgba8(kept.world, pool, s.exposure);
        } else {
            rgba = Rgba8(ToWorld(source, world.layout, pool), pool, s.exposure);
        }
        rgba = Reduced(std::move(rgba), s.viewWidth, s.viewHeight, pool);
        const ordered_json meta{{"width", rgba.Width()}, {"height", rgba.Height()}, {"renderWidth", source.Width()},
                                {"renderHeight", source.Height()}, {"size", full ? "full" : "proxy"},
                                {"world", LayoutText(world.layout)}, {"host", s.host}, {"depth", s.depth},
                                {"exposure", s.exposure}, {"units", UnitsOf(world.layout)}};
        return FrameBody(meta, rgba);
    }

    // The proxy's pixel at x, y before and after the client's last frame, in the
    // units of the world that frame rendered in.
    ordered_json Pixel(const std::string& client, const PreviewSettings& s, uint64_t x, uint64_t y) const {
        if (x >= uint64_t(proxy.Width()) || y >= uint64_t(proxy.Height()))
            throw BadRequest("x, y: outside the " + std::to_string(proxy.Width()) + "x" +
                             std::to_string(proxy.Height()) + " proxy");
        const WorldChoice world = ChooseWorld(proxy, s.host, s.depth);
        ordered_json j{{"x", x}, {"y", y}, {"units", UnitsOf(world.layout)},
                       {"before", PixelOf(ProxyIn(world.layout).world, int(x), int(y))}};
        Rendered last;
        {
            const std::lock_guard<std::mutex> lock(renderedMutex);
            const auto found = rendered.find(client);
            if (found != rendered.end()) last = found->second;
        }
        if (last.world && last.world->Layout() == world.layout) {
            j["seq"] = last.seq;
            j["after"] = PixelOf(*last.world, int(x), int(y));
        }
        return j;
    }

    // The full-size result as `drelmo render` writes it.
    // Said when the file read at the start has changed or gone since.
    std::string ChangedOnDisk() const {
        std::error_code error;
        const auto time = fs::last_write_time(readPath, error);
        if (error) return fs::path(readPath).filename().string() + " is no longer on disk; the page shows it as it was read";
        const auto size = fs::file_size(readPath, error);
        if (error || time != readTime || size != readSize)
            return fs::path(readPath).filename().string() +
                   " changed on disk; the page shows it as it was read (start the preview again to see it)";
        return {};
    }

    std::string Download(const PreviewSettings& s) const {
        const std::string changed = ChangedOnDisk();
        // The command shown would render the file now on disk, not the one shown.
        if (!changed.empty()) throw Conflict("no download: " + changed);
        PluginSession& rendering = Configure(*fullSession, s);
        RenderRequest render;
        render.input = readPath;
        render.output = downloadName;
        render.host = s.host;
        render.depth = s.depth;
        const std::vector<FileImage> images =
            RenderFile(rendering, render, readPath, file, outputFormat, [](const std::string&) {});
        std::string folder = (fs::temp_directory_path() / "drelmo-preview-XXXXXX").string();
        if (!mkdtemp(folder.data())) throw std::runtime_error("no temporary folder for the download");
        const fs::path path = fs::path(folder) / downloadName;
        std::string bytes;
        try {
            WriteImageFile(path.string(), images);
            bytes = ReadBytes(path);
        } catch (...) {
            std::error_code error;
            fs::remove_all(folder, error);
            throw;
        }
        std::error_code error;
        fs::remove_all(folder, error);
        return bytes;
    }

    static std::string ReadBytes(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        return bytes.str();
    }

    ordered_json Info() const {
        ordered_json j;
        j["input"] = shown;
        j["format"] = formatName;
        j["samples"] = SamplesText(image);
        j["width"] = image.Width();
        j["height"] = image.Height();
        j["proxyWidth"] = proxy.Width();
        j["proxyHeight"] = proxy.Height();
        j["note"] = note;
        j["host"] = request.host;
        j["depth"] = request.depth;
        j["hosts"] = ordered_json::array();
        for (const auto& [value, name] : HOST_CHOICES) j["hosts"].push_back({{"value", value}, {"name", name}});
        j["depths"] = ordered_json::array();
        for (const auto& [value, name] : DEPTH_CHOICES) j["depths"].push_back({{"value", value}, {"name", name}});
        j["params"] = ordered_json::array();
        for (const ParamOption& o : session.Options()) {
            const hostsim::DeclaredParam& p = BySlot(session.Declared(), o.slot);
            ordered_json d;
            d["key"] = o.flag.substr(2);
            d["flag"] = o.flag;
            d["name"] = o.name;
            d["accepts"] = o.accepts;
            DescribeFor(d, p.described);
            d["default"] = ValueText(p, p.declared);
            d["value"] = ValueText(p, p.current);
            j["params"].push_back(d);
        }
        return j;
    }
};

namespace {

// The address to listen on, the request's limits checked as the options are.
std::string CheckedAddress(const PreviewRequest& request) {
    if (request.proxyWidth < 16 || request.proxyHeight < 16 || request.proxyWidth > 16384 || request.proxyHeight > 16384)
        throw UsageError("--proxy: each side from 16 to 16384");
    if (request.port < 0 || request.port > 65535) throw UsageError("--port: from 0 (a free port) to 65535");
    const std::string address = request.bind == "localhost" ? "127.0.0.1" : request.bind;
    if (!IsAddress(address, AF_INET) && !IsAddress(address, AF_INET6))
        throw UsageError("--bind: '" + request.bind + "' is not an address such as 127.0.0.1, ::1 or 0.0.0.0");
    CheckHostAndDepth(request.host, request.depth);
    return address;
}

// Where the page's render goes when no -o is given: beside the input, in its
// format where that can be written, else TIFF.
std::string DefaultOutput(const std::string& input) {
    const fs::path in(input);
    fs::path out = in.parent_path() / (in.stem().string() + "-drelmo" + in.extension().string());
    try {
        OutputFormatFor(out.string());
    } catch (const std::invalid_argument&) {
        out.replace_extension(".tif");
    }
    return out.string();
}

// The frame of a sequence the page shows: --frame, else the first on disk.
int64_t ShownFrame(const FramePattern& pattern, const PreviewRequest& request) {
    if (request.frame) return *request.frame;
    std::vector<int64_t> frames;
    try {
        frames = pattern.FramesOnDisk();
    } catch (const std::invalid_argument& e) {
        throw UsageError(e.what());
    }
    if (frames.empty()) throw std::runtime_error("no frames of " + request.input + " were found");
    return frames.front();
}

// A request refused before it reaches a route, and why; nothing for one let through.
std::optional<std::pair<int, std::string>> Refusal(const httplib::Request& req, const std::string& bindAddress,
                                                   int port, const std::string& secret) {
    const std::string host = req.get_header_value("Host");
    if (!HostAllowed(host, bindAddress, port)) return {{403, "the Host header does not name this server's address"}};
    if (req.method != "GET" && req.method != "HEAD") return {{405, "only GET is served"}};
    if (req.has_header("Transfer-Encoding") ||
        (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0"))
        return {{413, "no request takes a body"}};
    size_t headSize = req.target.size();
    for (const auto& [name, value] : req.headers) headSize += name.size() + value.size() + 4;
    if (req.headers.size() > 64 || headSize > 16384) return {{431, "more than 64 header fields or 16 KiB of head"}};
    // A page of any other origin, this machine's other ports included, is
    // another site's page: it may neither read nor change this one's frames.
    const std::string fetchSite = Lower(req.get_header_value("Sec-Fetch-Site"));
    if (fetchSite == "cross-site" || fetchSite == "same-site") return {{403, "a request from another site's page"}};
    if (req.has_header("Origin") && Lower(req.get_header_value("Origin")) != "http://" + Lower(host))
        return {{403, "a request from another origin's page"}};
    if (req.path.rfind("/api/", 0) == 0) {
        std::string token = req.get_param_value("token");
        if (token.empty()) token = req.get_header_value("X-Drelmo-Token");
        if (req.get_param_value_count("token") > 1 || !SameSecret(token, secret))
            return {{403, "the token of the address printed at the start is missing or wrong"}};
    }
    return std::nullopt;
}

void SetSecurityHeaders(httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("X-Frame-Options", "DENY");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("Content-Security-Policy",
                   "default-src 'self'; img-src 'self' blob: data:; frame-ancestors 'none'; form-action 'none'");
}

// Runs a route's work; a failure becomes the answer's status and text.
void Answer(httplib::Response& res, const std::function<void()>& work) {
    try {
        work();
    } catch (const BadRequest& e) {
        res.status = 400;
        res.set_content(e.what(), "text/plain");
    } catch (const Conflict& e) {
        res.status = 409;
        res.set_content(e.what(), "text/plain");
    } catch (const std::exception& e) {
        res.status = 500;
        res.set_content(e.what(), "text/plain");
    }
}

}  // namespace

PreviewServer::PreviewServer(PluginSession& session, const PreviewRequest& request)
    : impl_(std::make_unique<Impl>(session, request)),
      coalescer_([this](const PreviewSettings& s, uint64_t generation) {
          return impl_->RenderFrame(s, generation, false);
      }),
      fullCoalescer_([this](const PreviewSettings& s, uint64_t generation) {
          const std::lock_guard<std::mutex> one(impl_->fullRenders);
          return impl_->RenderFrame(s, generation, true);
      }) {
    Impl& m = *impl_;
    m.modulePath = session.Module().Path();
    m.threads = session.Threads();
    m.bindAddress = CheckedAddress(request);
    if (m.request.output.empty()) m.request.output = DefaultOutput(request.input);
    try {
        m.outputFormat = OutputFormatFor(m.request.output).name;
    } catch (const std::invalid_argument& e) {
        throw UsageError(e.what());
    }
    OpenInput();
    m.proxySession = std::make_unique<PluginSession>(m.modulePath, m.threads);
    m.fullSession = std::make_unique<PluginSession>(m.modulePath, m.threads);
    // Made here, so that the two sessions' renders only read the map itself.
    m.configured[m.proxySession.get()];
    m.configured[m.fullSession.get()];
    m.token = NewToken();
    ConfigureServer();
    AddRoutes();
}

void PreviewServer::OpenInput() {
    Impl& m = *impl_;
    const PreviewRequest& request = m.request;
    // A sequence shows one frame, and the command shown renders every frame on disk.
    std::error_code error;
    const auto pattern = fs::is_regular_file(request.input, error) ? std::nullopt : FramePattern::Parse(request.input);
    const auto outPattern = pattern ? FramePattern::Parse(request.output) : std::nullopt;
    m.readPath = request.input;
    m.shown = fs::path(request.input).filename().string();
    m.downloadName = fs::path(request.output).filename().string();
    if (request.frame && !pattern) throw UsageError("--frame needs an input with a frame number pattern");
    if (pattern) {
        if (!outPattern) throw UsageError("the input is a sequence, so the output needs a frame number pattern too");
        const int64_t frame = ShownFrame(*pattern, request);
        m.readPath = pattern->ForFrame(frame);
        m.shown += ", frame " + std::to_string(frame);
        m.downloadName = fs::path(outPattern->ForFrame(frame)).filename().string();
    }
    std::error_code unknown;
    m.readTime = fs::last_write_time(m.readPath, unknown);
    m.readSize = fs::file_size(m.readPath, unknown);
    m.file = ReadImageFile(m.readPath);
    m.formatName = m.file.format;
    if (m.file.images.size() > 1)
        m.note = "the file holds " + std::to_string(m.file.images.size()) +
                 " images; the page shows the first, the command and the download render them all";
    m.image = m.file.images.front();
    m.proxy = Proxy(m.image, request.proxyWidth, request.proxyHeight);
    m.info = m.Info();
}

void PreviewServer::ConfigureServer() {
    Impl& m = *impl_;
    httplib::Server& http = m.http;
    // A worker waits this long for each read of a request; a client that trickles
    // its head slower is dropped, and one that trickles faster holds only a thread
    // of its own (see ConnectionQueue).
    http.set_read_timeout(2, 0);
    http.set_write_timeout(5, 0);
    http.set_keep_alive_timeout(2);
    http.set_keep_alive_max_count(1000);
    // No route takes a body; one announced is refused before it is read.
    http.set_payload_max_length(0);
    http.new_task_queue = [] { return new ConnectionQueue(256); };
    http.set_socket_options([&m](int socket) {
        const int yes = 1;
        setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        m.listening = socket;
    });
    http.set_pre_routing_handler([&m](const httplib::Request& req, httplib::Response& res) {
        const auto refused = Refusal(req, m.bindAddress, m.port, m.token);
        if (!refused) return httplib::Server::HandlerResponse::Unhandled;
        res.status = refused->first;
        res.set_content("refused: " + refused->second, "text/plain");
        if (res.status == 405 || res.status == 413) res.set_header("Connection", "close");
        return httplib::Server::HandlerResponse::Handled;
    });
    http.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) { SetSecurityHeaders(res); });
}

void PreviewServer::AddRoutes() {
    Impl& m = *impl_;
    httplib::Server& http = m.http;
    const auto page = [&http](const char* route, const PageFile& served) {
        http.Get(route, [&served](const httplib::Request&, httplib::Response& res) {
            res.set_content(served.data, served.size, served.type);
        });
    };
    page("/", PAGE_INDEX_HTML);
    page("/preview.js", PAGE_PREVIEW_JS);
    page("/preview.css", PAGE_PREVIEW_CSS);
    http.Get("/api/info", [&m](const httplib::Request&, httplib::Response& res) {
        res.set_content(m.info.dump(-1, ' ', true), "application/json");
    });
    http.Get("/api/before", [&m](const httplib::Request& req, httplib::Response& res) {
        Answer(res, [&] {
            std::string size = "proxy";
            const PreviewSettings s = m.Parse(req.params, &size);
            res.set_content(m.Before(s, size == "full"), "application/octet-stream");
        });
    });
    http.Get("/api/pixel", [&m](const httplib::Request& req, httplib::Response& res) {
        Answer(res, [&] {
            httplib::Params rest = req.params;
            const auto take = [&](const char* key) {
                const auto found = rest.find(key);
                if (found == rest.end()) throw BadRequest(std::string(key) + ": missing");
                const uint64_t n = Impl::Count(key, found->second);
                rest.erase(found);
                return n;
            };
            const uint64_t x = take("x"), y = take("y");
            const PreviewSettings s = m.Parse(rest, nullptr);
            res.set_content(m.Pixel(s.client, s, x, y).dump(-1, ' ', true), "application/json");
        });
    });
    http.Get("/api/render", [this, &m](const httplib::Request& req, httplib::Response& res) {
        Answer(res, [&] {
            std::string size = "proxy";
            PreviewSettings s = m.Parse(req.params, &size);
            FrameCoalescer& queue = size == "full" ? fullCoalescer_ : coalescer_;
            const std::shared_ptr<const PreviewFrame> frame = queue.Request(std::move(s));
            res.status = frame->status;
            res.set_content(frame->body, frame->status == 200 ? "application/octet-stream" : "text/plain");
        });
    });
    http.Get("/api/download", [&m](const httplib::Request& req, httplib::Response& res) {
        Answer(res, [&] {
            const PreviewSettings s = m.Parse(req.params, nullptr);
            const std::lock_guard<std::mutex> one(m.fullRenders);
            res.set_content(m.Download(s), "application/octet-stream");
            std::string name = m.downloadName;
            for (char& c : name)
                if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) c = '_';
            res.set_header("Content-Disposition", "attachment; filename=\"" + name + "\"");
        });
    });
}

PreviewServer::~PreviewServer() { Stop(); }

namespace {

// Why the address and port cannot be bound, in the system's words.
std::string BindFailure(const std::string& address, int port) {
    sockaddr_storage where{};
    socklen_t size = 0;
    const bool v6 = address.find(':') != std::string::npos;
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&where);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(uint16_t(port));
        inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
        size = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&where);
        a->sin_family = AF_INET;
        a->sin_port = htons(uint16_t(port));
        inet_pton(AF_INET, address.c_str(), &a->sin_addr);
        size = sizeof *a;
    }
    const int probe = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return std::strerror(errno);
    const int yes = 1;
    setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    const int bound = bind(probe, reinterpret_cast<sockaddr*>(&where), size);
    const int error = errno;
    close(probe);
    if (bound == 0) return port == 0 ? "no free port could be bound" : "the port cannot be listened on";
    if (error == EADDRNOTAVAIL) return "not an address of this machine";
    return std::strerror(error);
}

}  // namespace

int PreviewServer::Bind() {
    Impl& m = *impl_;
    if (m.request.port == 0) {
        m.port = m.http.bind_to_any_port(m.bindAddress);
        if (m.port < 0) throw std::runtime_error("--bind " + m.bindAddress + ": " + BindFailure(m.bindAddress, 0));
    } else {
        if (!m.http.bind_to_port(m.bindAddress, m.request.port))
            throw std::runtime_error("--bind " + m.bindAddress + " --port " + std::to_string(m.request.port) + ": " +
                                     BindFailure(m.bindAddress, m.request.port));
        m.port = m.request.port;
    }
    // The library listens with a backlog of 5; a page opens several connections at
    // once, and a connection past the backlog waits a second to try again.
    if (m.listening >= 0) listen(m.listening, SOMAXCONN);
    return m.port;
}

void PreviewServer::Serve() { impl_->http.listen_after_bind(); }

bool PreviewServer::Running() const { return impl_->http.is_running(); }

void PreviewServer::Stop() {
    if (impl_) impl_->http.stop();
}

std::string PreviewServer::Url() const {
    const std::string& a = impl_->bindAddress;
    const std::string shown = IsWildcard(a) ? (a == "::" ? "::1" : "127.0.0.1") : a;
    const bool v6 = shown.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + shown + "]" : shown) + ":" + std::to_string(impl_->port) + "/?token=" + impl_->token;
}

const std::string& PreviewServer::Token() const { return impl_->token; }

namespace {

// How the command shown starts the tool: by its name where that finds this very
// program on PATH (as when it runs installed), else by its own path.
std::string ThisProgram() {
    std::error_code error;
    const fs::path self = fs::canonical("/proc/self/exe", error);
    if (error) return "drelmo";
    const char* path = std::getenv("PATH");
    std::string folders = path ? path : "";
    for (size_t start = 0; start <= folders.size();) {
        const size_t end = std::min(folders.find(':', start), folders.size());
        const std::string folder = folders.substr(start, end - start);
        start = end + 1;
        if (folder.empty()) continue;
        const fs::path found = fs::canonical(fs::path(folder) / self.filename(), error);
        if (error) continue;
        // The first on PATH is the one a shell runs.
        return found == self ? self.filename().string() : self.string();
    }
    return self.string();
}

}  // namespace

int RunPreview(PluginSession& session, const PreviewRequest& given) {
    std::unique_ptr<PreviewServer> server;
    PreviewRequest request = given;
    if (request.program.empty()) request.program = ThisProgram();
    try {
        server = std::make_unique<PreviewServer>(session, request);
        server->Bind();
    } catch (const std::exception&) {
        return RenderFailed();
    }
    if (!IsLoopback(request.bind == "localhost" ? "127.0.0.1" : request.bind))
        Say("warning: serving on " + request.bind +
            ", which other machines can reach; the page and the image are open to anyone there");
    std::printf("%s\n", server->Url().c_str());
    std::fflush(stdout);
    if (!request.quiet) Say("serving " + request.input + " at " + server->Url() + "; Ctrl-C ends it");

    // The first stop signal ends the server; requests in flight are answered.
    const AllowCleanStop cleanStop;
    std::atomic<bool> served{false};
    std::thread watcher([&] {
        // Asked again until the server has stopped: a stop asked before it listens
        // would otherwise be lost.
        while (!served) {
            if (StopSignal()) server->Stop();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    server->Serve();
    served = true;
    watcher.join();
    server.reset();
    if (!request.quiet) Say("preview stopped");
    return 0;
}

}  // namespace drelmo_cli
