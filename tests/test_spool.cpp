// The metrics spool on its own: records kept across "passes", the cap, a
// drain that stops on failure and resumes, damaged files, and what the
// metrology senders keep for a later pass.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "check_helpers.hpp"
#include "config/conf.hpp"
#include "config/settings.hpp"
#include "outputs/metrology.hpp"
#include "outputs/spool.hpp"
#include "support.hpp"
#include "core/value.hpp"

using namespace hvk;
using namespace hvk::test;

namespace {

// The server name of the type, from its keys, as a pass reads it.
MetrologyServer server_of(const std::string& name, json conf, const std::string& type) {
    conf["type"] = type;
    return metrology_server_of(name, conf, hvk::CONF);
}

const auto FAR = std::chrono::steady_clock::now() + std::chrono::hours(1);

std::vector<std::string> messages(int from, int to, size_t pad = 0) {
    std::vector<std::string> m;
    for (int i = from; i < to; ++i) m.push_back("{\"n\":" + std::to_string(i) + std::string(pad, ' ') + "}");
    return m;
}

// A post that accepts everything, recording the bodies.
struct Recorder {
    std::vector<std::string> bodies;
    std::vector<PostResult> answers;  // answers in turn; "sent" once they run out
    PostResult operator()(const std::string& body) {
        PostResult r = bodies.size() < answers.size() ? answers[bodies.size()] : PostResult::sent;
        bodies.push_back(body);
        return r;
    }
};

mode_t mode_of(const std::string& path) {
    struct stat st{};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

}  // namespace

TEST(Spool, kept_messages_come_back_oldest_first_and_leave_when_accepted) {
    TempDir home;
    const std::string dir = home.file("spool");
    Spool s(dir, "es/main", 10 * 1024 * 1024);
    EXPECT_EQ(s.path(), dir + "/es_main");
    s.append(messages(0, 3));
    s.append(messages(3, 5));
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(s.path()), 0600u);
    EXPECT_EQ(s.pending(), messages(0, 5));

    // A failure stops the drain; what was accepted before it is gone.
    Recorder rec;
    rec.answers = {PostResult::sent, PostResult::sent, PostResult::retry};
    EXPECT_EQ(s.drain(std::ref(rec), false, FAR), 2u);
    EXPECT_EQ(rec.bodies, messages(0, 3));
    EXPECT_EQ(s.pending(), messages(2, 5));

    // New messages go after the rest; a refused one is dropped, not retried.
    s.append(messages(5, 6));
    Recorder rec2;
    rec2.answers = {PostResult::refused};
    std::string out = capture([&] { EXPECT_EQ(s.drain(std::ref(rec2), false, FAR), 4u); });
    EXPECT_EQ(rec2.bodies, messages(2, 6));
    EXPECT_NE(out.find("Spool es/main : 1 messages refused by the server and dropped"), std::string::npos) << out;
    EXPECT_TRUE(s.pending().empty());
    EXPECT_NE(::access(s.path().c_str(), F_OK), 0) << "an empty spool leaves no file";
    EXPECT_NE(::access((s.path() + ".offset").c_str(), F_OK), 0);
}

TEST(Spool, influxdb_records_are_posted_as_batches_of_lines) {
    TempDir home;
    Spool s(home.file("spool"), "influx", 10 * 1024 * 1024);
    std::vector<std::string> lines;
    for (int i = 0; i < 100; ++i) lines.push_back("m,k=v f=" + std::to_string(i) + " " + std::to_string(1000 + i));
    s.append(lines);
    Recorder rec;
    // batches of about 250 bytes: several posts, every line once, in order
    EXPECT_EQ(s.drain(std::ref(rec), true, FAR, 250), 100u);
    ASSERT_GT(rec.bodies.size(), 5u);
    std::string all;
    for (const auto& b : rec.bodies) {
        EXPECT_EQ(b.back(), '\n');
        EXPECT_LE(b.size(), 250u + lines.back().size() + 1);
        all += b;
    }
    std::string expected;
    for (const auto& l : lines) expected += l + "\n";
    EXPECT_EQ(all, expected);
}

