/*
 * Wraps POSIX calls for the storage modules: space figures from statvfs, path kinds and status
 * from stat, ls-style mode text, bounded reads of regular files and a depth-first directory walk.
 * Every read opens through open_regular, which applies link_refusal, checks the open descriptor's
 * kind and size, and hands the descriptor to read_regular or read_text_head, which close it
 * through FdCloser. walk_dir keeps a stack of open directories filled by open_dir and gives the
 * visitor each listed directory's descriptor, so regular_file_status_at can read a status by name
 * without following links.
 */
#include "platform/fs.hpp"
#include "platform/io.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

#include "core/error.hpp"
#include "core/text.hpp"

namespace hvk::platform {

double used_share(std::uint64_t used, std::uint64_t free) {
    std::uint64_t user_total = used + free;
    if (user_total == 0) return 0.0;
    double share = static_cast<double>(used) / static_cast<double>(user_total) * 100.0;
    // printf rounds the exact binary value half-even, the way round(x, 1) does.
    char buf[32];
    // Example: used 1, free 2 gives 33.333…, printed as "33.3" and parsed back as 33.3.
    std::snprintf(buf, sizeof buf, "%.1f", share);
    return std::strtod(buf, nullptr);
}

SpaceFigures disk_space(const std::string& path) {
    struct statvfs st{};
    if (::statvfs(path.c_str(), &st) != 0) throw_errno("cannot read the file system of " + path, errno);
    // Block counts are in f_frsize units; f_bsize stands in when f_frsize is 0.
    std::uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
    SpaceFigures s;
    s.total = static_cast<std::uint64_t>(st.f_blocks) * unit;
    // Blocks kept for the super-user count neither as used nor as free, as in df.
    s.used = (static_cast<std::uint64_t>(st.f_blocks) - st.f_bfree) * unit;
    // Only f_bavail counts as free, so used plus free can fall short of total: 100 blocks, 10
    // free, 5 available give used 90, free 5 and percent 94.7.
    s.free = static_cast<std::uint64_t>(st.f_bavail) * unit;
    s.percent = used_share(s.used, s.free);
    return s;
}

PathKind path_kind(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) {
        int err = errno;
        // A dangling link or a link loop leads nowhere: the path is as good as absent.
        if (err == ENOENT || err == ENOTDIR || err == ELOOP || err == ENAMETOOLONG) return PathKind::missing;
        throw_errno("cannot read the status of " + path, err);
    }
    // Links are followed, so other covers devices, FIFOs and sockets, never a link.
    if (S_ISREG(st.st_mode)) return PathKind::regular;
    if (S_ISDIR(st.st_mode)) return PathKind::directory;
    return PathKind::other;
}

static FileStatus status_of(const struct stat& st) {
    FileStatus f;
    f.size = static_cast<std::uint64_t>(st.st_size);
    // Seconds and nanoseconds are joined into one double, which cannot keep every nanosecond at
    // present epoch values.
    f.mtime = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
    f.uid = st.st_uid;
    f.gid = st.st_gid;
    f.mode = st.st_mode;
    return f;
}

FileStatus file_status(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) throw_errno("cannot read the status of " + path, errno);
    return status_of(st);
}

std::optional<FileStatus> regular_file_status_at(int dirfd, const char* name) {
    struct stat st{};
    // Gone, replaced or unreadable since the listing: the caller passes it over.
    if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    // With AT_SYMLINK_NOFOLLOW a link put in the file's place reports as a link and is dropped
    // here.
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    return status_of(st);
}

std::string mode_text(mode_t mode) {
    // Every slot starts as '-', so a clear permission bit needs no branch.
    std::string s(10, '-');
    switch (mode & S_IFMT) {
        case S_IFREG: s[0] = '-'; break;
        case S_IFDIR: s[0] = 'd'; break;
        case S_IFLNK: s[0] = 'l'; break;
        case S_IFSOCK: s[0] = 's'; break;
        case S_IFBLK: s[0] = 'b'; break;
        case S_IFCHR: s[0] = 'c'; break;
        case S_IFIFO: s[0] = 'p'; break;
        default: s[0] = '?'; break;
    }
    const mode_t read_bits[] = {S_IRUSR, S_IRGRP, S_IROTH};
    const mode_t write_bits[] = {S_IWUSR, S_IWGRP, S_IWOTH};
    const mode_t exec_bits[] = {S_IXUSR, S_IXGRP, S_IXOTH};
    const mode_t special_bits[] = {S_ISUID, S_ISGID, S_ISVTX};
    const char special_exec[] = {'s', 's', 't'};
    const char special_noexec[] = {'S', 'S', 'T'};
    for (int i = 0; i < 3; ++i) {
        if (mode & read_bits[i]) s[1 + 3 * i] = 'r';
        if (mode & write_bits[i]) s[2 + 3 * i] = 'w';
        bool x = mode & exec_bits[i];
        // A set-id or sticky bit takes the execute slot, lower case when execute is also set: mode
        // 04755 gives "-rwsr-xr-x", 04644 gives "-rwSr--r--".
        if (mode & special_bits[i]) s[3 + 3 * i] = x ? special_exec[i] : special_noexec[i];
        else if (x) s[3 + 3 * i] = 'x';
    }
    return s;
}

