#include "cli/system/Staging.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "cli/system/Console.h"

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
        if (fd_ >= 0) {
            // The lock tells a sweep in another process, on this machine or another
            // that shares the folder, that the temporary is in use. It lives on a
            // descriptor of its own so that closing the written one keeps it; where
            // the filesystem has no locks, the process named in the file name is
            // what a sweep goes by.
            if (flock(fd_, LOCK_EX | LOCK_NB) == 0) lock_ = fcntl(fd_, F_DUPFD_CLOEXEC, 0);
            break;
        }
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
    ReleaseLock();
    UnlistTemporary(slot_);
    slot_ = -1;
    temporary_.clear();
}

void StagedFile::ReleaseLock() noexcept {
    if (lock_ >= 0) close(lock_);
    lock_ = -1;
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
    ReleaseLock();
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

namespace {

// The digits of a decimal number that starts at `at`, without leading zeros,
// up to `most` digits; its value, and `at` moved past it.
std::optional<uint64_t> Decimal(const std::string& text, size_t& at, size_t most) {
    size_t end = at;
    while (end < text.size() && end - at < most + 1 && text[end] >= '0' && text[end] <= '9') ++end;
    if (end == at || end - at > most || (text[at] == '0' && end - at > 1)) return std::nullopt;
    uint64_t value = 0;
    for (size_t i = at; i < end; ++i) value = value * 10 + uint64_t(text[i] - '0');
    at = end;
    return value;
}

// The process a temporary's name gives, for names made exactly as StagedFile makes
// them: "." NAME ".drelmo-" PID "-" N, then the target's extension if it has one.
std::optional<pid_t> TemporaryProcess(const std::string& name) {
    static const std::string MARK = ".drelmo-";
    const size_t mark = name.rfind(MARK);
    if (name.empty() || name[0] != '.' || mark == std::string::npos || mark < 2) return std::nullopt;
    size_t at = mark + MARK.size();
    const auto pid = Decimal(name, at, 10);
    if (!pid || *pid == 0 || *pid > uint64_t(INT_MAX) || at >= name.size() || name[at++] != '-') return std::nullopt;
    const auto counter = Decimal(name, at, 10);
    if (!counter || *counter > UINT_MAX) return std::nullopt;
    if (at < name.size() && (name[at] != '.' || name.find('.', at + 1) != std::string::npos)) return std::nullopt;
    return pid_t(*pid);
}

// A program's name as /proc gives it: the file of its executable, without the mark
// of a file replaced since it started.
std::string ProgramName(const std::string& exe) {
    std::string name = fs::path(exe).filename().string();
    static const std::string REPLACED = " (deleted)";
    if (name.size() > REPLACED.size() && name.compare(name.size() - REPLACED.size(), REPLACED.size(), REPLACED) == 0)
        name.resize(name.size() - REPLACED.size());
    return name;
}

std::string ExecutableOf(const std::string& process) {
    char link[PATH_MAX];
    const ssize_t n = readlink(("/proc/" + process + "/exe").c_str(), link, sizeof link - 1);
    return n > 0 ? ProgramName(std::string(link, size_t(n))) : std::string();
}

// Whether the process is alive and is this tool. A process number taken since by
// another program, or a process that has ended but is not yet reaped, is not. What
// cannot be told counts as this tool, so that the file stays.
bool RunsThisTool(pid_t pid) {
    if (kill(pid, 0) != 0 && errno == ESRCH) return false;
    const std::string process = std::to_string(pid);
    std::string stat;
    std::getline(std::ifstream("/proc/" + process + "/stat"), stat);
    const size_t close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') return false;
    static const std::string own = ExecutableOf("self");
    const std::string exe = ExecutableOf(process);
    if (!exe.empty()) return exe == "drelmo" || exe == own;
    // Another user's process hides its executable; its name (cut to 15 bytes) shows.
    std::string comm;
    if (!std::getline(std::ifstream("/proc/" + process + "/comm"), comm)) return true;
    return comm == "drelmo" || comm == own.substr(0, 15);
}

// Removes the file if it is a stale temporary of this user's; whether it did.
bool RemoveIfStale(int dir, const std::string& name, pid_t pid) {
    struct stat named;
    if (fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode) ||
        named.st_uid != geteuid())
        return false;
    if (pid == getpid() || RunsThisTool(pid)) return false;
    const int fd = openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    bool removed = false;
    struct stat opened;
    // Held while the file is removed, so no run can take it up meanwhile; a
    // filesystem without locks leaves the process's name to decide.
    const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0 || (errno != EWOULDBLOCK && errno != EINTR);
    if (free && fstat(fd, &opened) == 0 && opened.st_dev == named.st_dev && opened.st_ino == named.st_ino)
        removed = unlinkat(dir, name.c_str(), 0) == 0;
    close(fd);
    return removed;
}

}  // namespace

void SweepStaleTemporaries(const std::string& outputPath, bool quiet) {
    const fs::path parent = ThroughLinks(outputPath).parent_path();
    const std::string folder = parent.empty() ? "." : parent.string();
    const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    struct stat st;
    static std::mutex mutex;
    static std::set<std::pair<dev_t, ino_t>> swept;
    {
        const std::lock_guard<std::mutex> hold(mutex);
        if (fstat(dir, &st) != 0 || !swept.insert({st.st_dev, st.st_ino}).second) {
            close(dir);
            return;
        }
    }
    DIR* listing = fdopendir(dir);
    if (!listing) {
        close(dir);
        return;
    }
    std::vector<std::string> candidates, removed;
    while (const dirent* entry = readdir(listing)) {
        const std::string name = entry->d_name;
        if (TemporaryProcess(name)) candidates.push_back(name);
    }
    for (const std::string& name : candidates)
        if (RemoveIfStale(dirfd(listing), name, *TemporaryProcess(name))) removed.push_back(name);
    closedir(listing);
    if (removed.empty() || quiet) return;
    std::sort(removed.begin(), removed.end());
    constexpr size_t SHOWN = 3;
    std::string names;
    for (size_t i = 0; i < removed.size() && i < SHOWN; ++i) names += (i ? ", " : "") + removed[i];
    if (removed.size() > SHOWN) names += " and " + std::to_string(removed.size() - SHOWN) + " more";
    Say("removed " + std::to_string(removed.size()) + (removed.size() == 1 ? " temporary" : " temporaries") +
        " left in " + folder + " by runs that ended (" + names + ")");
}

void RemoveStagedFiles() noexcept {
    for (Slot& slot : g_slots)
        if (slot.state.load() == 2) unlink(slot.path);
}

}  // namespace drelmo_cli
