#include "persist.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "error.hpp"
#include "logger.hpp"
#include "value.hpp"

namespace hvk {

Persist::Persist(std::string file_) : file(std::move(file_)) { load(); }

json Persist::get_key(const std::string& key, const json& def) const {
    std::lock_guard lk(key_lock_);
    auto it = dict.find(key);
    return it == dict.end() ? def : *it;
}

void Persist::set_key(const std::string& key, json value) {
    std::lock_guard lk(key_lock_);
    dict[key] = std::move(value);
}

void Persist::load() {
    debug("Persist.load() : ", file);
    std::string text;
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        debug("ERROR - Persist() : couldn't read file " + file + " - " + std::strerror(errno));
    } else {
        std::ostringstream ss;
        ss << in.rdbuf();
        text = ss.str();
    }
    try {
        json parsed = json::parse(text);
        if (parsed.is_object()) {
            dict = std::move(parsed);
        } else {
            // Valid JSON that is not an object cannot hold our keys: start empty.
            debug(std::string("ERROR - Persist() : couldn't decode data - not a JSON object"));
        }
    } catch (const std::exception& e) {
        debug(std::string("ERROR - Persist() : couldn't decode data - ") + e.what());
    }
}

std::string encode_state(const json& content) { return dump_pretty(content); }

// Writes all of text to path through a temporary file in the same directory
// and a rename, so a pass killed during the save leaves the old file or the
// new one, never a torn one. The file is created with mode 0600.
static void write_atomically(const std::string& path, const std::string& text) {
    std::string tmp = path + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw_errno("open " + tmp, errno);
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            throw_errno("write " + tmp, err);
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    // The descriptor is closed whether or not the sync worked.
    int err = ::fsync(fd) != 0 ? errno : 0;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) {
        ::unlink(tmp.c_str());
        throw_errno("sync " + tmp, err);
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        throw_errno("rename " + tmp, err);
    }
}

void Persist::save() {
    if (!arg_flag("cron") && !arg_flag("persist")) {
        debug("Persist: save disabled");
        return;
    }
    try {
        write_atomically(file, encode_state(dict));
    } catch (const std::exception& e) {
        debug("ERROR - Persist() : couldn't write file " + file + " - " + e.what());
        return;
    }
    debug("Persist saved");
}

}  // namespace hvk
