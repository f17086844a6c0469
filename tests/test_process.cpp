// process module and the process table reader: fixture proc trees and a
// real child process.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

#include "core/error.hpp"
#include "engine/check.hpp"
#include "modules/modules.hpp"
#include "platform/procs.hpp"
#include "platform/spawn.hpp"
#include "platform/taskstats.hpp"
#include "support.hpp"
#include "core/value.hpp"

namespace hvk::modules::process {
// Runs the module on a given proc root; the tests pass a built tree, while check reads the live
// one.
Check& check_at(Check& c, const std::string& proc_root);
}

using namespace hvk;
using hvk::test::TempDir;
namespace fs = std::filesystem;

namespace {

// Converts statm's resident pages to bytes in the expected figures.
const long PAGE = ::sysconf(_SC_PAGESIZE);
// Converts the stat utime from ticks to seconds in the expected figures.
const long TICKS = ::sysconf(_SC_CLK_TCK);

struct FakeProc {
    // Written as the comm file, which is left out when empty; also goes in parentheses in stat.
    std::string comm;
    std::string cmdline;  // raw, NULs included
    // Second field of statm; the expected rss is this times PAGE.
    long long resident_pages = 100;
    // Fourteenth field of stat, the utime; the expected cpu is this over TICKS.
    long long utime_ticks = 250;
    // False leaves the cmdline file out, unlike an empty cmdline, which is an empty file.
    bool with_cmdline = true;
    // False leaves statm and stat out, so the name can be read but the figures cannot.
    bool with_figures = true;
};

// A proc tree with the files the reader uses.
void add_proc(const TempDir& root, int pid, const FakeProc& p) {
    std::string dir = root.file(std::to_string(pid));
    fs::create_directories(dir);
    // No comm file at all for an empty name, standing for a process whose name cannot be read.
    if (!p.comm.empty()) hvk::test::write_file(dir + "/comm", p.comm + "\n");
    if (p.with_cmdline) hvk::test::write_file(dir + "/cmdline", p.cmdline);
    if (!p.with_figures) return;
    // statm gives the total size first, then resident pages.
    hvk::test::write_file(dir + "/statm", "5000 " + std::to_string(p.resident_pages) + " 300 10 0 400 0\n");
    // The comm goes inside parentheses, so a name holding ) tests how the reader finds where the
    // name ends.
    hvk::test::write_file(dir + "/stat", std::to_string(pid) + " (" + p.comm + ") S 1 1 1 0 -1 4194560 500 0 0 0 " +
                                             std::to_string(p.utime_ticks) + " 30 0 0 20 0 1 0 100 1000 10\n");
}

// Runs the module against the built tree; the check name, ssh by default, is what messages call
// the process.
Check run(const TempDir& root, json conf, const std::string& name = "ssh") {
    Check c("process", name, std::move(conf));
    modules::process::check_at(c, root.path());
    return c;
}

// Ends every argument with a NUL, as the kernel writes cmdline.
std::string nul(std::initializer_list<const char*> args) {
    std::string s;
    for (const char* a : args) s += std::string(a) + '\0';
    return s;
}

}  // namespace

// Text ending in NUL splits at each NUL, keeping empty arguments; a lone NUL-terminated argument
// holding blanks, or text with no trailing NUL, splits at blanks instead. The last case keeps its
// inner NUL because only blanks separate there.
TEST(Cmdline, splits_at_nul_bytes_or_at_blanks_for_rewritten_titles) {
    using V = std::vector<std::string>;
    struct Case {
        std::string raw;
        V args;
    } cases[] = {
        {nul({"/usr/sbin/cron", "-f"}), {"/usr/sbin/cron", "-f"}},
        {"", {}},
        {nul({"single"}), {"single"}},
        {nul({"a", "", "b"}), {"a", "", "b"}},
        {nul({"nginx: worker process"}), {"nginx:", "worker", "process"}},
        {"no nul at end", {"no", "nul", "at", "end"}},
        {std::string("a\0b", 3), {std::string("a\0b", 3)}},  // no trailing NUL: blanks separate
    };
    for (const auto& k : cases) EXPECT_EQ(platform::split_cmdline(k.raw), k.args) << k.raw;
}

