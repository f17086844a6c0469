#include "platform/mysql.hpp"

#include "platform/fs.hpp"
#include "platform/dynlib.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mysql.h>
#include <sys/stat.h>
#include <unistd.h>

namespace hvk::platform {

namespace {

// The MariaDB client library is loaded by the first database check rather
// than linked: most hosts run none, and it would cost every pass its start-up.
struct MariaApi {
    std::string load_error;  // why the library could not be loaded; empty when it was
    MYSQL* (*init)(MYSQL*);
    int (*options)(MYSQL*, enum mysql_option, const void*);
    MYSQL* (*real_connect)(MYSQL*, const char*, const char*, const char*, const char*, unsigned int, const char*, unsigned long);
    void (*close)(MYSQL*);
    unsigned int (*errno_)(MYSQL*);
    const char* (*sqlstate)(MYSQL*);
    const char* (*error)(MYSQL*);
    int (*real_query)(MYSQL*, const char*, unsigned long);
    MYSQL_RES* (*store_result)(MYSQL*);
    void (*free_result)(MYSQL_RES*);
    unsigned int (*num_fields)(MYSQL_RES*);
    MYSQL_FIELD* (*fetch_fields)(MYSQL_RES*);
    my_ulonglong (*num_rows)(MYSQL_RES*);
    MYSQL_ROW (*fetch_row)(MYSQL_RES*);
    unsigned long* (*fetch_lengths)(MYSQL_RES*);
};

const MariaApi& maria() {
    static const MariaApi api = [] {
        MariaApi a{};
        SharedLibrary lib("libmariadb.so.3");
        lib.bind("mysql_init", a.init);
        lib.bind("mysql_options", a.options);
        lib.bind("mysql_real_connect", a.real_connect);
        lib.bind("mysql_close", a.close);
        lib.bind("mysql_errno", a.errno_);
        lib.bind("mysql_sqlstate", a.sqlstate);
        lib.bind("mysql_error", a.error);
        lib.bind("mysql_real_query", a.real_query);
        lib.bind("mysql_store_result", a.store_result);
        lib.bind("mysql_free_result", a.free_result);
        lib.bind("mysql_num_fields", a.num_fields);
        lib.bind("mysql_fetch_fields", a.fetch_fields);
        lib.bind("mysql_num_rows", a.num_rows);
        lib.bind("mysql_fetch_row", a.fetch_row);
        lib.bind("mysql_fetch_lengths", a.fetch_lengths);
        a.load_error = lib.error();
        return a;
    }();
    if (!api.load_error.empty()) throw MysqlError(api.load_error);
    return api;
}

}  // namespace

static std::string error_line(unsigned code, const std::string& sqlstate, const std::string& text) {
    return "ERROR " + std::to_string(code) + " (" + sqlstate + "): " + text;
}

MysqlError::MysqlError(unsigned code_, const std::string& sqlstate, const std::string& text_)
    : Error(error_line(code_, sqlstate, text_)), code(code_), text(text_) {}

MysqlError::MysqlError(const std::string& text_) : Error(text_), text(text_) {}

struct MysqlConnection::Impl {
    MYSQL* handle = nullptr;

