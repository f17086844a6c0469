// disk and mount modules, with the space figures and the mount table readers.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sys/statvfs.h>

#include "engine/check.hpp"
#include "core/error.hpp"
#include "modules/modules.hpp"
#include "platform/fs.hpp"
#include "platform/mounts.hpp"
#include "support.hpp"
#include "text_helpers.hpp"
#include "core/value.hpp"

namespace hvk::modules::disk {
// Declared here so tests can run the disk check with their own space reader in place of the file
// system query.
Check& check_with(Check& c, const std::function<platform::SpaceFigures(const std::string&)>& read);
}
namespace hvk::modules::mount {
// Declared here so the mount check can read its table from a file the test writes.
Check& check_table(Check& c, const std::string& mounts_file);
}

using namespace hvk;
using hvk::test::error_of;
using hvk::test::TempDir;

namespace {

platform::SpaceFigures figures(std::uint64_t total, std::uint64_t used, std::uint64_t free) {
    // The share is computed from used and free only, the way the module computes it, so total
    // plays no part in it.
    return {total, used, free, platform::used_share(used, free)};
}

Check run_disk(json conf, const platform::SpaceFigures& s) {
    Check c("disk", "data", std::move(conf));
    // The reader returns the same figures for any path; s outlives the call because check_with
    // finishes before run_disk returns.
    modules::disk::check_with(c, [&](const std::string&) { return s; });
    return c;
}

std::vector<std::string> item_names(const Check& c) {
    std::vector<std::string> names;
    for (const auto& i : c.checkitems) names.push_back(i.name);
    return names;
}

const CheckItem* item(const Check& c, const std::string& name) {
    for (const auto& i : c.checkitems)
        if (i.name == name) return &i;
    return nullptr;
}

}  // namespace

TEST(UsedShare, rounds_to_one_decimal_half_even_and_ignores_reserved_blocks) {
    struct Case {
        std::uint64_t used, free;
        double share;
    } cases[] = {
        {80, 20, 80.0}, {801, 199, 80.1}, {0, 0, 0.0}, {1, 399, 0.2},  // 0.25 exactly: half to even
        {3, 397, 0.8},  {2, 1, 66.7},     {100, 0, 100.0},
    };
    for (const auto& k : cases) EXPECT_EQ(platform::used_share(k.used, k.free), k.share) << k.used << "/" << k.free;
}

// 800 / (800 + 200) is exactly 80.0, which equals the limit and passes; 801 / 1000 is 80.1 and
// fails.
TEST(Disk, share_equal_to_the_limit_passes_and_above_it_fails) {
    Check at = run_disk({{"path", "/data"}, {"alert", 80}}, figures(1000, 800, 200));
    EXPECT_EQ(at.severity, SEVERITY_NONE);
    Check above = run_disk({{"path", "/data"}, {"alert", 80}}, figures(1000, 801, 199));
    EXPECT_EQ(above.severity, SEVERITY_CRITICAL);
    EXPECT_EQ(above.get_message_as_str(), "disk /data - critical capacity (80.1 %)");
}

TEST(Disk, limit_is_taken_as_a_whole_number) {
    struct Case {
        json alert;
        int severity;
    } cases[] = {{80.9, SEVERITY_CRITICAL}, {"80", SEVERITY_CRITICAL}, {81, SEVERITY_NONE}};
    for (const auto& k : cases) {
        // The share is 80.5: a limit of 80.9 is cut to 80 and fails, the text 80 reads as 80 and
        // fails, and 81 passes.
        Check c = run_disk({{"path", "/data"}, {"alert", k.alert}}, figures(1000, 805, 195));
        EXPECT_EQ(c.severity, k.severity) << to_text(k.alert);
    }
}

TEST(Disk, passing_message_shows_share_then_human_sizes_with_final_blank) {
    // 2.3e12 / 3.74e12 is 61.497 and shows as 61.5; sizes appear in decimal TB with one decimal,
    // so 1.44e12 shows as 1.4 TB.
    Check c = run_disk({{"path", "/data"}, {"alert", 90}},
                       figures(3'900'000'000'000ULL, 2'300'000'000'000ULL, 1'440'000'000'000ULL));
    EXPECT_EQ(c.get_message_as_str(),
              "disk /data - used: 61.5 % - used: 2.3 TB - free: 1.4 TB - total: 3.9 TB ");
}