TEST(Cmdline, list_form_quotes_and_escapes_as_repr_does) {
    struct Case {
        std::string text, repr;
    } cases[] = {
        {"abc", "'abc'"},
        {"it's", "\"it's\""},
        {"say \"hi\"", "'say \"hi\"'"},
        {"both ' and \"", "'both \\' and \"'"},
        {"back\\slash", "'back\\\\slash'"},
        {"tab\tnl\ncr\r", "'tab\\tnl\\ncr\\r'"},
        {"\x01\x1b\x7f", "'\\x01\\x1b\\x7f'"},
        {"caf\xc3\xa9", "'caf\xc3\xa9'"},
        {"bad\xff", "'bad\\udcff'"},
        {"nb\xc2\xa0sp", "'nb\\xa0sp'"},
        {"line\xe2\x80\xa8sep", "'line\\u2028sep'"},
        {"", "''"},
    };
    for (const auto& k : cases) EXPECT_EQ(platform::text_repr(k.text), k.repr) << k.text;
    // The list form joins the quoted arguments inside brackets; no arguments give [].
    EXPECT_EQ(platform::cmdline_repr({}), "[]");
    EXPECT_EQ(platform::cmdline_repr({"/usr/sbin/cron", "-f"}), "['/usr/sbin/cron', '-f']");
}

// Only numeric directories are pids, listed in numeric order, so self and sys are ignored. A cut
// comm is completed from the base name of the first argument when that starts with it; a rewritten
// first argument keeps the cut name. Unknown pids give nullopt, and a missing root throws at
// construction.
TEST(ProcTable, reads_names_command_lines_memory_and_cpu_time) {
    TempDir root;
    add_proc(root, 10, {"sshd", nul({"/usr/sbin/sshd", "-D"}), 1150, 1022});
    add_proc(root, 2, {"cron", nul({"/usr/sbin/cron", "-f"})});
    add_proc(root, 300, {"odd) name (x", nul({"odd"}), 7, 42});
    // Cut at 15 characters by the kernel, completed from the first argument.
    add_proc(root, 40, {"very-long-daemo", nul({"/opt/bin/very-long-daemon-name", "--x"})});
    // Cut, but the first argument was rewritten: the cut name stays.
    add_proc(root, 41, {"very-long-worke", nul({"worker: idle"})});
    fs::create_directories(root.file("self"));
    fs::create_directories(root.file("sys"));

    const platform::ProcTable table(root.path());
    EXPECT_EQ(table.pids(), (std::vector<int>{2, 10, 40, 41, 300}));
    // The directory is read on each call, so listing twice gives the same pids.
    EXPECT_EQ(table.pids(), (std::vector<int>{2, 10, 40, 41, 300})) << "a second listing reads it again";
    EXPECT_EQ(table.name(10), "sshd");
    EXPECT_EQ(table.name(300), "odd) name (x");
    EXPECT_EQ(table.name(40), "very-long-daemon-name");
    EXPECT_EQ(table.name(41), "very-long-worke");
    EXPECT_EQ(table.cmdline(10), (std::vector<std::string>{"/usr/sbin/sshd", "-D"}));
    EXPECT_EQ(table.rss(10), 1150LL * PAGE);
    EXPECT_EQ(table.user_cpu(10), 1022.0 / TICKS);
    EXPECT_EQ(table.user_cpu(300), 42.0 / TICKS);
    EXPECT_EQ(table.name(99), std::nullopt);
    EXPECT_EQ(table.rss(99), std::nullopt);
    EXPECT_EQ(table.user_cpu(99), std::nullopt);
    EXPECT_THROW({ platform::ProcTable missing(root.file("missing")); }, Error);
}

// Pids are tried in numeric order, so 120 answers before 900 although it was added later. Without
// search_arg the message shows None, and the memory and cpu items carry a description and a unit.
TEST(ProcessCheck, first_process_in_pid_order_wins) {
    TempDir root;
    add_proc(root, 900, {"sshd", nul({"/usr/sbin/sshd"}), 2000, 100});
    add_proc(root, 120, {"sshd", nul({"/usr/sbin/sshd", "-D"}), 1150, 1022});
    Check c = run(root, {{"psname", "sshd"}});
    EXPECT_EQ(c.severity, SEVERITY_NONE);
    ASSERT_EQ(c.checkitems.size(), 3u);
    EXPECT_EQ(c.checkitems[0].name, "process_name");
    EXPECT_FALSE(c.checkitems[0].datapoint);
    EXPECT_EQ(c.checkitems[1].name, "process_memory");
    EXPECT_EQ(c.checkitems[1].value, 1150LL * PAGE);
    EXPECT_EQ(c.checkitems[1].description, "rss");
    EXPECT_EQ(c.checkitems[1].unit, "bytes");
    EXPECT_EQ(c.checkitems[2].name, "process_cpu");
    EXPECT_EQ(c.checkitems[2].value, 1022.0 / TICKS);
    EXPECT_EQ(c.checkitems[2].description, "cpu time, user");
    EXPECT_EQ(c.checkitems[2].unit, "seconds");
    EXPECT_EQ(c.get_message_as_str(), "process ssh found (sshd, None) - memory rss " + fmt_bytes(1150.0 * PAGE) +
                                          " - cpu " + format_float(1022.0 / TICKS) + " sec.");
}