    [[noreturn]] void fail() const {
        throw MysqlError(maria().errno_(handle), maria().sqlstate(handle), maria().error(handle));
    }
};

// The library reads the option file only if it can and otherwise goes on with
// its defaults (the local socket, the current user): a missing file would show
// as a confusing login failure, so it is checked first.
// An option file holds a few lines; anything near this is a wrong path.
constexpr std::uint64_t OPTION_FILE_MAX_BYTES = 1u << 20;

// Opened without waiting, so a FIFO there cannot hold the check; as root, a
// link another user planted is refused (its owner could point it anywhere).
static void require_option_file(const std::string& path) {
    try {
        ::close(open_regular(path, OPTION_FILE_MAX_BYTES));
    } catch (const FileError& e) {
        throw MysqlError("option file not readable: " + e.reason);
    }
}

MysqlConnection::MysqlConnection(const std::string& defaults_file) : impl_(std::make_unique<Impl>()) {
    require_option_file(defaults_file);
    impl_->handle = maria().init(nullptr);
    if (!impl_->handle) throw MysqlError("cannot create a database client handle (out of memory)");
    // Server texts arrive as UTF-8 unless the option file names another set.
    maria().options(impl_->handle, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    // A server that accepts and never greets, or stops answering, fails the
    // call instead of holding the check (an option file may set its own).
    const unsigned connect_s = MYSQL_CONNECT_TIMEOUT_S, io_s = MYSQL_IO_TIMEOUT_S;
    maria().options(impl_->handle, MYSQL_OPT_CONNECT_TIMEOUT, &connect_s);
    maria().options(impl_->handle, MYSQL_OPT_READ_TIMEOUT, &io_s);
    maria().options(impl_->handle, MYSQL_OPT_WRITE_TIMEOUT, &io_s);
    maria().options(impl_->handle, MYSQL_READ_DEFAULT_FILE, defaults_file.c_str());
    maria().options(impl_->handle, MYSQL_READ_DEFAULT_GROUP, "client");
    if (!maria().real_connect(impl_->handle, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0)) {
        MysqlError e(maria().errno_(impl_->handle), maria().sqlstate(impl_->handle), maria().error(impl_->handle));
        maria().close(impl_->handle);
        impl_->handle = nullptr;
        throw e;
    }
}

MysqlConnection::~MysqlConnection() {
    if (impl_ && impl_->handle) maria().close(impl_->handle);
}

void MysqlConnection::execute(const std::string& statement) {
    if (maria().real_query(impl_->handle, statement.data(), statement.size()) != 0) impl_->fail();
}

MysqlResult MysqlConnection::fetch_all() {
    MYSQL_RES* res = maria().store_result(impl_->handle);
    if (!res) {
        if (maria().errno_(impl_->handle) != 0) impl_->fail();
        throw MysqlError("the statement returned no result set");
    }
    std::unique_ptr<MYSQL_RES, void (*)(MYSQL_RES*)> guard(res, maria().free_result);

    MysqlResult out;
    unsigned n = maria().num_fields(res);
    MYSQL_FIELD* fields = maria().fetch_fields(res);
    out.columns.reserve(n);
    for (unsigned i = 0; i < n; ++i) out.columns.emplace_back(fields[i].name, fields[i].name_length);
    out.rows.reserve(maria().num_rows(res));
    while (MYSQL_ROW row = maria().fetch_row(res)) {
        unsigned long* lengths = maria().fetch_lengths(res);
        std::vector<std::optional<std::string>> values;
        values.reserve(n);
        for (unsigned i = 0; i < n; ++i) {
            if (row[i]) values.emplace_back(std::string(row[i], lengths[i]));
            else values.emplace_back(std::nullopt);
        }
        out.rows.push_back(std::move(values));
    }
    return out;
}

MysqlResult MysqlConnection::query(const std::string& statement) {
    execute(statement);
    return fetch_all();
}

// Decodes as a strict UTF-8 decoder does (no overlong forms, no surrogates,
// nothing above U+10FFFF) and replaces each maximal ill-formed subpart by one
// U+FFFD, so valid text passes unchanged and no input can stop the check.
std::string decode_utf8(std::string_view s) {
    static const char REPLACEMENT[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    const size_t n = s.size();
    while (i < n) {
        unsigned char b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            out += static_cast<char>(b);
            ++i;
            continue;
        }
        size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (b >= 0xC2 && b <= 0xDF) len = 2;
        else if (b == 0xE0) { len = 3; lo = 0xA0; }
        else if (b >= 0xE1 && b <= 0xEC) len = 3;
        else if (b == 0xED) { len = 3; hi = 0x9F; }
        else if (b >= 0xEE && b <= 0xEF) len = 3;
        else if (b == 0xF0) { len = 4; lo = 0x90; }
        else if (b >= 0xF1 && b <= 0xF3) len = 4;
        else if (b == 0xF4) { len = 4; hi = 0x8F; }
        if (len == 0) {
            out += REPLACEMENT;
            ++i;
            continue;
        }
        size_t j = 1;
        for (; j < len && i + j < n; ++j) {
            unsigned char c = static_cast<unsigned char>(s[i + j]);
            unsigned char min = j == 1 ? lo : 0x80, max = j == 1 ? hi : 0xBF;
            if (c < min || c > max) break;
        }
        if (j == len) out.append(s.substr(i, len));
        else out += REPLACEMENT;
        i += j;
    }
    return out;
}

}  // namespace hvk::platform
