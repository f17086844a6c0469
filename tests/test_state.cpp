// The state store and its file: decoding that neither recurses nor walks keys,
// reads that take only a bounded regular file, saves through exclusive
// temporary files, links and the in-place fallback, and the lock of the passes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <ctime>
#include <iostream>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/globals.hpp"
#include "engine/persist.hpp"
#include "engine/statelock.hpp"
#include "support.hpp"
#include "core/value.hpp"

using namespace hvk;
using namespace hvk::test;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// A state text with n keys, each the id of a check with an empty map.
std::string many_keys(size_t n) {
    // For n = 2 the text is {"g.e.n.load.c0":{},"g.e.n.load.c1":{}}; a comma goes before every key
    // but the first, and n = 0 gives just {}.
    std::string text = "{";
    for (size_t i = 0; i < n; ++i) {
        if (i) text += ",";
        text += "\"g.e.n.load.c" + std::to_string(i) + "\":{}";
    }
    return text + "}";
}

// Constructs a store on path with --debug and returns what it printed.
std::string load_with_debug(const std::string& path, std::unique_ptr<Persist>& p) {
    // ARGS is shared global state, so it is emptied before the debug flag is set and again
    // afterwards; the flag then reaches only this construction and no later test.
    ARGS = json::object();
    ARGS["debug"] = true;
    // Capture starts before the store is made because its constructor reads and decodes the file
    // and prints any debug errors at that point.
    testing::internal::CaptureStdout();
    p = std::make_unique<Persist>(path);
    std::string out = testing::internal::GetCapturedStdout();
    ARGS = json::object();
    return out;
}

// Arrays 512 deep decode and 513 deep do not. The 100000 case never closes its brackets, yet it
// must report the depth error, not a parse error, so descent stops at the limit before the end of
// the text is reached.
TEST(StateDecode, nesting_and_repeated_keys) {
    struct Case {
        const char* name;
        std::string text;
        std::string error;  // "" when the text decodes
    } cases[] = {
        {"512 levels", std::string(512, '[') + std::string(512, ']'), ""},
        {"513 levels", std::string(513, '[') + std::string(513, ']'), "nesting deeper than 512 levels"},
        {"100000 levels", std::string(100000, '['), "nesting deeper than 512 levels"},
        {"objects nested too deep", [] {
             // This builds {"a":{"a":...1...}} 600 objects deep, so objects count toward the depth
             // limit just as arrays do.
             std::string t;
             for (int i = 0; i < 600; ++i) t += "{\"a\":";
             return t + "1" + std::string(600, '}');
         }(), "nesting deeper than 512 levels"},
        {"empty text", "", "parse error"},
        {"trailing garbage", "{} x", "parse error"},
    };
    for (const auto& c : cases) {
        json out;
        // decode_state returns an error text, empty on success; on failure out is expected to stay
        // null rather than hold a partly built value.
        std::string error = decode_state(c.text, out);
        if (c.error.empty()) {
            EXPECT_EQ(error, "") << c.name;
        } else {
            // The error is matched as a substring, so the text may carry more than the phrase
            // listed.
            EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
            EXPECT_TRUE(out.is_null()) << c.name;
        }
    }
    // A repeated key keeps its first place and takes its last value, in small
    // maps and in maps large enough to be indexed.
    for (size_t n : {3u, 100u}) {
        // For n = 3 the text is {"dup": 1, "k0": 0, "k1": 1, "k2": 2, "dup": {"x": [1, 2]}}, which
        // must decode to four members.
        std::string text = "{\"dup\": 1";
        for (size_t i = 0; i < n; ++i) text += ", \"k" + std::to_string(i) + "\": " + std::to_string(i);
        text += ", \"dup\": {\"x\": [1, 2]}}";
        json out;
        ASSERT_EQ(decode_state(text, out), "") << n;
        // The n k keys plus one dup give n + 1, so the repeated key must not add a member.
        EXPECT_EQ(out.size(), n + 1) << n;
        // begin() is the first member in stored order, so dup must stay where it first appeared
        // rather than move to the place of its repeat.
        EXPECT_EQ(out.begin().key(), "dup") << n;
        EXPECT_EQ(out["dup"], json::parse("{\"x\": [1, 2]}")) << n;
        // The last k key, which sits just before the repeat, must still hold its own value.
        EXPECT_EQ(out["k" + std::to_string(n - 1)], n - 1) << n;
    }
}

