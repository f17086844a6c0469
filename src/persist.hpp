// The key/value store over the state file, read once at the start of a pass
// and written at its end (only under --cron or --persist).
#pragma once

#include <mutex>
#include <string>

#include "globals.hpp"

namespace hvk {

class Persist {
public:
    std::string file;
    json dict = json::object();

    explicit Persist(std::string file);

    json get_key(const std::string& key, const json& def = nullptr) const;
    void set_key(const std::string& key, json value);

    void load();
    void save();

private:
    // get_key and set_key may meet: a check on its worker thread reads while
    // the pass stores the results of the checks before it.
    mutable std::mutex key_lock_;
};

/// The exact text of the state file for content: 2-space indent, ASCII
/// escapes, no final line feed.
std::string encode_state(const json& content);

}  // namespace hvk