TEST(Spool, cap_keeps_the_newest_messages_with_one_log_line) {
    TempDir home;
    const size_t cap = 1024 * 1024;
    Spool s(home.file("spool"), "es", cap);
    std::string out = capture([&] {
        for (int pass = 0; pass < 50; ++pass) s.append(messages(pass * 100, pass * 100 + 100, 1000));  // ~5 MB
    });
    std::vector<std::string> kept = s.pending();
    size_t bytes = 0;
    for (const auto& m : kept) bytes += m.size();
    EXPECT_LE(bytes, cap);
    EXPECT_GT(bytes, cap - 1100);
    std::vector<std::string> newest = messages(5000 - static_cast<int>(kept.size()), 5000, 1000);
    EXPECT_EQ(kept, newest);
    EXPECT_NE(out.find("oldest messages dropped (spool_mb limit 1 MB)"), std::string::npos) << out.substr(0, 300);
    struct stat st{};
    ::stat(s.path().c_str(), &st);
    EXPECT_LT(static_cast<size_t>(st.st_size), cap + 64 * 1024) << "the file itself stays near the cap";
}

TEST(Spool, drain_stops_at_its_deadline_and_resumes_after_the_last_accepted_post) {
    TempDir home;
    Spool s(home.file("spool"), "es", 10 * 1024 * 1024);
    s.append(messages(0, 50));
    size_t posted = 0;
    auto slow_post = [&](const std::string&) {
        ++posted;
        return PostResult::sent;
    };
    EXPECT_EQ(s.drain(slow_post, false, std::chrono::steady_clock::now() - std::chrono::seconds(1)), 0u);
    EXPECT_EQ(posted, 0u) << "no post starts after the deadline";

    Recorder first;
    first.answers = std::vector<PostResult>(10, PostResult::sent);
    first.answers.push_back(PostResult::retry);
    s.drain(std::ref(first), false, FAR);
    // As a new process would see it: the offset file marks the ten accepted.
    Spool again(home.file("spool"), "es", 10 * 1024 * 1024);
    EXPECT_EQ(again.pending(), messages(10, 50));
}

TEST(Spool, damaged_files_are_set_aside_and_cut_records_ignored) {
    // A flipped byte costs its own record only, no longer the whole file (it
    // was set aside): the case keeps its check on both lists, now with the
    // sound records kept.
    auto both = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct Case {
        const char* name;
        std::function<std::string(const std::string&)> damage;  // file text -> new text
        bool set_aside;
        std::vector<std::string> pending_before;  // records readable before the next append
        std::vector<std::string> pending_after;   // after it
    } cases[] = {
        {"flipped byte in the last message",
         [](std::string t) {
             t[t.size() - 5] ^= 0x20;
             return t;
         },
         false, messages(0, 2), both(messages(0, 2), messages(3, 4))},
        {"not a spool", [](const std::string&) { return std::string("hello\nworld\n"); }, true, {}, messages(3, 4)},
        {"record cut short by a kill", [](const std::string& t) { return t + "R 100 0123abcd\n{\"n\":"; }, false,
         messages(0, 3), messages(0, 4)},
        {"header cut short by a kill", [](const std::string& t) { return t + "R 10"; }, false, messages(0, 3),
         messages(0, 4)},
    };
    for (const auto& k : cases) {
        TempDir home;
        Spool s(home.file("spool"), "es", 1024 * 1024);
        s.append(messages(0, 3));
        write_file(s.path(), k.damage(read_file(s.path())));
        EXPECT_EQ(s.pending(), k.pending_before) << k.name;
        std::string out = capture([&] { s.append(messages(3, 4)); });
        EXPECT_EQ(s.pending(), k.pending_after) << k.name;
        EXPECT_EQ(out.find("corrupt spool file set aside as " + s.path() + ".corrupt-") != std::string::npos,
                  k.set_aside)
            << k.name << "\n" << out;
    }
}

