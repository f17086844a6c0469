// The reachability modules: ping (through the system command or a stand-in
// on PATH) and socket (the kernel's TCP table and the connect probe).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "check_helpers.hpp"
#include "core/error.hpp"
#include "modules/modules.hpp"
#include "net_fixtures.hpp"
#include "platform/regex.hpp"
#include "platform/tcp.hpp"
#include "core/value.hpp"

using namespace hvk;
using namespace hvk::test;

namespace {

// Builds a ping check named box from conf and hands it to the module, which fills in severity,
// items and message or throws Error, as several tests below expect.
Check run_ping(json conf) {
    Check c("ping", "box", std::move(conf));
    return modules::ping::check(c);
}

// Puts value under the socket key and merges extra over it with json update, so extra adds keys
// such as connect; name defaults to redis and appears in every expected message.
Check run_socket(const std::string& value, json extra = json::object(), const std::string& name = "redis") {
    json conf = {{"socket", value}};
    conf.update(extra);
    Check c("socket", name, conf);
    return modules::socket::check(c);
}

// A directory holding a stand-in "ping" that records its arguments, prints
// output and ends with status.
class FakePing {
public:
    // The script writes each argument on its own line to the args file, copies out.txt to stdout,
    // writes a line to stderr and exits with status. chmod 0755 makes it runnable, so with bin
    // alone on PATH the module finds it as ping, and the stderr line shows that text there does
    // not spoil the parsing.
    FakePing(const std::string& output, int status) {
        dir_.write("out.txt", output);
        dir_.write("bin/ping", "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + dir_.file("args") + "\n/bin/cat " +
                                   dir_.file("out.txt") + "\necho 'noise on stderr' >&2\nexit " +
                                   std::to_string(status) + "\n");
        ::chmod(dir_.file("bin/ping").c_str(), 0755);
    }
    std::string bin() const { return dir_.file("bin"); }
    // Arguments of the last run, one per line, as the script printed them.
    std::string args() const { return dir_.read("args"); }
    // printf prints at least a newline even with no arguments, so any run leaves the args file
    // non-empty.
    bool ran() const { return !args().empty(); }

private:
    TempDir dir_;
};

// One answered packet from vm3; the tests expect the address in parentheses and the time= figure,
// kept as the text 0.934, to be read from it.
const std::string VM3_OUTPUT =
    "PING vm3 (192.168.0.3) 56(84) bytes of data.\n"
    "64 bytes from vm3 (192.168.0.3): icmp_seq=1 ttl=64 time=0.934 ms\n\n"
    "--- vm3 ping statistics ---\n"
    "1 packets transmitted, 1 received, 0% packet loss, time 0ms\n"
    "rtt min/avg/max/mdev = 0.934/0.934/0.934/0.000 ms\n";

// Accepted connections on a listener: ESTABLISHED entries with its local port.
struct Established {
    // Both ends stay open as long as this object, so the kernel table shows the connections as
    // ESTABLISHED while a check runs.
    std::vector<platform::Fd> clients, servers;
    // Connects n times with a 2000 timeout, passing false as the last argument only for ::1, and
    // accepts each connection at once. A failed connect throws, so the test stops instead of
    // counting fewer entries; the accepted ends are the ones whose local port is the listener's.
    Established(const SilentListener& l, int n, const std::string& host = "127.0.0.1") {
        for (int i = 0; i < n; ++i) {
            platform::Connection cx = platform::tcp_connect(host, l.port(), 2000, host != "::1");
            if (cx.failure != platform::ConnectFailure::none) throw std::runtime_error("connect failed: " + cx.error);
            clients.push_back(std::move(cx.fd));
            servers.emplace_back(::accept(l.fd(), nullptr, nullptr));
        }
    }
};

}  // namespace

TEST(Ping, parses_round_trip_time_and_address_of_an_answer) {
    FakePing fake(VM3_OUTPUT, 0);
    ScopedEnv path("PATH", fake.bin().c_str());
    Check c = run_ping({{"host", "vm3"}});
    EXPECT_EQ(fake.args(), "-c\n1\n-W2\nvm3\n");
    EXPECT_EQ(c.severity, SEVERITY_NONE);
    EXPECT_EQ(item_names(c), (std::vector<std::string>{"ping", "ping_rtt", "ping_ip"}));
    EXPECT_EQ(item_value(c, "ping"), "vm3");
    EXPECT_FALSE(c.checkitems[0].datapoint);
    EXPECT_EQ(item_value(c, "ping_rtt"), "0.934");
    EXPECT_EQ(c.checkitems[1].unit, "ms");
    EXPECT_EQ(item_value(c, "ping_ip"), "192.168.0.3");
    EXPECT_EQ(c.get_message_as_str(), "host vm3 - ip 192.168.0.3 - rtt 0.934 ms");
}

