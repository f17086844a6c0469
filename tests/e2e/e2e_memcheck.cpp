// Passes of the real binary under valgrind memcheck: every module that can run
// here, metrology and pagers to loopback receivers, the state file written and
// read back, and a value piped to the send module.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

#include "net_fixtures.hpp"
#include "platform/spawn.hpp"
#include "test_metrology_receivers.hpp"

using namespace hvk::test;

namespace {

bool have_valgrind() { return std::system("command -v valgrind >/dev/null 2>&1") == 0; }

#define REQUIRE_VALGRIND()                                                                    \
    do {                                                                                      \
        if (built_with_asan()) GTEST_SKIP() << "valgrind and the address sanitizer do not mix"; \
        if (!have_valgrind()) GTEST_SKIP() << "valgrind is missing";                          \
    } while (0)

const char* env_or_empty(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

bool have_mysql() {
    return *env_or_empty("HVK_TEST_MYSQL_PORT") && *env_or_empty("HVK_TEST_MYSQL_USER") &&
           *env_or_empty("HVK_TEST_MYSQL_PASSWORD");
}

struct GrindResult {
    int status = -1;      // valgrind's, 99 when it found errors or definite leaks
    std::string out;      // the console of the pass
    std::string report;   // what valgrind had to say
};

// Runs the binary under memcheck with HVK_HOME=home, extra environment
// entries, standard input from the file input ("" for none) and every proxy
// cleared; kills it after timeout_s.
GrindResult grind(const std::vector<std::string>& args, const TempDir& home, const std::vector<std::string>& env,
                  const std::string& input, int timeout_s) {
    const std::string report = home.file("valgrind.txt");
    std::vector<std::string> argv{"valgrind",
                                  "-q",
                                  "--error-exitcode=99",
                                  "--leak-check=full",
                                  "--errors-for-leak-kinds=definite",
                                  "--num-callers=40",
                                  "--suppressions=" HVK_FIXTURES "/../valgrind.supp",
                                  "--log-file=" + report,
                                  HVK_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t pid = spawn_process(argv, spawn_environment(home.path(), env), input.empty() ? "/dev/null" : input,
                              home.file("console.txt"));
    GrindResult r;
    r.status = wait_bounded(pid, timeout_s).status;
    r.out = home.read("console.txt");
    r.report = home.read("valgrind.txt");
    return r;
}

bool ping_runs() {
    if (hvk::platform::find_program("ping").empty()) return false;
    auto r = hvk::platform::spawn_capture({"ping", "-c", "1", "-W", "5", "127.0.0.1"}, 15000);
    return r.started && r.exit_code == 0;
}

TEST(Memcheck, a_full_pass_has_no_errors_and_no_definite_leaks) {
    REQUIRE_VALGRIND();
    TempDir home;
    home.write("conf.yml", "global:\n  enable: yes\n  max_execution_time: 0\n"
                           "boottime:\n  b:\n    enable: yes\nload:\n  l:\n    enable: yes\n"
                           "memory:\n  m:\n    enable: yes\nswap:\n  s:\n    enable: yes\n"
                           "disk:\n  root:\n    path: /\n    alert: 100\n");
    GrindResult r = grind({"--persist"}, home, {}, "", 300);
    EXPECT_EQ(r.status, 0) << r.report << r.out;
    // A pass that ended before its checks would be clean too: each check ran
    // and measured (its heading and its data points are there).
    const std::string plain = strip_colours(r.out);
    for (const char* heading : {"boottime b", "load l", "memory m", "swap s", "disk root"})
        EXPECT_NE(plain.find(std::string("\n") + heading + "\n"), std::string::npos) << heading << "\n" << plain;
    for (const char* item : {"hvk_boottime_", "hvk_load1", "hvk_memory_", "hvk_swap_", "hvk_disk_"})
        EXPECT_NE(plain.find(std::string("\n") + item), std::string::npos) << item << "\n" << plain;
    EXPECT_NE(plain.find("/5 OK"), std::string::npos) << plain;
    EXPECT_EQ(plain.find(" failed : "), std::string::npos) << plain;
}

// Every module that can run here, a failing check or two among them, metrology
// over UDP and HTTP, both pagers, then a second pass that reads the state back.
TEST(Memcheck, every_module_metrology_and_pagers_have_no_errors_and_no_definite_leaks) {
    REQUIRE_VALGRIND();
    clear_proxy_env();
    TestPki pki;
    CertFiles leaf = pki.leaf("web", "/O=Acme Web/CN=localhost", "DNS:localhost,IP:127.0.0.1", -DAY, 100 * DAY);
    auto routes = [](httplib::Server& s) {
        s.Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("all good", "text/plain"); });
    };
    TestServer https(routes, leaf);
    TestServer http(routes);
    SilentListener listener;
    RefusedPort refused;
    HttpReceiver receiver;
    UdpReceiver udp;
    const std::string hp = std::to_string(https.port()), lp = std::to_string(listener.port()),
                      rp = std::to_string(refused.port());

    TempDir home;
    home.write("tree/a.txt", "alpha\n");
    home.write("tree/sub/b.conf", "beta\n");
    home.write("data.json", R"([{"a": 1}, {"a": 2, "b": "two"}])");
    std::string conf =
        "global:\n  enable: yes\n  enable_pager: yes\n  start_offset: 0\n  max_execution_time: 0\n"
        "boottime:\n  b: {}\ncpu:\n  c: {}\nload:\n  l: {}\nmemory:\n  m: {}\nswap:\n  s: {}\n"
        "disk:\n  root:\n    path: /\n    alert: 99\n  nopath:\n    enable_pager: yes\n"
        "mount:\n  proc:\n    path: /proc\n"
        "folder:\n  tree:\n    path: " + home.file("tree") + "\n    recursive: yes\n    send_content: yes\n"
        "    send_list: yes\n    target:\n      files_min: 2\n      has_files: [a.txt]\n"
        "  badre:\n    path: " + home.file("tree") + "\n    filter_regexp: '[a-'\n"
        "process:\n  me:\n    psname: e2e_memcheck\n  ghost:\n    psname: no-such-process\n"
        "socket:\n  svc:\n    socket: local tcp " + lp + "\n"
        "  far:\n    socket: remote 127.0.0.1 tcp " + lp + "\n"
        "url:\n"
        "  site:\n    url: " + http.url("/ok?x=1") + "\n    pattern: all good\n    timeout: 60\n"
        "  tls:\n    url: " + https.url("/ok", "https") + "\n    ssl_verify: yes\n    timeout: 60\n"
        "  nourl:\n    timeout: 2\n"
        "  refused:\n    url: " + refused.url("/") + "\n    timeout: 60\n"
        "certificate:\n  web:\n    hostname: 127.0.0.1\n    port: " + hp + "\n    name: localhost\n"
        "  refused:\n    hostname: 127.0.0.1\n    port: " + rp + "\n"
        "cert:\n  web:\n    hostname: localhost\n    port: " + hp + "\n"
        "  refused:\n    hostname: 127.0.0.1\n    port: " + rp + "\n"
        "sendfile:\n  f:\n    jsonfile: " + home.file("data.json") + "\n";
    const bool ping = ping_runs();
    if (ping) conf += "ping:\n  lo:\n    host: 127.0.0.1\n";
    const bool mysql = have_mysql();
    if (mysql) {
        auto option_file = [](const char* port_var, const std::string& password) {
            return std::string("[client]\nhost=127.0.0.1\nport=") + env_or_empty(port_var) +
                   "\nuser=" + env_or_empty("HVK_TEST_MYSQL_USER") + "\npassword=" + password + "\n";
        };
        home.write("mysql.cnf", option_file("HVK_TEST_MYSQL_PORT", env_or_empty("HVK_TEST_MYSQL_PASSWORD")));
        home.write("wrong.cnf", option_file("HVK_TEST_MYSQL_PORT", "not-the-password"));
        conf += "mysql:\n  db: {}\n  badpw:\n    defaults_file: " + home.file("wrong.cnf") + "\n";
        if (*env_or_empty("HVK_TEST_MYSQL_REPLICA_PORT")) {
            home.write("replica.cnf", option_file("HVK_TEST_MYSQL_REPLICA_PORT", env_or_empty("HVK_TEST_MYSQL_PASSWORD")));
            conf += "  replica:\n    defaults_file: " + home.file("replica.cnf") +
                    "\n    is_slave: yes\n    max_behind: 10000000\n";
        }
        conf += "mysqldata:\n  q:\n    query: SELECT 1 AS one, 'two' AS two\n"
                "  badpw:\n    defaults_file: " + home.file("wrong.cnf") + "\n    query: SELECT 1\n";
    }
    conf += "metrology_servers:\n"
            "  gl_udp:\n    type: graylog_udp_gelf\n    host: 127.0.0.1\n    port: " + std::to_string(udp.port()) + "\n"
            "  gl:\n    type: graylog_http_gelf\n    url: " + receiver.url("/gelf") + "\n    http_code: 200\n"
            "  es:\n    type: elastic_http_json\n    url: " + receiver.url("/hvk/_doc") + "\n    http_code: 200\n"
            "  influx:\n    type: influxdb\n    url: " + receiver.url("/write?db=hvk") + "\n    http_code: 200\n"
            "pagers:\n"
            "  t:\n    type: teams\n    mode: allnotifications\n    url: " + receiver.url("/teams") + "\n"
            "  p:\n    type: pagerduty\n    mode: allnotifications\n    key: K\n    http_code: 200\n"
            "    url: " + receiver.url("/pd") + "\n";
    home.write("conf.yml", conf);
    const std::vector<std::string> env = {"SSL_CERT_FILE=" + pki.ca_file(), "SSL_CERT_DIR=" + pki.dir()};

    GrindResult first = grind({"--cron", "--debug"}, home, env, "", 540);
    EXPECT_EQ(first.status, 0) << first.report << first.out;
    // The pass did what it was meant to: checks ran, everything was sent.
    for (const char* module : {"boottime", "cpu", "load", "memory", "swap", "disk", "mount", "folder", "process",
                               "socket", "url", "certificate", "cert", "sendfile"})
        EXPECT_NE(first.out.find(std::string(" ") + module + " "), std::string::npos) << module << "\n" << first.out;
    if (ping) {
        EXPECT_NE(first.out.find(" ping "), std::string::npos) << first.out;
    }
    if (mysql) {
        EXPECT_NE(first.out.find(" mysqldata "), std::string::npos) << first.out;
    }
    EXPECT_NE(first.out.find(" : Pager fired : 2"), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("Persist saved"), std::string::npos) << first.out;
    EXPECT_EQ(first.out.find("Alert couldn't send"), std::string::npos) << first.out;
    EXPECT_FALSE(udp.receive(1, 5000).empty());

    GrindResult second = grind({"--persist"}, home, env, "", 540);
    EXPECT_EQ(second.status, 0) << second.report << second.out;
    EXPECT_NE(second.out.find("hvk_folder"), std::string::npos) << second.out;
}

TEST(Memcheck, a_piped_value_has_no_errors_and_no_definite_leaks) {
    REQUIRE_VALGRIND();
    TempDir home;
    home.write("conf.yml", "global:\n  enable: yes\n  max_execution_time: 0\n"
                           "send:\n  mysend:\n    attribute: token1\n    unit: no_unit\n    comment: a comment\n");
    home.write("input.txt", "42\n");
    GrindResult r = grind({"send", "--check", "mysend"}, home, {}, home.file("input.txt"), 300);
    EXPECT_EQ(r.status, 0) << r.report << r.out;
    EXPECT_NE(r.out.find("send_token1 = 42"), std::string::npos) << r.out;
}

}  // namespace
