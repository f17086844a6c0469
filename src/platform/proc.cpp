#include "platform/proc.hpp"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/error.hpp"
#include "core/value.hpp"
#include "platform/io.hpp"

namespace hvk::platform {

namespace {

struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

std::string path_of(const std::string& root, const std::string& name) {
    if (root.empty()) return "/" + name;
    return root.back() == '/' ? root + name : root + "/" + name;
}

std::optional<unsigned long long> parse_unsigned(std::string_view word) {
    unsigned long long v = 0;
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
    if (ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
    return v;
}

// from_chars ignores the locale, so a host with a decimal comma still reads
// "0.77" as the kernel wrote it.
std::optional<double> parse_real(std::string_view word) {
    double v = 0;
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
    if (ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
    return v;
}

[[noreturn]] void throw_unreadable(const std::string& path, const std::string& what) {
    throw Error("cannot parse " + path + ": " + what);
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The blank-separated words of a line, as views into it: these files are read
// on every pass, and a stream or a string per word cost more than the reading.
std::vector<std::string_view> words_of(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_blank(line[i])) ++i;
        std::size_t start = i;
        while (i < line.size() && !is_blank(line[i])) ++i;
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    return words;
}

// The lines of a text that hold a word, each as its words (views into text).
std::vector<std::vector<std::string_view>> lines_of(std::string_view text) {
    std::vector<std::vector<std::string_view>> lines;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        auto words = words_of(line);
        if (!words.empty()) lines.push_back(std::move(words));
    }
    return lines;
}

using Meminfo = std::map<std::string, long long, std::less<>>;

// root/meminfo as name -> bytes ("MemTotal:  1024 kB" gives MemTotal -> 1048576).
Meminfo read_meminfo(const std::string& root) {
    const std::string text = read_proc_file(root, "meminfo");
    Meminfo values;
    for (const auto& words : lines_of(text)) {
        if (words.size() < 2 || words[0].back() != ':') continue;
        auto v = parse_unsigned(words[1]);
        if (!v) continue;
        long long scale = words.size() > 2 && words[2] == "kB" ? 1024 : 1;
        values[std::string(words[0].substr(0, words[0].size() - 1))] = static_cast<long long>(*v) * scale;
    }
    return values;
}

// The memory and the swap checks of one pass read the host's /proc/meminfo
// once between them: a reading serves for a second. Other trees (fixtures)
// are read every time, since they are rewritten between readings.
Meminfo meminfo(const std::string& root) {
    if (root != "/proc") return read_meminfo(root);
    using Clock = std::chrono::steady_clock;
    static std::mutex mutex;
    static Meminfo last;
    static Clock::time_point when;
    std::lock_guard<std::mutex> lock(mutex);
    Clock::time_point now = Clock::now();
    if (last.empty() || now - when > std::chrono::seconds(1)) {
        last = read_meminfo(root);
        when = now;
    }
    return last;
}

long long meminfo_value(const Meminfo& values, const std::string& key,
                        const std::string& root) {
    auto it = values.find(key);
    if (it == values.end()) throw Error("cannot find " + key + " in " + path_of(root, "meminfo"));
    return it->second;
}

unsigned long long total_ticks(const CpuTimes& t) {
    // guest and guest_nice are already counted in user and nice.
    return t.user + t.nice + t.system + t.idle + t.iowait + t.irq + t.softirq + t.steal;
}

unsigned long long busy_ticks(const CpuTimes& t) { return total_ticks(t) - t.idle - t.iowait; }

}  // namespace

std::string proc_root() {
    const char* env = std::getenv("HVK_PROC_ROOT");
    return env && *env ? env : "/proc";
}

std::string read_proc_file(const std::string& root, const std::string& name) {
    std::string path = path_of(root, name);
    FdCloser f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) throw_errno("cannot read " + path, errno);
    // /proc files report a size of 0: read until the end instead of trusting stat.
    std::string text;
    char buf[8192];
    while (true) {
        ssize_t n = read_some(f.fd, buf, sizeof buf);
        if (n < 0) throw_errno("cannot read " + path, errno);
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
        // A proc file hands over its whole text in one read when it fits,
        // and a regular file (a fixture) is short only at its end: a short
        // read is the end, without a second read to find it.
        if (static_cast<size_t>(n) < sizeof buf) break;
    }
    return text;
}

long long boot_time(const std::string& root) {
    const std::string text = read_proc_file(root, "stat");
    for (const auto& words : lines_of(text)) {
        if (words[0] != "btime") continue;
        auto v = words.size() > 1 ? parse_unsigned(words[1]) : std::nullopt;
        if (!v) throw_unreadable(path_of(root, "stat"), "bad btime line");
        return static_cast<long long>(*v);
    }
    throw Error("cannot find btime in " + path_of(root, "stat"));
}

long long cpu_count(const std::string& root) {
    long long count = 0;
    const std::string text = read_proc_file(root, "stat");
    for (const auto& words : lines_of(text)) {
        std::string_view w = words[0];
        if (w.size() > 3 && w.compare(0, 3, "cpu") == 0 && parse_unsigned(w.substr(3)))
            ++count;
    }
    if (count == 0) throw Error("cannot count the CPUs: no cpuN line in " + path_of(root, "stat"));
    return count;
}

CpuTimes cpu_times(const std::string& root) {
    const std::string text = read_proc_file(root, "stat");
    for (const auto& words : lines_of(text)) {
        if (words[0] != "cpu") continue;
        // Older kernels write fewer columns; the missing ones stay 0.
        CpuTimes t;
        unsigned long long* order[] = {&t.user, &t.nice,    &t.system, &t.idle,  &t.iowait,
                                       &t.irq,  &t.softirq, &t.steal,  &t.guest, &t.guest_nice};
        if (words.size() < 5) throw_unreadable(path_of(root, "stat"), "short cpu line");
        for (size_t i = 1; i < words.size() && i <= 10; ++i) {
            auto v = parse_unsigned(words[i]);
            if (!v) throw_unreadable(path_of(root, "stat"), "bad cpu line");
            *order[i - 1] = *v;
        }
        return t;
    }
    throw Error("cannot find the cpu line in " + path_of(root, "stat"));
}

double percent_one_decimal(double part, double whole) {
    if (whole == 0) return 0.0;
    double p = part / whole * 100.0;
    // Rounding through the decimal text rounds the exact binary value, so
    // 80.05 (really 80.0499...) gives 80.0 as it reads, not 80.1.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", p);
    return parse_real(buf).value_or(p);
}

double cpu_percent_between(const CpuTimes& before, const CpuTimes& after) {
    // A counter that went backwards (a CPU taken offline) counts as no time.
    auto delta = [](unsigned long long a, unsigned long long b) { return b > a ? b - a : 0ULL; };
    CpuTimes d;
    d.user = delta(before.user, after.user);
    d.nice = delta(before.nice, after.nice);
    d.system = delta(before.system, after.system);
    d.idle = delta(before.idle, after.idle);
    d.iowait = delta(before.iowait, after.iowait);
    d.irq = delta(before.irq, after.irq);
    d.softirq = delta(before.softirq, after.softirq);
    d.steal = delta(before.steal, after.steal);
    d.guest = delta(before.guest, after.guest);
    d.guest_nice = delta(before.guest_nice, after.guest_nice);
    return percent_one_decimal(static_cast<double>(busy_ticks(d)), static_cast<double>(total_ticks(d)));
}

IntervalSleep cpu_interval_sleep = [](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); };