// A nonzero exit with only the header line gives CRITICAL and leaves just the ping item, with no
// rtt or address.
TEST(Ping, a_failed_command_means_not_responding) {
    FakePing fake("PING vm3 (192.168.0.3) 56(84) bytes of data.\n", 1);
    ScopedEnv path("PATH", fake.bin().c_str());
    Check c = run_ping({{"host", "vm3"}});
    EXPECT_EQ(c.severity, SEVERITY_CRITICAL);
    EXPECT_EQ(c.get_message_as_str(), "ping vm3 not responding");
    EXPECT_EQ(item_names(c), (std::vector<std::string>{"ping"}));
}

// Three ways to fail with Error rather than with a severity: a status 0 whose output holds no
// readable reply, no ping anywhere on PATH, and a configuration without host.
TEST(Ping, unusable_output_missing_command_or_host_are_errors) {
    {
        FakePing fake("pong\n", 0);  // answered, but in a form we cannot read
        ScopedEnv path("PATH", fake.bin().c_str());
        EXPECT_THROW(run_ping({{"host", "vm3"}}), Error);
    }
    {
        // An empty directory as the whole PATH, so no ping program can be found.
        TempDir empty;
        ScopedEnv path("PATH", empty.path().c_str());
        EXPECT_THROW(run_ping({{"host", "vm3"}}), Error);
    }
    // With PATH restored, a configuration lacking host still throws.
    EXPECT_THROW(run_ping(json::object()), Error);
}

// Each host starting with a dash is rejected with an Error whose text contains it, and the args
// file staying empty shows the program was never started.
TEST(Ping, a_host_that_looks_like_an_option_is_refused_and_nothing_runs) {
    FakePing fake(VM3_OUTPUT, 0);
    ScopedEnv path("PATH", fake.bin().c_str());
    for (const char* host : {"-c", "-fq", "--help"}) {
        Check c("ping", "box", {{"host", host}});
        try {
            modules::ping::check(c);
            ADD_FAILURE() << host << " was not refused";
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find(host), std::string::npos);
        }
        EXPECT_FALSE(fake.ran()) << host;
    }
}

// Runs the real ping against loopback and is skipped where none is installed; the time varies, so
// the rtt is only matched as digits, a point and digits, then reused in the expected message.
TEST(Ping, loopback_answers_through_the_system_command) {
    if (platform::find_program("ping").empty()) GTEST_SKIP() << "no ping command";
    Check c = run_ping({{"host", "127.0.0.1"}});
    ASSERT_EQ(c.severity, SEVERITY_NONE) << c.get_message_as_str();
    EXPECT_EQ(item_value(c, "ping_ip"), "127.0.0.1");
    std::string rtt = item_value(c, "ping_rtt").get<std::string>();
    EXPECT_TRUE(platform::Regex(R"(^\d+\.\d+$)").search(rtt)) << rtt;
    EXPECT_EQ(c.get_message_as_str(), "host 127.0.0.1 - ip 127.0.0.1 - rtt " + rtt + " ms");
}