TEST(StateDecode, six_hundred_thousand_keys_load_and_are_found_within_seconds) {
    const size_t n = 600000;
    std::string text = many_keys(n);
    TempDir dir;
    dir.write("persist.json", text);
    auto t0 = Clock::now();
    // ARGS is emptied so that no debug or persist flag left by another test changes how the file
    // loads.
    ARGS = json::object();
    Persist p(dir.file("persist.json"));
    ASSERT_EQ(p.contents().size(), n);
    // std::next walks 12345 members of contents(); finding key c12345 there shows the decoded map
    // keeps the order of the file.
    EXPECT_EQ(std::next(p.contents().begin(), 12345).key(), "g.e.n.load.c12345");  // file order kept
    // Look-ups among all of them, the last keys first (a walk would pay most there).
    size_t found = 0;
    // i-- > n - 20000 visits i from n - 1 down to n - 20000, that is 20000 keys, each an empty
    // object written by many_keys, so every hit adds 1.
    for (size_t i = n; i-- > n - 20000;) found += p.get_key("g.e.n.load.c" + std::to_string(i)).is_object();
    // These entries go into a map under the key hysteresis; each read that equals i adds 1, so
    // found should reach 20000 + 20000 = 40000.
    for (size_t i = 0; i < 20000; ++i) p.set_entry("hysteresis", "g.e.n.load.c" + std::to_string(i), i);
    for (size_t i = 0; i < 20000; ++i) found += p.get_entry("hysteresis", "g.e.n.load.c" + std::to_string(i)) == i;
    EXPECT_EQ(found, 40000u);
    // Quadratic loading took minutes here; a bound far above a linear one.
    EXPECT_LT(seconds_since(t0), 60.0);
}

TEST(StateStore, keys_and_entries_stay_right_through_every_change) {
    TempDir dir;
    // Keys c0 to c39, so c39 is the last one in file order.
    dir.write("persist.json", many_keys(40));
    ARGS = json::object();
    Persist p(dir.file("persist.json"));
    EXPECT_TRUE(p.get_key("g.e.n.load.c39").is_object());
    // The second argument of get_key is the value returned when the key is absent.
    EXPECT_EQ(p.get_key("absent", 7), 7);
    p.set_key("g.e.n.load.c3", 3);  // replaced in place
    // Position 3 of the 40 keys is c3, so set_key on an existing key overwrites it without moving
    // it.
    EXPECT_EQ(std::next(p.contents().begin(), 3).value(), 3);
    p.set_key("new", 1);  // appended
    // back() is the last member, so a new key goes at the end; 41 is the 40 loaded keys plus new.
    EXPECT_EQ(p.contents().back(), 1);
    EXPECT_EQ(p.contents().size(), 41u);

    // The third argument of get_entry is returned when the map or the entry is absent.
    EXPECT_EQ(p.get_entry("hysteresis", "a", "none"), "none");
    for (int i = 0; i < 30; ++i) p.set_entry("hysteresis", "id" + std::to_string(i), i);
    p.set_entry("hysteresis", "id7", "seven");
    EXPECT_EQ(p.get_entry("hysteresis", "id7"), "seven");
    // Thirty set_entry calls made 30 entries; storing seven under id7 replaced an entry and added
    // none.
    EXPECT_EQ(p.get_key("hysteresis").size(), 30u);
    // A whole map stored over the entries is what later look-ups see.
    p.set_key("hysteresis", json{{"id7", 70}});
    EXPECT_EQ(p.get_entry("hysteresis", "id7"), 70);
    // id8 existed only in the replaced map, so its look-up gives the null default.
    EXPECT_TRUE(p.get_entry("hysteresis", "id8").is_null());
    // A value that is not a map gives the default and is replaced by a map.
    p.set_key("frequency", 5);
    // frequency holds 5, not a map, so the default 0 comes back; the set_entry below then swaps
    // the 5 for {"x": 9}.
    EXPECT_EQ(p.get_entry("frequency", "x", 0), 0);
    p.set_entry("frequency", "x", 9);
    EXPECT_EQ(p.get_key("frequency"), json({{"x", 9}}));
    // A key stored after the index was built is found.
    p.set_key("outside", 2);
    EXPECT_EQ(p.get_key("outside"), 2);
    // After clear the old keys are gone, and a key set afterwards leaves a size of exactly 1.
    p.clear();
    EXPECT_TRUE(p.get_key("g.e.n.load.c39").is_null());
    p.set_key("after", 1);
    EXPECT_EQ(p.contents().size(), 1u);
}

