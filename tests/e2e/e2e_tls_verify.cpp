// TLS verification of every HTTP user against a self-signed server on
// 127.0.0.1, and the password of a URL's user information (and a pager URL's
// query) kept out of every line printed and every message sent.
#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "net_fixtures.hpp"
#include "support.hpp"
#include "text_helpers.hpp"
#include "test_metrology_receivers.hpp"

using namespace hvk::test;

namespace {


// A self-signed HTTPS server that notes the paths it was asked for.
class PathRecorder {
public:
    explicit PathRecorder(const CertFiles& tls)
        : server_(
              [this](httplib::Server& s) {
                  auto note = [this](const httplib::Request& req, httplib::Response& res) {
                      std::lock_guard<std::mutex> lock(mu_);
                      paths_.insert(req.path);
                      res.status = 200;
                      res.set_content("", "text/plain");
                  };
                  s.Get(".*", note);
                  s.Post(".*", note);
              },
              tls) {}
    std::string url(const std::string& path) const { return server_.url(path, "https"); }
    std::set<std::string> paths() {
        std::lock_guard<std::mutex> lock(mu_);
        return paths_;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mu_);
        paths_.clear();
    }

private:
    std::mutex mu_;
    std::set<std::string> paths_;
    TestServer server_;
};

}  // namespace

TEST(TlsVerify, ssl_verify_words_for_every_http_user) {
    TestPki pki;
    CertFiles cert = pki.self_signed("self", "/CN=127.0.0.1", "IP:127.0.0.1", 30);
    PathRecorder server(cert);
    TempDir home;

    // value written after "ssl_verify: ", then whether a verified-by-default
    // user and a user off by default (the url check) reach the server; a
    // reached request means verification was off.
    struct Case {
        const char* value;
        bool on_default_reaches;
        bool url_reaches;
    } cases[] = {
        {nullptr, false, true},  // key absent: the defaults
        {"yes", false, false},     {"'yes'", false, false}, {"'true'", false, false}, {"'on'", false, false},
        {"1", false, false},       {"'1'", false, false},   {"no", true, true},       {"'no'", true, true},
        {"'off'", true, true},     {"0", true, true},       {"'FALSE'", true, true},  {"'maybe'", false, true},
    };
    for (const auto& c : cases) {
        const std::string v = c.value ? std::string("    ssl_verify: ") + c.value + "\n" : std::string();
        const std::string gv = c.value ? std::string("  conf_url_ssl_verify: ") + c.value + "\n" : std::string();
        home.write("conf.yml",
                   "global:\n  enable: yes\n  http_proxy: noenv\n  conf_url: " + server.url("/conf/") + "\n" + gv +
                       "metrology_servers:\n"
                       "  gelf:\n    type: graylog_http_gelf\n    url: " + server.url("/gelf") + "\n" + v +
                       "  es:\n    type: elastic_http_json\n    url: " + server.url("/es") + "\n" + v +
                       "  influx:\n    type: influxdb\n    url: " + server.url("/influx") + "\n" + v +
                       "pagers:\n"
                       "  teams:\n    type: teams\n    url: " + server.url("/teams") + "\n" + v +
                       "  pd:\n    type: pagerduty\n    key: K\n    url: " + server.url("/pd") + "\n" + v +
                       "url:\n  u:\n    url: " + server.url("/url") + "\n" + v);
        server.clear();
        RunResult pass = run_hvk({"--report", "--short", "--nopersist"}, home.path(), NO_PROXY_ENV);
        RunResult test = run_hvk({"--pager_test", "--nopersist"}, home.path(), NO_PROXY_ENV);
        EXPECT_EQ(pass.status, 0);
        EXPECT_EQ(test.status, 0);
        const auto seen = server.paths();
        const std::string name = c.value ? c.value : "(absent)";
        for (const char* path : {"/gelf", "/es", "/influx", "/teams", "/pd"})
            EXPECT_EQ(seen.count(path) == 1, c.on_default_reaches) << path << " with " << name;
        bool conf_seen = false;
        for (const auto& p : seen) conf_seen = conf_seen || p.rfind("/conf/", 0) == 0;
        EXPECT_EQ(conf_seen, c.on_default_reaches) << "conf_url with " << name;
        EXPECT_EQ(seen.count("/url") == 1, c.url_reaches) << "url check with " << name;
    }
}

TEST(UrlMasking, user_information_password_never_printed_or_sent) {
    HttpReceiver site;  // the watched site, answering 200 where 201 is expected
    HttpReceiver metro;
    HttpReceiver pagers;
    TempDir home;
    const std::string address = "http://bob:S3CRETPW@127.0.0.1:" + std::to_string(site.port()) + "/x?token=T0K";
    home.write("conf.yml",
               "global:\n  enable: yes\n  enable_pager: yes\n  http_proxy: noenv\n  alert_delay: -1\n"
               "metrology_servers:\n"
               "  gelf:\n    type: graylog_http_gelf\n    url: " + metro.url("/gelf") + "\n"
               "  es:\n    type: elastic_http_json\n    url: " + metro.url("/es") + "\n"
               "  influx:\n    type: influxdb\n    batch: no\n    url: " + metro.url("/influx") + "\n"
               "pagers:\n"
               "  teams:\n    type: teams\n    mode: allnotifications\n    url: " + pagers.url("/teams") + "?sig=WEBHOOKSIG\n"
               "  pd:\n    type: pagerduty\n    mode: allnotifications\n    key: K\n    url: " + pagers.url("/pd") + "\n"
               "url:\n"
               "  site:\n    url: '" + address + "'\n    http_code: 201\n    enable_pager: yes\n"
               "  plain:\n    url: '" + address + "'\n    obfuscate_url: 'no'\n    http_code: 201\n");
    for (const auto& args : {std::vector<std::string>{"--report", "--pager_enable", "--nopersist"},
                             {"--report", "--short", "--debug2", "--nopersist"},
                             {"--devmode", "--report", "--pager_enable", "--nopersist"}}) {
        RunResult r = run_hvk(args, home.path(), NO_PROXY_ENV);
        EXPECT_EQ(r.status, 0);
        EXPECT_FALSE(contains(r.out, "S3CRETPW")) << r.out;
        EXPECT_FALSE(contains(r.out, "WEBHOOKSIG")) << "a pager URL's query is its signature";
        EXPECT_TRUE(contains(r.out, "bob:********@127.0.0.1")) << r.out;
    }
    size_t sent = 0;
    for (auto* receiver : {&metro, &pagers})
        for (const auto& req : receiver->requests()) {
            ++sent;
            EXPECT_FALSE(contains(req.body, "S3CRETPW")) << req.path << ": " << req.body;
        }
    EXPECT_GE(sent, 5u) << "metrology and both pagers were reached";
    // The site itself still gets the credentials it is meant to get.
    ASSERT_FALSE(site.requests().empty());
    EXPECT_FALSE(site.requests()[0].header("Authorization").empty());
}