// The header and the garbage line are skipped, the exact repeat of row 1 is dropped, and row 5,
// which differs from row 0 only in its inode, is kept, leaving five entries in file order.
TEST(TcpTable, reads_ports_and_states_of_a_proc_tree) {
    TempDir root;
    root.write("proc/net/tcp",
               "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
               "   0: 00000000:18EB 00000000:0000 0A 00000000:00000000 00:00000000 00000000   999        0 1 1 0\n"
               "   1: 0100007F:18EB 0100007F:A2C4 01 00000000:00000000 00:00000000 00000000   999        0 2 1 0\n"
               "   2: 0100007F:A2C4 0100007F:18EB 01 00000000:00000000 00:00000000 00000000   999        0 3 1 0\n"
               "   3: 0100007F:0050 0100007F:B000 06 00000000:00000000 00:00000000 00000000     0        0 0 3 0\n"
               "garbage line\n"
               // written twice while sockets came and went: kept once
               "   4: 0100007F:18EB 0100007F:A2C4 01 00000000:00000000 00:00000000 00000000   999        0 2 1 0\n"
               // a second listener on the port (SO_REUSEPORT): another inode
               "   5: 00000000:18EB 00000000:0000 0A 00000000:00000000 00:00000000 00000000   999        0 7 1 0\n");
    // Ports are read as hexadecimal, 18EB as 6379 and A2C4 as 41668, and the state codes 0A, 01
    // and 06 read as LISTEN, ESTABLISHED and TIME_WAIT.
    auto table = platform::tcp_table(root.path());
    ASSERT_EQ(table.size(), 5u);
    EXPECT_EQ(table[0].local_port, 6379u);
    EXPECT_EQ(table[0].state, "LISTEN");
    EXPECT_EQ(table[1].state, "ESTABLISHED");
    EXPECT_EQ(table[1].remote_port, 41668u);
    EXPECT_EQ(table[3].local_port, 80u);
    EXPECT_EQ(table[3].state, "TIME_WAIT");
    // Entry 4 is row 5, the second listener, because the repeated row was dropped.
    EXPECT_EQ(table[4].state, "LISTEN");
    TempDir none;
    // A root without proc/net/tcp is an Error; a missing tcp6 file is not, as a later test shows.
    EXPECT_THROW(platform::tcp_table(none.path()), Error);
}

// Three connections give count 3, not 6, because the client ends carry the port only as their
// remote port. Local sockets show localhost in the message and give six items, the first four not
// datapoints.
TEST(Socket, local_listener_with_established_connections) {
    SilentListener l;
    Established three(l, 3);
    Check c = run_socket("local tcp " + std::to_string(l.port()));
    EXPECT_EQ(c.severity, SEVERITY_NONE);
    EXPECT_EQ(item_names(c), (std::vector<std::string>{"socket_name", "socket_port", "socket_type", "socket_proto",
                                                        "socket_alive", "socket_count"}));
    EXPECT_EQ(item_value(c, "socket_name"), "redis");
    EXPECT_EQ(item_value(c, "socket_port"), l.port());
    EXPECT_EQ(item_value(c, "socket_type"), "local");
    EXPECT_EQ(item_value(c, "socket_proto"), "tcp");
    EXPECT_EQ(item_value(c, "socket_alive"), "yes");
    EXPECT_EQ(item_value(c, "socket_count"), 3);
    EXPECT_EQ(c.get_message_as_str(),
              "socket local redis localhost tcp/" + std::to_string(l.port()) + " - alive: yes - count: 3");
    for (size_t i = 0; i < 4; ++i) EXPECT_FALSE(c.checkitems[i].datapoint);
}

// Each listener kind must read alive with two connections and the connect probe on, then CRITICAL
// with count 0 once closed; the dual-stack case takes its connections over IPv4.
TEST(Socket, local_listeners_on_ipv4_and_ipv6_read_alive_until_closed) {
    struct Case {
        const char* name;
        int family;
        bool v6only;
        const char* client;  // where the established connections come from
    } cases[] = {
        {"127.0.0.1", AF_INET, true, "127.0.0.1"},
        {"::1", AF_INET6, true, "::1"},
        {":: (dual stack)", AF_INET6, false, "127.0.0.1"},
    };
    for (const auto& k : cases) {
        std::unique_ptr<SilentListener> l;
        try {
            l = std::make_unique<SilentListener>(k.family, k.v6only);
        } catch (const std::exception&) {
            if (k.family == AF_INET6) continue;  // no IPv6 on this host
            throw;
        }
        const std::string port = std::to_string(l->port());
        const std::string where = "socket local redis localhost tcp/" + port;
        {
            // The block closes the connections before the listener goes, so the check after it
            // finds no ESTABLISHED entry on the port.
            Established two(*l, 2, k.client);
            Check c = run_socket("local tcp " + port, {{"connect", true}});
            EXPECT_EQ(c.severity, SEVERITY_NONE) << k.name << " " << c.get_message_as_str();
            EXPECT_EQ(c.get_message_as_str(), where + " - alive: yes - count: 2") << k.name;
        }
        l.reset();
        // Without connect the local check goes by the table alone: no LISTEN entry on the port
        // means not alive, and the count of 0 shows that entries the closed connections leave in
        // other states are not counted.
        Check closed = run_socket("local tcp " + port);
        EXPECT_EQ(closed.severity, SEVERITY_CRITICAL) << k.name;
        EXPECT_EQ(closed.get_message_as_str(), where + " not alive (no LISTEN)") << k.name;
        EXPECT_EQ(item_value(closed, "socket_alive"), "no");
        EXPECT_EQ(item_value(closed, "socket_count"), 0);
    }
}