TEST(StateFileRead, what_cannot_be_read_or_decoded_starts_an_empty_state) {
    TempDir dir;
    // 65u << 20 is 65 MiB of x; this file reads without error, and its size is reported as a
    // decode error.
    dir.write("big/persist.json", "{\"k\": \"" + std::string((65u << 20), 'x') + "\"}");
    // create_directories on the full path makes persist.json itself a directory.
    std::filesystem::create_directories(dir.file("dir/persist.json"));
    // [1] is valid JSON but not an object, so it is refused as a state.
    dir.write("list/persist.json", "[1]");
    struct Case {
        const char* name;
        std::string path;
        const char* read_error;  // after "couldn't read file <path> - ", or nullptr for none
        const char* decode_error;
    } cases[] = {
        {"directory", dir.file("dir/persist.json"), "Is a directory", "parse error"},
        {"65 MiB", dir.file("big/persist.json"), nullptr, "the file is larger than 64 MiB"},
        {"not an object", dir.file("list/persist.json"), nullptr, "not a JSON object"},
        {"missing", dir.file("none/persist.json"), "No such file or directory", "parse error"},
    };
    for (const auto& c : cases) {
        std::unique_ptr<Persist> p;
        std::string out = load_with_debug(c.path, p);
        // Whatever went wrong, the store starts as an empty object, not as null.
        EXPECT_TRUE(p->contents().is_object() && p->contents().empty()) << c.name;
        size_t read_at = out.find("DEBUG : ERROR - Persist() : couldn't read file " + c.path + " - ");
        size_t decode_at = out.find("DEBUG : ERROR - Persist() : couldn't decode data - ");
        if (c.read_error) {
            ASSERT_NE(read_at, std::string::npos) << c.name << "\n" << out;
            EXPECT_NE(out.find(c.read_error, read_at), std::string::npos) << c.name << "\n" << out;
            // When reading fails, its error must be printed before the decode error of the empty
            // text that follows.
            EXPECT_LT(read_at, decode_at) << c.name << "\n" << out;
        } else {
            // A file that opened produces no read error, only the decode error checked below.
            EXPECT_EQ(read_at, std::string::npos) << c.name << "\n" << out;
        }
        ASSERT_NE(decode_at, std::string::npos) << c.name << "\n" << out;
        EXPECT_NE(out.find(c.decode_error, decode_at), std::string::npos) << c.name << "\n" << out;
    }
}

