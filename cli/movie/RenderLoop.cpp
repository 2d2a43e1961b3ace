#include "cli/movie/RenderLoop.h"

#include <filesystem>
#include <string>
#include <system_error>

#include "cli/movie/Encode.h"
#include "cli/render/Worlds.h"
#include "cli/system/Console.h"
#include "cli/system/Signals.h"

namespace drelmo_cli {

RenderLoop::RenderLoop(PluginSession& session, const RenderRequest& request, hostsim::PixelLayout layout,
                       const Conversions& conversions, Pictures& pictures, Pipes& pipes, const Source& source,
                       const Destination& out, const Window& window, const FrameFiles* files)
    : session_(session),
      request_(request),
      layout_(layout),
      conversions_(conversions),
      pictures_(pictures),
      pipes_(pipes),
      source_(source),
      out_(out),
      files_(files),
      first_(window.first),
      videoShift_(av_rescale_q(window.origin, MICROSECONDS, source.stream->time_base)),
      frameNumber_(window.first - 1) {}

void RenderLoop::Run() {
    std::error_code error;
    for (std::optional<PipeItem> item; !StopSignal() && (item = pipes_.decoded.Pop());) {
        if (item->packet) {
            if (!pipes_.encodable.Push(std::move(*item))) break;
            continue;
        }
        if (files_ && request_.skipExisting && std::filesystem::exists(files_->pattern.ForFrame(frameNumber_ + 1), error)) {
            ++frameNumber_;
            ++skipped_;
            pictures_.Give(std::move(item->picture));
            continue;
        }
        if (!Render(*item)) break;
        ++written_;
        ShowProgress(size_t(written_));
    }
}

// The frame rendered and passed on; false where the next stage has ended.
bool RenderLoop::Render(PipeItem& item) {
    FileImage& picture = *item.picture;
    // The worlds are made once and reused for every frame; the rendered frame
    // goes back into its picture.
    if (!worlds_) worlds_.emplace(WorldFor(picture, layout_), WorldFor(picture, layout_));
    FillWorld(picture, worlds_->first, &session_.WorkPool());
    RenderWorld(session_, request_.input + " frame " + std::to_string(first_ + written_), worlds_->first,
                worlds_->second);
    ++frameNumber_;
    if (!files_) return ToEncoder(item);
    PipeItem file = FrameFile(*files_, worlds_->second, frameNumber_, request_.written, &session_.WorkPool());
    pictures_.Give(std::move(item.picture));
    return pipes_.encodable.Push(std::move(file));
}

bool RenderLoop::ToEncoder(PipeItem& item) {
    PipeItem next;
    if (conversions_.Changes()) {
        // The picture given stays beside the one rendered: the output is the
        // change between them.
        next.rendered = pictures_.Take();
        FillImage(worlds_->second, *next.rendered, &session_.WorkPool());
        if (!conversions_.SameSamples()) FillImage(worlds_->first, *item.picture, &session_.WorkPool());
    } else {
        FillImage(worlds_->second, *item.picture, &session_.WorkPool());
    }
    // Converted for the encoder here, so that its own thread only feeds it frames:
    // a frame-threaded encoder keeps all its threads busy only if fed at once.
    next.frame = EncoderFrame(*out_.encoder, *item.frame, source_.stream->time_base, videoShift_);
    conversions_.ToEncoder(*item.frame, *item.picture, next.rendered.get(), *next.frame, &session_.WorkPool());
    pictures_.Give(std::move(item.picture));
    if (next.rendered) pictures_.Give(std::move(next.rendered));
    return pipes_.encodable.Push(std::move(next));
}

}  // namespace drelmo_cli
