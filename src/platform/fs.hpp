// File-system access for the storage modules: space figures, path kinds,
// file status and a streaming directory walk that never follows links.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

#include "core/error.hpp"

namespace hvk::platform {

/// Space of one file system as df shows it.
struct SpaceFigures {
    std::uint64_t total = 0;  // size of the whole file system, bytes
    std::uint64_t used = 0;   // total minus every free block, reserved ones included
    std::uint64_t free = 0;   // what an unprivileged user may still write
    double percent = 0.0;     // used / (used + free), one decimal
};

/// Figures of the file system that holds path; throws Error naming the path.
SpaceFigures disk_space(const std::string& path);
/// used / (used + free) × 100 rounded half-even to one decimal; 0.0 when both are 0.
double used_share(std::uint64_t used, std::uint64_t free);

enum class PathKind { missing, regular, directory, other };

/// Kind of path, following symbolic links (a dangling link is missing).
/// Throws Error when the status cannot be read for another reason than absence.
PathKind path_kind(const std::string& path);

/// What the folder check keeps of one file.
struct FileStatus {
    std::uint64_t size = 0;
    double mtime = 0.0;  // seconds since the epoch, with the nanoseconds
    unsigned uid = 0;
    unsigned gid = 0;
    mode_t mode = 0;
};

/// Status of path, following links; throws Error naming the path.
FileStatus file_status(const std::string& path);
/// Status of the regular file name inside the open directory dirfd, without
/// following links; nullopt when it vanished or is no longer a regular file.
std::optional<FileStatus> regular_file_status_at(int dirfd, const char* name);

/// The ten-character mode text of ls -l ("-rw-r--r--", with s/S/t/T).
std::string mode_text(mode_t mode);

/// Reads a file as UTF-8 text until more than limit characters are held;
/// line ends are taken the universal way (\r\n and \r become \n). truncated
/// tells whether the file held more. Throws Error when it cannot be read or
/// is not valid UTF-8.
struct TextHead {
    std::string text;
    bool truncated = false;
};
TextHead read_text_head(const std::string& path, std::size_t limit);

/// Why root must not follow path, a symbolic link: one that belongs neither
/// to root nor to the owner of the directory holding it (the kernel's
/// protected-symlinks rule, applied wherever the link stands), since its
/// owner could point it at any file root can read. The reason, or "" when
/// path is no link, the link is trusted, or the process is not root.
std::string link_refusal(const std::string& path);

/// A file refused or unreadable: what() is "path : reason".
struct FileError : Error {
    FileError(const std::string& path, const std::string& reason_) : Error(path + " : " + reason_), reason(reason_) {}
    std::string reason;
};

/// Opens path for reading without waiting (a FIFO with no writer does not
/// hold the pass) and checks through the descriptor that it is a regular
/// file of at most max_bytes, and that root does not reach it through a link
/// refused by link_refusal. Returns the descriptor (the caller closes it) and
/// fills st when given; throws FileError naming the path and the reason.
int open_regular(const std::string& path, std::uint64_t max_bytes, struct stat* st = nullptr);

/// The whole of a regular file of at most max_bytes, opened by open_regular;
/// throws Error as it does, or when the file grew past max_bytes meanwhile.
std::string read_regular(const std::string& path, std::uint64_t max_bytes);

/// Events of a directory walk, in listing order. Every callback may be empty.
struct WalkVisitor {
    /// A regular file (not a link): the listed directory's path, the entry's
    /// name, and the directory open as dirfd for status reads by name.
    std::function<void(const std::string& dir, const char* name, int dirfd)> file;
    /// A subdirectory (not a link), reported before it is walked.
    std::function<void(const std::string& dir, const char* name)> directory;
    /// A directory that could not be opened for lack of permission.
    std::function<void(const std::string& dir)> denied;
};

/// dir and name joined by "/", with no second "/" when dir already ends with one.
std::string join_path(const std::string& dir, const std::string& name);

/// Walks top (a link to a directory is followed for top only) in listing
/// order; with recursive, every subdirectory is walked depth first as soon as
/// it is listed. Links, devices, FIFOs and sockets are passed over; entries
/// that vanish during the walk are passed over; a directory reached again
/// through a bind mount is counted but not walked twice. Memory does not grow
/// with the number of files. Throws Error for failures other than absence or
/// lack of permission (running out of file descriptors, I/O errors).
void walk_dir(const std::string& top, bool recursive, const WalkVisitor& visitor);

}  // namespace hvk::platform
