/*
 * Writes console lines to standard output, one write call per line. Lines can pass through a
 * per-thread gate that drops the output of abandoned background work, and colour escapes are
 * removed when NO_COLOR asks for it. out adds the line feed, logit adds a local timestamp, and
 * debug and debug2 add a prefix when their option is on; all of them end in out_raw.
 */
#include "core/logger.hpp"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <unistd.h>

#include "core/globals.hpp"
#include "platform/io.hpp"

namespace hvk {

bool colour_disabled() {
    // no-color.org: set and not empty turns every colour sequence off.
    static const bool disabled = [] {
        const char* v = std::getenv("NO_COLOR");
        return v != nullptr && *v != '\0';
    }();
    return disabled;
}

std::string strip_colour(std::string_view text) {
    std::string plain;
    plain.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\x1b') {
            plain.push_back(text[i]);
            continue;
        }
        // ESC [ parameters final-byte; any other escape loses its ESC alone.
        if (i + 1 < text.size() && text[i + 1] == '[') {
            // For "\x1b[92mOK" the scan stops at 'm' and only "OK" is kept. With no final byte,
            // the rest of the text is dropped.
            size_t j = i + 2;
            while (j < text.size() && !(text[j] >= 0x40 && text[j] <= 0x7e)) ++j;
            i = j < text.size() ? j : text.size() - 1;
        }
    }
    return plain;
}

namespace {
// Null unless set_thread_output_gate was called on this thread; threads without a gate write
// straight through.
thread_local std::shared_ptr<OutputGate> thread_gate;

// A failed write of the console has nowhere left to be reported.
void write_all(std::string_view text) { platform::write_all(STDOUT_FILENO, text); }
}  // namespace

void set_thread_output_gate(std::shared_ptr<OutputGate> gate) { thread_gate = std::move(gate); }

void out_raw(std::string_view text) {
    std::string plain;
    // The stripped copy is made only when there is an escape to remove.
    if (colour_disabled() && text.find('\x1b') != std::string_view::npos) {
        plain = strip_colour(text);
        text = plain;
    }
    if (!thread_gate) return write_all(text);
    // Held while writing, so closing the gate waits for a line under way.
    std::lock_guard lk(thread_gate->m);
    if (thread_gate->open) write_all(text);
}

void out(std::string_view text) {
    // Text and line feed are joined first so that each line is a single write.
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    line.push_back('\n');
    out_raw(line);
}

void logit(std::string_view text) {
    char stamp[32];
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d - %H:%M:%S", &tm);
    std::string line(stamp);
    line.append(" : ").append(text);
    out(line);
}

bool debug2_enabled() { return arg_flag("debug2"); }
bool debug_enabled() { return arg_flag("debug") || debug2_enabled(); }

static void print_items(const char* prefix, std::initializer_list<std::string_view> items) {
    std::string line(prefix);
    for (auto item : items) line.append(" ").append(item);
    out(line);
}

void debug(std::initializer_list<std::string_view> items) {
    if (debug_enabled()) print_items("DEBUG :", items);
}

void debug2(std::initializer_list<std::string_view> items) {
    if (debug2_enabled()) print_items("DEBUG2:", items);
}

}  // namespace hvk