TEST(Disk, failed_check_carries_all_five_data_points_in_order) {
    for (int alert : {0, 100}) {
        // A limit of 0 fails and 100 passes, yet both give the same five items; 500 / 900 is
        // 55.56, which is stored as 55.6.
        Check c = run_disk({{"path", "/data"}, {"alert", alert}}, figures(1000, 500, 400));
        EXPECT_EQ(item_names(c),
                  (std::vector<std::string>{"disk", "disk_total", "disk_used", "disk_free", "disk_percent"}));
        EXPECT_FALSE(item(c, "disk")->datapoint);
        EXPECT_EQ(item(c, "disk")->description, "Path");
        EXPECT_EQ(item(c, "disk_free")->unit, "bytes");
        EXPECT_EQ(item(c, "disk_percent")->unit, "%");
        EXPECT_EQ(item(c, "disk_percent")->value, 55.6);
    }
}

TEST(Disk, reads_the_file_system_that_holds_a_directory_below_its_mount_point) {
    TempDir dir;
    std::filesystem::create_directories(dir.file("a/b"));
    struct statvfs st{};
    // statvfs on the temporary directory gives the figures of the file system that also holds a/b.
    ASSERT_EQ(::statvfs(dir.path().c_str(), &st), 0);
    Check c("disk", "tmp", {{"path", dir.file("a/b")}, {"alert", 100}});
    modules::disk::check(c);
    EXPECT_EQ(c.severity, SEVERITY_NONE);
    EXPECT_EQ(item(c, "disk_total")->value.get<std::uint64_t>(), std::uint64_t(st.f_blocks) * st.f_frsize);
    std::uint64_t used = item(c, "disk_used")->value.get<std::uint64_t>();
    std::uint64_t free = item(c, "disk_free")->value.get<std::uint64_t>();
    // Reserved blocks are counted in neither used nor free, so their sum can fall short of the
    // total.
    EXPECT_LE(used + free, item(c, "disk_total")->value.get<std::uint64_t>());
    EXPECT_EQ(item(c, "disk_percent")->value.get<double>(), platform::used_share(used, free));
}

TEST(Disk, bad_input_fails_with_the_key_and_value_named) {
    TempDir dir;
    struct Case {
        json conf;
        std::string expected;
    } cases[] = {
        {{{"alert", 80}}, "missing mandatory key path"},
        {{{"path", "/"}}, "missing mandatory key alert"},
        {{{"path", dir.file("nope")}, {"alert", 80}}, "cannot read the file system of " + dir.file("nope") + ": No such file or directory"},
        {{{"path", "/"}, {"alert", "80.5"}}, "key alert : 80.5 is not a whole number"},
        {{{"path", "/"}, {"alert", "eighty"}}, "key alert : eighty is not a whole number"},
        {{{"path", "/"}, {"alert", true}}, "key alert : True is not a whole number"},
        {{{"path", json::array({"/"})}, {"alert", 80}}, "key path : [\"/\"] is not a text"},
    };
    for (const auto& k : cases) {
        Check c("disk", "bad", k.conf);
        EXPECT_EQ(error_of([&] { modules::disk::check(c); }), k.expected);
    }
}

TEST(MountTable, decodes_octal_escapes) {
    struct Case {
        std::string raw, decoded;
    } cases[] = {
        {"/mnt/my\\040disk", "/mnt/my disk"}, {"a\\011b\\012c", "a\tb\nc"}, {"back\\134slash", "back\\slash"},
        {"plain", "plain"},                   {"end\\04", "end\\04"},      {"not\\9ab", "not\\9ab"},
    };
    for (const auto& k : cases) EXPECT_EQ(platform::decode_mount_field(k.raw), k.decoded) << k.raw;
}

TEST(MountTable, reads_every_entry_of_the_host_table) {
    auto table = platform::read_mounts();
    auto lines = hvk::test::lines_of(hvk::test::read_file("/proc/self/mounts"));
    // One entry per line of /proc/self/mounts, with proc on /proc as a check that the fields land
    // where they should.
    EXPECT_EQ(table.size(), lines.size());
    bool proc = false;
    for (const auto& m : table) proc = proc || (m.mountpoint == "/proc" && m.fstype == "proc");
    EXPECT_TRUE(proc);
}

