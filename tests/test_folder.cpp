// folder module and the directory walk, on trees laid out by each test.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <regex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/check.hpp"
#include "core/error.hpp"
#include "core/logger.hpp"
#include "modules/modules.hpp"
#include "platform/fs.hpp"
#include "support.hpp"
#include "text_helpers.hpp"
#include "core/value.hpp"

using namespace hvk;
using hvk::test::error_of;
using hvk::test::TempDir;
namespace fs = std::filesystem;

namespace {

// Wall-clock time with its nanosecond fraction, on the same clock that utimensat sets, so file
// ages can be placed within a fraction of a second.
double now_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A file of size bytes, last modified age seconds ago. The fraction keeps the
// whole-second age stable for the time a test takes.
void make_file(const std::string& path, std::size_t size, double age = 10, mode_t mode = 0644) {
    // Creates missing parent directories, so nested names such as "sub/deeper/deep.txt" can be
    // made in one call.
    fs::create_directories(fs::path(path).parent_path());
    hvk::test::write_file(path, std::string(size, 'x'));
    ::chmod(path.c_str(), mode);
    double t = now_seconds() - age - 0.2;
    timespec times[2];
    // Splits t into whole seconds and nanoseconds with floor. Access and modification times are
    // both set to that same instant.
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(std::floor(t));
    times[0].tv_nsec = times[1].tv_nsec = static_cast<long>((t - std::floor(t)) * 1e9);
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// Runs the folder module on a fresh check named `name` ("f1" unless given). Many expected messages
// begin with that name.
Check run_folder(const json& conf, const std::string& name = "f1") {
    Check c("folder", name, conf);
    modules::folder::check(c);
    return c;
}

// Returns the first data point with that name, or nullptr when the module did not add it.
const CheckItem* item(const Check& c, const std::string& name) {
    for (const auto& i : c.checkitems)
        if (i.name == name) return &i;
    return nullptr;
}

// Returns -1 for a missing data point, a value no count or size in these tests can take.
long long int_item(const Check& c, const std::string& name) {
    const CheckItem* i = item(c, name);
    return i ? i->value.get<long long>() : -1;
}

// Data point names in the order the module added them, used to compare the order and set of items.
std::vector<std::string> item_names(const Check& c) {
    std::vector<std::string> names;
    for (const auto& i : c.checkitems) names.push_back(i.name);
    return names;
}

// Runs f in a child process without the super-user's right to read
// everything, so that unreadable directories stay unreadable; returns what
// the child wrote on its standard output.
std::string run_unprivileged(const std::function<void()>& f) {
    // The pipe carries the child's standard output back to the parent.
    int p[2];
    if (::pipe(p) != 0) throw std::runtime_error("pipe");
    pid_t pid = ::fork();
    // In the child, stdout is redirected into the pipe. The child ends with _exit so the test
    // runner's exit handlers and buffers copied from the parent do not run twice.
    if (pid == 0) {
        ::close(p[0]);
        ::dup2(p[1], 1);
        // The group is dropped before the user, because after setuid the process may no longer
        // change its group. A failed drop exits with 3, which the parent's status check reports.
        if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
        // An exception becomes an "error: ..." line on stdout, so the parent's line checks show it
        // instead of the child dying silently.
        try {
            f();
        } catch (const std::exception& e) {
            hvk::out(std::string("error: ") + e.what());
        }
        ::_exit(0);
    }
    ::close(p[1]);
    // The parent closes its write end first, so read sees end of file once the child exits and the
    // loop ends.
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(p[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The child must have exited normally with status 0; a failed privilege drop or a crash fails
    // the test here.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return out;
}

}  // namespace

// The setuid and setgid bits show as s when the matching execute bit is set and as S when it is
// not. The sticky bit shows as t or T in the same way, and the first letter gives the file type.
TEST(ModeText, shows_type_permissions_and_special_bits_as_ls_does) {
    struct Case {
        mode_t mode;
        const char* text;
    } cases[] = {
        {S_IFREG | 0644, "-rw-r--r--"}, {S_IFREG | 0664, "-rw-rw-r--"}, {S_IFREG | 04755, "-rwsr-xr-x"},
        {S_IFREG | 04644, "-rwSr--r--"}, {S_IFREG | 02755, "-rwxr-sr-x"}, {S_IFREG | 02745, "-rwxr-Sr-x"},
        {S_IFDIR | 01777, "drwxrwxrwt"}, {S_IFDIR | 01776, "drwxrwxrwT"}, {S_IFREG | 0, "----------"},
        {S_IFLNK | 0777, "lrwxrwxrwx"}, {S_IFIFO | 0600, "prw-------"}, {S_IFSOCK | 0755, "srwxr-xr-x"},
        {S_IFCHR | 0620, "crw--w----"}, {S_IFBLK | 0660, "brw-rw----"}, {S_IFREG | 07777, "-rwsrwsrwt"},
    };
    for (const auto& k : cases) EXPECT_EQ(platform::mode_text(k.mode), k.text);
}

// With no files there is no youngest or oldest age, so those data points are left out and
// files_min 1 fails. The second run shows that age targets with no file to test all pass: "targets
// 4/4".
TEST(Folder, empty_directory_has_no_ages_and_fails_files_min) {
    TempDir dir;
    Check c = run_folder({{"path", dir.path()}, {"target", {{"has_recent", 60}, {"age_max", 1}, {"files_min", 1}}}});
    EXPECT_EQ(int_item(c, "folder_files"), 0);
    EXPECT_EQ(int_item(c, "folder_size"), 0);
    EXPECT_EQ(item(c, "folder_youngest"), nullptr);
    EXPECT_EQ(item(c, "folder_oldest"), nullptr);
    EXPECT_EQ(c.severity, SEVERITY_CRITICAL);
    EXPECT_EQ(c.get_message_as_str(), "f1 " + dir.path() + " :  too few files (0)");

    Check ages = run_folder({{"path", dir.path()},
                             {"target", {{"has_recent", 60}, {"age_max", 1}, {"age_min", 5}, {"has_old", 9}}}});
    EXPECT_EQ(ages.severity, SEVERITY_NONE);
    EXPECT_EQ(ages.get_message_as_str(), "f1 " + dir.path() + " OK - 0 files, 0 dirs, 0 bytes (0.0 B) - targets 4/4");
}

// Data points come in a fixed order. folder_path is not a data point, and folder_youngest has an
// empty human form.
TEST(Folder, data_points_come_in_order_with_their_descriptions) {
    TempDir dir;
    make_file(dir.file("a"), 5);
    Check c = run_folder({{"path", dir.path()}, {"send_list", true}}, "logs");
    EXPECT_EQ(item_names(c), (std::vector<std::string>{"folder_path", "folder_name", "folder_files", "folder_dirs",
                                                       "folder_size", "folder_youngest", "folder_oldest",
                                                       "folder_file_list"}));
    EXPECT_EQ(item(c, "folder_path")->value, dir.path());
    EXPECT_FALSE(item(c, "folder_path")->datapoint);
    EXPECT_EQ(item(c, "folder_name")->value, "logs");
    EXPECT_EQ(item(c, "folder_files")->description, "Number of files in folder logs");
    EXPECT_EQ(item(c, "folder_files")->unit, "files");
    EXPECT_EQ(item(c, "folder_dirs")->description, "Number of dirs/subdirs in folder logs");
    EXPECT_EQ(item(c, "folder_dirs")->unit, "dirs");
    EXPECT_EQ(item(c, "folder_size")->description, "Total Size (bytes)");
    EXPECT_EQ(item(c, "folder_size")->unit, "bytes");
    EXPECT_EQ(item(c, "folder_youngest")->description, "most recent file (seconds)");
    EXPECT_EQ(item(c, "folder_youngest")->unit, "sec");
    EXPECT_EQ(item(c, "folder_youngest")->human(), "");
    EXPECT_EQ(item(c, "folder_oldest")->description, "oldest file (seconds)");
    EXPECT_TRUE(item(c, "folder_file_list")->multiline);
}

// Without recursion, only top-level files are counted, but top-level directories still are ("sub"
// and "empty" give 2). Recursive mode adds "deeper", giving 3 dirs, 3 files and 1+2+4 = 7 bytes.
TEST(Folder, subdirectories_are_counted_and_walked_only_when_recursive) {
    TempDir dir;
    make_file(dir.file("top.txt"), 1);
    make_file(dir.file("sub/inner.txt"), 2);
    make_file(dir.file("sub/deeper/deep.txt"), 4);
    fs::create_directories(dir.file("empty"));

    // has_files matches by name only among the files walked, so "deep.txt" two levels down is not
    // found in the flat walk.
    Check flat = run_folder({{"path", dir.path()}, {"target", {{"has_files", {"deep.txt"}}}}});
    EXPECT_EQ(int_item(flat, "folder_files"), 1);
    EXPECT_EQ(int_item(flat, "folder_dirs"), 2);
    EXPECT_EQ(int_item(flat, "folder_size"), 1);
    EXPECT_EQ(flat.get_message_as_str(), "folder " + dir.path() + " : expected file not found (deep.txt)");

    Check deep = run_folder(
        {{"path", dir.path()}, {"recursive", true}, {"target", {{"has_files", {"top.txt", "deep.txt"}}}}});
    EXPECT_EQ(int_item(deep, "folder_files"), 3);
    EXPECT_EQ(int_item(deep, "folder_dirs"), 3);
    EXPECT_EQ(int_item(deep, "folder_size"), 7);
    EXPECT_EQ(deep.severity, SEVERITY_NONE);

    // Only the boolean true turns the walk recursive.
    Check quoted = run_folder({{"path", dir.path()}, {"recursive", "yes"}});
    EXPECT_EQ(int_item(quoted, "folder_files"), 1);
}

// With d1 to d3 holding two files each, d2 also holding d4/z, and t1 and t2 at the top, the walk
// gives 4 directory events and 9 file events, 13 in all.
TEST(Folder, walk_goes_depth_first_into_each_subdirectory_as_it_is_listed) {
    TempDir dir;
    for (const char* d : {"d1", "d2", "d3"})
        for (const char* f : {"x", "y"}) make_file(dir.file(std::string(d) + "/" + f), 1);
    make_file(dir.file("d2/d4/z"), 1);
    make_file(dir.file("t1"), 1);
    make_file(dir.file("t2"), 1);
    std::vector<std::string> events;
    platform::WalkVisitor v;
    // The visitor gets the containing directory path, the entry name and, for files, a directory
    // descriptor; here only the joined path is recorded.
    v.file = [&](const std::string& d, const char* n, int) { events.push_back("f " + platform::join_path(d, n)); };
    v.directory = [&](const std::string& d, const char* n) { events.push_back("d " + platform::join_path(d, n)); };
    platform::walk_dir(dir.path(), true, v);
    ASSERT_EQ(events.size(), 13u);
    // After a directory's own event come all of its entries, then nothing of it again.
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (events[i][0] != 'd') continue;
        std::string prefix = events[i].substr(2) + "/";
        std::size_t j = i + 1;
        while (j < events.size() && events[j].find(prefix) == 2) ++j;
        for (std::size_t k = j; k < events.size(); ++k) EXPECT_NE(events[k].find(prefix), 2u) << events[k];
        // The expected number of entries under each directory: d2 holds x, y, d4 and z = 4; d4
        // holds z = 1; every other directory holds 2.
        std::size_t inside = prefix == dir.path() + "/d2/" ? 4 : prefix == dir.path() + "/d2/d4/" ? 1 : 2;
        EXPECT_EQ(j - i - 1, inside) << prefix;
    }
}

// The configured path is itself a link and is walked through. Inside, the link to a file and the
// link to a directory are neither counted nor followed, leaving a.txt and sub/b.txt: 2 files, 1
// dir, 3+5 = 8 bytes. Listed paths keep the linked prefix.
TEST(Folder, links_are_neither_counted_nor_followed_inside_but_a_linked_path_is_walked) {
    TempDir dir;
    make_file(dir.file("real/a.txt"), 3);
    make_file(dir.file("real/sub/b.txt"), 5);
    make_file(dir.file("other/c.txt"), 7);
    fs::create_symlink(dir.file("other/c.txt"), dir.file("real/link_to_file"));
    fs::create_directory_symlink(dir.file("other"), dir.file("real/link_to_dir"));
    fs::create_directory_symlink(dir.file("real"), dir.file("linked"));

    Check c = run_folder({{"path", dir.file("linked")}, {"recursive", true}, {"send_list", true}});
    EXPECT_EQ(int_item(c, "folder_files"), 2);
    EXPECT_EQ(int_item(c, "folder_dirs"), 1);
    EXPECT_EQ(int_item(c, "folder_size"), 8);
    std::string list = item(c, "folder_file_list")->value.get<std::string>();
    EXPECT_NE(list.find(dir.file("linked/sub/b.txt") + " - 5 bytes"), std::string::npos) << list;
    EXPECT_EQ(list.find("c.txt"), std::string::npos);
}

// Extensions are a space-separated list with extra spaces ignored, compared case-sensitively
// against the end of the name, so A.CONF and c.conf.bak are left out. filter_regexp must match at
// the start of the name. When both filters are given, a file must pass both. An empty filter
// counts all 6 files, and the directory confdir.conf is never counted as a file.
TEST(Folder, extension_and_regexp_filters_apply_to_files_only) {
    TempDir dir;
    for (const char* n : {"a.conf", "b.pdf", "c.conf.bak", "conf.d", "my.conf", "A.CONF"}) make_file(dir.file(n), 1);
    fs::create_directories(dir.file("confdir.conf"));
    struct Case {
        json filters;
        long long files;
    } cases[] = {
        {{{"filter_extension", ".conf .pdf"}}, 3},  // a.conf, b.pdf, my.conf
        {{{"filter_extension", "  .conf   .pdf "}}, 3},
        {{{"filter_extension", ""}}, 6},
        {{{"filter_regexp", "conf"}}, 1},  // conf.d, but not my.conf
        {{{"filter_regexp", "[a-c]\\."}}, 3},
        {{{"filter_regexp", ""}}, 6},
        {{{"filter_extension", ".conf .d"}, {"filter_regexp", "conf"}}, 1},
        {{{"filter_extension", ".pdf"}, {"filter_regexp", "conf"}}, 0},
    };
    for (const auto& k : cases) {
        json conf = k.filters;
        conf["path"] = dir.path();
        Check c = run_folder(conf);
        EXPECT_EQ(int_item(c, "folder_files"), k.files) << k.filters.dump();
        EXPECT_EQ(int_item(c, "folder_dirs"), 1) << k.filters.dump();
    }
}

// files_max 10 with 12 files would fail critically, yet the result is only a warning naming the
// unknown key. That shows no target was tested, while the data points are still added.
TEST(Folder, an_unknown_target_warns_before_any_target_is_tested) {
    TempDir dir;
    for (int i = 0; i < 12; ++i) make_file(dir.file("f" + std::to_string(i)), 1);
    Check c = run_folder({{"path", dir.path()}, {"target", {{"files_max", 10}, {"is_blabla", 1}}}});
    EXPECT_EQ(c.severity, SEVERITY_WARNING);
    EXPECT_EQ(c.get_message_as_str(), "f1 " + dir.path() + " : unknown target is_blabla");
    EXPECT_NE(item(c, "folder_oldest"), nullptr);
}

// Files aged 100 and 7200 seconds. age_max and has_old are compared with the oldest age, and
// has_recent and age_min with the youngest. For example, age_min 200 fails because the youngest
// file is 100 seconds old.
TEST(Folder, age_targets_compare_the_youngest_and_oldest_ages) {
    TempDir dir;
    make_file(dir.file("young"), 1, 100);
    make_file(dir.file("old"), 1, 7200);
    const std::string head = "f1 " + dir.path() + " : ";
    struct Case {
        json target;
        std::string message;  // "" when the target passes
    } cases[] = {
        {{{"age_max", 3600}}, head + "some files are too old (7200 sec)"},
        {{{"has_recent", 60}}, head + "missing young file (min 100 sec)"},
        {{{"age_min", 200}}, head + "some files are too young (100 sec)"},
        {{{"has_old", 9000}}, head + "missing old file (max 7200 sec)"},
        {{{"age_min", 50}}, ""},
        {{{"has_old", 3600}}, ""},
        {{{"age_max", 8000}, {"has_recent", 120}}, ""},
    };
    for (const auto& k : cases) {
        Check c = run_folder({{"path", dir.path()}, {"target", k.target}});
        EXPECT_EQ(int_item(c, "folder_youngest"), 100);
        EXPECT_EQ(int_item(c, "folder_oldest"), 7200);
        if (k.message.empty()) {
            EXPECT_EQ(c.severity, SEVERITY_NONE) << c.get_message_as_str();
        } else {
            EXPECT_EQ(c.severity, SEVERITY_CRITICAL);
            EXPECT_EQ(c.get_message_as_str(), k.message);
        }
    }
}

// Two files of 100 and 200 bytes make 300 bytes. Limits equal to the value pass. Text "2" and real
// 2.5 are read as numbers, so files_max 2.5 passes with 2 files.
TEST(Folder, count_and_size_targets_give_their_messages_in_order) {
    TempDir dir;
    make_file(dir.file("a"), 100);
    make_file(dir.file("b"), 200);
    const std::string head = "f1 " + dir.path() + " : ";
    struct Case {
        json target;
        std::string message;
    } cases[] = {
        {{{"files_min", 3}}, "f1 " + dir.path() + " :  too few files (2)"},
        {{{"files_max", 1}}, head + "too many files (2)"},
        {{{"size_max", 299}}, head + "too big (300)"},
        {{{"size_min", 301}}, head + "too small (300)"},
        // size_max is tested before size_min whatever the order of the keys
        {{{"size_min", 301}, {"size_max", 299}}, head + "too big (300)"},
        {{{"files_min", "2"}, {"size_max", 300}, {"size_min", 300}, {"files_max", 2.5}}, ""},
    };
    for (const auto& k : cases) {
        Check c = run_folder({{"path", dir.path()}, {"target", k.target}});
        EXPECT_EQ(c.get_message_as_str(),
                  k.message.empty() ? "f1 " + dir.path() + " OK - 2 files, 0 dirs, 300 bytes (300.0 B) - targets 4/4"
                                    : k.message);
    }
}

// With no_store, the per-file has_files target is skipped, so "targets 1/2" passes with a missing
// file named. The human size is shown in brackets, and the file list stays empty even with
// send_list.
TEST(Folder, no_store_skips_the_per_file_targets_and_shows_brackets) {
    TempDir dir;
    make_file(dir.file("a"), 1500);
    json target = {{"files_min", 1}, {"has_files", {"missing.txt"}}};
    Check light = run_folder({{"path", dir.path()}, {"no_store", true}, {"send_list", true}, {"target", target}});
    EXPECT_EQ(light.severity, SEVERITY_NONE);
    EXPECT_EQ(light.get_message_as_str(), "f1 " + dir.path() + " OK - 1 files, 0 dirs, 1500 bytes [1.5 KB] - targets 1/2");
    EXPECT_EQ(item(light, "folder_file_list")->value, "");

    target["has_files"] = {"a"};
    Check full = run_folder({{"path", dir.path()}, {"target", target}});
    EXPECT_EQ(full.get_message_as_str(), "f1 " + dir.path() + " OK - 1 files, 0 dirs, 1500 bytes (1.5 KB) - targets 2/2");
}

// With two files in the directory, the message names the one whose permission text differs from
// the target. uid and gid are compared as numbers, and the message shows the number found and the
// one expected.
TEST(Folder, permission_uid_and_gid_name_the_first_file_that_differs) {
    TempDir dir;
    make_file(dir.file("good"), 1, 10, 0664);
    make_file(dir.file("bad"), 1, 10, 0644);
    Check perm = run_folder({{"path", dir.path()}, {"target", {{"permission", "-rw-rw-r--"}}}});
    EXPECT_EQ(perm.get_message_as_str(), "folder " + dir.path() + " : incorrect permission for " + dir.file("bad") +
                                             ": found -rw-r--r-- , expected -rw-rw-r--");

    const std::string uid = std::to_string(::getuid()), gid = std::to_string(::getgid());
    Check own = run_folder({{"path", dir.file("good")}, {"target", {{"uid", ::getuid()}, {"gid", ::getgid()}}}});
    EXPECT_EQ(own.severity, SEVERITY_NONE) << own.get_message_as_str();

    Check other_uid = run_folder({{"path", dir.file("good")}, {"target", {{"uid", 4242}}}});
    EXPECT_EQ(other_uid.get_message_as_str(),
              "folder " + dir.file("good") + " : incorrect uid for " + dir.file("good") + ": found " + uid + " , expected 4242");
    Check other_gid = run_folder({{"path", dir.file("good")}, {"target", {{"gid", 4242}}}});
    EXPECT_EQ(other_gid.get_message_as_str(),
              "folder " + dir.file("good") + " : incorrect gid for " + dir.file("good") + ": found " + gid + " , expected 4242");
}

// For a single-file path, has_files matches only the full path, not the bare name. A link to a
// file is measured through the link (42 bytes) but listed under the link's own path.
TEST(Folder, a_single_file_is_one_file_and_has_files_knows_only_its_path) {
    TempDir dir;
    make_file(dir.file("one.log"), 42);
    fs::create_symlink(dir.file("one.log"), dir.file("link.log"));
    Check c = run_folder({{"path", dir.file("one.log")}, {"target", {{"has_files", {dir.file("one.log")}}}}});
    EXPECT_EQ(int_item(c, "folder_files"), 1);
    EXPECT_EQ(int_item(c, "folder_dirs"), 0);
    EXPECT_EQ(int_item(c, "folder_size"), 42);
    EXPECT_EQ(c.severity, SEVERITY_NONE);
    Check by_name = run_folder({{"path", dir.file("one.log")}, {"target", {{"has_files", {"one.log"}}}}});
    EXPECT_EQ(by_name.get_message_as_str(), "folder " + dir.file("one.log") + " : expected file not found (one.log)");
    Check linked = run_folder({{"path", dir.file("link.log")}, {"send_list", true}});
    EXPECT_EQ(int_item(linked, "folder_size"), 42);
    EXPECT_EQ(item(linked, "folder_file_list")->value.get<std::string>().rfind(dir.file("link.log") + " - 42 bytes", 0), 0u);
}

// Line ends are made "\n" before counting, so 60 characters, a CR LF pair and 39 characters become
// exactly 100 characters and get no "(...)". Counting is by character, so 101 two-byte characters
// are cut at 100.
TEST(Folder, send_content_gives_the_first_hundred_characters) {
    TempDir dir;
    struct Case {
        std::string text, expected;
    } cases[] = {
        {std::string(100, 'a'), std::string(100, 'a')},
        {std::string(101, 'a'), std::string(100, 'a') + "(...)"},
        {"line one\nline two\n", "line one\nline two\n"},
        {"", ""},
        {"dos\r\nmac\rend", "dos\nmac\nend"},
        {std::string(60, 'b') + "\r\n" + std::string(39, 'c'), std::string(60, 'b') + "\n" + std::string(39, 'c')},
        // characters, not bytes: 101 two-byte characters
        {[] { std::string s; for (int i = 0; i < 101; ++i) s += "\xc3\xa9"; return s; }(),
         [] { std::string s; for (int i = 0; i < 100; ++i) s += "\xc3\xa9"; return s + "(...)"; }()},
    };
    int n = 0;
    for (const auto& k : cases) {
        std::string f = dir.file("c" + std::to_string(n++));
        hvk::test::write_file(f, k.text);
        Check c = run_folder({{"path", f}, {"send_content", true}});
        const CheckItem* content = item(c, "file_content");
        ASSERT_NE(content, nullptr);
        EXPECT_EQ(content->value, k.expected);
        EXPECT_EQ(content->description, "file content");
        EXPECT_TRUE(content->multiline);
        // file_content comes right after folder_path and folder_name.
        EXPECT_EQ(item_names(c)[2], "file_content");
    }
    hvk::test::write_file(dir.file("bin"), "ab\xff\xfe");
    Check c("folder", "bin", {{"path", dir.file("bin")}, {"send_content", true}});
    // Text that is not valid UTF-8 fails the check with the byte offset of the first bad byte;
    // "ab" is valid, so the offset is 2.
    EXPECT_EQ(error_of([&] { modules::folder::check(c); }), "cannot read " + dir.file("bin") + " as text: invalid UTF-8 at byte 2");
    // send_content is for a single file only
    Check in_dir = run_folder({{"path", dir.path()}, {"send_content", true}});
    EXPECT_EQ(item(in_dir, "file_content"), nullptr);
}

TEST(Folder, file_list_shows_each_file_with_size_age_owner_and_mode) {
    TempDir dir;
    make_file(dir.file("ten"), 10, 30);
    // Age 2*86400 + 3*3600 + 4*60 + 5 = 183845 seconds, shown as "2 days, 3:04:05".
    make_file(dir.file("twenty"), 20, 2 * 86400 + 3 * 3600 + 4 * 60 + 5, 0640);
    Check c = run_folder({{"path", dir.path() + "/"}, {"send_list", true}});
    EXPECT_EQ(int_item(c, "folder_size"), 30);
    auto lines = hvk::test::lines_of(item(c, "folder_file_list")->value.get<std::string>());
    ASSERT_EQ(lines.size(), 2u);
    const std::string id = std::to_string(::getuid()) + "/" + std::to_string(::getgid());
    for (const auto& line : lines) {
        // No second "/" when the configured path ends with one.
        if (line.find("/twenty") != std::string::npos)
            EXPECT_EQ(line, dir.file("twenty") + " - 20 bytes - 2 days, 3:04:05 sec - id " + id + " - perm -rw-r-----");
        else
            EXPECT_EQ(line, dir.file("ten") + " - 10 bytes - 0:00:30 sec - id " + id + " - perm -rw-r--r--");
    }
    // Every line of the file list, the last included, ends with a newline.
    EXPECT_EQ(item(c, "folder_file_list")->value.get<std::string>().back(), '\n');
}

// A failed target removes no data point: the names and their order match a passing run.
TEST(Folder, failed_target_keeps_every_data_point) {
    TempDir dir;
    make_file(dir.file("a"), 1);
    Check ok = run_folder({{"path", dir.path()}, {"send_list", true}});
    Check failed = run_folder({{"path", dir.path()}, {"send_list", true}, {"target", {{"files_max", 0}}}});
    EXPECT_EQ(failed.severity, SEVERITY_CRITICAL);
    EXPECT_EQ(item_names(failed), item_names(ok));
}

// A missing path and a dangling link both give a critical "missing". A fifo and a character device
// give a warning. In every case only folder_path and folder_name are added, and the files_min
// target is never reached.
TEST(Folder, missing_path_and_other_kinds_of_path) {
    TempDir dir;
    fs::create_symlink(dir.file("nowhere"), dir.file("dangling"));
    ::mkfifo(dir.file("fifo").c_str(), 0644);
    struct Case {
        std::string path;
        int severity;
        std::string message;
    } cases[] = {
        {dir.file("nope"), SEVERITY_CRITICAL, "folder " + dir.file("nope") + " missing"},
        {dir.file("dangling"), SEVERITY_CRITICAL, "folder " + dir.file("dangling") + " missing"},
        {dir.file("fifo"), SEVERITY_WARNING, "folder f1 (" + dir.file("fifo") + ") is not a dir / nor a file"},
        {"/dev/null", SEVERITY_WARNING, "folder f1 (/dev/null) is not a dir / nor a file"},
    };
    for (const auto& k : cases) {
        Check c = run_folder({{"path", k.path}, {"target", {{"files_min", 1}}}});
        EXPECT_EQ(c.severity, k.severity) << k.path;
        EXPECT_EQ(c.get_message_as_str(), k.message);
        EXPECT_EQ(item_names(c), (std::vector<std::string>{"folder_path", "folder_name"}));
    }
}

// Each error names the key and the value, with null and true spelled None and True. The empty
// configuration is left without a path, so the mandatory-key error comes first.
TEST(Folder, bad_configuration_fails_with_the_key_and_value_named) {
    TempDir dir;
    make_file(dir.file("a"), 1);
    struct Case {
        json conf;
        std::string expected;
    } cases[] = {
        {json::object(), "missing mandatory key path"},
        {{{"filter_regexp", "("}},
         "key filter_regexp : invalid regular expression '(' at offset 1 : missing closing parenthesis"},
        {{{"filter_regexp", nullptr}}, "key filter_regexp : None is not a regular expression"},
        {{{"filter_extension", {".a", ".b"}}}, "key filter_extension : [\".a\",\".b\"] is not a text"},
        {{{"target", {{"files_min", "many"}}}}, "target files_min : many is not a number"},
        {{{"target", {{"size_max", nullptr}}}}, "target size_max : None is not a number"},
        {{{"target", {{"age_max", true}}}}, "target age_max : True is not a number"},
        {{{"target", {{"has_files", "a"}}}}, "target has_files : a is not a list"},
        {{{"target", {{"permission", 644}}}}, "target permission : 644 is not a text"},
        {{{"target", {{"uid", "root"}}}}, "target uid : root is not a number"},
        {{{"target", "files_min"}}, "key target : files_min is not a map"},
    };
    for (const auto& k : cases) {
        json conf = k.conf;
        if (!k.conf.empty()) conf["path"] = dir.path();
        Check c("folder", "bad", conf);
        EXPECT_EQ(error_of([&] { modules::folder::check(c); }), k.expected) << k.conf.dump();
    }
}

// A directory link back to the top, a cycle of two file links, a fifo and a socket are all
// ignored. That leaves files a and b (1+2 = 3 bytes) and the one dir "sub".
TEST(Folder, odd_entries_and_link_loops_do_not_break_the_walk) {
    TempDir dir;
    make_file(dir.file("t/a"), 1);
    make_file(dir.file("t/sub/b"), 2);
    fs::create_directory_symlink(dir.file("t"), dir.file("t/sub/loop_to_top"));
    fs::create_symlink(dir.file("t/x1"), dir.file("t/x2"));
    fs::create_symlink(dir.file("t/x2"), dir.file("t/x1"));
    ::mkfifo(dir.file("t/fifo").c_str(), 0644);
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string sock = dir.file("t/sock");
    // sun_path must hold the path and its terminating zero, or the path would be cut short.
    ASSERT_LT(sock.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
    // Binding creates the socket entry in the tree, which the walk then meets.
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    Check c = run_folder({{"path", dir.file("t")}, {"recursive", true}});
    ::close(s);
    EXPECT_EQ(int_item(c, "folder_files"), 2);
    EXPECT_EQ(int_item(c, "folder_dirs"), 1);
    EXPECT_EQ(int_item(c, "folder_size"), 3);
}

// The temporary directory is opened to 0755 so the unprivileged child can reach into it. "locked"
// is still counted as a directory, giving 2 dirs, but its file is not seen. An unreadable
// top-level path logs the error and reports 0 files with "targets 0/0".
TEST(Folder, unreadable_directories_are_logged_and_the_walk_goes_on) {
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    make_file(dir.file("t/a"), 1);
    make_file(dir.file("t/locked/hidden"), 5);
    make_file(dir.file("t/open/b"), 2);
    make_file(dir.file("closed/c"), 1);
    ::chmod(dir.file("t/locked").c_str(), 0);
    ::chmod(dir.file("closed").c_str(), 0);
    std::string out = run_unprivileged([&] {
        Check c = run_folder({{"path", dir.file("t")}, {"recursive", true}});
        hvk::out("files=" + std::to_string(int_item(c, "folder_files")) + " dirs=" +
                 std::to_string(int_item(c, "folder_dirs")));
        Check top = run_folder({{"path", dir.file("closed")}});
        hvk::out("top files=" + std::to_string(int_item(top, "folder_files")) + " " + top.get_message_as_str());
    });
    ::chmod(dir.file("t/locked").c_str(), 0755);
    ::chmod(dir.file("closed").c_str(), 0755);
    auto lines = hvk::test::lines_of(out);
    // The four lines are, in order: the permission log, the first summary, the second permission
    // log and the second summary.
    ASSERT_EQ(lines.size(), 4u) << out;
    EXPECT_NE(lines[0].find(" : permission denied in " + dir.file("t/locked")), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1], "files=2 dirs=2");
    EXPECT_NE(lines[2].find(" : permission denied in " + dir.file("closed")), std::string::npos) << lines[2];
    EXPECT_EQ(lines[3], "top files=0 f1 " + dir.file("closed") + " OK - 0 files, 0 dirs, 0 bytes (0.0 B) - targets 0/0");
}

// The first event deletes every other entry. Entries the listing already returned then name paths
// that are gone, and the walk must pass over them.
TEST(Walk, entries_that_vanish_during_the_walk_are_passed_over) {
    TempDir dir;
    for (int i = 0; i < 50; ++i) make_file(dir.file("f" + std::to_string(i)), 1);
    for (int i = 0; i < 5; ++i) fs::create_directories(dir.file("d" + std::to_string(i) + "/inner"));
    int files = 0, statted = 0, dirs = 0;
    bool removed = false;
    platform::WalkVisitor v;
    // The first event removes everything else, so later entries of the
    // listing name files and directories that are gone.
    auto remove_rest = [&] {
        if (removed) return;
        removed = true;
        for (int i = 0; i < 50; ++i) ::unlink(dir.file("f" + std::to_string(i)).c_str());
        for (int i = 0; i < 5; ++i) fs::remove_all(dir.file("d" + std::to_string(i)));
    };
    // The removal runs before the stat, so even the first file's stat finds nothing and `statted`
    // stays 0.
    v.file = [&](const std::string&, const char* name, int dirfd) {
        ++files;
        remove_rest();
        if (platform::regular_file_status_at(dirfd, name)) ++statted;
    };
    v.directory = [&](const std::string&, const char*) {
        ++dirs;
        remove_rest();
    };
    platform::walk_dir(dir.path(), true, v);
    EXPECT_TRUE(removed);
    EXPECT_EQ(statted, 0);
    EXPECT_LE(files, 50);
    EXPECT_LE(dirs, 5);
    // The listing was read ahead, so the walk did meet entries that were gone.
    EXPECT_GT(files + dirs, 1);
}

// join_path adds a "/" only when the directory does not already end with one, so even the root
// gives "/a".
TEST(Walk, joins_paths_without_doubling_the_slash) {
    EXPECT_EQ(platform::join_path("/data", "a"), "/data/a");
    EXPECT_EQ(platform::join_path("/data/", "a"), "/data/a");
    EXPECT_EQ(platform::join_path("/", "a"), "/a");
}

// With debug on, each regular file is printed as "DEBUG : path" before the extension filter
// applies, so b.txt is printed but not counted. The link is not printed.
TEST(Folder, debug_shows_each_regular_file_the_walk_finds) {
    TempDir dir;
    make_file(dir.file("a.log"), 1);
    make_file(dir.file("b.txt"), 1);
    fs::create_symlink(dir.file("a.log"), dir.file("link"));
    ARGS["debug"] = true;
    ::testing::internal::CaptureStdout();
    Check c = run_folder({{"path", dir.path()}, {"filter_extension", ".log"}});
    std::string text = ::testing::internal::GetCapturedStdout();
    // Removing the debug flag keeps later tests from printing debug lines.
    ARGS.erase("debug");
    auto lines = hvk::test::lines_of(text);
    // Every regular file is shown before the filters, links are not.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "DEBUG : " + dir.file("a.log")), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "DEBUG : " + dir.file("b.txt")), 1);
    EXPECT_EQ(text.find(dir.file("link")), std::string::npos);
    EXPECT_EQ(int_item(c, "folder_files"), 1);
}