// Returns the permission bits including setuid, setgid and sticky (07777), following links; 0 when
// stat fails, so a missing file never matches 0600.
mode_t mode_of(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// lstat does not follow the last link, so this tells whether path itself is a link.
bool is_link(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Saves content {"v": 1} to a store on path under --persist; returns the output.
std::string save_to(const std::string& path) {
    // The store loads with ARGS empty, and clear drops whatever the file held, so exactly {"v": 1}
    // is saved.
    ARGS = json::object();
    Persist p(path);
    p.clear();
    p.set_key("v", 1);
    // The persist and debug flags are set only around save, so the captured output is that of the
    // save alone.
    ARGS["persist"] = true;
    ARGS["debug"] = true;
    testing::internal::CaptureStdout();
    p.save();
    std::string out = testing::internal::GetCapturedStdout();
    ARGS = json::object();
    return out;
}

std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    // Sorted so the comparisons do not depend on the order of directory iteration.
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// After each save persist.json must still be a link, and the file it reaches holds the state with
// mode 0600, including old.json, which was 0644 before.
TEST(StateFileSave, a_linked_state_file_is_updated_at_its_target) {
    TempDir dir;
    dir.write("elsewhere/old.json", "{\"old\": 1}");
    ::chmod(dir.file("elsewhere/old.json").c_str(), 0644);
    struct Case {
        const char* name;
        std::string link_target;  // as written in the link
        std::string real;         // the file that must end up holding the state
        mode_t mode;              // its mode afterwards
    } cases[] = {
        {"absolute, existing", dir.file("elsewhere/old.json"), dir.file("elsewhere/old.json"), 0600},
        {"relative, missing", "elsewhere/new.json", dir.file("elsewhere/new.json"), 0600},
        {"chain", "hop", dir.file("elsewhere/chained.json"), 0600},
    };
    ::symlink("elsewhere/chained.json", dir.file("hop").c_str());
    for (const auto& c : cases) {
        // The link is removed each round so symlink can create it afresh with the next target.
        const std::string state = dir.file("persist.json");
        ::unlink(state.c_str());
        // A relative target such as elsewhere/new.json resolves from the link's own directory; in
        // the chain case persist.json leads to hop, which leads to elsewhere/chained.json.
        ASSERT_EQ(::symlink(c.link_target.c_str(), state.c_str()), 0) << c.name;
        std::string out = save_to(state);
        EXPECT_NE(out.find("Persist saved"), std::string::npos) << c.name << "\n" << out;
        EXPECT_TRUE(is_link(state)) << c.name;
        // The saved text is indented by two spaces and has no trailing newline.
        EXPECT_EQ(read_file(c.real), "{\n  \"v\": 1\n}") << c.name;
        EXPECT_EQ(mode_of(c.real), c.mode) << c.name;
    }
    // Nothing of the temporary files is left beside the targets.
    EXPECT_EQ(names_in(dir.file("elsewhere")), (std::vector<std::string>{"chained.json", "new.json", "old.json"}));
}

// persist.json links to a FIFO, a directory or itself, or is left absent; the first three must
// fail and the last must create the file.
TEST(StateFileSave, only_a_regular_file_or_nothing_is_replaced) {
    TempDir dir;
    ::mkfifo(dir.file("fifo").c_str(), 0600);
    std::filesystem::create_directories(dir.file("adir"));
    dir.write("planted-target", "keep");
    struct Case {
        const char* name;
        std::string setup_link;  // persist.json links there ("" for none)
        const char* error;       // "" when the save succeeds
    } cases[] = {
        {"link to a FIFO", dir.file("fifo"), "is not a regular file"},
        {"link to a directory", dir.file("adir"), "is not a regular file"},
        {"link loop", dir.file("persist.json"), "Too many levels of symbolic links"},
        {"plain file", "", ""},
    };
    for (const auto& c : cases) {
        const std::string state = dir.file("persist.json");
        ::unlink(state.c_str());
        // In the loop case persist.json links to itself.
        if (!c.setup_link.empty()) ::symlink(c.setup_link.c_str(), state.c_str());
        // A link planted at the name temporary files used to have is never followed.
        ::unlink(dir.file("persist.json.tmp").c_str());
        ::symlink(dir.file("planted-target").c_str(), dir.file("persist.json.tmp").c_str());
        std::string out = save_to(state);
        if (*c.error) {
            // The write error is printed under a prefix other than DEBUG, as the next but one
            // check requires.
            EXPECT_NE(out.find(" : ERROR - Persist() : couldn't write file " + state + " - "), std::string::npos)
                << c.name << "\n" << out;
            EXPECT_NE(out.find(c.error), std::string::npos) << c.name << "\n" << out;
            EXPECT_EQ(out.find("DEBUG : ERROR - Persist() : couldn't write"), std::string::npos) << c.name;
        } else {
            EXPECT_NE(out.find("Persist saved"), std::string::npos) << c.name << "\n" << out;
            EXPECT_EQ(read_file(state), "{\n  \"v\": 1\n}");
        }
        // planted-target still reads keep in every case, so no save wrote through
        // persist.json.tmp.
        EXPECT_EQ(read_file(dir.file("planted-target")), "keep") << c.name;
    }
    struct stat st{};
    // The FIFO is still a FIFO, neither replaced nor removed.
    EXPECT_TRUE(::stat(dir.file("fifo").c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
}

TEST(StateFileSave, a_link_owned_by_another_user_is_neither_read_nor_written_through) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another user";
    TempDir dir;
    dir.write("victim.json", "{\"victim\": 1}");
    const std::string state = dir.file("persist.json");
    ASSERT_EQ(::symlink(dir.file("victim.json").c_str(), state.c_str()), 0);
    // lchown changes the owner of the link itself, not of victim.json, so the link belongs to a
    // user other than the one running.
    ASSERT_EQ(::lchown(state.c_str(), 65534, 65534), 0);
    std::unique_ptr<Persist> p;
    std::string loaded = load_with_debug(state, p);
    EXPECT_NE(loaded.find("couldn't read file " + state + " - " + state + " is a link owned by another user"),
              std::string::npos) << loaded;
    // The refused read leaves the store empty, and the save below is refused for the same reason.
    EXPECT_TRUE(p->contents().empty());
    std::string out = save_to(state);
    EXPECT_NE(out.find(" : ERROR - Persist() : couldn't write file " + state + " - " + state +
                       " is a link owned by another user"),
              std::string::npos) << out;
    EXPECT_EQ(dir.read("victim.json"), "{\"victim\": 1}");
    // The refused save also leaves the link in place instead of putting a file there.
    EXPECT_TRUE(is_link(state));
}

TEST(StateLock, a_held_lock_is_waited_for_then_the_pass_is_skipped_naming_its_holder) {
    TempDir dir;
    const std::string path = dir.file("persist.lock");
    // Another pass: its own open file description, locked, with its pid inside.
    int other = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(other, 0);
    // flock locks belong to the open file description, so a second open of the same path is
    // refused the lock even within this process.
    ASSERT_EQ(::flock(other, LOCK_EX), 0);
    ASSERT_EQ(::write(other, "4242\n", 5), 5);
    testing::internal::CaptureStdout();
    auto t0 = Clock::now();
    // The call waits up to the timeout and then gives busy; the 0.39 s bound leaves a little room
    // for clock granularity.
    StateLock r = take_state_lock(path, std::chrono::milliseconds(400));
    double waited = seconds_since(t0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r, StateLock::busy);
    EXPECT_GE(waited, 0.39);
    // Exactly one line is printed, naming the pid read from the lock file.
    EXPECT_EQ(lines_of(out).size(), 1u) << out;
    EXPECT_NE(out.find(" : Another pass (pid 4242) holds " + path + " ; this pass is skipped."), std::string::npos)
        << out;
    // Released: the next pass takes it and leaves its own pid.
    ::close(other);
    // Closing other dropped its lock, so this attempt succeeds at once and prints nothing.
    testing::internal::CaptureStdout();
    EXPECT_EQ(take_state_lock(path, std::chrono::milliseconds(400)), StateLock::held);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // The file now holds this process's pid and a newline in place of 4242.
    EXPECT_EQ(read_file(path), std::to_string(::getpid()) + "\n");
    EXPECT_EQ(mode_of(path), 0600u);
}

// Each unusable path gives unavailable, with its reason, well inside the 5 s timeout, so these
// cases fail at once instead of waiting.
TEST(StateLock, a_lock_that_cannot_be_made_safely_is_done_without) {
    TempDir dir;
    dir.write("victim", "keep");
    ::mkfifo(dir.file("fifo").c_str(), 0600);
    ::symlink(dir.file("victim").c_str(), dir.file("link.lock").c_str());
    struct Case {
        const char* name;
        std::string path;
        const char* why;
    } cases[] = {
        {"planted link", dir.file("link.lock"), "Too many levels of symbolic links"},
        {"FIFO", dir.file("fifo"), "not a regular file of this user"},
        {"no directory", dir.file("none/persist.lock"), "No such file or directory"},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStdout();
        auto t0 = Clock::now();
        StateLock r = take_state_lock(c.path, std::chrono::seconds(5));
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(r, StateLock::unavailable) << c.name;
        EXPECT_LT(seconds_since(t0), 4.0) << c.name;
        EXPECT_NE(out.find(" : State lock unavailable : " + c.path + " - " + c.why + " ; going on without it"),
                  std::string::npos) << c.name << "\n" << out;
    }
    // victim still reads keep, so the planted link was not followed to write a pid.
    EXPECT_EQ(dir.read("victim"), "keep");
}

// Each row gives a, b, a + b and a - b clamped to the long long range; for example 1700000000 -
// LLONG_MIN exceeds LLONG_MAX and gives LLONG_MAX, and -5 - LLONG_MAX gives LLONG_MIN.
TEST(StateArithmetic, stored_stamps_saturate_instead_of_overflowing) {
    struct Case {
        long long a, b, sum, difference;
    } cases[] = {
        {1700000000, 60, 1700000060, 1699999940},
        {1700000000, LLONG_MIN, LLONG_MIN + 1700000000, LLONG_MAX},
        {LLONG_MAX, 1, LLONG_MAX, LLONG_MAX - 1},
        {LLONG_MIN, -1, LLONG_MIN, LLONG_MIN + 1},
        {-5, LLONG_MAX, LLONG_MAX - 5, LLONG_MIN},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(saturating_add(c.a, c.b), c.sum) << c.a << " + " << c.b;
        EXPECT_EQ(saturating_sub(c.a, c.b), c.difference) << c.a << " - " << c.b;
    }
    // 18446744073709551615 is the largest unsigned 64-bit value, beyond long long, so as_integer
    // clamps it to LLONG_MAX.
    EXPECT_EQ(as_integer(json(18446744073709551615ULL)), LLONG_MAX);
}

}  // namespace

// A time up to now + STATE_FUTURE_SLACK is kept and one second later gives 0; numeric text is read
// as a number, while other text and null give 0.
TEST(StateTimes, a_stored_time_far_ahead_of_the_clock_counts_as_absent) {
    const long long now = 1700000000;
    struct Case {
        json stored;
        long long read;
    } cases[] = {
        {json(now - 86400), now - 86400},
        {json(now + STATE_FUTURE_SLACK), now + STATE_FUTURE_SLACK},
        {json(now + STATE_FUTURE_SLACK + 1), 0},
        {json(4000000000LL), 0},
        {json(LLONG_MAX), 0},
        {json("1699999999"), 1699999999},
        {json("soon"), 0},
        {json(nullptr), 0},
    };
    // dump() of the stored value names the failing case.
    for (const auto& c : cases) EXPECT_EQ(stored_time(c.stored, now), c.read) << c.stored.dump();
}

TEST(StateFileRead, as_root_a_state_file_of_another_user_is_ignored) {
    // When not root the test prints a note and returns, so it is reported as passed.
    if (::geteuid() != 0) {
        std::cout << "skipped: needs root to give the state file to another user\n";
        return;
    }
    TempDir dir;
    const std::string path = dir.file("persist.json");
    dir.write("persist.json", R"({"remote_conf_cache": {"folder": {}}, "pager_last_timestamps": {"p": 1}})");
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    std::unique_ptr<Persist> p;
    std::string out = load_with_debug(path, p);
    // A file owned by another uid is ignored when running as root, and the message names that uid.
    EXPECT_TRUE(p->contents().empty()) << out;
    EXPECT_NE(out.find(" : Persist: state file " + path +
                       " ignored (owned by uid 65534, not root) ; starting from an empty state"),
              std::string::npos)
        << out;
    // Root's own save replaces it with a file of root.
    save_to(path);
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The save left a file owned by uid 0, and reloading it gives the single key v written by
    // save_to.
    EXPECT_EQ(st.st_uid, 0u);
    out = load_with_debug(path, p);
    EXPECT_EQ(p->contents().size(), 1u) << out;
}

TEST(StateFileSave, temporary_files_of_saves_cut_short_go_after_an_hour) {
    TempDir dir;
    const std::string state = dir.file("persist.json");
    // Sets both access and modification times to seconds ago; AT_SYMLINK_NOFOLLOW dates a link
    // itself rather than its target.
    auto age = [&](const std::string& name, int seconds) {
        timespec t[2];
        t[0].tv_sec = t[1].tv_sec = std::time(nullptr) - seconds;
        t[0].tv_nsec = t[1].tv_nsec = 0;
        ASSERT_EQ(::utimensat(AT_FDCWD, dir.file(name).c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << name;
    };
    dir.write("persist.json.tmp.a1b2c3", "{\"cut");
    // 3700 seconds is just over an hour, so this file qualifies for removal.
    age("persist.json.tmp.a1b2c3", 3700);
    dir.write("persist.json.tmp.d4e5f6", "{\"under way");  // a save of another pass, running now
    age("persist.json.tmp.d4e5f6", 60);
    dir.write("other.json.tmp.g7h8i9", "not ours");
    age("other.json.tmp.g7h8i9", 7200);
    dir.write("victim", "keep");
    ASSERT_EQ(::symlink(dir.file("victim").c_str(), dir.file("persist.json.tmp.linked").c_str()), 0);
    age("persist.json.tmp.linked", 7200);
    std::string out = save_to(state);
    EXPECT_NE(out.find("Persist saved"), std::string::npos) << out;
    // Only the hour-old persist.json.tmp file is gone: the recent one, the one with another prefix
    // and the link all remain, and this save leaves no temporary file of its own.
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"other.json.tmp.g7h8i9", "persist.json",
                                                              "persist.json.tmp.d4e5f6", "persist.json.tmp.linked",
                                                              "victim"}));
    EXPECT_EQ(dir.read("victim"), "keep");
}