TEST(Spool, a_flipped_byte_skips_only_the_damaged_record) {
    struct Case {
        const char* name;
        size_t at;  // offset from the start of the second record
    } cases[] = {
        {"in the message", 18},
        {"in the length", 2},
        {"in the checksum", 6},
        {"in the record mark", 0},
        {"in the line feed after the message", 13 + 7},
    };
    for (const auto& k : cases) {
        TempDir home;
        Spool s(home.file("spool"), "es", 1024 * 1024);
        s.append(messages(0, 3));  // records of 7-byte messages: "R 7 xxxxxxxx\n{...}\n", 21 bytes each
        std::string t = read_file(s.path());
        const size_t second = t.find('\n') + 1 + 21;
        ASSERT_EQ(t.compare(second, 4, "R 7 "), 0);
        t[second + k.at] ^= 0x01;
        write_file(s.path(), t);
        EXPECT_EQ(s.pending(), (std::vector<std::string>{"{\"n\":0}", "{\"n\":2}"})) << k.name;

        Recorder rec;
        std::string out = capture([&] { EXPECT_EQ(s.drain(std::ref(rec), false, FAR), 2u) << k.name; });
        EXPECT_EQ(rec.bodies, (std::vector<std::string>{"{\"n\":0}", "{\"n\":2}"})) << k.name;
        EXPECT_NE(out.find("Spool es : damaged record at byte " + std::to_string(second) + " of " + s.path() +
                           " skipped"),
                  std::string::npos)
            << k.name << "\n" << out;
        EXPECT_EQ(out.find("corrupt"), std::string::npos) << out;
    }

    // Told once: the file is rewritten without the damage.
    TempDir home;
    Spool s(home.file("spool"), "es", 1024 * 1024);
    s.append(messages(0, 3));
    std::string t = read_file(s.path());
    t[t.find('\n') + 1 + 21 + 18] ^= 0x01;
    write_file(s.path(), t);
    std::string out = capture([&] { s.append(messages(3, 4)); });
    EXPECT_NE(out.find("damaged record"), std::string::npos) << out;
    out = capture([&] { s.append(messages(4, 5)); });
    EXPECT_EQ(out.find("damaged record"), std::string::npos) << out;
    EXPECT_EQ(s.pending(), (std::vector<std::string>{"{\"n\":0}", "{\"n\":2}", "{\"n\":3}", "{\"n\":4}"}));
}

TEST(Spool, influxdb_time_stamps_are_found_past_quoted_blanks) {
    struct Case {
        const char* line;
        bool stamped;
    } cases[] = {
        {"m f=1", false},
        {"m f=1 1700000000", true},
        {"m,t=a\\ b f=\"x y\"", false},
        {"m,t=a\\ b f=\"x \\\" y\",g=2 1700000000000", true},
        {"my\\ m f=1i", false},
    };
    for (const auto& k : cases) EXPECT_EQ(influxdb_line_has_timestamp(k.line), k.stamped) << k.line;
}

TEST(Spool, senders_keep_what_failed_with_the_time_it_was_built) {
    TempDir home;
    ::setenv("HVK_HOME", home.path().c_str(), 1);
    hvk::ARGS = json::object();
    hvk::CONF = parse_yaml("global:\n  max_execution_time: 40\n");
    load_settings();
    spool_new_pass();
    EXPECT_EQ(spool_drain_budget_s(), 10);
    json off = parse_yaml("url: http://127.0.0.1:1/write?db=x&precision=s");
    json influx = parse_yaml("url: http://127.0.0.1:1/write?db=x&precision=s\nspool_mb: 1");
    const long long before = std::time(nullptr);
    capture([&] {
        spool_keep(server_of("nospool", off, "influxdb"), "m f=1\n");
        spool_keep(server_of("influx", influx, "influxdb"), "m f=1\nm f=2 17\n");
        spool_keep(server_of("es", influx, "elastic_http_json"), "{\"a\":1}");
        spool_keep(server_of("gelf", influx, "graylog_http_gelf"), "{\"version\":\"1.1\"}");
    });
    // GELF and Elasticsearch messages are written at once (the alarm may end
    // the pass at any moment), then synced together. They were held in memory
    // until this flush before: the check is reversed on purpose.
    EXPECT_EQ(Spool(home.file("spool"), "es", 1 << 20).pending().size(), 1u);
    capture([] { spool_flush(); });
    const long long after = std::time(nullptr);
    EXPECT_NE(::access(home.file("spool/nospool").c_str(), F_OK), 0) << "spool_mb absent: no spool";

    std::vector<std::string> lines = Spool(home.file("spool"), "influx", 1 << 20).pending();
    ASSERT_EQ(lines.size(), 1u);
    long long stamp = std::stoll(lines[0].substr(std::string("m f=1 ").size(), lines[0].find('\n') - 6));
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    EXPECT_EQ(lines[0].substr(lines[0].find('\n')), "\nm f=2 17") << "a line's own stamp stays";

    json es = json::parse(Spool(home.file("spool"), "es", 1 << 20).pending().at(0));
    EXPECT_EQ(keys_of(es), (std::vector<std::string>{"@timestamp", "a"}));
    EXPECT_EQ(es["@timestamp"].get<std::string>().size(), 24u);
    json gelf = json::parse(Spool(home.file("spool"), "gelf", 1 << 20).pending().at(0));
    EXPECT_GE(gelf["timestamp"].get<double>(), static_cast<double>(before));
    EXPECT_LE(gelf["timestamp"].get<double>(), static_cast<double>(after + 1));
    ::unsetenv("HVK_HOME");
}