// Names and arguments must match whole and with case: crond and Cron never match cron, and -foo,
// --f or -f=1 do not match -f, while -n and --f match pids 8 and 7. An empty or null search_arg
// acts as none, and the number 1 appears in the message but matches nothing.
TEST(ProcessCheck, names_and_arguments_compare_whole_and_case_sensitively) {
    TempDir root;
    add_proc(root, 5, {"crond", nul({"crond", "-f"})});
    add_proc(root, 6, {"Cron", nul({"Cron", "-f"})});
    add_proc(root, 7, {"cron", nul({"cron", "-foo", "--f", "-f=1"})});
    add_proc(root, 8, {"cron", nul({"cron", "-n"})});
    struct Case {
        json conf;
        std::string message;
    } cases[] = {
        {{{"psname", "cron"}, {"search_arg", "-f"}}, "process cron missing (cron, -f)"},
        {{{"psname", "cron"}, {"search_arg", "-n"}}, "found"},
        {{{"psname", "cron"}, {"search_arg", "--f"}}, "found"},
        {{{"psname", "cron"}, {"search_arg", ""}}, "found"},
        {{{"psname", "cron"}, {"search_arg", nullptr}}, "found"},
        {{{"psname", "cro"}}, "process cron missing (cro, None)"},
        {{{"psname", "CRON"}}, "process cron missing (CRON, None)"},
        // An argument given as a number never equals a text.
        {{{"psname", "cron"}, {"search_arg", 1}}, "process cron missing (cron, 1)"},
    };
    for (const auto& k : cases) {
        Check c = run(root, k.conf, "cron");
        // Found cases check only the start of the message, since its tail holds the argument and
        // the figures.
        if (k.message == "found") {
            EXPECT_EQ(c.severity, SEVERITY_NONE) << k.conf.dump();
            EXPECT_EQ(c.get_message_as_str().rfind("process cron found (cron, ", 0), 0u) << c.get_message_as_str();
        } else {
            EXPECT_EQ(c.severity, SEVERITY_CRITICAL) << k.conf.dump();
            EXPECT_EQ(c.get_message_as_str(), k.message);
            ASSERT_EQ(c.checkitems.size(), 1u);
            EXPECT_EQ(c.checkitems[0].name, "process_name");
        }
    }
}

TEST(ProcessCheck, processes_that_cannot_be_read_are_passed_over) {
    TempDir root;
    // Name unreadable, command line unreadable, figures gone after the name was read.
    add_proc(root, 3, {"", nul({"sshd", "-D"})});
    add_proc(root, 4, {"sshd", "", 10, 1, false});
    add_proc(root, 5, {"sshd", nul({"sshd", "-D"}), 10, 1, true, false});
    add_proc(root, 6, {"sshd", nul({"sshd", "-D"}), 66, 6});
    // With -D, pids 3 to 5 are passed over and pid 6 answers with 66 pages.
    Check c = run(root, {{"psname", "sshd"}, {"search_arg", "-D"}});
    EXPECT_EQ(c.severity, SEVERITY_NONE);
    EXPECT_EQ(c.checkitems[1].value, 66LL * PAGE);
    // Without an argument the command line is not needed, so pid 4, lacking only cmdline, is the
    // first match, with 10 pages.
    Check without_arg = run(root, {{"psname", "sshd"}});
    EXPECT_EQ(without_arg.checkitems[1].value, 10LL * PAGE);
}

// With available set, the module prints the table instead of checking. A pid without a name is
// left out, an unreadable command line prints the name alone, an empty one prints [], and no item
// or message is set.
TEST(ProcessCheck, listing_prints_names_and_command_lines) {
    TempDir root;
    add_proc(root, 1, {"init", nul({"/sbin/init"})});
    add_proc(root, 2, {"kthreadd", ""});
    add_proc(root, 3, {"", nul({"ghost"})});
    add_proc(root, 4, {"secret", "", 1, 1, false});
    add_proc(root, 5, {"cron", nul({"/usr/sbin/cron", "-f"})});
    ARGS["available"] = true;
    Check c("process", "p", json::object());  // psname is not read when listing
    ::testing::internal::CaptureStdout();
    modules::process::check_at(c, root.path());
    std::string text = ::testing::internal::GetCapturedStdout();
    // ARGS is global, so the flag is removed before asserting, which keeps it away from other
    // tests.
    ARGS.erase("available");
    EXPECT_EQ(hvk::test::lines_of(text),
              (std::vector<std::string>{std::string(25, '-'), "Process available :", std::string(25, '-'), "init",
                                        "['/sbin/init']", "kthreadd", "[]", "secret", "cron",
                                        "['/usr/sbin/cron', '-f']", std::string(25, '-')}));
    EXPECT_TRUE(c.checkitems.empty());
    EXPECT_TRUE(c.message.empty());
}

