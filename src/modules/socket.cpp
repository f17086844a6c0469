/*
 * Checks one TCP port described by a socket value such as "local tcp 22" or "remote HOST tcp
 * PORT". The value is split into words and recorded as data points. The check then scans the TCP
 * table from platform::tcp_table for the port and may try a connection through
 * platform::socket_tcp_ping. Any failure makes the check critical, adds one message and returns at
 * once, so later data points are absent. Otherwise a closing message gives liveness and the
 * established count; doc prints a sample configuration and output.
 */
#include "core/error.hpp"
#include "core/logger.hpp"
#include "modules/modules.hpp"
#include "platform/tcp.hpp"
#include "core/value.hpp"

namespace hvk::modules::socket {

// The keys of a socket check.
// connect: when absent, a remote socket is connected to and a local one is not.
const schema::Table KEYS{"socket", {
    {"socket", schema::Kind::text, nullptr, schema::MANDATORY},
    {"connect", schema::Kind::flag, nullptr},
}};

// Limit for each connection attempt. A local check may make two attempts (the configured host,
// then ::1), so it can wait up to 2000 ms in all.
inline constexpr int SOCKET_CONNECT_TIMEOUT_MS = 1000;

// Parses a port word through the JSON value helpers and accepts 0 to 65535. "3306" gives 3306,
// while "70000" or "ssh" throws an Error that quotes the whole socket value.
static int port_of(const std::string& word, const std::string& value) {
    auto p = as_integer(json(word));
    if (!p || *p < 0 || *p > 65535)
        throw Error("socket " + value + " : port " + word + " is not a port number");
    return static_cast<int>(*p);
}

Check& check(Check& c) {
    std::string value = to_text(schema::required(KEYS, c.conf, "socket"));
    std::vector<std::string> words = split_ws(value);
    // A value of only spaces is a configuration error thrown to the caller, while an unknown type
    // is reported below as a critical result instead.
    if (words.empty()) throw Error("socket value is empty");

    const std::string& type = words[0];
    if (type != "local" && type != "remote") {
        c.severity = SEVERITY_CRITICAL;
        c.add_message("unknown socket type : " + type);
        return c;
    }
    bool remote = type == "remote";
    // Remote needs four words and local three, so "remote db tcp" throws; words beyond these are
    // ignored.
    if (words.size() < (remote ? 4u : 3u))
        throw Error("socket " + value + " : expected " +
                    (remote ? "remote HOST PROTOCOL PORT" : "local PROTOCOL PORT"));
    std::string host = remote ? words[1] : "localhost";
    std::string proto = remote ? words[2] : words[1];
    int port = port_of(remote ? words[3] : words[2], value);
    json connect_v = schema::value(KEYS, c.conf, "connect");
    bool connect = connect_v.is_null() ? remote : is_true(connect_v);

    c.add_item(CheckItem("socket_name", c.check, "", "", false));
    c.add_item(CheckItem("socket_port", port, "", "", false));
    c.add_item(CheckItem("socket_type", remote ? "remote" : "local", "", "", false));
    if (remote) c.add_item(CheckItem("socket_host", host, "", "", false));
    c.add_item(CheckItem("socket_proto", proto, "", "", false));

    std::string alive = "no";
    long long count = 0;
    // Shared prefix of every message from here on, e.g. "socket local ssh localhost tcp/22".
    const std::string where = "socket " + type + " " + c.check + " " + host + " " + proto + "/" + std::to_string(port);

    if (proto == "udp") {
        c.severity = SEVERITY_CRITICAL;
        c.add_message("UDP socket not implemented for " + c.check);
        return c;
    }
    if (proto == "tcp" && !remote) {
        // A LISTEN entry on the port makes it alive and each ESTABLISHED entry adds to the count.
        // A port with connections but no LISTEN entry still fails below.
        for (const auto& e : platform::tcp_table()) {
            if (e.local_port != static_cast<unsigned>(port)) continue;
            if (e.state == "LISTEN") alive = "yes";
            else if (e.state == "ESTABLISHED") ++count;
        }
        c.add_item(CheckItem("socket_alive", alive));
        c.add_item(CheckItem("socket_count", count));
        if (alive == "no") {
            c.severity = SEVERITY_CRITICAL;
            c.add_message(where + " not alive (no LISTEN)");
            return c;
        }
        // The listener may be IPv6 only (::1), which "localhost" need not name.
        if (connect && !platform::socket_tcp_ping(host, port, SOCKET_CONNECT_TIMEOUT_MS, false) &&
            !platform::socket_tcp_ping("::1", port, SOCKET_CONNECT_TIMEOUT_MS, false)) {
            c.severity = SEVERITY_CRITICAL;
            c.add_message(where + " no response / bad response");
            return c;
        }
    } else if (proto == "tcp") {
        // Connections whose local end uses the port, as for a local socket:
        // the remote end is not looked at.
        alive = "n/a";
        // Here alive stays "n/a" unless an established entry is found or the connection below
        // succeeds.
        for (const auto& e : platform::tcp_table()) {
            if (e.local_port == static_cast<unsigned>(port) && e.state == "ESTABLISHED") {
                ++count;
                alive = "yes";
            }
        }
        c.add_item(CheckItem("socket_count", count));
        if (connect) {
            if (!platform::socket_tcp_ping(host, port, SOCKET_CONNECT_TIMEOUT_MS)) {
                // socket_alive is added either here or after the branch, never both, because this
                // path returns.
                c.add_item(CheckItem("socket_alive", "no"));
                c.severity = SEVERITY_CRITICAL;
                c.add_message(where + " no response / bad response");
                return c;
            }
            alive = "yes";
        }
        c.add_item(CheckItem("socket_alive", alive));
    }
    // Reached by both TCP branches on success, e.g. "socket local ssh localhost tcp/22 - alive:
    // yes - count: 3".
    c.add_message(where + " - alive: " + alive + " - count: " + std::to_string(count));
    return c;
}

// Prints the module's sample configuration and output, with each key's default, through hvk::out.
void doc() {
    hvk::out(R"HVK(# ------------------------------------------------------------------
# module socket : a TCP port, local (listening) or remote (connect)
# ------------------------------------------------------------------
# conf.yml
socket:
  ssh:
    socket: local tcp 22          # local PROTOCOL PORT : something must LISTEN on the port (IPv4 or IPv6)
    #connect: yes                 # also open a connection to the port ; default no for local
  mydb:
    socket: remote 192.0.2.30 tcp 3306   # remote HOST PROTOCOL PORT : a connection must open
    #connect: no                  # no connection, only count established ones ; default yes for remote

# output
key                  mygroup.dev.vm1.socket.ssh
module               socket
check                ssh
message              socket local ssh localhost tcp/22 - alive: yes - count: 3
socket_name          ssh
socket_port          22
socket_type          local
socket_proto         tcp
socket_alive         yes
socket_count         3)HVK");
}

}  // namespace hvk::modules::socket
