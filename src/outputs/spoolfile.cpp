#include "outputs/spoolfile.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <random>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "core/logger.hpp"
#include "platform/io.hpp"

namespace hvk {

namespace {

constexpr const char* SPOOL_MAGIC = "HVKSPOOL 1 ";
constexpr int SPOOL_LOCK_WAIT_MS = 2000;

// What this process last wrote to a spool: while the file keeps that size and
// modification time, nobody else touched it and an append needs not read it again.
struct Written {
    std::string id;
    size_t size = 0;
    size_t live = 0;  // bytes of the messages still to post
    timespec mtime{};
};
std::map<std::string, Written> written;  // by spool file

std::set<std::string> untrusted;  // spool directories refused in this pass, each told once

// FNV-1a: enough to tell a record damaged on disk from a sound one.
std::string checksum(const char* p, size_t n) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; ++i) {
        h ^= static_cast<unsigned char>(p[i]);
        h *= 16777619u;
    }
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08x", h);
    return buf;
}

std::string new_id() {
    std::random_device rd;
    char buf[17];
    std::snprintf(buf, sizeof buf, "%08x%08x", rd(), rd());
    return buf;
}

std::string errno_text(const std::string& what) { return what + " : " + std::strerror(errno); }

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

bool write_all(int fd, const std::string& data) {
    return platform::write_all(fd, data) == 0;
}

// Opens a spool file with flags (never through a link, never waiting on a
// FIFO) and keeps it only when it is a regular file: a link or a FIFO planted
// in the spool would otherwise make this pass write where another user chose,
// block until the alarm, or read a device without end. errno tells why not.
int open_regular(const std::string& path, int flags, mode_t mode = 0600) {
    int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd < 0) return -1;
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

