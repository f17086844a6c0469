#include "engine/persist.hpp"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/error.hpp"
#include "core/logger.hpp"
#include "core/value.hpp"
#include "platform/io.hpp"

namespace hvk {

// ---------------------------------------------------------------------------
// Key index. Positions are kept by the hash of the key, never by a copy or a
// view of it: the map's own storage moves when it grows. A position is trusted
// only after the key found there has been compared.

namespace {

// Below this size a walk through the keys costs less than hashing them.
constexpr size_t KEY_INDEX_MIN = 16;

size_t key_hash(const std::string& key) { return std::hash<std::string>{}(key); }

const json::object_t::value_type& entry_at(const json::object_t& o, size_t pos) {
    return *(o.begin() + static_cast<std::ptrdiff_t>(pos));
}

}  // namespace

void KeyIndex::rebuild(const json::object_t& o) {
    pos_.clear();
    pos_.reserve(o.size());
    size_t i = 0;
    for (const auto& kv : o) pos_.emplace(key_hash(kv.first), i++);
}

const json* KeyIndex::find(const json& obj, const std::string& key) {
    const auto& o = obj.get_ref<const json::object_t&>();
    if (o.size() < KEY_INDEX_MIN) {
        for (const auto& kv : o)
            if (kv.first == key) return &kv.second;
        return nullptr;
    }
    if (pos_.size() != o.size()) rebuild(o);
    auto [first, last] = pos_.equal_range(key_hash(key));
    for (auto it = first; it != last; ++it) {
        if (it->second >= o.size()) continue;
        const auto& kv = entry_at(o, it->second);
        if (kv.first == key) return &kv.second;
    }
    return nullptr;
}

void KeyIndex::put(json& obj, const std::string& key, json value) {
    if (json* v = find(obj, key)) {
        *v = std::move(value);
        return;
    }
    auto& o = obj.get_ref<json::object_t&>();
    // The key is known to be new: append without the map's own linear search.
    o.emplace_back(key, std::move(value));
    if (pos_.size() + 1 == o.size()) pos_.emplace(key_hash(key), o.size() - 1);
}

// ---------------------------------------------------------------------------
// Decoding. nlohmann's own tree builder stores each key of an ordered map
// after a walk through the keys before it (quadratic in their number); this
// one finds them by hash, and it refuses nesting past a bound, so that no
// later copy or walk of the tree can run out of stack.

namespace {

class StateReader {
public:
    json root;
    std::string error;