namespace {

// Closes fd at scope exit unless fd was set to -1, which hands the descriptor to the caller.
struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};


}  // namespace

std::string link_refusal(const std::string& path) {
    // Only a process with effective uid 0 is ever refused anything.
    if (::geteuid() != 0) return "";
    struct stat link{};
    // A failed lstat, a path that is no link, or a link owned by root all give "", leaving absence
    // for the later open to report.
    if (::lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode) || link.st_uid == 0) return "";
    size_t slash = path.find_last_of('/');
    // "a" gives ".", "/a" gives "/", "x/y/a" gives "x/y".
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    struct stat d{};
    // A directory whose status cannot be read does not clear the link, so the refusal is returned.
    if (::stat(dir.c_str(), &d) == 0 && d.st_uid == link.st_uid) return "";
    return "a symbolic link of uid " + std::to_string(link.st_uid) +
           ", neither root nor the owner of its directory : not followed";
}

int open_regular(const std::string& path, std::uint64_t max_bytes, struct stat* st_out) {
    if (std::string why = link_refusal(path); !why.empty()) throw FileError(path, why);
    // O_NONBLOCK keeps the open of a FIFO from waiting; every later check goes through the
    // descriptor, so it concerns the file actually opened.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) throw FileError(path, std::strerror(errno));
    FdCloser closer{fd};
    struct stat st{};
    if (::fstat(fd, &st) != 0) throw FileError(path, std::strerror(errno));
    if (!S_ISREG(st.st_mode))
        throw FileError(path, (S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "not a regular file"));
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes)
        throw FileError(path, "larger than " + std::to_string(max_bytes) + " bytes");
    if (st_out) *st_out = st;
    // Disarms the closer so the descriptor outlives this scope.
    closer.fd = -1;
    return fd;
}

