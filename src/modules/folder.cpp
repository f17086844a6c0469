// folder: counts, sizes and ages of the files of a directory (or one file),
// tested against a map of targets.
#include <algorithm>
#include <cmath>
#include <ctime>
#include <functional>
#include <optional>
#include <unordered_set>

#include "core/error.hpp"
#include "core/logger.hpp"
#include "modules/modules.hpp"
#include "platform/fs.hpp"
#include "platform/regex.hpp"
#include "core/value.hpp"

namespace hvk::modules::folder {

// The allowed target keys. check() tests the configured targets against this list and stops with a
// warning at the first key not found here.
const std::vector<std::string> VALID_TARGET_LIST = {"files_min", "files_max", "size_min",   "size_max",
                                                    "age_min",   "age_max",   "has_old",    "has_recent",
                                                    "has_files", "permission", "uid",       "gid"};

// The keys of a folder check.
const schema::Table KEYS{"folder", {
    {"path", schema::Kind::text, nullptr, schema::MANDATORY},
    {"recursive", schema::Kind::flag, false},
    {"no_store", schema::Kind::flag, false},
    {"send_content", schema::Kind::flag, false},
    {"send_list", schema::Kind::flag, false},
    {"filter_extension", schema::Kind::words, ""},
    {"filter_regexp", schema::Kind::text, nullptr},
    {"target", schema::Kind::map, json::object(), false, VALID_TARGET_LIST},
}};

namespace {

// One file kept for send_list and for the permission, uid and gid targets: its full path, size,
// modification time in seconds, owner ids, and its mode as text from platform::mode_text.
struct FileRecord {
    std::string path;
    std::uint64_t size;
    double mtime;
    unsigned uid;
    unsigned gid;
    std::string mode;
};

// Figures of one check; nothing carries over to the next one.
struct Scan {
    long long files = 0;
    long long dirs = 0;
    std::uint64_t size = 0;
    // oldest stays empty until a file is counted, which tells the age targets that there is
    // nothing to test. newest has no such marker and stays 0 when no file is counted.
    std::optional<double> oldest;
    double newest = 0;
    // names holds the names tested by has_files. For a directory these are the bare file names;
    // records keep the joined path.
    std::vector<std::string> names;
    std::vector<FileRecord> records;