    bool null() { return put(nullptr); }
    bool boolean(bool v) { return put(v); }
    bool number_integer(json::number_integer_t v) { return put(v); }
    bool number_unsigned(json::number_unsigned_t v) { return put(v); }
    bool number_float(json::number_float_t v, const std::string&) { return put(v); }
    bool string(std::string& v) { return put(std::move(v)); }
    bool binary(json::binary_t& v) { return put(json::binary(v)); }
    bool start_object(std::size_t) { return open(json::object()); }
    bool start_array(std::size_t) { return open(json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(std::string& k) {
        Open& top = open_.back();
        slot_ = top.keys.find(*top.value, k);
        if (!slot_) {
            top.keys.put(*top.value, k, nullptr);
            slot_ = &top.value->get_ref<json::object_t&>().back().second;
        }
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        error = e.what();
        return false;
    }

private:
    struct Open {
        json* value;
        KeyIndex keys;
    };
    std::vector<Open> open_;
    json* slot_ = nullptr;  // where the value after an object's key goes

    json* place() {
        if (open_.empty()) return &root;
        json& top = *open_.back().value;
        if (top.is_array()) {
            auto& a = top.get_ref<json::array_t&>();
            a.emplace_back();
            return &a.back();
        }
        return slot_;
    }
    bool put(json v) {
        *place() = std::move(v);
        return true;
    }
    bool open(json empty) {
        if (open_.size() >= PERSIST_MAX_DEPTH) {
            error = "nesting deeper than " + std::to_string(PERSIST_MAX_DEPTH) + " levels";
            return false;
        }
        json* p = place();
        *p = std::move(empty);
        open_.push_back({p, {}});
        return true;
    }
    bool close() {
        open_.pop_back();
        return true;
    }
};

}  // namespace

std::string decode_state(const std::string& text, json& out) {
    StateReader reader;
    if (!json::sax_parse(text, &reader) && reader.error.empty()) reader.error = "undecodable";
    if (reader.error.empty()) out = std::move(reader.root);
    return reader.error;
}

// ---------------------------------------------------------------------------
// Files.

namespace {

constexpr int MAX_LINKS = 40;

struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

std::string dir_of(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string read_link(const std::string& path) {
    std::vector<char> buf(4096);
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) throw_errno("readlink " + path, errno);
    if (static_cast<size_t>(n) >= buf.size()) throw_errno("readlink " + path, ENAMETOOLONG);
    return std::string(buf.data(), static_cast<size_t>(n));
}

// Reads the regular file at path into text, at most PERSIST_MAX_BYTES + 1
// bytes. Returns "" or the description of what kept it from being read; a
// FIFO or a device is never opened for reading, so it can neither block the
// pass nor feed it without end.
std::string read_state_text(const std::string& path, std::string& text) {
    std::string target;
    try {
        target = resolve_state_path(path);
    } catch (const std::exception& e) {
        return e.what();
    }
    Fd f(::open(target.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (f.fd < 0) return std::strerror(errno);
    struct stat st{};
    if (::fstat(f.fd, &st) != 0) return std::strerror(errno);
    if (S_ISDIR(st.st_mode)) return std::strerror(EISDIR);
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    if (::geteuid() == 0 && st.st_uid != 0) {
        // Root's state steers what root runs and ships (the cached remote
        // configuration, the pager stamps): another user's file is not ours.
        std::string why = "owned by uid " + std::to_string(st.st_uid) + ", not root";
        logit("Persist: state file " + target + " ignored (" + why + ") ; starting from an empty state");
        return why;
    }
    const size_t limit = PERSIST_MAX_BYTES + 1;
    text.resize(static_cast<size_t>(st.st_size) < limit ? static_cast<size_t>(st.st_size) + 1 : limit);
    size_t got = 0;
    while (got < text.size()) {
        ssize_t n = ::read(f.fd, text.data() + got, text.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            text.clear();
            return std::strerror(err);
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
        // A file that grew while it was read: take it in up to the limit.
        if (got == text.size() && text.size() < limit) text.resize(std::min(limit, text.size() * 2));
    }
    text.resize(got);
    return "";
}

void write_all(int fd, const std::string& text, off_t at, const std::string& name) {
    if (int err = platform::write_all(fd, text, at)) throw_errno("write " + name, err);
}

// The directory of the state file cannot take a new file, the file itself can
// be written: rewrite it in place, as a pass killed meanwhile may leave it torn.
void rewrite_in_place(const std::string& path, const std::string& text, const std::string& tmp, int why) {
    Fd f(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (f.fd < 0) {
        if (errno == ENOENT) throw_errno("open " + tmp, why);
        throw_errno("open " + path, errno);
    }
    struct stat st{};
    if (::fstat(f.fd, &st) != 0) throw_errno("stat " + path, errno);
    if (!S_ISREG(st.st_mode)) throw Error(path + " is not a regular file");
    debug("Persist: cannot create " + tmp + " (" + std::strerror(why) + "), rewriting " + path + " in place");
    write_all(f.fd, text, 0, path);
    if (::ftruncate(f.fd, static_cast<off_t>(text.size())) != 0) throw_errno("truncate " + path, errno);
    if (::fsync(f.fd) != 0) throw_errno("sync " + path, errno);
}

// Writes all of text to path through a temporary file of a unique name in the
// same directory and a rename, so a pass killed during the save leaves the old
// file or the new one, never a torn one. The temporary file is created
// exclusively with mode 0600: a link or a file planted at its name is never
// written through, and two passes never share one.
// Temporary files of saves that a kill or a crash cut short: a save lasts
// seconds, so one older than an hour belongs to no save under way.
constexpr int STALE_TMP_SECONDS = 3600;

void remove_stale_temporaries(const std::string& path) {
    const std::string dir = dir_of(path);
    const std::string prefix = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1) + ".tmp.";
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    const time_t now = std::time(nullptr);
    while (const dirent* e = ::readdir(d)) {
        if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) != 0) continue;
        struct stat st{};
        // Only our own regular files: never a link, nor a file another user made.
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != ::geteuid() || now - st.st_mtime < STALE_TMP_SECONDS)
            continue;
        if (::unlinkat(::dirfd(d), e->d_name, 0) == 0)
            debug("Persist: stale temporary file " + dir + "/" + e->d_name + " removed");
    }
    ::closedir(d);
}

void write_state_file(const std::string& path, const std::string& text) {
    remove_stale_temporaries(path);
    // Only a regular file is replaced: a link followed to a device or a
    // directory must not have a file renamed over it or created beside it.
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) throw Error(path + " is not a regular file");
    std::string name = path + ".tmp.XXXXXX";
    std::vector<char> tmpl(name.begin(), name.end());
    tmpl.push_back('\0');
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        if (err == EACCES || err == EPERM) return rewrite_in_place(path, text, name, err);
        throw_errno("open " + name, err);
    }
    std::string tmp = tmpl.data();
    try {
        Fd f(fd);
        write_all(f.fd, text, 0, tmp);
        if (::fsync(f.fd) != 0) throw_errno("sync " + tmp, errno);
        int rc = ::close(f.fd);
        f.fd = -1;
        if (rc != 0) throw_errno("close " + tmp, errno);
        if (::rename(tmp.c_str(), path.c_str()) != 0) throw_errno("rename " + tmp, errno);
    } catch (...) {
        ::unlink(tmp.c_str());
        throw;
    }
    // The rename itself reaches the disk with its directory.
    Fd d(::open(dir_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d.fd >= 0) ::fsync(d.fd);
}

}  // namespace

std::string resolve_state_path(const std::string& path) {
    std::string p = path;
    for (int hops = 0; hops <= MAX_LINKS; ++hops) {
        struct stat st{};
        if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
        // A link that another user planted would make us read or write the
        // file of their choice with our rights.
        if (st.st_uid != 0 && st.st_uid != ::geteuid()) throw Error(p + " is a link owned by another user");
        std::string target = read_link(p);
        if (!target.empty() && target[0] != '/') target = dir_of(p) + "/" + target;
        p = target;
    }
    throw_errno(path, ELOOP);
}

// ---------------------------------------------------------------------------
// The store.

Persist::Persist(std::string file_) : file(std::move(file_)) { load(); }

json Persist::get_key(const std::string& key, const json& def) const {
    std::lock_guard lk(key_lock_);
    const json* v = index_.find(dict_, key);
    return v ? *v : def;
}

void Persist::set_key(const std::string& key, json value) {
    std::lock_guard lk(key_lock_);
    entry_index_.erase(key);
    index_.put(dict_, key, std::move(value));
}

json Persist::get_entry(const std::string& key, const std::string& subkey, const json& def) const {
    std::lock_guard lk(key_lock_);
    const json* m = index_.find(dict_, key);
    if (!m || !m->is_object()) return def;
    const json* v = entry_index_[key].find(*m, subkey);
    return v ? *v : def;
}

void Persist::set_entry(const std::string& key, const std::string& subkey, json value) {
    std::lock_guard lk(key_lock_);
    json* m = index_.find(dict_, key);
    if (!m || !m->is_object()) {
        set_key(key, json::object());
        m = index_.find(dict_, key);
    }
    entry_index_[key].put(*m, subkey, std::move(value));
}

void Persist::clear() {
    std::lock_guard lk(key_lock_);
    dict_ = json::object();
    index_.reset();
    entry_index_.clear();
}

void Persist::load() {
    debug("Persist.load() : ", file);
    std::string text;
    std::string unread = read_state_text(file, text);
    if (!unread.empty()) debug("ERROR - Persist() : couldn't read file " + file + " - " + unread);
    json parsed;
    std::string undecoded = text.size() > PERSIST_MAX_BYTES
                                ? "the file is larger than " + std::to_string(PERSIST_MAX_BYTES >> 20) + " MiB"
                                : decode_state(text, parsed);
    if (undecoded.empty() && !parsed.is_object()) {
        // Valid JSON that is not an object cannot hold our keys: start empty.
        undecoded = "not a JSON object";
    }
    if (!undecoded.empty()) {
        debug("ERROR - Persist() : couldn't decode data - " + undecoded);
        return;
    }
    std::lock_guard lk(key_lock_);
    clear();
    dict_ = std::move(parsed);
}

std::string encode_state(const json& content) { return dump_pretty(content); }

json record_field(const json& record, const std::string& key, const json& def) {
    if (!record.is_object()) return def;
    auto it = record.find(key);
    return it == record.end() ? def : *it;
}

long long stored_time(const json& v, long long now, long long def) {
    auto t = as_integer(v);
    if (!t || *t > saturating_add(now, STATE_FUTURE_SLACK)) return def;
    return *t;
}

void Persist::save() {
    if (!arg_flag("cron") && !arg_flag("persist")) {
        debug("Persist: save disabled");
        return;
    }
    try {
        // A check abandoned on its worker thread may still be storing.
        std::string text;
        {
            std::lock_guard lk(key_lock_);
            text = encode_state(dict_);
        }
        write_state_file(resolve_state_path(file), text);
    } catch (const std::exception& e) {
        // A state that silently stops saving resets hysteresis, frequencies
        // and pager stamps every pass: the operator must see it.
        logit("ERROR - Persist() : couldn't write file " + file + " - " + e.what());
        return;
    }
    debug("Persist saved");
}

}  // namespace hvk
