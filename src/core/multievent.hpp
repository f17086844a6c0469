// The raw data events of a check (its multievent): flat records (key →
// scalar value) packed in one buffer. A file of records runs to tens of
// thousands of them, and as a tree of JSON values each would cost several
// allocations to build and as many to free, for a pass that only writes
// them out once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/globals.hpp"

namespace hvk {

/// Appends n as a count of the packed formats: 7 bits a byte, low bits
/// first, the high bit set on every byte but the last.
inline void put_count(std::string& out, size_t n) {
    while (n >= 0x80) {
        out.push_back(static_cast<char>((n & 0x7f) | 0x80));
        n >>= 7;
    }
    out.push_back(static_cast<char>(n));
}

/// Reads the count that put_count wrote at `at`, and moves `at` past it.
inline size_t get_count(std::string_view in, size_t& at) {
    size_t n = 0;
    for (int shift = 0;; shift += 7) {
        const auto b = static_cast<unsigned char>(in[at++]);
        n |= static_cast<size_t>(b & 0x7f) << shift;
        if (!(b & 0x80)) return n;
    }
}

class MultiEvent {
public:
    /// The type of a member's value, with its bytes: the text of a string,
    /// the 8 bytes of a number, nothing for null and booleans; a member that
    /// is itself a list or a map (nested) is kept aside, as it is.
    enum class Type : std::uint8_t { null, boolean_false, boolean_true, integer, unsigned_integer, real, string, nested };

    /// One member of an event, as the visitor of for_each_member sees it.
    struct Member {
        std::uint32_t key_id;     // the same id for the same key in every event
        const std::string& key;
        Type type;
        std::string_view bytes;
    };
    /// The value of a member as JSON (a string is copied).
    json value(const Member& m) const;

    size_t size() const { return events_.size(); }
    bool empty() const { return events_.empty(); }
    /// Drops every event and gives their memory back.
    void clear();
    /// Room for about this many events of this many packed bytes in all,
    /// so that a large file's events are not grown (and copied) step by step.
    void reserve(size_t events, size_t bytes);
    /// Bytes of the packed members of every event.
    size_t bytes() const { return data_.size(); }

    /// Appends an event: the members of a map (a list or map member kept as
    /// it is); anything else is an event that carries no field.
    void push_back(const json& event);
    /// Replaces every event by the elements of a JSON list.
    void assign(const json& events);

    /// Event i as a flat map (throws std::out_of_range past the end).
    json at(size_t i) const;
    json operator[](size_t i) const { return at(i); }
    /// Every event, as a JSON list.
    json to_json() const;
    std::string dump() const { return to_json().dump(); }

    /// Calls f(const Member&) for each member of event i, in order.
    template <class F>
    void for_each_member(size_t i, F&& f) const {
        const Event& event = events_.at(i);
        size_t at = event.start;
        for (size_t n = event.members; n; --n) {
            const auto key_id = static_cast<std::uint32_t>(get_count(data_, at));
            const auto type = static_cast<Type>(data_[at++]);
            const size_t len = get_count(data_, at);
            f(Member{key_id, keys_[key_id], type, std::string_view(data_.data() + at, len)});
            at += len;
        }
    }
    /// How many members event i has.
    size_t members(size_t i) const { return events_.at(i).members; }
    /// How many distinct keys the events use (ids 0 to keys()-1).
    size_t keys() const { return keys_.size(); }

    // Writing an event member by member, as a reader of records does. A key
    // given twice in one event keeps its first place and takes the last value.
    void begin_event();
    /// The id of key (added on first sight).
    std::uint32_t key_id(std::string_view key);
    void add(std::uint32_t key_id, Type type, std::string_view bytes);
    void add_integer(std::uint32_t key_id, long long n);
    void add_unsigned(std::uint32_t key_id, unsigned long long n);
    void add_real(std::uint32_t key_id, double d);
    void end_event();

private:
    void put_member(std::uint32_t key_id, Type type, std::string_view bytes);
    void fold_repeated_keys();
    void add_json(std::uint32_t key_id, const json& v);

    struct KeyHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::string data_;  // per member: key id, type, length, bytes
    struct Event {
        size_t start;  // in data_
        std::uint32_t members;
    };
    std::vector<Event> events_;
    std::vector<std::string> keys_;    // by id
    std::vector<json> nested_;         // the lists and maps among the values
    std::unordered_map<std::string, std::uint32_t, KeyHash, std::equal_to<>> ids_;
    // The key ids of the open event, and of the one before it: records of
    // one file mostly share their keys in the same order, which spares a
    // lookup each.
    std::vector<std::uint32_t> open_, previous_;
    // By key id: the number of the last event (from 1) that gave it, so a
    // repeated key is told at once however many keys a record has.
    std::vector<size_t> seen_;
    bool repeated_ = false;  // the open event gave a key twice
};

}  // namespace hvk