std::string read_regular(const std::string& path, std::uint64_t max_bytes) {
    struct stat st{};
    int fd = open_regular(path, max_bytes, &st);
    FdCloser closer{fd};
    // Sized from the status: files of records run to tens of megabytes, and
    // growing a buffer would copy them several times.
    std::string text(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (true) {
        // A full buffer means the file may have grown past its status size; it grows 64 KiB at a
        // time until the read returns 0 or more than max_bytes are held. A file whose status says
        // 0 bytes is read the same way.
        if (got == text.size()) {
            if (got > max_bytes) throw FileError(path, "larger than " + std::to_string(max_bytes) + " bytes");
            text.resize(got + (1 << 16));
        }
        ssize_t n = read_some(fd, text.data() + got, text.size() - got);
        if (n < 0) throw FileError(path, std::strerror(errno));
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    // Catches growth past max_bytes that stopped short of filling the last 64 KiB step.
    if (got > max_bytes) throw FileError(path, "larger than " + std::to_string(max_bytes) + " bytes");
    text.resize(got);
    return text;
}

TextHead read_text_head(const std::string& path, std::size_t limit) {
    // Only the head is read, so any size will do.
    int fd = open_regular(path, UINT64_MAX);
    FdCloser closer{fd};
    // One more character than the limit tells whether there is more; a
    // character takes at most four bytes, so this many bytes always suffice.
    const std::size_t want = 4 * (limit + 1) + 1;
    std::string raw(want, '\0');
    std::size_t got = 0;
    while (got < want) {
        ssize_t n = read_some(fd, raw.data() + got, want - got);
        if (n < 0) throw_errno("cannot read " + path, errno);
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    raw.resize(got);

    TextHead head;
    std::size_t chars = 0, i = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
    // Counts up to limit + 1 characters; only the first limit are kept, the last only sets
    // truncated.
    while (i < got && chars <= limit) {
        if (p[i] == '\r') {
            // "\r\n" is consumed as one character and a lone "\r" as another, each kept as "\n".
            i += (i + 1 < got && p[i + 1] == '\n') ? 2 : 1;
            if (chars < limit) head.text += '\n';
            ++chars;
            continue;
        }
        // A zero length from decode_utf8 is taken as invalid UTF-8 at byte i.
        std::size_t len = text::decode_utf8(raw, i).length;
        if (len == 0) throw Error("cannot read " + path + " as text: invalid UTF-8 at byte " + std::to_string(i));
        if (chars < limit) head.text.append(raw, i, len);
        ++chars;
        i += len;
    }
    // Example: limit 3 and "ab\r\ncd" count a, b, the line end and c, so text is "ab\n" and
    // truncated is true.
    head.truncated = chars > limit;
    return head;
}

std::string join_path(const std::string& dir, const std::string& name) {
    // An empty dir gives the name alone, not "/name".
    if (dir.empty() || dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

namespace {

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// One open directory of the walk with its path, and the device and inode read through its
// descriptor to spot a directory already on the stack.
struct Level {
    DirHandle dir;
    std::string path;
    dev_t dev;
    ino_t ino;
};

enum class OpenResult { opened, denied, gone };

// Opens a directory for listing. Absence (the entry vanished or changed kind)
// and lack of permission are answers, anything else is an error.
OpenResult open_dir(int parent_fd, const std::string& name, const std::string& path, bool follow, Level& out) {
    // Without follow, O_NOFOLLOW refuses a link, whose ELOOP is then reported as gone.
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
    int fd = ::openat(parent_fd, name.c_str(), flags);
    if (fd < 0) {
        int err = errno;
        if (err == EACCES || err == EPERM) return OpenResult::denied;
        if (err == ENOENT || err == ENOTDIR || err == ELOOP) return OpenResult::gone;
        throw_errno("cannot open directory " + path, err);
    }
    struct stat st{};
    // Until fdopendir succeeds no DIR owns fd, so each failure closes it by hand; afterwards
    // closedir through DirHandle closes it.
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        throw_errno("cannot read the status of " + path, err);
    }
    DIR* d = ::fdopendir(fd);
    if (!d) {
        int err = errno;
        ::close(fd);
        throw_errno("cannot open directory " + path, err);
    }
    out.dir.reset(d);
    out.path = path;
    out.dev = st.st_dev;
    out.ino = st.st_ino;
    return OpenResult::opened;
}

}  // namespace

void walk_dir(const std::string& top, bool recursive, const WalkVisitor& visitor) {
    // One open directory per level of depth, never a list of entries, so the
    // walk holds the same memory for ten files or ten million.
    std::vector<Level> stack;
    {
        Level first;
        // top is resolved from the working directory with links followed; a missing top ends the
        // walk without a callback.
        OpenResult r = open_dir(AT_FDCWD, top, top, true, first);
        if (r == OpenResult::denied && visitor.denied) visitor.denied(top);
        if (r != OpenResult::opened) return;
        stack.push_back(std::move(first));
    }
    while (!stack.empty()) {
        DIR* d = stack.back().dir.get();
        // readdir returns null both at the end and on error; only errno tells them apart.
        errno = 0;
        const dirent* e = ::readdir(d);
        if (!e) {
            if (errno != 0) throw_errno("cannot list directory " + stack.back().path, errno);
            // Popping closes the child, and the parent's stream goes on from the entry after the
            // one that pushed it.
            stack.pop_back();
            continue;
        }
        const char* name = e->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        // Status reads and opens go relative to this descriptor, by name, not by rebuilt path.
        int fd = ::dirfd(d);
        unsigned char type = e->d_type;
        if (type == DT_UNKNOWN) {
            // Some file systems do not fill the type in the listing.
            struct stat st{};
            if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            // Read without following links, so a link becomes DT_UNKNOWN and is passed over below.
            type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_UNKNOWN;
        }
        if (type == DT_REG) {
            if (visitor.file) visitor.file(stack.back().path, name, fd);
            continue;
        }
        if (type != DT_DIR) continue;
        // parent is a reference into the stack and is not used after push_back, which may move its
        // elements.
        const std::string& parent = stack.back().path;
        if (visitor.directory) visitor.directory(parent, name);
        if (!recursive) continue;
        std::string sub = join_path(parent, name);
        Level next;
        // Pushing next makes the following pass read the child first, which makes the walk depth
        // first.
        OpenResult r = open_dir(fd, name, sub, false, next);
        if (r == OpenResult::denied && visitor.denied) visitor.denied(sub);
        if (r != OpenResult::opened) continue;
        // A bind mount can bring an ancestor back below itself; walking it
        // again would never end.
        bool seen = false;
        // Compared with every open ancestor; a repeat was already reported by visitor.directory
        // and is closed when next goes out of scope.
        for (const Level& l : stack) seen = seen || (l.dev == next.dev && l.ino == next.ino);
        if (!seen) stack.push_back(std::move(next));
    }
}

}  // namespace hvk::platform
