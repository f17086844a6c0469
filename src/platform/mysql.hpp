// MySQL and MariaDB servers through MariaDB Connector/C.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace hvk::platform {

/// A failure reported by the client library or the server. what() gives the
/// error number, the SQL state and the text as the command-line client shows
/// them ("ERROR 1064 (42000): You have an error ..."); it never holds the
/// password.
struct MysqlError : Error {
    unsigned code = 0;
    std::string text;
    MysqlError(unsigned code, const std::string& sqlstate, const std::string& text);
    explicit MysqlError(const std::string& text);  // no error number: a local failure
};

/// A whole result: column names and rows of raw bytes in column order, with
/// SQL NULL as nullopt.
struct MysqlResult {
    std::vector<std::string> columns;
    std::vector<std::vector<std::optional<std::string>>> rows;
};

/// Seconds: connecting (the server's greeting included), and each wait to
/// read or write once connected.
inline constexpr unsigned MYSQL_CONNECT_TIMEOUT_S = 5;
inline constexpr unsigned MYSQL_IO_TIMEOUT_S = 10;

/// One connection, closed when the object goes away.
class MysqlConnection {
public:
    /// Connects with the settings of the [client] group of the option file
    /// defaults_file (host, port, socket, user, password...). Throws
    /// MysqlError; a missing or unreadable option file is reported as such
    /// rather than silently replaced by the library's defaults.
    explicit MysqlConnection(const std::string& defaults_file);
    ~MysqlConnection();
    MysqlConnection(const MysqlConnection&) = delete;
    MysqlConnection& operator=(const MysqlConnection&) = delete;

    /// Runs one statement exactly as given; throws MysqlError.
    void execute(const std::string& statement);
    /// Stores the whole result of the last statement; throws MysqlError,
    /// also when the statement returned no result set (an UPDATE).
    MysqlResult fetch_all();
    /// execute() then fetch_all().
    MysqlResult query(const std::string& statement);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

/// bytes as UTF-8 text; every ill-formed sequence becomes U+FFFD.
std::string decode_utf8(std::string_view bytes);

}  // namespace hvk::platform
