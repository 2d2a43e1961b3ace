// FFmpeg's own messages while a movie renders.
//
// The libraries print errors from any of their threads (a frame-threaded decoder
// reports a damaged frame from the thread that decoded it, and may hand back no
// error at all); one damaged frame of some codecs prints hundreds of lines. While a
// MovieLog exists, every message at error level or worse is shown once, with a
// count of its repeats at the end, and the errors of demuxers and decoders are
// kept as a report of damage in the file.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace drelmo_cli {

class MovieLog {
public:
    MovieLog();
    ~MovieLog();  // says how often each repeated message came, and restores FFmpeg's own log
    MovieLog(const MovieLog&) = delete;
    MovieLog& operator=(const MovieLog&) = delete;

    // The first damage that a decoder, or a demuxer, reported, "" if none: its
    // errors while the movie is opened and probed count too (a stream that starts
    // without the headers its first pictures need).
    std::string DecoderDamage() const;
    std::string DemuxerDamage() const;

    // Called by FFmpeg on any thread.
    void Take(void* context, int level, const char* format, va_list arguments);

private:
    mutable std::mutex mutex_;
    struct Message {
        std::string first;  // as it was first shown
        size_t count;
    };
    std::map<std::string, Message> seen_;  // by the context's name and the message's format
    std::string decoderDamage_, demuxerDamage_;
};

}  // namespace drelmo_cli