// The tcp file holds only its header and the tcp6 file two rows, so both entries come from tcp6.
// Without a tcp6 file the result is just empty.
TEST(TcpTable, ipv6_table_is_read_after_the_ipv4_one_and_may_be_absent) {
    const std::string header =
        "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
        "tm->when retrnsmt   uid  timeout inode\n";
    TempDir root;
    root.write("proc/net/tcp", header);
    root.write("proc/net/tcp6",
               header +
                   "   0: 00000000000000000000000000000000:1F90 00000000000000000000000000000000:0000 0A "
                   "00000000:00000000 00:00000000 00000000   999        0 1 1 0\n"
                   "   1: 00000000000000000000000001000000:1F90 00000000000000000000000001000000:C350 01 "
                   "00000000:00000000 00:00000000 00000000   999        0 2 1 0\n");
    auto table = platform::tcp_table(root.path());
    ASSERT_EQ(table.size(), 2u);
    // The v6 ports read as hexadecimal too: 1F90 is 8080 and C350 is 50000.
    EXPECT_EQ(table[0].local_port, 8080u);
    EXPECT_EQ(table[0].state, "LISTEN");
    EXPECT_EQ(table[1].state, "ESTABLISHED");
    EXPECT_EQ(table[1].remote_port, 50000u);
    TempDir v4only;
    v4only.write("proc/net/tcp", header);
    EXPECT_TRUE(platform::tcp_table(v4only.path()).empty());
}

TEST(Socket, local_probe_runs_only_with_connect_true) {
    SilentListener lo;
    std::string port = std::to_string(lo.port());
    Check ok = run_socket("local tcp " + port, {{"connect", true}});
    EXPECT_EQ(ok.severity, SEVERITY_NONE) << ok.get_message_as_str();

    // Listening, but not on the address "localhost" leads to: the probe fails.
    SilentListener other(AF_INET, true, "127.0.0.2");
    std::string oport = std::to_string(other.port());
    Check failed = run_socket("local tcp " + oport, {{"connect", true}});
    EXPECT_EQ(failed.severity, SEVERITY_CRITICAL);
    EXPECT_EQ(failed.get_message_as_str(), "socket local redis localhost tcp/" + oport + " no response / bad response");
    // Same port with connect given as text: no probe, so the LISTEN entry alone lets it pass.
    Check unprobed = run_socket("local tcp " + oport, {{"connect", "yes"}});
    EXPECT_EQ(unprobed.severity, SEVERITY_NONE);
}

