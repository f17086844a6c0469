// The key/value store over the state file, read once at the start of a pass
// and written at its end (only under --cron or --persist).
#pragma once

#include <mutex>
#include <cstddef>
#include <string>
#include <unordered_map>

#include "core/globals.hpp"

namespace hvk {

/// The most of the state file that is read; a larger file counts as undecodable.
inline constexpr size_t PERSIST_MAX_BYTES = 64u << 20;
/// The deepest nesting of arrays and objects that the state file may hold.
inline constexpr size_t PERSIST_MAX_DEPTH = 512;

/// Positions of the keys of one ordered map, so that finding a key among
/// hundreds of thousands does not walk them all. It is checked against the map
/// at each use and rebuilt when the map changed behind its back.
class KeyIndex {
public:
    /// The value under key in obj (an object), or nullptr.
    const json* find(const json& obj, const std::string& key);
    json* find(json& obj, const std::string& key) {
        return const_cast<json*>(find(static_cast<const json&>(obj), key));
    }
    /// Stores value under key in obj (an object): in place when the key is
    /// there, else at the end.
    void put(json& obj, const std::string& key, json value);
    void reset() { pos_.clear(); }

private:
    void rebuild(const json::object_t& o);
    std::unordered_multimap<size_t, size_t> pos_;  // hash of a key -> position
};

class Persist {
public:
    std::string file;

    explicit Persist(std::string file);

    json get_key(const std::string& key, const json& def = nullptr) const;
    void set_key(const std::string& key, json value);
    /// The value under subkey of the map stored under key (the hysteresis or
    /// frequency records of one check), or def when there is none.
    json get_entry(const std::string& key, const std::string& subkey, const json& def = nullptr) const;
    /// Stores value under subkey of the map under key; a value under key that
    /// is not a map is replaced by one.
    void set_entry(const std::string& key, const std::string& subkey, json value);
    /// Empties the content (--nopersist); the file is untouched until a save.
    void clear();

    void load();
    void save();

    /// The content, keys in file order then in order of first storing, for a
    /// reader alone with it (a test, the pass once its checks are over).
    const json& contents() const { return dict_; }

private:
    json dict_ = json::object();  // changed only through the members, which keep the indexes right
    // get_key and set_key may meet: a check on its worker thread reads while
    // the pass stores the results of the checks before it.
    // set_entry goes through set_key with the lock held.
    mutable std::recursive_mutex key_lock_;
    mutable KeyIndex index_;
    mutable std::unordered_map<std::string, KeyIndex> entry_index_;
};

/// Seconds a stored time stamp may lie ahead of the clock: a small step of
/// the clock (NTP) between two passes. A stamp further ahead was not written by
/// a pass of this host and would silence a pager or keep a cache for ever.
inline constexpr long long STATE_FUTURE_SLACK = 300;

/// The Unix time stored in v, or def when v holds none or one more than
/// STATE_FUTURE_SLACK seconds ahead of now (read as absent).
long long stored_time(const json& v, long long now, long long def = 0);

/// The member key of a record read from the state file, or def when the
/// record is not a map or lacks it. State is not configuration: its records
/// are whatever an earlier pass (or a hand) left there.
json record_field(const json& record, const std::string& key, const json& def = nullptr);

/// The exact text of the state file for content: 2-space indent, ASCII
/// escapes, no final line feed.
std::string encode_state(const json& content);

/// Decodes the text of a state file into out without recursion, with keys
/// found by hash (a repeated key keeps its first place and its last value);
/// nesting deeper than PERSIST_MAX_DEPTH fails. Returns "" or the reason.
std::string decode_state(const std::string& text, json& out);

/// The path that really holds the state of path: symbolic links are followed
/// when root or the running user owns them. Throws Error naming a link that
/// another user owns, or a chain of links too long to be real.
std::string resolve_state_path(const std::string& path);

}  // namespace hvk
