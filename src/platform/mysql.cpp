#include "platform/mysql.hpp"

#include "platform/fs.hpp"
#include "platform/dynlib.hpp"
#include "core/text.hpp"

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
#define HVK_MARIADB_FUNCTIONS(X)                                                              \
    X(init, mysql_init) X(options, mysql_options) X(real_connect, mysql_real_connect)         \
    X(close, mysql_close) X(errno_, mysql_errno) X(sqlstate, mysql_sqlstate) X(error, mysql_error) \
    X(real_query, mysql_real_query) X(store_result, mysql_store_result)                        \
    X(free_result, mysql_free_result) X(num_fields, mysql_num_fields)                          \
    X(fetch_fields, mysql_fetch_fields) X(num_rows, mysql_num_rows) X(fetch_row, mysql_fetch_row) \
    X(fetch_lengths, mysql_fetch_lengths)

struct MariaApi {
    std::string load_error;  // why the library could not be loaded; empty when it was
    HVK_MARIADB_FUNCTIONS(HVK_DYNLIB_MEMBER)
};

const MariaApi& maria() {
    static const MariaApi loaded = [] {
        MariaApi api{};
        SharedLibrary lib("libmariadb.so.3");
        HVK_MARIADB_FUNCTIONS(HVK_DYNLIB_BIND)
        api.load_error = lib.error();
        return api;
    }();
    if (!loaded.load_error.empty()) throw MysqlError(loaded.load_error);
    return loaded;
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
std::string decode_utf8(std::string_view s) { return text::utf8_replace_invalid(s); }

}  // namespace hvk::platform