// Remote sockets are probed when connect is absent; their items add socket_host and put
// socket_count before socket_alive, which comes last.
TEST(Socket, remote_sockets_are_probed_unless_connect_is_off) {
    SilentListener l;
    std::string port = std::to_string(l.port());
    std::string value = "remote 127.0.0.1 tcp " + port;
    Check probed = run_socket(value, json::object(), "mydb");
    EXPECT_EQ(probed.severity, SEVERITY_NONE);
    EXPECT_EQ(item_names(probed), (std::vector<std::string>{"socket_name", "socket_port", "socket_type", "socket_host",
                                                             "socket_proto", "socket_count", "socket_alive"}));
    EXPECT_EQ(item_value(probed, "socket_type"), "remote");
    EXPECT_EQ(item_value(probed, "socket_host"), "127.0.0.1");
    // Count is 0 because no connection to the listener is open yet.
    EXPECT_EQ(probed.get_message_as_str(), "socket remote mydb 127.0.0.1 tcp/" + port + " - alive: yes - count: 0");

    // A port with nothing listening, so the probe is refused.
    int closed = free_port();
    std::string cvalue = "remote 127.0.0.1 tcp " + std::to_string(closed);
    Check refused = run_socket(cvalue, json::object(), "mydb");
    EXPECT_EQ(refused.severity, SEVERITY_CRITICAL);
    EXPECT_EQ(refused.get_message_as_str(),
              "socket remote mydb 127.0.0.1 tcp/" + std::to_string(closed) + " no response / bad response");
    EXPECT_EQ(item_value(refused, "socket_alive"), "no");
    EXPECT_EQ(refused.checkitems.back().name, "socket_alive");

    // Both false and the text yes turn the remote probe off; with no established connection on the
    // port, alive reads n/a instead of failing.
    for (const json& off : {json(false), json("yes")}) {
        Check unprobed = run_socket(cvalue, {{"connect", off}}, "mydb");
        EXPECT_EQ(unprobed.severity, SEVERITY_NONE);
        EXPECT_EQ(unprobed.get_message_as_str(),
                  "socket remote mydb 127.0.0.1 tcp/" + std::to_string(closed) + " - alive: n/a - count: 0");
    }

    // Without the probe, established connections on the local port make it alive.
    Established two(l, 2);
    // The count comes from this host's table by port, even though the socket is configured as
    // remote.
    Check counted = run_socket(value, {{"connect", false}}, "mydb");
    EXPECT_EQ(counted.get_message_as_str(), "socket remote mydb 127.0.0.1 tcp/" + port + " - alive: yes - count: 2");
}

// udp is recognised but gives CRITICAL as not implemented, with only the four describing items.
// sctp passes with alive no and count 0 in the message but adds no alive or count items. udp 53,
// whose first word is neither local nor remote, gives CRITICAL and no items at all.
TEST(Socket, protocols_other_than_tcp) {
    Check udp = run_socket("local udp 53", json::object(), "dns");
    EXPECT_EQ(udp.severity, SEVERITY_CRITICAL);
    EXPECT_EQ(udp.get_message_as_str(), "UDP socket not implemented for dns");
    EXPECT_EQ(item_names(udp), (std::vector<std::string>{"socket_name", "socket_port", "socket_type", "socket_proto"}));

    Check sctp = run_socket("local sctp 80", json::object(), "web");
    EXPECT_EQ(sctp.severity, SEVERITY_NONE);
    EXPECT_EQ(sctp.get_message_as_str(), "socket local web localhost sctp/80 - alive: no - count: 0");
    EXPECT_EQ(item_names(sctp), (std::vector<std::string>{"socket_name", "socket_port", "socket_type", "socket_proto"}));

    Check unknown = run_socket("udp 53", json::object(), "dns");
    EXPECT_EQ(unknown.severity, SEVERITY_CRITICAL);
    EXPECT_EQ(unknown.get_message_as_str(), "unknown socket type : udp");
    EXPECT_TRUE(unknown.checkitems.empty());
}

// Each malformed value throws an Error whose text quotes the whole value and then names the fault.
// A port that is too large, negative or not a number gives the same form of message.
TEST(Socket, malformed_values_are_errors_of_the_check) {
    const struct {
        const char* value;
        const char* message;
    } cases[] = {
        {"", "socket value is empty"},
        {"local tcp", "socket local tcp : expected local PROTOCOL PORT"},
        {"remote db1 tcp", "socket remote db1 tcp : expected remote HOST PROTOCOL PORT"},
        {"local tcp http", "socket local tcp http : port http is not a port number"},
        {"local tcp 70000", "socket local tcp 70000 : port 70000 is not a port number"},
        {"remote db1 tcp -1", "socket remote db1 tcp -1 : port -1 is not a port number"},
    };
    for (const auto& k : cases) {
        Check c("socket", "x", {{"socket", k.value}});
        EXPECT_THROW(modules::socket::check(c), Error) << k.value;
        // A second check built the same way supplies the text through error_message.
        Check again("socket", "x", {{"socket", k.value}});
        EXPECT_EQ(error_message([&] { modules::socket::check(again); }), k.message) << k.value;
    }
    // Without the socket key, the error names the key instead of quoting a value.
    Check missing("socket", "x", json::object());
    EXPECT_THROW(modules::socket::check(missing), Error);
    EXPECT_EQ(error_message([&] { modules::socket::check(missing); }), "missing mandatory key socket");
}
