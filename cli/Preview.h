// drelmo preview: a small web server on this machine and a page served from the
// binary, to tune the effect live in a browser and copy the `drelmo render` command
// line that gives the frame on screen.
//
// The server serves the one image it was started with, read once. For interaction
// it renders a proxy of the image, scaled once to fit the proxy size; "render full"
// and the download render the image itself. Every render goes through the plug-in
// module exactly as `drelmo render` does: a session made with the same option texts
// the command line shows, the same world choice, the same conversions. The page
// receives the rendered world as 8-bit RGBA, converted as an 8-bit output file is
// (cli/Images.h), so for an 8-bit file the bytes on screen at full size are the
// bytes `drelmo render` writes.
//
// Routes (all GET; values in the query, as the command line's option texts):
//   /  /preview.js  /preview.css   the page
//   /api/info                       the image and what the plug-in declares (JSON)
//   /api/before?host&depth&size     the input as the chosen world holds it
//   /api/render?host&depth&size&PARAM=VALUE...   the rendered frame
//   /api/download?host&depth&PARAM=VALUE...      the full-size result as a file
// `size` is proxy (the default) or full. Frames come as a 4-byte little-endian
// length, that many bytes of JSON (generation, width, height, command, curve...),
// then width * height RGBA bytes. A value the options would refuse gets a 400 with
// the option's reason; a request whose Host header is not an address the server
// serves gets a 403 (against DNS rebinding).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/Images.h"
#include "cli/PluginSession.h"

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
};

// Settings of one frame: the host and depth choices and the parameter values as
// option texts, checked, in declaration order, only those given.
struct PreviewSettings {
    std::string host = "auto", depth = "auto";
    std::vector<std::pair<ParamOption, std::string>> values;
};

// The answer to a frame request: its HTTP status and body.
struct PreviewFrame {
    uint64_t generation = 0;  // of the settings it shows
    int status = 200;
    std::string body;
};

// Renders only the newest settings: a request that arrives while a render runs
// waits, and when the render ends, the newest settings waiting render next; every
// request is answered with the first frame whose settings are as new as its own or
// newer. At most one render runs at a time.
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
    std::optional<std::pair<uint64_t, PreviewSettings>> pending_;
    std::shared_ptr<const PreviewFrame> latest_;
};

// True for 127.0.0.0/8 and ::1.
bool IsLoopback(const std::string& address);
// The Host header's check: `host` names the address the server serves at `port`
// (localhost and the loopback addresses when it serves loopback, any address
// literal when it serves every address).
bool HostAllowed(const std::string& host, const std::string& bound, int port);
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
    std::string Url() const;
    uint64_t Renders() const { return coalescer_.Renders(); }

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    FrameCoalescer coalescer_;
};

// The preview command: serves until SIGINT, SIGTERM or SIGHUP. Returns the exit
// status: 0 after a stop signal, 1 when the image cannot be read or the address
// not bound, 2 for a usage mistake.
int RunPreview(PluginSession& session, const PreviewRequest& request);

}  // namespace drelmo_cli