double cpu_percent(const std::string& root, std::chrono::milliseconds interval) {
    CpuTimes before = cpu_times(root);
    cpu_interval_sleep(interval);
    CpuTimes after = cpu_times(root);
    return cpu_percent_between(before, after);
}

LoadAverages load_averages(const std::string& root) {
    const std::string text = read_proc_file(root, "loadavg");
    auto words = words_of(text);
    std::optional<double> v[3];
    for (size_t i = 0; i < 3 && i < words.size(); ++i) v[i] = parse_real(words[i]);
    if (!v[0] || !v[1] || !v[2]) throw_unreadable(path_of(root, "loadavg"), "bad load averages");
    return {*v[0], *v[1], *v[2]};
}

MemoryFigures memory_figures(const std::string& root) {
    auto values = meminfo(root);
    MemoryFigures m;
    m.total = meminfo_value(values, "MemTotal", root);
    m.available = meminfo_value(values, "MemAvailable", root);
    m.used = m.total - m.available;
    m.percent = percent_one_decimal(static_cast<double>(m.used), static_cast<double>(m.total));
    return m;
}

SwapFigures swap_figures(const std::string& root) {
    auto values = meminfo(root);
    SwapFigures s;
    s.total = meminfo_value(values, "SwapTotal", root);
    s.used = s.total - meminfo_value(values, "SwapFree", root);
    s.percent = percent_one_decimal(static_cast<double>(s.used), static_cast<double>(s.total));
    return s;
}

}  // namespace hvk::platform
