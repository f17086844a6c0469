#include "platform/procs.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "core/error.hpp"
#include "core/text.hpp"
#include "platform/io.hpp"
#include "platform/taskstats.hpp"

namespace hvk::platform {

namespace {

// The kernel keeps 15 characters of a command name (TASK_COMM_LEN - 1).
constexpr std::size_t COMM_MAX = 15;

std::vector<std::string> split_at(std::string_view s, char sep) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t pos = s.find(sep, start);
        if (pos == std::string_view::npos) {
            parts.emplace_back(s.substr(start));
            return parts;
        }
        parts.emplace_back(s.substr(start, pos - start));
        start = pos + 1;
    }
}

}  // namespace

ProcTable::ProcTable(const std::string& proc_root)
    : root_(proc_root), fd_(::open(proc_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ < 0) throw_errno("cannot list " + proc_root, errno);
}

ProcTable::~ProcTable() { ::close(fd_); }

std::vector<int> ProcTable::pids() const {
    // The entries are read straight into a buffer on the stack: opendir's
    // 32 KB buffer on the heap would be one more block a pass touches.
    // A second listing reads the directory again from its start.
    if (listed_ && ::lseek(fd_, 0, SEEK_SET) < 0) throw_errno("cannot list " + root_, errno);
    listed_ = true;
    std::vector<int> pids;
    alignas(dirent64) char buf[16384];
    for (;;) {
        ssize_t n = ::getdents64(fd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw_errno("cannot list " + root_, errno);
        if (n == 0) break;
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const dirent64*>(buf + at);
            at += e->d_reclen;
            const char* name = e->d_name;
            if (*name == '\0') continue;
            bool digits = true;
            for (const char* p = name; *p; ++p) digits = digits && *p >= '0' && *p <= '9';
            if (!digits) continue;
            long v = std::strtol(name, nullptr, 10);
            if (v > 0 && v <= 0x7fffffff) pids.push_back(static_cast<int>(v));
        }
    }
    std::sort(pids.begin(), pids.end());
    listed_pids_ = pids;
    batch_pids_.clear();
    return pids;
}

bool ProcTable::may_be_named(int pid, const std::string& wanted) const {
    if (!stats_tried_) {
        stats_tried_ = true;
        // The kernel numbers processes as this process sees them: its
        // answers fit a proc tree only when that is this process's own.
        char self[16];
        ssize_t n = ::readlinkat(fd_, "self", self, sizeof self);
        std::string mine = std::to_string(::getpid());
        if (n == static_cast<ssize_t>(mine.size()) && mine.compare(0, mine.size(), self, mine.size()) == 0)
            stats_ = TaskStats::open();
    }
    if (!stats_) return true;
    auto in_batch = std::lower_bound(batch_pids_.begin(), batch_pids_.end(), pid);
    if (in_batch == batch_pids_.end() || *in_batch != pid) {
        auto from = std::lower_bound(listed_pids_.begin(), listed_pids_.end(), pid);
        if (from == listed_pids_.end() || *from != pid) return true;
        const auto count = std::min<std::ptrdiff_t>(TaskStats::BATCH, listed_pids_.end() - from);
        batch_pids_.assign(from, from + count);
        if (!stats_->names(batch_pids_, batch_names_)) {
            stats_.reset();  // refused: the proc files answer from now on
            batch_pids_.clear();
            return true;
        }
        in_batch = batch_pids_.begin();
    }
    const std::optional<std::string>& comm = batch_names_[static_cast<std::size_t>(in_batch - batch_pids_.begin())];
    return !comm || wanted.compare(0, comm->size(), *comm) == 0;
}