TEST(SpoolTrust, a_spool_directory_another_user_could_write_to_turns_the_spool_off) {
    struct Case {
        const char* name;
        mode_t mode;
        bool other_owner;  // chown to nobody: needs root
    } cases[] = {
        {"writable by others", 0777, false},
        {"writable by its group", 0770, false},
        {"owned by another user", 0700, true},
    };
    for (const auto& k : cases) {
        TempDir home;
        const std::string dir = home.file("spool");
        // A sound spool first: the refusal must keep its records, not only stop new ones.
        Spool(dir, "es", 1 << 20).append(messages(0, 2));
        ::chmod(dir.c_str(), k.mode);
        if (k.other_owner) {
            const passwd* nobody = ::getpwnam("nobody");
            if (::geteuid() != 0 || !nobody) {
                std::cout << "skipped: " << k.name << " needs root and the user nobody\n";
                continue;
            }
            ASSERT_EQ(::chown(dir.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        }
        spool_new_pass();
        Spool s(dir, "es", 1 << 20);
        Recorder rec;
        std::string out = capture([&] {
            s.append(messages(2, 3));
            EXPECT_EQ(s.drain(std::ref(rec), false, FAR), 0u) << k.name;
        });
        EXPECT_TRUE(rec.bodies.empty()) << k.name << ": nothing from that spool is posted";
        const std::string line = "Spool es : spool directory " + dir + " refused (";
        EXPECT_NE(out.find(line), std::string::npos) << k.name << "\n" << out;
        EXPECT_EQ(out.find(line), out.rfind(line)) << k.name << ": one line per pass\n" << out;
        EXPECT_NE(out.find("spool off for this pass"), std::string::npos) << out;
        ::chown(dir.c_str(), ::geteuid(), ::getegid());
        ::chmod(dir.c_str(), 0700);
        spool_new_pass();
        EXPECT_EQ(s.pending(), messages(0, 2)) << k.name << ": the spool is kept as it was";
    }
    spool_new_pass();
}

TEST(SpoolTrust, links_planted_at_spool_names_are_never_written_through) {
    TempDir home, elsewhere;
    const std::string dir = home.file("spool");
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    elsewhere.write("victim", "precious\n");
    const std::string victim = elsewhere.file("victim");
    spool_new_pass();

    // A link at the lock name: no lock, nothing written, the target is not made.
    ASSERT_EQ(::symlink(elsewhere.file("made-by-lock").c_str(), (dir + "/.es.lock").c_str()), 0);
    Spool s(dir, "es", 1 << 20);
    std::string out = capture([&] { s.append(messages(0, 1)); });
    EXPECT_NE(::access(elsewhere.file("made-by-lock").c_str(), F_OK), 0) << out;
    EXPECT_NE(out.find("is not a regular file - 1 messages lost"), std::string::npos) << out;
    ::unlink((dir + "/.es.lock").c_str());

    // A link at the spool's own name, dangling or to a file: set aside, never followed.
    ASSERT_EQ(::symlink(elsewhere.file("made-by-spool").c_str(), s.path().c_str()), 0);
    out = capture([&] { s.append(messages(0, 1)); });
    EXPECT_NE(::access(elsewhere.file("made-by-spool").c_str(), F_OK), 0) << out;
    EXPECT_EQ(s.pending(), messages(0, 1));
    ::unlink(s.path().c_str());
    ASSERT_EQ(::symlink(victim.c_str(), s.path().c_str()), 0);
    out = capture([&] { s.append(messages(1, 2)); });
    EXPECT_EQ(elsewhere.read("victim"), "precious\n") << out;
    EXPECT_NE(out.find("not a regular file"), std::string::npos) << out;

    // Links at the names of temporary files known in advance: the rewrites
    // after a drain and the offset file go through names of their own.
    for (const char* suffix : {".tmp", ".offset.tmp"})
        ASSERT_EQ(::symlink(victim.c_str(), (s.path() + suffix).c_str()), 0);
    Spool big(dir, "es", 4 << 20);
    capture([&] { big.append(messages(2, 40, 40000)); });
    Recorder rec;
    rec.answers.assign(30, PostResult::sent);  // most of the file: it is rewritten with the rest
    rec.answers.push_back(PostResult::retry);
    capture([&] { EXPECT_EQ(big.drain(std::ref(rec), false, FAR), 30u); });
    EXPECT_EQ(big.pending().size(), 9u);
    EXPECT_EQ(elsewhere.read("victim"), "precious\n");
    struct stat st{};
    ASSERT_EQ(::lstat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 9);
}

namespace {

// Runs f in a child process bounded to seconds and a few hundred MB: true
// when it ended by itself within them.
bool ends_in_time(const std::function<void()>& f, int seconds) {
    pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(static_cast<unsigned>(seconds));
        rlimit mem{512u << 20, 512u << 20};
        ::setrlimit(RLIMIT_AS, &mem);
        f();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

TEST(SpoolTrust, a_fifo_or_a_device_at_the_spool_name_neither_blocks_nor_feeds_the_pass) {
    for (const char* kind : {"fifo", "link to /dev/zero", "fifo at the offset name"}) {
        TempDir home;
        const std::string dir = home.file("spool");
        ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
        Spool s(dir, "es", 1 << 20);
        if (std::string(kind) == "fifo at the offset name") {
            s.append(messages(0, 2));
            ASSERT_EQ(::mkfifo((s.path() + ".offset").c_str(), 0600), 0);
        } else if (std::string(kind) == "fifo") {
            ASSERT_EQ(::mkfifo(s.path().c_str(), 0600), 0);
        } else {
            ASSERT_EQ(::symlink("/dev/zero", s.path().c_str()), 0);
        }
        EXPECT_TRUE(ends_in_time(
            [&] {
                spool_new_pass();
                Recorder rec;
                capture([&] {
                    s.pending();
                    s.drain(std::ref(rec), false, FAR);
                    s.append(messages(2, 3));
                });
            },
            5))
            << kind;
        struct stat st{};
        ASSERT_EQ(::lstat(s.path().c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << kind << ": a spool file of its own replaced it";
    }
}

TEST(Spool, a_pass_ended_by_the_alarm_right_after_a_failed_send_keeps_the_message) {
    TempDir home;
    ::setenv("HVK_HOME", home.path().c_str(), 1);
    hvk::ARGS = json::object();
    hvk::CONF = parse_yaml("global:\n  max_execution_time: 40\n");
    load_settings();
    json conf = parse_yaml("url: http://127.0.0.1:1/x\nspool_mb: 1");
    for (const char* type : {"graylog_http_gelf", "elastic_http_json"}) {
        spool_new_pass();
        pid_t pid = ::fork();
        if (pid == 0) {
            spool_keep(server_of(type, conf, type), "{\"short_message\":\"kept\"}");
            ::_exit(0);  // as the alarm's handler ends the pass
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        std::vector<std::string> kept = Spool(home.file("spool"), type, 1 << 20).pending();
        ASSERT_EQ(kept.size(), 1u) << type;
        EXPECT_NE(kept[0].find("\"short_message\":\"kept\""), std::string::npos) << kept[0];
    }
    ::unsetenv("HVK_HOME");
}