    // count runs for every file that passes the filters, even with no_store; store keeps per-file
    // data only when no_store is off.
    void count(const platform::FileStatus& st) {
        ++files;
        size += st.size;
        if (st.mtime > newest) newest = st.mtime;
        // Example: with files dated 100 and 50, newest ends at 100 and oldest at 50, whatever the
        // order of the walk.
        if (!oldest || st.mtime < *oldest) oldest = st.mtime;
    }
    void store(const std::string& name, std::string path, const platform::FileStatus& st) {
        names.push_back(name);
        records.push_back({std::move(path), st.size, st.mtime, st.uid, st.gid, platform::mode_text(st.mode)});
    }
};

// Built once per check by read_filters and shared by every file of the walk.
struct Filters {
    std::vector<std::string> extensions;
    std::optional<platform::Regex> regexp;
};

// Wall-clock seconds with a fraction, on the same scale as the file modification times that age_of
// subtracts from it.
double now_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Whole seconds from t to now, cut toward zero.
long long age_of(double now, double t) { return static_cast<long long>(std::trunc(now - t)); }

// A limit of a numeric target: a number, or a text holding one.
double number_target(const json& targets, const std::string& name) {
    // targets.at throws when the name is absent, so every caller first checks that the target is
    // present. A flag is refused before as_number, and a text such as "10" counts as 10.
    const json& v = targets.at(name);
    auto n = v.is_boolean() ? std::nullopt : as_number(v);
    if (!n) throw Error("target " + name + " : " + to_text(v) + " is not a number");
    return *n;
}

std::string text_target(const json& targets, const std::string& name) {
    const json& v = targets.at(name);
    // Only a real text is accepted, so a permission written as a bare number is refused.
    if (!v.is_string()) throw Error("target " + name + " : " + to_text(v) + " is not a text");
    return v.get<std::string>();
}

Filters read_filters(const json& conf) {
    Filters f;
    // The default "" splits into no words, which turns the extension filter off.
    f.extensions = split_ws(schema::text(KEYS, conf, "filter_extension"));
    // The expression is compiled only when the key is present. A number is compiled as its text.
    if (schema::present(KEYS, conf, "filter_regexp")) {
        const json v = schema::value(KEYS, conf, "filter_regexp");
        if (!v.is_string() && !v.is_number())
            throw Error("key filter_regexp : " + to_text(v) + " is not a regular expression");
        try {
            // emplace compiles the expression, so a bad pattern stops the check here, before any
            // file is walked.
            f.regexp.emplace(to_text(v));
        } catch (const Error& e) {
            // Name the key: the compiler's message alone does not say where it came from.
            throw Error("key filter_regexp : " + std::string(e.what()));
        }
    }
    return f;
}

}  // namespace

/// A file passes when no suffix is configured or its name ends with one of them.
bool filter_extension(const std::vector<std::string>& extensions, const std::string& name) {
    // Example: with ".sql .tgz", "db.sql" passes and "db.sql.gz" does not. The test compares the
    // exact characters at the end of the name.
    if (extensions.empty()) return true;
    for (const auto& ext : extensions)
        if (name.ends_with(ext)) return true;
    return false;
}

/// A file passes when no expression is configured or it matches at the start of the name.
bool filter_regexp(const std::optional<platform::Regex>& regexp, const std::string& name) {
    // Anchored at the start only: "db_" matches "db_1.sql" but not "old_db_1.sql".
    return !regexp || regexp->match_start(name);
}

/// The first 100 characters of a text file, followed by "(...)" when there is more.
std::string get_file_content(const std::string& path) {
    // A non-empty reason is logged, but the head of the file is still read.
    if (std::string why = platform::link_refusal(path); !why.empty()) logit("folder - " + path + " : " + why);
    // At most 100 characters are read. The truncated flag alone decides whether the marker is
    // added.
    platform::TextHead head = platform::read_text_head(path, 100);
    return head.truncated ? head.text + "(...)" : head.text;
}

/// Walks path and hands each regular file to on_file as it is listed; counts
/// the directories into dirs.
void scanCommon(const std::string& path, bool recursive, long long& dirs,
                const std::function<void(const std::string& dir, const char* name, int dirfd)>& on_file) {
    // The debug setting is read once before the walk, not once per file.
    const bool show = debug_enabled();
    platform::WalkVisitor visitor;
    // The callbacks capture by reference, so they are used only during the walk_dir call below.
    visitor.file = [&](const std::string& dir, const char* name, int dirfd) {
        if (show) debug(platform::join_path(dir, name));
        on_file(dir, name, dirfd);
    };
    // Directories are counted without the file filters.
    visitor.directory = [&](const std::string&, const char*) { ++dirs; };
    // A denied directory is only logged; it does not change the severity of the check.
    visitor.denied = [](const std::string& dir) { logit("permission denied in " + dir); };
    platform::walk_dir(path, recursive, visitor);
}

// Reads the keys and adds the path and name items, then sorts the path into one of four kinds and
// counts what it holds. It reports counts, ages and the optional list, rejects unknown target
// keys, and tests the total targets in a fixed order, returning at the first failure. Last come
// the per-file targets, which are skipped with no_store.
Check& check(Check& c) {
    Scan scan;
    const json path_value = schema::required(KEYS, c.conf, "path");
    if (!path_value.is_string() && !path_value.is_number())
        throw Error("key path : " + to_text(path_value) + " is not a text");
    const std::string path = to_text(path_value);
    const bool recursive = schema::flag(KEYS, c.conf, "recursive");
    const bool no_store = schema::flag(KEYS, c.conf, "no_store");
    const bool send_content = schema::flag(KEYS, c.conf, "send_content");
    const bool send_list = schema::flag(KEYS, c.conf, "send_list");
    const Filters filters = read_filters(c.conf);
    json targets = schema::value(KEYS, c.conf, "target");
    // An absent target means no targets; any other kind that is not a map stops the check.
    if (targets.is_null()) targets = json::object();
    if (!targets.is_object()) throw Error("key target : " + to_text(targets) + " is not a map");

    // Added before the path is looked at, so even a missing or odd path reports both items.
    c.add_item(CheckItem("folder_path", path_value, "", "", false));
    c.add_item(CheckItem("folder_name", c.check, "", "", false));

    switch (platform::path_kind(path)) {
        // A missing path is critical at once, with no count items.
        case platform::PathKind::missing:
            c.severity = SEVERITY_CRITICAL;
            c.add_message("folder " + path + " missing");
            return c;
        // A single file is counted directly: the filters and no_store are not applied, dirs stays
        // 0, and the stored name is the full path. has_files must then list the configured path.
        case platform::PathKind::regular: {
            platform::FileStatus st = platform::file_status(path);
            scan.files = 1;
            scan.size = st.size;
            scan.oldest = st.mtime;
            scan.newest = st.mtime;
            scan.store(path, path, st);
            // send_content is used only here, for a single file.
            if (send_content)
                c.add_item(CheckItem("file_content", get_file_content(path), "file content", "", true, true));
            break;
        }
        case platform::PathKind::directory:
            scanCommon(path, recursive, scan.dirs, [&](const std::string& dir, const char* name, int dirfd) {
                // The name is copied into a string only when a filter is set.
                if (!filters.extensions.empty() || filters.regexp) {
                    std::string n(name);
                    if (!filter_extension(filters.extensions, n)) return;
                    if (!filter_regexp(filters.regexp, n)) return;
                }
                // Gone or replaced since the listing: passed over.
                auto st = platform::regular_file_status_at(dirfd, name);
                if (!st) return;
                scan.count(*st);
                // The bare name goes to names for has_files, and the joined path goes to the
                // record.
                if (!no_store) scan.store(name, platform::join_path(dir, name), *st);
            });
            break;
        // A path that exists but is neither a regular file nor a directory gives a warning, with
        // no count items.
        case platform::PathKind::other:
            c.severity = SEVERITY_WARNING;
            c.add_message("folder " + c.check + " (" + path + ") is not a dir / nor a file");
            return c;
    }

    c.add_item(CheckItem("folder_files", scan.files, "Number of files in folder " + c.check, "files"));
    c.add_item(CheckItem("folder_dirs", scan.dirs, "Number of dirs/subdirs in folder " + c.check, "dirs"));
    c.add_item(CheckItem("folder_size", scan.size, "Total Size (bytes)", "bytes"));

    const double now = now_seconds();
    // The youngest age is shown for a newest time above 0, but tested for any
    // newest time other than 0: a file dated before 1970 is still a file.
    const bool has_newest = scan.newest > 0;
    const bool newest_set = scan.newest != 0;
    // Ages are cut toward zero: with now at 1000.7 and newest at 400.2, the youngest age is 600.
    const long long youngest_age = newest_set ? age_of(now, scan.newest) : 0;
    // 0 only as a placeholder: every use of oldest_age below also checks that oldest is set.
    const long long oldest_age = scan.oldest ? age_of(now, *scan.oldest) : 0;
    if (has_newest) c.add_item(CheckItem("folder_youngest", youngest_age, "most recent file (seconds)", "sec"));
    if (scan.oldest) c.add_item(CheckItem("folder_oldest", oldest_age, "oldest file (seconds)", "sec"));

    // With no_store there are no records, so the list item is added as empty text.
    if (send_list) {
        std::string list;
        for (const auto& r : scan.records) {
            list += r.path + " - " + std::to_string(r.size) + " bytes - " + fmt_hms(static_cast<double>(age_of(now, r.mtime))) +
                    " sec - id " + std::to_string(r.uid) + "/" + std::to_string(r.gid) + " - perm " + r.mode + "\n";
        }
        c.add_item(CheckItem("folder_file_list", list, "", "", true, true));
    }

    const std::string head = c.check + " " + path + " : ";
    // The unknown-key test comes after the items, so a warning check still carries every figure
    // while no target is tested.
    for (const auto& [key, limit] : targets.items()) {
        (void)limit;
        // The first unknown key in the map's order stops the check; later keys are not looked at.
        if (std::find(VALID_TARGET_LIST.begin(), VALID_TARGET_LIST.end(), key) == VALID_TARGET_LIST.end()) {
            c.severity = SEVERITY_WARNING;
            c.add_message(head + "unknown target " + key);
            return c;
        }
    }

    // counted grows only when present() is asked, and the && in each test asks before testing.
    // score then shows the targets tested out of all those configured. With no_store and targets
    // files_min, has_old and uid, the score reads 2/3.
    int counted = 0;
    const auto total = targets.size();
    // Sets critical, adds the message and hands back c, so each failing test returns it directly.
    auto fail = [&](const std::string& text) -> Check& {
        c.severity = SEVERITY_CRITICAL;
        c.add_message(text);
        return c;
    };
    auto present = [&](const char* name) {
        if (!targets.contains(name)) return false;
        ++counted;
        return true;
    };
    const std::string files_text = std::to_string(scan.files);
    const std::string size_text = std::to_string(scan.size);

    // Example: with files_min 1 and an empty directory, the check fails with "too few files (0)".
    if (present("files_min") && scan.files < number_target(targets, "files_min"))
        return fail(c.check + " " + path + " :  too few files (" + files_text + ")");
    if (present("files_max") && scan.files > number_target(targets, "files_max"))
        return fail(head + "too many files (" + files_text + ")");
    // The size is compared as a double, like every numeric limit.
    if (present("size_max") && static_cast<double>(scan.size) > number_target(targets, "size_max"))
        return fail(head + "too big (" + size_text + ")");
    if (present("size_min") && static_cast<double>(scan.size) < number_target(targets, "size_min"))
        return fail(head + "too small (" + size_text + ")");
    // With no file counted the age targets are counted as met.
    if (present("age_max") && scan.oldest && oldest_age > number_target(targets, "age_max"))
        return fail(head + "some files are too old (" + std::to_string(oldest_age) + " sec)");
    // Uses newest_set, not has_newest, so a newest time before 1970 is still tested.
    if (present("age_min") && newest_set && youngest_age < number_target(targets, "age_min"))
        return fail(head + "some files are too young (" + std::to_string(youngest_age) + " sec)");
    // has_recent wants the youngest file to be at most the limit: with 90000, a youngest age of
    // 3600 passes and 100000 fails.
    if (present("has_recent") && newest_set && youngest_age > number_target(targets, "has_recent"))
        return fail(head + "missing young file (min " + std::to_string(youngest_age) + " sec)");
    // has_old wants the oldest file to be at least the limit: with 3600, an oldest age of 950400
    // passes and 60 fails.
    if (present("has_old") && scan.oldest && oldest_age < number_target(targets, "has_old"))
        return fail(head + "missing old file (max " + std::to_string(oldest_age) + " sec)");

    const std::string summary = c.check + " " + path + " OK - " + files_text + " files, " +
                                std::to_string(scan.dirs) + " dirs, " + size_text + " bytes ";
    // A lambda, so counted is read when the message is built, after every target reached so far.
    auto score = [&] { return " - targets " + std::to_string(counted) + "/" + std::to_string(total); };
    const std::string human = fmt_bytes(static_cast<double>(scan.size));
    // Without per-file records the per-file targets cannot be tested.
    if (no_store) {
        // This ending shows the size in square brackets; the full path below uses parentheses.
        c.add_message(summary + "[" + human + "]" + score());
        return c;
    }

    // Tested only when records are kept. A wanted name may be found anywhere in a recursive walk,
    // since names holds bare file names.
    if (present("has_files")) {
        const json& wanted = targets.at("has_files");
        if (!wanted.is_array()) throw Error("target has_files : " + to_text(wanted) + " is not a list");
        // Built once for lookup; two files with the same name in different subdirectories collapse
        // into one entry.
        std::unordered_set<std::string> stored(scan.names.begin(), scan.names.end());
        for (const auto& name : wanted) {
            // A name that is no text (a number in YAML) is never a file name.
            if (!name.is_string() || !stored.count(name.get<std::string>()))
                return fail("folder " + path + " : expected file not found (" + to_text(name) + ")");
        }
    }
    // Every record must match the text exactly, and the first file that differs fails the check.
    // Example: "-rw-r-----" against a file shown as "-rw-r--r--".
    if (present("permission")) {
        const std::string expected = text_target(targets, "permission");
        for (const auto& r : scan.records)
            if (r.mode != expected)
                return fail("folder " + path + " : incorrect permission for " + r.path + ": found " + r.mode +
                            " , expected " + expected);
    }
    // Each id target present is tested on every record, uid before gid.
    for (const char* id : {"uid", "gid"}) {
        if (!present(id)) continue;
        const json& limit = targets.at(id);
        // Compared as a double, so a target written as the text "0" matches owner 0.
        const double expected = number_target(targets, id);
        for (const auto& r : scan.records) {
            unsigned found = std::string(id) == "uid" ? r.uid : r.gid;
            // The message shows the limit as it was configured, through to_text.
            if (static_cast<double>(found) != expected)
                return fail("folder " + path + " : incorrect " + id + " for " + r.path + ": found " +
                            std::to_string(found) + " , expected " + to_text(limit));
        }
    }

    // Reached only when every tested target held.
    c.add_message(summary + "(" + human + ")" + score());
    return c;
}

void doc() {
    hvk::out(R"HVK(# ------------------------------------------------------------------
# module folder : a directory (files, sizes, ages, names, permissions) or a single file
# ------------------------------------------------------------------
# conf.yml
folder:
  backups:
    path: /opt/hvk/backups        # directory or single file to check (mandatory)
    recursive: no                 # also walk all subdirectories ; default no
    #no_store: no                 # keep no per-file records (very large directories) ; default no
    #send_list: no                # add the list of files (path, size, age, owner, mode) ; default no
    #filter_extension: .sql .tgz  # count only files whose name ends with one of these
    #filter_regexp: db_           # count only files whose name matches at its start
    target:                       # what must hold ; no target : the check only reports
      files_min: 1                # at least this many files
      #files_max: 100             # at most this many files
      #size_min: 1000             # total size in bytes, at least
      #size_max: 10000000000      # total size in bytes, at most
      #age_min: 60                # no file younger than this (seconds)
      #age_max: 2592000           # no file older than this (seconds)
      has_recent: 90000           # a file younger than this (seconds)
      #has_old: 3600              # a file older than this (seconds)
      #has_files:                 # these file names must be present
      #  - latest.sql
      #permission: -rw-r-----     # mode of every file, as ls -l shows it
      #uid: 0                     # owner of every file
      #gid: 0                     # group of every file
  hvk_conf:
    path: /opt/hvk/conf.yml       # a single file
    send_content: yes             # add its first 100 characters ; default no

# output
key                  mygroup.dev.vm1.folder.backups
module               folder
check                backups
message              backups /opt/hvk/backups OK - 12 files, 0 dirs, 640600000 bytes (640.6 MB) - targets 2/2
folder_path          /opt/hvk/backups
folder_name          backups
folder_files         12 files  - Number of files in folder backups
folder_dirs          0 dirs  - Number of dirs/subdirs in folder backups
folder_size          640600000 bytes  [640.6 MB] - Total Size (bytes)
folder_youngest      3600 sec  - most recent file (seconds)
folder_oldest        950400 sec  - oldest file (seconds)
# with send_list, one more multi-line data point, one line per file:
folder_file_list     /opt/hvk/backups/latest.sql - 52428800 bytes - 1:00:00 sec - id 0/0 - perm -rw-r-----)HVK");
}

}  // namespace hvk::modules::folder