// On the live tree, check fails before reading anything when psname is absent; the text is
// compared exactly.
TEST(ProcessCheck, missing_psname_is_an_error) {
    Check c("process", "p", json::object());
    try {
        modules::process::check(c);
        FAIL() << "no error";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "missing mandatory key psname");
    }
}

namespace {

// A sleeping child under a name of its own, found by the check through /proc.
struct Child {
    // Holds the symlink through which sleep runs, so the process takes the link's name.
    TempDir dir;
    std::string name;
    pid_t pid = -1;
    explicit Child(const std::string& arg, const std::string& prefix = "hvkt") {
        // The pid suffix keeps names apart when several runs of the tests go on at once.
        name = prefix + std::to_string(::getpid() % 100000);
        std::string link = dir.file(name);
        fs::create_symlink(platform::find_program("sleep"), link);
        // The child execs sleep through the link with 300 and arg; 127 marks a failed exec.
        pid = ::fork();
        if (pid == 0) {
            ::execl(link.c_str(), link.c_str(), "300", arg.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // The name changes at exec: wait for it, within a bound.
        const std::string comm = name.substr(0, 15) + "\n";
        // 500 tries of 10 ms bound the wait to 5 seconds; comm is compared against at most 15
        // characters and a newline.
        for (int i = 0; i < 500 && hvk::test::read_file("/proc/" + std::to_string(pid) + "/comm") != comm; ++i)
            ::usleep(10000);
        // Its memory settles once the loader is done and sleep waits: state S.
        for (int i = 0; i < 500 && state() != 'S'; ++i) ::usleep(10000);
    }
    // The state letter follows the last ) and a space, searched from the end because the name may
    // hold parentheses; ? when stat is unreadable or too short.
    char state() const {
        std::string stat = hvk::test::read_file("/proc/" + std::to_string(pid) + "/stat");
        size_t close = stat.rfind(')');
        return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
    }
    // Kills and reaps the child so no sleep outlives the test.
    ~Child() {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
};

}  // namespace

TEST(ProcessCheck, finds_a_running_child_by_name_and_argument) {
    // sleep takes several durations and adds them up.
    Child child("1");
    // The live table must already show the full name before the check runs.
    ASSERT_EQ(platform::ProcTable().name(child.pid), child.name);
    Check c("process", "child", {{"psname", child.name}, {"search_arg", "1"}});
    modules::process::check(c);
    ASSERT_EQ(c.severity, SEVERITY_NONE) << c.get_message_as_str();
    // Only bounds are checked: rss above 0 and below 1 GiB, cpu time under a minute.
    long long rss = c.checkitems[1].value.get<long long>();
    double cpu = c.checkitems[2].value.get<double>();
    EXPECT_GT(rss, 0);
    EXPECT_LT(rss, 1LL << 30);
    EXPECT_GE(cpu, 0.0);
    EXPECT_LT(cpu, 60.0);
    // The command line holds the link's path, not the path of the sleep program.
    EXPECT_EQ(platform::ProcTable().cmdline(child.pid),
              (std::vector<std::string>{child.dir.file(child.name), "300", "1"}));

    // The same figure as ps shows, in kilobytes.
    if (!platform::find_program("ps").empty()) {
        // ps reports rss in kilobytes; times 1024 it must equal the reader's bytes.
        auto ps = platform::spawn_capture({"ps", "-o", "rss=", "-p", std::to_string(child.pid)}, 10000, false);
        ASSERT_TRUE(ps.started);
        EXPECT_EQ(std::stoll(ps.output) * 1024, rss);
    }

    // No argument 2 on the command line, so the process is missing, with the check name and search
    // shown in the message.
    Check other("process", "child", {{"psname", child.name}, {"search_arg", "2"}});
    modules::process::check(other);
    EXPECT_EQ(other.get_message_as_str(), "process child missing (" + child.name + ", 2)");
}

// The prefix makes the name longer than 15 characters, so comm is cut while the table still
// reports the whole name and the check by full name passes.
TEST(ProcessCheck, a_name_cut_by_the_kernel_is_found_whole) {
    Child child("1", "hvk-long-process-name-");
    ASSERT_GT(child.name.size(), 15u);
    EXPECT_EQ(hvk::test::read_file("/proc/" + std::to_string(child.pid) + "/comm"), child.name.substr(0, 15) + "\n");
    EXPECT_EQ(platform::ProcTable().name(child.pid), child.name);
    Check c("process", "long", {{"psname", child.name}});
    modules::process::check(c);
    EXPECT_EQ(c.severity, SEVERITY_NONE) << c.get_message_as_str();
}

// The kernel's task statistics answer for the live /proc of a root process;
// elsewhere (not root, a kernel without them) the proc files do.
TEST(TaskStats, gives_the_kernel_names_of_many_processes_at_once) {
    auto stats = platform::TaskStats::open();
    if (!stats) GTEST_SKIP() << "no task statistics in this kernel or network namespace";
    Child child("1", "hvk-long-process-name-");
    // The first pid never existed, the last one ended: neither has a name.
    pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    const std::vector<int> pids = {0x7ffffffe, ::getpid(), child.pid, gone};
    std::vector<std::optional<std::string>> names;
    if (!stats->names(pids, names)) GTEST_SKIP() << "the kernel answers root only";
    // names holds one entry per pid, in order, with nullopt for a pid without a task.
    ASSERT_EQ(names.size(), pids.size());
    EXPECT_EQ(names[0], std::nullopt);
    std::string own = hvk::test::read_file("/proc/self/comm");
    // Drops comm's trailing newline so it compares with the kernel's name.
    own.pop_back();
    EXPECT_EQ(names[1], own);
    EXPECT_EQ(names[2], child.name.substr(0, 15)) << "the kernel keeps 15 characters";
    EXPECT_EQ(names[3], std::nullopt);

    // More pids than one batch: the batch is answered, the rest left out.
    std::vector<int> many(platform::TaskStats::BATCH + 5, ::getpid());
    ASSERT_TRUE(stats->names(many, names));
    // Only BATCH names come back: the five extra pids are dropped, and names is replaced rather
    // than appended to.
    ASSERT_EQ(names.size(), platform::TaskStats::BATCH);
    for (const auto& n : names) EXPECT_EQ(n, own);
}

TEST(ProcTable, a_process_is_passed_over_only_when_its_kernel_name_rules_it_out) {
    // Over the whole live table, kernel threads included: a process's own
    // name (however long /proc shows it) is never ruled out.
    Child child("1", "hvk-long-process-name-");
    // Built over the default root, which is the live /proc.
    const platform::ProcTable table;
    int named = 0;
    for (int pid : table.pids()) {
        auto name = table.name(pid);
        if (!name) continue;
        ++named;
        EXPECT_TRUE(table.may_be_named(pid, *name)) << pid << " " << *name;
    }
    // More than one named process shows the loop really checked something.
    EXPECT_GT(named, 1);
    // may_be_named answers true for pids outside the listing, so the table is listed again before
    // the child is asked about.
    table.pids();
    EXPECT_TRUE(table.may_be_named(child.pid, child.name));
    EXPECT_TRUE(table.may_be_named(child.pid, child.name.substr(0, 15)));
    std::vector<std::optional<std::string>> own;
    auto stats = platform::TaskStats::open();
    // asked is true only where the kernel names processes for this caller, and only then can a
    // name be ruled out.
    const bool asked = stats && stats->names(std::vector<int>{::getpid()}, own);
    // Where the kernel answers, a different name, or one shorter than the kernel's 15 characters,
    // is ruled out; elsewhere nothing is.
    EXPECT_EQ(table.may_be_named(child.pid, "hvk-other-name"), !asked);
    EXPECT_EQ(table.may_be_named(child.pid, child.name.substr(0, 10)), !asked) << "the kernel's name is longer";
    EXPECT_TRUE(table.may_be_named(0x7ffffffe, "anything")) << "a pid not listed";

    // A fixture tree is not the kernel's: nothing is ruled out there.
    TempDir root;
    add_proc(root, 10, {"sshd", nul({"/usr/sbin/sshd"})});
    // A tree under another root is not the live one, so any name is allowed for its pids.
    const platform::ProcTable fixture(root.path());
    fixture.pids();
    EXPECT_TRUE(fixture.may_be_named(10, "cron"));
}
