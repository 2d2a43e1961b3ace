/*
 * Routes FFmpeg's process-wide log callback to the one active MovieLog, which strips, counts and
 * prints the messages and remembers the first damage. Two locks are taken in a fixed order:
 * g_activeLock around the whole callback, then the object's own mutex_ inside Take.
 */
#include "cli/movie/MovieLog.h"

extern "C" {
#include <libavutil/log.h>
}

#include <cstdio>

#include "cli/system/Console.h"

namespace drelmo_cli {

namespace {

// Held for the whole of a callback, so the destructor cannot finish while another thread is still
// inside Take.
std::mutex g_activeLock;
MovieLog* g_active = nullptr;

void Callback(void* context, int level, const char* format, va_list arguments) {
    const std::lock_guard<std::mutex> lock(g_activeLock);
    if (g_active)
        g_active->Take(context, level, format, arguments);
    else
        av_log_default_callback(context, level, format, arguments);
}

// FFmpeg's logging contexts start with a pointer to their AVClass. Its get_category, where set, is
// asked first because it can answer for the single object.
AVClassCategory CategoryOf(void* context) {
    const AVClass* type = context ? *static_cast<const AVClass**>(context) : nullptr;
    if (!type) return AV_CLASS_CATEGORY_NA;
    return type->get_category ? type->get_category(context) : type->category;
}

}  // namespace

// Keep one at a time: a second would take over g_active, and its destructor would clear it.
MovieLog::MovieLog() {
    const std::lock_guard<std::mutex> lock(g_activeLock);
    g_active = this;
    av_log_set_callback(Callback);
}

MovieLog::~MovieLog() {
    {
        const std::lock_guard<std::mutex> lock(g_activeLock);
        g_active = nullptr;
        av_log_set_callback(av_log_default_callback);
    }
    // No callback can reach this object any more, so seen_ is read without mutex_.
    for (const auto& [format, message] : seen_)
        if (message.count > 1)
            Say(message.first + " (and " + std::to_string(message.count - 1) +
                (message.count == 2 ? " more time like it)" : " more times like it)"));
}

std::string MovieLog::DecoderDamage() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return decoderDamage_;
}

std::string MovieLog::DemuxerDamage() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return demuxerDamage_;
}

void MovieLog::Take(void* context, int level, const char* format, va_list arguments) {
    // Lower levels are more severe, so this drops whatever is milder than FFmpeg's current log
    // level.
    if (level > av_log_get_level()) return;
    char line[1024];
    int prefix = 1;
    av_log_format_line2(context, level, format, arguments, line, sizeof line, &prefix);
    // "[hevc @ 0x55d0c1e2a040] ..." names the context by its address, which differs
    // between frame threads: the same message is the same text without it.
    std::string text = line;
    // "[hevc @ 0x55d0c1e2a040] text" becomes "[hevc] text".
    if (const size_t at = text.find(" @ 0x"); at != std::string::npos)
        if (const size_t end = text.find(']', at); end != std::string::npos) text.erase(at, end - at);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text.empty()) return;
    const std::lock_guard<std::mutex> lock(mutex_);
    if (level <= AV_LOG_ERROR) {
        const AVClassCategory category = CategoryOf(context);
        std::string* damage = category == AV_CLASS_CATEGORY_DECODER   ? &decoderDamage_
                              : category == AV_CLASS_CATEGORY_DEMUXER ? &demuxerDamage_
                                                                      : nullptr;
        // Later errors often follow from the first, so the first one is kept.
        if (damage && damage->empty()) *damage = text;
    }
    // A message is the same whatever numbers it carries ("ac tex damaged %d, %d"
    // comes once for each slice of a damaged frame): it is shown the first time,
    // and counted.
    const std::string key = text.substr(0, text.find(']') + 1) + format;
    const auto it = seen_.try_emplace(key, Message{text, 0}).first;
    // The count starts at 0, so the first arrival makes it 1 and prints. After five arrivals the
    // destructor reports 4 more.
    if (++it->second.count == 1) std::fprintf(stderr, "%s\n", text.c_str());
}

}  // namespace drelmo_cli