// Reads the regular file at path into text, at most limit bytes; a longer file
// is refused with EFBIG.
bool read_all(const std::string& path, std::string& text, size_t limit) {
    Fd f(open_regular(path, O_RDONLY));
    if (f.fd < 0) return false;
    struct stat st{};
    if (::fstat(f.fd, &st) != 0) return false;
    if (static_cast<unsigned long long>(st.st_size) > limit) {
        errno = EFBIG;
        return false;
    }
    text.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    while (true) {
        ssize_t n = ::read(f.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        text.append(buf, static_cast<size_t>(n));
        if (text.size() > limit) {
            errno = EFBIG;
            return false;
        }
    }
}

// Writes text to path through a temporary file and a rename: a kill leaves
// either the old file or the new one. sync also guards against a crash of the
// whole system; the offset file goes without (losing it costs duplicates, not
// messages) as it is rewritten after every post.
// The temporary file gets a unique name and is created exclusively, so that
// nothing planted at a name known in advance is ever written through.
bool replace_file(const std::string& path, const std::string& text, bool sync = true) {
    std::string name = path + ".tmp.XXXXXX";
    std::vector<char> tmpl(name.begin(), name.end());
    tmpl.push_back('\0');
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return false;
    const std::string tmp = tmpl.data();
    {
        Fd f(fd);
        if (!write_all(f.fd, text) || (sync && ::fsync(f.fd) != 0)) {
            ::unlink(tmp.c_str());
            return false;
        }
    }
    if (::rename(tmp.c_str(), path.c_str()) == 0) return true;
    ::unlink(tmp.c_str());
    return false;
}

void sync_dir(const std::string& dir) {
    Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (d.fd >= 0) ::fsync(d.fd);
}

std::string record(const std::string& message) {
    return "R " + std::to_string(message.size()) + " " + checksum(message.data(), message.size()) + "\n" +
           message + "\n";
}

// The parsed spool file.
struct Contents {
    bool exists = false;
    std::string text;
    std::string id;
    size_t done = 0;       // offset of the first record still to post
    size_t valid_end = 0;  // end of the last whole record (a kill may have cut one short after it)
    struct Rec {
        size_t start, end, body, length;
    };
    std::vector<Rec> live;        // records from done on
    std::vector<size_t> damaged;  // where damaged records start: they were skipped
    std::string corrupt;          // why the file cannot be read; empty when sound
};

enum class Found { sound, damaged, cut };

// The record whose header starts at pos in t, into r.
Found record_at(const std::string& t, size_t pos, Contents::Rec& r) {
    size_t eol = t.find('\n', pos);
    if (eol == std::string::npos) return Found::cut;
    unsigned long long length = 0;
    char sum[16] = {0};
    if (eol - pos > 40) return Found::damaged;
    std::string head = t.substr(pos, eol - pos);
    if (std::sscanf(head.c_str(), "R %llu %15s", &length, sum) != 2 || head != "R " + std::to_string(length) + " " + sum)
        return Found::damaged;
    size_t body = eol + 1;
    if (length >= t.size() || body + length + 1 > t.size()) return Found::cut;
    if (t[body + length] != '\n' || checksum(t.data() + body, length) != sum) return Found::damaged;
    r = {pos, body + length + 1, body, static_cast<size_t>(length)};
    return Found::sound;
}

Contents load(const std::string& path, size_t limit) {
    Contents c;
    if (!read_all(path, c.text, limit)) {
        if (errno == ELOOP || errno == EINVAL) c.corrupt = "cannot read " + path + " : not a regular file";
        else if (errno == EFBIG) c.corrupt = "cannot read " + path + " : larger than " + std::to_string(limit) + " bytes";
        else if (errno != ENOENT) c.corrupt = errno_text("cannot read " + path);
        return c;
    }
    c.exists = true;
    const std::string& t = c.text;
    size_t nl = t.find('\n');
    if (nl == std::string::npos) {
        // Created and killed before the first line was whole: nothing was kept.
        const size_t n = std::min(t.size(), std::strlen(SPOOL_MAGIC));
        if (t.size() <= 40 && t.compare(0, n, SPOOL_MAGIC, n) == 0) return c;
        c.corrupt = "no spool header";
        return c;
    }
    if (t.compare(0, std::strlen(SPOOL_MAGIC), SPOOL_MAGIC) != 0) {
        c.corrupt = "no spool header";
        return c;
    }
    c.id = t.substr(std::strlen(SPOOL_MAGIC), nl - std::strlen(SPOOL_MAGIC));
    size_t pos = nl + 1;
    c.valid_end = pos;

    // The offset file counts only for this very file (same id) and at a record boundary.
    size_t done = pos;
    std::string off;
    if (read_all(path + ".offset", off, 64)) {
        char id[64] = {0};
        unsigned long long o = 0;
        if (std::sscanf(off.c_str(), "%63s %llu", id, &o) == 2 && c.id == id) done = static_cast<size_t>(o);
    }
    bool boundary = done == pos;
    std::vector<Contents::Rec> all;
    while (pos < t.size()) {
        Contents::Rec r{};
        Found found = record_at(t, pos, r);
        if (found == Found::sound) {
            all.push_back(r);
            pos = r.end;
            c.valid_end = pos;
            if (pos == done) boundary = true;
            continue;
        }
        // One damaged byte costs its own record only: go on at the next
        // place where a sound record starts.
        size_t next = std::string::npos;
        // The line feed before a record may be the damaged byte itself.
        for (size_t p = t.find("R ", pos + 1); p != std::string::npos; p = t.find("R ", p + 1)) {
            Contents::Rec n{};
            if (record_at(t, p, n) == Found::sound) {
                next = p;
                break;
            }
        }
        if (next == std::string::npos && found == Found::cut) break;  // the last record, cut short by a kill
        c.damaged.push_back(pos);
        if (next == std::string::npos) break;
        pos = next;
        if (pos == done) boundary = true;
    }
    c.done = boundary && done <= c.valid_end ? done : nl + 1;
    for (const auto& r : all)
        if (r.start >= c.done) c.live.push_back(r);
    return c;
}

// An exclusive lock on the server's spool for the life of the object; a
// second pass running at the same time waits a little, then leaves it.
class SpoolLock {
public:
    SpoolLock(const std::string& dir, const std::string& name) {
        const std::string path = dir + "/." + name + ".lock";
        fd_ = open_regular(path, O_RDWR | O_CREAT);
        if (fd_ < 0) {
            why_ = errno == ELOOP || errno == EINVAL ? path + " is not a regular file" : errno_text(path);
            return;
        }
        for (int waited = 0; waited <= SPOOL_LOCK_WAIT_MS; waited += 50) {
            if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
                locked_ = true;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~SpoolLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool locked() const { return locked_; }
    /// Why the lock could not be taken: empty when another pass holds it.
    const std::string& why() const { return why_; }

private:
    std::string why_;
    int fd_ = -1;
    bool locked_ = false;
};

// Sets a damaged spool aside so that it never blocks a pass; its content
// stays on disk for the operator.
void set_aside(const std::string& path, const std::string& server, const std::string& why) {
    const std::string aside = path + ".corrupt-" + std::to_string(static_cast<long long>(std::time(nullptr)));
    if (::rename(path.c_str(), aside.c_str()) == 0) {
        ::unlink((path + ".offset").c_str());
        logit("Spool " + server + " : corrupt spool file set aside as " + aside + " (" + why + ")");
    } else {
        logit("Spool " + server + " : corrupt spool file " + path + " (" + why + ") " + errno_text("cannot rename"));
    }
}

// The spool is trusted like the state file: a directory that another user
// owns or may write to would let that user plant links and FIFOs at the
// names this pass writes, or forge records posted with our credentials.
// Such a directory turns the spool off for the pass, with one log line.
bool trusted_dir(const std::string& dir, const std::string& server) {
    if (untrusted.count(dir)) return false;
    struct stat st{};
    std::string why;
    if (::lstat(dir.c_str(), &st) != 0) why = std::strerror(errno);
    else if (!S_ISDIR(st.st_mode)) why = "not a directory";
    else if (st.st_uid != ::geteuid()) why = "owned by uid " + std::to_string(st.st_uid);
    else if (st.st_mode & (S_IWGRP | S_IWOTH)) why = "writable by group or others";
    if (why.empty()) return true;
    untrusted.insert(dir);
    logit("Spool " + server + " : spool directory " + dir + " refused (" + why + ") - spool off for this pass");
    return false;
}

bool prepare_dir(const std::string& dir, const std::string& server) {
    if (untrusted.count(dir)) return false;
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        logit("Spool " + server + " : " + errno_text("cannot create " + dir));
        return false;
    }
    return trusted_dir(dir, server);
}

// Rewrites the spool with only the given messages (a fresh id), or removes
// it when there are none; the offset file goes with the old file.
bool rewrite(const std::string& path, const std::string& dir, const std::vector<std::string_view>& keep) {
    bool ok;
    if (keep.empty()) {
        ok = ::unlink(path.c_str()) == 0 || errno == ENOENT;
    } else {
        std::string text = SPOOL_MAGIC + new_id() + "\n";
        for (auto m : keep) text += record(std::string(m));
        ok = replace_file(path, text);
    }
    if (ok) ::unlink((path + ".offset").c_str());
    sync_dir(dir);
    return ok;
}

// Loads the spool at path; damaged records are told, one line each, and the
// file is rewritten without them so that no later pass meets them again.
Contents load_mended(const std::string& path, const std::string& dir, const std::string& server, size_t limit) {
    Contents c = load(path, limit);
    if (c.damaged.empty()) return c;
    for (size_t at : c.damaged)
        logit("Spool " + server + " : damaged record at byte " + std::to_string(at) + " of " + path + " skipped");
    std::vector<std::string_view> keep;
    for (const auto& r : c.live) keep.emplace_back(c.text.data() + r.body, r.length);
    if (!rewrite(path, dir, keep)) {
        logit("Spool " + server + " : " + errno_text("cannot write " + path));
        c.damaged.clear();
        return c;
    }
    return load(path, limit);
}

bool same_file(const struct stat& st, const Written& w) {
    return static_cast<size_t>(st.st_size) == w.size && st.st_mtim.tv_sec == w.mtime.tv_sec &&
           st.st_mtim.tv_nsec == w.mtime.tv_nsec;
}

timespec mtime_of(int fd) {
    struct stat st{};
    ::fstat(fd, &st);
    return st.st_mtim;
}

}  // namespace

std::string spool_file_name(const std::string& server) {
    std::string name;
    for (char ch : server) {
        bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
                  ch == '_' || ch == '.';
        name.push_back(ok ? ch : '_');
    }
    if (name.empty() || name[0] == '.') name.insert(name.begin(), '_');
    return name;
}

Spool::Spool(std::string dir, std::string server, size_t cap_bytes)
    : dir_(std::move(dir)), server_(std::move(server)), cap_(cap_bytes) {
    path_ = dir_ + "/" + spool_file_name(server_);
}

void Spool::sync() {
    Fd f(open_regular(path_, O_RDONLY));
    if (f.fd >= 0 && ::fsync(f.fd) != 0) logit("Spool " + server_ + " : " + errno_text("cannot sync " + path_));
}

void Spool::append(const std::vector<std::string>& messages, bool sync) {
    if (messages.empty() || !prepare_dir(dir_, server_)) return;
    SpoolLock lock(dir_, spool_file_name(server_));
    if (!lock.locked()) {
        logit("Spool " + server_ + " : " + (lock.why().empty() ? "busy (another pass holds it)" : lock.why()) +
              " - " + std::to_string(messages.size()) + " messages lost");
        return;
    }
    std::string data;
    size_t added = 0;
    for (const auto& m : messages) {
        data += record(m);
        added += m.size();
    }
    auto known = written.find(path_);
    struct stat st{};
    if (known != written.end() && ::lstat(path_.c_str(), &st) == 0 && same_file(st, known->second) &&
        known->second.live + added <= cap_) {
        Fd f(open_regular(path_, O_WRONLY | O_APPEND));
        if (f.fd >= 0 && write_all(f.fd, data) && (!sync || ::fsync(f.fd) == 0)) {
            known->second.size += data.size();
            known->second.live += added;
            known->second.mtime = mtime_of(f.fd);
            debug("Spool " + server_ + " : " + std::to_string(messages.size()) + " messages kept for a later pass");
            return;
        }
        logit("Spool " + server_ + " : " + errno_text("cannot write " + path_));
        written.erase(known);
        return;
    }
    written.erase(path_);
    Contents c = load_mended(path_, dir_, server_, read_limit());
    if (!c.corrupt.empty()) {
        set_aside(path_, server_, c.corrupt);
        c = Contents{};
    }
    size_t live = 0;
    for (const auto& r : c.live) live += r.length;

    if (live + added > cap_) {
        // Keep the newest messages that fit under the cap.
        std::vector<std::string_view> all;
        for (const auto& r : c.live) all.emplace_back(c.text.data() + r.body, r.length);
        for (const auto& m : messages) all.emplace_back(m);
        size_t total = live + added, first = 0;
        while (first < all.size() && total > cap_) total -= all[first++].size();
        std::vector<std::string_view> keep(all.begin() + static_cast<long>(first), all.end());
        if (!rewrite(path_, dir_, keep)) logit("Spool " + server_ + " : " + errno_text("cannot write " + path_));
        logit("Spool " + server_ + " : " + std::to_string(first) + " oldest messages dropped (spool_mb limit " +
              std::to_string(cap_ / (1024 * 1024)) + " MB)");
        return;
    }

    bool fresh = !c.exists || c.id.empty();
    const std::string id = fresh ? new_id() : c.id;
    if (fresh) data = SPOOL_MAGIC + id + "\n" + data;
    Fd f(open_regular(path_, O_WRONLY | O_CREAT));
    // A record cut short by a kill is cut off before anything is added after it.
    bool ok = f.fd >= 0 && ::ftruncate(f.fd, static_cast<off_t>(fresh ? 0 : c.valid_end)) == 0 &&
              ::lseek(f.fd, 0, SEEK_END) >= 0 && write_all(f.fd, data) && (!sync || ::fsync(f.fd) == 0);
    if (fresh) sync_dir(dir_);
    if (!ok) {
        logit("Spool " + server_ + " : " + errno_text("cannot write " + path_));
        return;
    }
    written[path_] = {id, (fresh ? 0 : c.valid_end) + data.size(), live + added, mtime_of(f.fd)};
    debug("Spool " + server_ + " : " + std::to_string(messages.size()) + " messages kept for a later pass");
}

size_t Spool::drain(const std::function<PostResult(const std::string&)>& post, bool join_lines,
                    std::chrono::steady_clock::time_point deadline, size_t batch_bytes) {
    struct stat st{};
    if (::lstat(path_.c_str(), &st) != 0 || !trusted_dir(dir_, server_)) return 0;
    SpoolLock lock(dir_, spool_file_name(server_));
    if (!lock.locked()) return 0;
    written.erase(path_);
    Contents c = load_mended(path_, dir_, server_, read_limit());
    if (!c.corrupt.empty()) {
        set_aside(path_, server_, c.corrupt);
        return 0;
    }
    size_t i = 0, left_spool = 0, refused = 0;
    size_t done = c.done;
    std::string body;
    while (i < c.live.size() && std::chrono::steady_clock::now() < deadline) {
        size_t j = i;
        body.clear();
        do {
            const auto& r = c.live[j++];
            body.append(c.text, r.body, r.length);
            if (join_lines) body.push_back('\n');
        } while (join_lines && j < c.live.size() && body.size() + c.live[j].length < batch_bytes);
        PostResult result = post(body);
        if (result == PostResult::retry) break;
        if (result == PostResult::rejected) {
            logit("Spool " + server_ + " : the server turned the spool away - drain stopped, " +
                  std::to_string(c.live.size() - i) + " messages kept");
            break;
        }
        if (result == PostResult::refused) refused += j - i;
        left_spool += j - i;
        i = j;
        done = c.live[i - 1].end;
        if (i < c.live.size() && !replace_file(path_ + ".offset", c.id + " " + std::to_string(done) + "\n", false)) {
            logit("Spool " + server_ + " : " + errno_text("cannot write " + path_ + ".offset"));
            break;
        }
    }
    if (refused) logit("Spool " + server_ + " : " + std::to_string(refused) + " messages refused by the server and dropped");
    if (i == c.live.size()) {
        rewrite(path_, dir_, {});
    } else if (done - c.done > SPOOL_BATCH_BYTES && done > c.text.size() / 2) {
        // Most of the file is posted: keep only what is left.
        std::vector<std::string_view> keep;
        for (size_t k = i; k < c.live.size(); ++k) keep.emplace_back(c.text.data() + c.live[k].body, c.live[k].length);
        rewrite(path_, dir_, keep);
    }
    if (left_spool) debug("Spool " + server_ + " : " + std::to_string(left_spool) + " messages posted from the spool");
    return left_spool;
}

std::vector<std::string> Spool::pending() {
    std::vector<std::string> out;
    Contents c = load(path_, read_limit());
    for (const auto& r : c.live) out.emplace_back(c.text, r.body, r.length);
    return out;
}

void spool_files_new_pass() { untrusted.clear(); }

}  // namespace hvk
