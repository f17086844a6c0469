// Declared configuration keys: every section (global, each module's checks,
// each metrology server type, each pager type) names its keys once, with
// their kind and default. Checks read their keys through these tables, so a
// default is written in one place; --checkconfig validates a tree against
// them; reading a key that a table lacks is a defect and throws.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/globals.hpp"

namespace hvk {

/// The value under key in map m, or def when m is not a map or lacks the key.
/// The one hand reader of the configuration tree: everything else reads
/// through the tables below.
json get_or(const json& m, const std::string& key, const json& def = nullptr);

}  // namespace hvk

namespace hvk::schema {

enum class Kind {
    number,      // a number, or a text holding one
    text,        // a text; numbers and booleans are taken as their text
    flag,        // on only for the boolean true (a quoted "yes" is off)
    verify,      // TLS verification: yes/true/on/1 and no/false/off/0, quoted or not
    timeswitch,  // a time-range switch (enable-type keys)
    words,       // blank-separated words, or a list of them
    list,        // a list
    map,         // a map; `allowed` names its keys when it is not empty
    severity,    // critical, error, warning, notice or none
    choice,      // one of `allowed`
    any,         // anything the reader makes sense of itself
};

inline constexpr bool MANDATORY = true;

struct Key {
    std::string name;
    Kind kind;
    json def = nullptr;  // null: no default (absent means "not configured")
    bool mandatory = false;
    std::vector<std::string> allowed = {};
    bool inherits = false;  // absent here: the global section's value of the same key
};

inline constexpr bool INHERITS = true;

struct Table {
    std::string name;  // how messages name the section ("cpu", "global", "pager teams")
    std::vector<Key> keys;

    /// The declaration of a key, or nullptr.
    const Key* find(std::string_view key) const;
    /// The declaration of a key; throws Error when the table lacks it.
    const Key& declared(std::string_view key) const;
};

// Readers. Each takes the table, the key map and the key name; the default
// comes from the table.

/// The value as written, or the default when the key is absent (a key written
/// with nothing after it stays null).
json value(const Table& t, const json& conf, std::string_view key);
/// A number or numeric text; null and absent give the default; anything else throws.
json number(const Table& t, const json& conf, std::string_view key);
/// A text (numbers and booleans as their text form); null and absent give the
/// default, or fallback when given; lists and maps throw.
std::string text(const Table& t, const json& conf, std::string_view key);
std::string text(const Table& t, const json& conf, std::string_view key, const std::string& fallback);
/// A flag: Kind::flag is on only for the boolean true; Kind::verify reads the
/// flag words and keeps its default for any other value.
bool flag(const Table& t, const json& conf, std::string_view key);
/// A TCP or UDP port number (0 to 65535, or a text holding one); anything
/// else throws "key KEY : VALUE is not a port number".
int port(const Table& t, const json& conf, std::string_view key);
/// A mandatory key; throws Error when it is missing or null.
json required(const Table& t, const json& conf, std::string_view key);
/// True when the key is written in conf, even with nothing after it.
bool present(const Table& t, const json& conf, std::string_view key);
/// The value as written in conf (null when written with nothing after it);
/// when absent and the key inherits, the value of the global section given
/// (or the global default); else the key's own default.
json inherited(const Table& t, const json& conf, const json& global, std::string_view key);

/// The map under a top-level name of a configuration tree ("global",
/// "pagers", a module's checks); an empty map when absent or not a map.
json section(const json& tree, std::string_view name);
/// One entry of a section (a check's keys under its module's name), as
/// written; null when absent.
json entry(const json& section, const std::string& name);

/// The agent's flag words: yes/true/on/1 → true, no/false/off/0 → false,
/// quoted or not, any case; nullopt for anything else.
std::optional<bool> flag_word(const json& v);

// Tables of the sections that are not modules.
const Table& global_table();
/// Keys every check takes, whatever its module.
const Table& check_table();
/// Keys every metrology server takes, and those of one server type (nullptr
/// for an unknown type).
const Table& metrology_table();
const Table* metrology_type_table(const std::string& type);
const Table& pager_table();
const Table* pager_type_table(const std::string& type);
/// The table of a module's own keys (nullptr for an unknown module).
const Table* module_table(const std::string& module);

/// Why a time-range switch value can never be on, or nullopt when it is usable.
std::optional<std::string> timeswitch_problem(const json& v);

/// The candidate nearest to name by edit distance (a swap of two neighbours
/// counts as one edit), when it is close enough to be a likely typo.
std::optional<std::string> nearest_name(const std::string& name, const std::vector<std::string>& candidates);

struct Problem {
    std::vector<std::string> path;  // key path in the tree: section, check, key
    std::string text;
    bool warning = false;
};

/// Every problem of a merged configuration tree, in tree order; warnings too.
std::vector<Problem> validate(const json& conf);
/// One problem as --checkconfig prints it: "file:line: section S, check C, key K: text".
std::string describe(const Problem& p);

}  // namespace hvk::schema
