// drelmo preview: a small web server on this machine and a page served from the
// binary, to tune the effect live in a browser and copy the `drelmo render` command
// line that gives the frame on screen.
//
// The server serves the one image it was started with, read once. For interaction
// it renders a proxy of the image, scaled once to fit the proxy size; "render full"
// and the download render the image itself. Every render goes through the plug-in
// module exactly as `drelmo render` does: a session given the option texts the
// command line shows (each other parameter set to its declared default), the same
// world choice, the same conversions. The server keeps two sessions, one for the
// proxy and one for full-size work, so that their hosts and pools are made once. The page
// receives the rendered world as 8-bit RGBA, converted as an 8-bit output file is
// (cli/render/Worlds.h), so for an 8-bit file the bytes on screen at full size are the
// bytes `drelmo render` writes.
//
// Routes (all GET; values in the query, as the command line's option texts):
//   /  /preview.js  /preview.css   the page
//   /api/info                       the image and what the plug-in declares (JSON)
//   /api/before?host&depth&size&exposure&view   the input as the chosen world holds it
//   /api/render?host&depth&size&exposure&view&client&seq&PARAM=VALUE...   the rendered frame
//   /api/pixel?x&y                  the last proxy frame's pixel in the world's units
//   /api/download?host&depth&PARAM=VALUE...      the full-size result as a file
// `size` is proxy (the default) or full; `exposure` brightens the 8-bit view by
// that many stops and changes nothing rendered; `view=WxH` sends a frame larger than
// that room reduced to fit it (each pixel the mean of those it covers), the render
// itself unchanged; `client` and `seq` name a page and
// its numbering of its own settings, and come back in the frame. Frames come as a
// 4-byte little-endian length, that many bytes of JSON (generation, client, seq,
// the settings, width, height, command...), the width * height RGBA bytes, then
// the curve as little-endian float32 pairs. A value the options would refuse gets
// a 400 with the option's reason.
//
// Only this machine's user should reach it, and no page but its own drive it:
// every /api route wants the token of the address printed at the start (compared
// in constant time); a Host header that is not an address served (DNS rebinding),
// Sec-Fetch-Site cross-site or same-site and a foreign Origin get a 403; methods
// but GET and HEAD a 405, any request body a 413 before it is read, a head of
// more than 64 fields or 16 KiB a 431. A worker waits at most two seconds for each
// read of a client's request, and the workers grow with the connections open
// (up to 256), so slow clients cannot starve the page.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/media/Images.h"
#include "cli/render/PluginSession.h"

namespace drelmo_cli {

struct PreviewRequest {
    std::string input;  // an image file, or a sequence such as shot.####.exr
    std::optional<int64_t> frame;  // of a sequence; default the first on disk
    std::string output;  // named in the command shown; default INPUT-drelmo.EXT beside it
    std::string bind = "127.0.0.1";
    int port = 0;  // 0: a free port
    int proxyWidth = 1920, proxyHeight = 1080;
    std::string host = "auto", depth = "auto";
    bool quiet = false;
    std::string program;  // that starts the command shown; default "drelmo"
};

// Settings of one frame: the host and depth choices and the parameter values as
// option texts, checked, in declaration order, only those given.
struct PreviewSettings {
    std::string host = "auto", depth = "auto";
    std::vector<std::pair<ParamOption, std::string>> values;
    double exposure = 0;  // stops, of the 8-bit view only
    int viewWidth = 0, viewHeight = 0;  // the view's room, if the frame is sent smaller
    std::string client;   // the page that asked; frames of one never answer another
    uint64_t seq = 0;     // that page's number for these settings
};

// The answer to a frame request: its HTTP status and body.
struct PreviewFrame {
    uint64_t generation = 0;  // of the settings it shows
    int status = 200;
    std::string body;
};

// Renders only the newest settings of each client: a request that arrives while a
// render runs waits, replacing the same client's older settings still waiting, and
// is answered with the frame of its own settings or of that client's newer ones,
// never another client's. At most one render runs at a time; the client whose
// settings have waited longest renders next.
class FrameCoalescer {
public:
    using Render = std::function<PreviewFrame(const PreviewSettings&, uint64_t generation)>;
    explicit FrameCoalescer(Render render) : render_(std::move(render)) {}

    std::shared_ptr<const PreviewFrame> Request(PreviewSettings settings);
    uint64_t Requests() const;  // made so far, answered or waiting
    uint64_t Renders() const;

private:
    Render render_;
    mutable std::mutex mutex_;
    std::condition_variable done_;
    bool busy_ = false;
    uint64_t submitted_ = 0;
    uint64_t renders_ = 0;
    // Where the waiting requests of one client's settings find their frame.
    struct Slot {
        std::shared_ptr<const PreviewFrame> frame;
    };
    struct Waiting {
        uint64_t generation;
        PreviewSettings settings;
        std::shared_ptr<Slot> slot;
    };
    std::map<std::string, Waiting> pending_;  // by client
};

// True for 127.0.0.0/8 and ::1.
bool IsLoopback(const std::string& address);
// The Host header's check: `host` names the address the server serves at `port`
// (localhost and the loopback addresses when it serves loopback, any address
// literal when it serves every address).
bool HostAllowed(const std::string& host, const std::string& bound, int port);
// True when the two texts are equal, in a time that depends only on their lengths.
bool SameSecret(const std::string& a, const std::string& b);
// A word for a POSIX shell: as it is when it needs no quoting, else in single quotes.
std::string ShellWord(const std::string& word);

class PreviewServer {
public:
    // Reads the image and makes its proxy. Throws UsageError for a bad request,
    // std::runtime_error when the image cannot be read.
    PreviewServer(PluginSession& session, const PreviewRequest& request);
    ~PreviewServer();
    PreviewServer(const PreviewServer&) = delete;
    PreviewServer& operator=(const PreviewServer&) = delete;

    // Binds the address; returns the port. Throws std::runtime_error.
    int Bind();
    // Answers requests until Stop().
    void Serve();
    void Stop();
    bool Running() const;
    // The address to open, with the token.
    std::string Url() const;
    const std::string& Token() const;
    uint64_t Renders() const { return coalescer_.Renders() + fullCoalescer_.Renders(); }

    struct Impl;

private:
    // The steps of construction: the image read, the server's limits and guard, its routes.
    void OpenInput();
    void ConfigureServer();
    void AddRoutes();

    std::unique_ptr<Impl> impl_;
    FrameCoalescer coalescer_;      // proxy frames
    FrameCoalescer fullCoalescer_;  // full-size frames, queued apart from the proxy's
};

// The preview command: serves until SIGINT, SIGTERM or SIGHUP. Returns the exit
// status: 0 after a stop signal, 1 when the image cannot be read or the address
// not bound, 2 for a usage mistake.
int RunPreview(PluginSession& session, const PreviewRequest& request);

}  // namespace drelmo_cli
