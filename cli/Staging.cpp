#include "cli/Staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace drelmo_cli {

namespace {

namespace fs = std::filesystem;

// The temporaries that exist, for a signal handler: a slot is claimed (1) while its
// path is copied in, and live (2) from then until the file is renamed or removed.
// A handler reads only live slots.
constexpr int SLOTS = 64;
struct Slot {
    std::atomic<int> state{0};
    char path[PATH_MAX];
};
Slot g_slots[SLOTS];
std::atomic<unsigned> g_counter{0};

int ListTemporary(const std::string& path) {
    if (path.size() >= PATH_MAX) return -1;
    for (int i = 0; i < SLOTS; ++i) {
        int free = 0;
        if (g_slots[i].state.compare_exchange_strong(free, 1)) {
            std::memcpy(g_slots[i].path, path.c_str(), path.size() + 1);
            g_slots[i].state.store(2);
            return i;
        }
    }
    return -1;
}

void UnlistTemporary(int slot) {
    if (slot >= 0) g_slots[slot].state.store(0);
}

// The file a write to `path` replaces: `path` itself, or where its chain of
// symbolic links ends (which may not exist yet).
fs::path ThroughLinks(const fs::path& path) {
    fs::path p = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
        std::error_code error;
        const fs::path link = fs::read_symlink(p, error);
        if (error) return p;
        p = link.is_absolute() ? link : p.parent_path() / link;
    }
    return p;
}

}  // namespace

std::string SystemReason(int error) { return std::generic_category().message(error); }

StagedFile::StagedFile(const std::string& target) : target_(target) {
    const fs::path resolved = ThroughLinks(target);
    resolved_ = resolved.string();
    struct stat st;
    if (stat(resolved_.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) Fail("", EISDIR);
    // Hidden, marked as this tool's, and with the target's extension, for writers
    // that choose their format by name.
    std::string stem(".");
    stem.append(resolved.stem().string()).append(".drelmo-").append(std::to_string(getpid())).append("-");
    for (;;) {
        const std::string name = stem + std::to_string(g_counter++) + resolved.extension().string();
        temporary_ = (resolved.parent_path() / name).string();
        // Listed before it exists, so no moment passes with an unlisted temporary.
        slot_ = ListTemporary(temporary_);
        fd_ = open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd_ >= 0) break;
        const int error = errno;
        UnlistTemporary(slot_);
        slot_ = -1;
        if (error != EEXIST) {
            temporary_.clear();
            Fail("", error);
        }
    }
}

StagedFile::~StagedFile() {
    if (!committed_) Discard();
}

void StagedFile::Discard() noexcept {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    if (!temporary_.empty()) unlink(temporary_.c_str());
    UnlistTemporary(slot_);
    slot_ = -1;
    temporary_.clear();
}

void StagedFile::Fail(const std::string& what, int error) {
    Discard();
    throw std::runtime_error(target_ + ": " + (what.empty() ? "" : what + ": ") + SystemReason(error));
}

void StagedFile::Write(const void* data, size_t size) {
    if (fd_ < 0) throw std::logic_error("write to a finished staged file");
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = write(fd_, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) Fail("", errno);
        if (n == 0) Fail("", EIO);
        bytes += n;
        size -= size_t(n);
    }
}

void StagedFile::Finish() {
    if (fd_ < 0) {
        if (temporary_.empty()) throw std::logic_error("finish of a discarded staged file");
        return;
    }
    // A replaced file keeps its permissions and, where allowed, its owner.
    struct stat old;
    if (stat(resolved_.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
        if (fchmod(fd_, old.st_mode & 07777) != 0) Fail("", errno);
        struct stat now;
        if (fstat(fd_, &now) == 0 && (now.st_uid != old.st_uid || now.st_gid != old.st_gid)) {
            if (fchown(fd_, old.st_uid, old.st_gid) == 0) {
                if (fchmod(fd_, old.st_mode & 07777) != 0) Fail("", errno);
            }
        }
    }
    // A writer that opened the temporary by name wrote into the same file.
    if (fsync(fd_) != 0) Fail("", errno);
    const int fd = fd_;
    fd_ = -1;
    if (close(fd) != 0) Fail("", errno);
}

void StagedFile::Commit() {
    Finish();
    if (rename(temporary_.c_str(), resolved_.c_str()) != 0) Fail("", errno);
    committed_ = true;
    UnlistTemporary(slot_);
    slot_ = -1;
    // The rename itself reaches the disk with the folder.
    const fs::path folder = fs::path(resolved_).parent_path();
    const int dir = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
}

void WriteFileWhole(const std::string& target, const void* data, size_t size) {
    StagedFile file(target);
    file.Write(data, size);
    file.Commit();
}

void RemoveStagedFiles() noexcept {
    for (Slot& slot : g_slots)
        if (slot.state.load() == 2) unlink(slot.path);
}

}  // namespace drelmo_cli
