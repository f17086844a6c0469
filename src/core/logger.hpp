// Console lines. Everything goes to standard output unbuffered, one write per
// line, so the run-time alarm can end the process at any moment without
// losing or repeating a line.
#pragma once

#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace hvk {

/// Whether the lines of a background thread may still reach the console.
/// Once closed (the thread's work was abandoned), its lines are dropped.
struct OutputGate {
    std::mutex m;
    bool open = true;
    void close() {
        std::lock_guard lk(m);
        open = false;
    }
};

/// Routes the calling thread's console lines through gate.
void set_thread_output_gate(std::shared_ptr<OutputGate> gate);

/// Writes text and a line feed to standard output in one write.
void out(std::string_view text);
/// True when the environment variable NO_COLOR is set and not empty: then no
/// colour sequence (no escape byte at all) reaches the output.
bool colour_disabled();
/// text without its escape sequences.
std::string strip_colour(std::string_view text);

/// Writes text as it is (no line feed added); with NO_COLOR, escapes removed.
void out_raw(std::string_view text);

/// "%Y/%m/%d - %H:%M:%S : " + text, always printed.
void logit(std::string_view text);

bool debug_enabled();
bool debug2_enabled();

/// "DEBUG : " + items joined by single blanks, with --debug or --debug2.
void debug(std::initializer_list<std::string_view> items);
/// "DEBUG2: " + items joined by single blanks, with --debug2 only.
void debug2(std::initializer_list<std::string_view> items);

template <typename... T>
void debug(const T&... items) { if (debug_enabled()) debug({std::string_view(items)...}); }
template <typename... T>
void debug2(const T&... items) { if (debug2_enabled()) debug2({std::string_view(items)...}); }

}  // namespace hvk
