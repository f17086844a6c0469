// Configuration: loading and merging the YAML files and the remote
// configuration, the cron start offset, proxies, and time-range switches.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include "core/globals.hpp"

namespace hvk {

/// Master file then conf.d; ends the process (status 0) when the master file is missing.
json load_conf();
/// Merges the remote configuration (fetched or cached) into conf, in place.
void load_conf_remote(json& conf);
/// Seconds 0 to 59 the cron pass sleeps before it starts.
int get_startoffset();
std::string md5String(const std::string& text);

json load_conf_master();
void load_conf_dirs(json& conf);
/// When the agent runs as root: why the configuration file or directory at
/// path (status st, taken from the opened file) is refused, "" when it is not.
/// Refused: owned by another user (or reached through a link another user
/// owns), or writable by group or others.
std::string conf_trust_refusal(const std::string& path, const struct stat& st);
/// The largest configuration file read, in bytes: far above any real one
/// (60,000 checks take about 2 MB), and a bound on what a mistaken path costs.
inline constexpr std::uint64_t CONF_FILE_MAX_BYTES = 16u << 20;
/// Reads one YAML file into a tree; throws Error with file, line and reason.
json conf_load_file(const std::string& path);
/// Parses YAML text with YAML 1.1 scalar resolution into an ordered tree.
json parse_yaml(const std::string& text, const std::string& origin = "<text>");
std::optional<std::string> conf_load_http(const std::string& url);
void conf_merge(json& target, const json& source);
void conf_add_top_entries(json& conf);
/// The extra files that could not be read, with their reasons.
const std::vector<std::string>& conf_load_problems();
/// Forgets the line, origin and problem records of the files read so far.
void conf_reset_load_state();
/// Every key written twice in the same map of a file read, as
/// "file:line: duplicate key a.b (first at line N) ...", in file order. The
/// later value replaces the earlier one, at its place.
std::vector<std::string> conf_duplicate_keys();
/// Records that the checks of tree's module sections came from file.
void conf_note_origin(const json& tree, const std::string& file);
/// "file:line" where the key path (section, check, key...) was written, or
/// "file" when its line is unknown; "" before any file was read.
std::string conf_key_origin(const std::vector<std::string>& path);

// The words of a time-range switch. A boolean reads as its Python text
// ("True", "False"), so it is one of these too.
namespace timeswitch {
inline constexpr std::string_view ALWAYS[] = {"True", "yes", "true", "24/7"};
inline constexpr std::string_view NEVER[] = {"False", "no", "false"};
inline constexpr std::string_view DATES[] = {"after", "before"};  // followed by a date and time
inline constexpr std::string_view HOURS[] = {"hrange", "nohrange"};  // followed by two times
inline constexpr std::string_view BUSINESS_HOURS[] = {"ho", "bho", "8/5", "business_hours"};
inline constexpr std::string_view OUTSIDE_BUSINESS_HOURS[] = {"hno", "nbh", "non_business_hours"};

template <size_t N>
bool among(const std::string_view (&words)[N], std::string_view w) {
    for (auto x : words)
        if (x == w) return true;
    return false;
}
}  // namespace timeswitch

/// Time-range switch against the local clock.
bool is_timeswitch_on(const json& value);
/// The same against a given local time and global section (for tests).
bool is_timeswitch_on_at(const json& value, const std::tm& local, const json& global);

}  // namespace hvk
