// The decoding thread's stage: the movie's packets read in order, the video's
// decoded, checked for frames lost and converted into the effect's pictures at the
// opened size, and passed on with the other streams' packets that the output keeps.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "cli/movie/Convert.h"
#include "cli/movie/Demux.h"
#include "cli/movie/Handles.h"
#include "cli/movie/MovieLog.h"
#include "cli/movie/MovieOutcome.h"
#include "cli/movie/Mux.h"
#include "cli/movie/Pipe.h"
#include "cli/render/Render.h"

namespace drelmo_cli {

class DecodeStage {
public:
    // The frames of `window` go on; `out` tells where the other streams' packets
    // go (for a sequence of files, nowhere).
    DecodeStage(Source& source, Destination& out, const Window& window, const Declared& declared,
                const Conversions& conversions, Pictures& pictures, Pipes& pipes, const MovieLog& log,
                const RenderRequest& request);

    // The thread's work: ends on a failure, a stop or an exception of its own, and
    // closes the decoded pipe so that the other stages end too.
    void Run();

    // After Run: why decoding stopped early, naming the frame ("" if it did not),
    // what was read, and the packets of streams that appeared after opening, by
    // stream.
    const std::string& Failure() const { return failure_; }
    const Tally& Read() const { return tally_; }
    const std::map<int, int64_t>& LateStreams() const { return lateStreams_; }

private:
    void Decode();
    bool Stop(const std::string& why);
    bool Take(AVPacket& packet);
    bool DecodePacket(AVPacket& packet);
    bool PassPacket(AVPacket& packet, const AVStream& from, int to);
    bool Receive();
    void CarryTail();
    bool Check(const AVFrame& frame);
    void NoteChange(const AVFrame& frame);
    bool Pass(AVFrame& frame);

    Source& source_;
    Destination& out_;
    const Window& window_;
    const bool constantRate_;
    const Conversions& conversions_;
    Pictures& pictures_;
    Pipes& pipes_;
    const MovieLog& log_;
    const RenderRequest& request_;
    Resizer resizer_;
    const int64_t movieStart_, videoStart_;

    Packet packet_;
    Frame decoded_;
    Tally tally_;
    int64_t number_ = 0;                  // frames decoded
    int64_t damagedFrame_ = 0;            // the frame being decoded when the log first told of damage
    int64_t previousAt_ = AV_NOPTS_VALUE; // the latest frame's time so far
    bool windowDone_ = false;             // the window's last frame is passed on
    std::set<std::string> changes_;       // the pictures the video changed to, told once each
    std::string failure_;
    std::map<int, int64_t> lateStreams_;
};

}  // namespace drelmo_cli
