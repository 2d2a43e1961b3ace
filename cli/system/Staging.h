// Output files that appear whole or not at all.
//
// A staged file is written under a hidden temporary name beside its target, every
// write checked, then flushed to disk (fsync) and closed, and only then renamed into
// place. Until the rename an earlier file at the target stays as it was; a staged
// file that is dropped before it is committed leaves nothing behind. A target that
// is a symbolic link is written through: the file it points to is replaced, and a
// replaced file keeps its permission bits (and, where the process may, its owner).
//
// Every temporary that exists is listed where a signal handler can find it, so
// RemoveStagedFiles() can delete them all on the way out of a killed process. A
// process killed outright (SIGKILL) leaves its temporaries; the next run that
// writes into the folder sweeps them: a temporary holds a lock for as long as its
// run may still commit or discard it, and names that run's process.
#pragma once

#include <cstddef>
#include <string>

namespace drelmo_cli {

class StagedFile {
public:
    // Creates the temporary for `target`. Throws std::runtime_error naming `target`
    // with the system's reason.
    explicit StagedFile(const std::string& target);
    ~StagedFile();  // removes the temporary unless committed
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    // The temporary's name, for a writer that opens files by name. Never shown to
    // the user.
    const std::string& TemporaryPath() const { return temporary_; }
    const std::string& Target() const { return target_; }

    // Appends bytes; throws naming the target with the system's reason.
    void Write(const void* data, size_t size);
    // Flushes the contents to disk and closes the temporary; the data written by
    // name through TemporaryPath() is flushed too. Throws on any failure.
    void Finish();
    // Finish()es if not yet done, then renames the temporary into place.
    void Commit();

private:
    void Fail(const std::string& what, int error);
    void Discard() noexcept;
    void ReleaseLock() noexcept;

    std::string target_;     // as the user named it, for messages
    std::string resolved_;   // the file that is replaced: the target, through links
    std::string temporary_;
    int fd_ = -1;
    int lock_ = -1;          // holds the temporary's lock from creation to rename or removal
    int slot_ = -1;          // in the list of temporaries
    bool committed_ = false;
};

// Writes the bytes to `target` through a StagedFile.
void WriteFileWhole(const std::string& target, const void* data, size_t size);

// Removes the temporaries of this tool's runs that ended without removing them
// from the folder `outputPath` is written into (through links), once per folder in
// a process, and says how many unless `quiet`. A file is removed only when its
// name is exactly a temporary's (".NAME.drelmo-PID-N.EXT"), it is a regular file
// of the running user, no process holds its lock, and the process it names is
// gone or is no longer this tool. Any failure leaves the file as it is.
void SweepStaleTemporaries(const std::string& outputPath, bool quiet);

// Deletes every temporary that exists now. Async-signal-safe.
void RemoveStagedFiles() noexcept;

// The system's reason for an error number: "No space left on device".
std::string SystemReason(int error);

}  // namespace drelmo_cli