TEST(MountTable, unreadable_file_is_an_error) {
    EXPECT_EQ(error_of([] { platform::read_mounts("/nonexistent/mounts"); }),
              "cannot read /nonexistent/mounts: No such file or directory");
}

namespace {

struct MountFixture : ::testing::Test {
    TempDir dir;
    std::string file;
    void SetUp() override {
        file = dir.file("mounts");
        // The third entry's mount point holds an escaped space, which is decoded when the table is
        // read.
        hvk::test::write_file(file,
                              "proc /proc proc rw,nosuid 0 0\n"
                              "/dev/sdb1 /data ext4 rw,relatime 0 0\n"
                              "/dev/sdc1 /mnt/my\\040disk xfs ro 0 0\n"
                              "tmpfs /run tmpfs rw,size=10k 0 0\n");
    }
    Check run(const json& path) {
        Check c("mount", "m", {{"path", path}});
        modules::mount::check_table(c, file);
        return c;
    }
};

}  // namespace

TEST_F(MountFixture, path_is_compared_as_exact_text) {
    struct Case {
        json path;
        bool found;
    } cases[] = {{"/data", true}, {"/data/", false}, {"/mnt/my disk", true}, {"/mnt/my\\040disk", false},
                 {"/proc", true}, {"/dat", false},   {"/", false}};
    for (const auto& k : cases) {
        Check c = run(k.path);
        std::string p = to_text(k.path);
        EXPECT_EQ(c.severity, k.found ? SEVERITY_NONE : SEVERITY_CRITICAL) << p;
        EXPECT_EQ(c.get_message_as_str(), "mount " + p + (k.found ? " found" : " not found"));
        ASSERT_EQ(c.checkitems.size(), 1u);
        EXPECT_EQ(c.checkitems[0].name, "mount");
        EXPECT_EQ(c.checkitems[0].value, k.path);
        EXPECT_FALSE(c.checkitems[0].datapoint);
    }
}

TEST_F(MountFixture, listing_shows_every_entry_with_its_four_fields) {
    // available makes the check list the table instead of looking for a path; it is erased
    // afterwards so later tests check normally.
    ARGS["available"] = true;
    Check c("mount", "m", json::object());  // no path: not read when listing
    ::testing::internal::CaptureStdout();
    modules::mount::check_table(c, file);
    std::string text = ::testing::internal::GetCapturedStdout();
    ARGS.erase("available");
    auto lines = hvk::test::lines_of(text);
    // Eight lines: three of heading, four entries, and one closing rule; mount points are shown
    // decoded.
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[0], std::string(25, '-'));
    EXPECT_EQ(lines[1], "Available mountpoints :");
    EXPECT_EQ(lines[2], std::string(25, '-'));
    EXPECT_EQ(lines[3], "proc on /proc type proc (rw,nosuid)");
    EXPECT_EQ(lines[5], "/dev/sdc1 on /mnt/my disk type xfs (ro)");
    EXPECT_EQ(lines[7], std::string(25, '-'));
    EXPECT_TRUE(c.checkitems.empty());
    EXPECT_TRUE(c.message.empty());
}

TEST(Mount, proc_is_a_mount_point_and_a_plain_directory_is_not) {
    TempDir dir;
    Check proc("mount", "proc", {{"path", "/proc"}});
    modules::mount::check(proc);
    EXPECT_EQ(proc.get_message_as_str(), "mount /proc found");
    // An existing directory that is not in the host mount table is reported not found.
    Check plain("mount", "plain", {{"path", dir.path()}});
    modules::mount::check(plain);
    EXPECT_EQ(plain.severity, SEVERITY_CRITICAL);
    EXPECT_EQ(plain.get_message_as_str(), "mount " + dir.path() + " not found");
}

TEST(Mount, missing_path_key_is_an_error) {
    Check c("mount", "m", json::object());
    EXPECT_EQ(error_of([&] { modules::mount::check(c); }), "missing mandatory key path");
}