// Small proc files are read in one go; nullopt when the process is gone or
// the file may not be read. With short_answer, a read that does not fill the
// buffer is taken as the end: the kernel hands over comm, stat and statm
// whole in their first read (and a fixture's regular file is short only at
// its end), which saves the read that would only find the end, once per
// process.
std::optional<std::string> ProcTable::read(int pid, const char* file, bool short_answer) const {
    char path[64];
    auto [end, ec] = std::to_chars(path, path + 16, pid);
    if (ec != std::errc()) return std::nullopt;
    *end++ = '/';
    std::size_t len = std::strlen(file);
    if (len >= sizeof path - static_cast<std::size_t>(end - path)) return std::nullopt;
    std::memcpy(end, file, len + 1);

    int fd = ::openat(fd_, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string data;
    char buf[4096];
    for (;;) {
        ssize_t n = read_some(fd, buf, sizeof buf);
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        data.append(buf, static_cast<std::size_t>(n));
        if (short_answer && static_cast<std::size_t>(n) < sizeof buf) break;
    }
    ::close(fd);
    return data;
}

std::vector<std::string> split_cmdline(std::string_view raw) {
    if (raw.empty()) return {};
    char sep = raw.back() == '\0' ? '\0' : ' ';
    std::string_view data = raw.back() == sep ? raw.substr(0, raw.size() - 1) : raw;
    std::vector<std::string> args = split_at(data, sep);
    // Some programs write their whole title into argv[0] and end it with a NUL.
    if (sep == '\0' && args.size() == 1 && data.find(' ') != std::string_view::npos) args = split_at(data, ' ');
    return args;
}

std::optional<std::vector<std::string>> ProcTable::cmdline(int pid) const {
    auto raw = read(pid, "cmdline", false);
    if (!raw) return std::nullopt;
    return split_cmdline(*raw);
}

std::optional<std::string> ProcTable::name(int pid, const std::string* wanted) const {
    auto comm = read(pid, "comm", true);
    if (!comm) return std::nullopt;
    if (!comm->empty() && comm->back() == '\n') comm->pop_back();
    if (comm->size() < COMM_MAX) return comm;
    // The whole name starts with the cut one: it can only be the wanted name
    // if that starts with it too, and the command line is not read otherwise
    // (most cut names are kernel threads').
    if (wanted && wanted->compare(0, comm->size(), *comm) != 0) return comm;
    // Cut by the kernel: the first argument's base name gives the whole name
    // when it starts with the cut one (it may have been rewritten otherwise).
    auto args = cmdline(pid);
    if (!args || args->empty()) return comm;
    const std::string& first = args->front();
    std::size_t slash = first.rfind('/');
    std::string base = slash == std::string::npos ? first : first.substr(slash + 1);
    if (base.compare(0, comm->size(), *comm) == 0) return base;
    return comm;
}

std::optional<long long> ProcTable::rss(int pid) const {
    auto statm = read(pid, "statm", true);
    if (!statm) return std::nullopt;
    unsigned long long size = 0, resident = 0;
    if (std::sscanf(statm->c_str(), "%llu %llu", &size, &resident) != 2) return std::nullopt;
    return static_cast<long long>(resident) * ::sysconf(_SC_PAGESIZE);
}

std::optional<double> ProcTable::user_cpu(int pid) const {
    auto stat = read(pid, "stat", true);
    if (!stat) return std::nullopt;
    // The name in parentheses may itself hold blanks and parentheses; the
    // fields after the last ")" are safe to split.
    std::size_t close = stat->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::vector<std::string_view> fields;
    std::string_view rest(*stat);
    rest.remove_prefix(close + 1);
    std::size_t i = 0;
    while (i < rest.size() && fields.size() < 12) {
        while (i < rest.size() && rest[i] == ' ') ++i;
        std::size_t start = i;
        while (i < rest.size() && rest[i] != ' ' && rest[i] != '\n') ++i;
        if (i > start) fields.push_back(rest.substr(start, i - start));
    }
    // state ppid pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt utime
    if (fields.size() < 12) return std::nullopt;
    std::string utime(fields[11]);
    char* end = nullptr;
    unsigned long long ticks = std::strtoull(utime.c_str(), &end, 10);
    if (end == utime.c_str() || *end != '\0') return std::nullopt;
    return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::string text_repr(std::string_view text) { return text::python_repr(text); }

std::string cmdline_repr(const std::vector<std::string>& args) {
    std::string out = "[";
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i) out += ", ";
        out += text_repr(args[i]);
    }
    out += "]";
    return out;
}

}  // namespace hvk::platform
