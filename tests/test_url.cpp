// The url module against HTTP and HTTPS servers on 127.0.0.1.
#include <gtest/gtest.h>

#include "check_helpers.hpp"
#include "core/error.hpp"
#include "modules/modules.hpp"
#include "net_fixtures.hpp"
#include "platform/regex.hpp"
#include "core/value.hpp"

namespace hvk::modules::url {
// Declared here so the tests can call these url-module helpers directly; the module's definitions
// must keep these exact signatures or the test binary will not link.
std::string obfuscate_param(const std::string& url);
std::string obfuscate_full(const std::string& url);
std::string utf8_replace_invalid(const std::string& s);
}  // namespace hvk::modules::url

using namespace hvk;
using namespace hvk::test;

namespace {

// Builds a Check of module "url" under the given name and runs the module on it. The filled Check
// comes back with severity, items and message, and the default name "site" is why the expected
// messages begin with "url site".
Check run_url(json conf, const std::string& name = "site") {
    Check c("url", name, std::move(conf));
    return modules::url::check(c);
}

// How long /slow takes to answer.
constexpr int SLOW_MS = 300;

// Registers the fixed routes that every TestServer in this file serves. Each route gives one
// behaviour a test depends on: a status code, a header, a charset, a delay or an echo of the
// request.
void routes(httplib::Server& s) {
    s.Get("/ok", [](const httplib::Request&, httplib::Response& res) {
        // The body ends with a line feed, which the pattern cases rely on: "world\nsecond" spans
        // the two lines, and "second line$" must match before that final feed.
        res.set_content("hello world\nsecond line\n", "text/plain");
    });
    s.Get("/moved", [](const httplib::Request&, httplib::Response& res) {
        // A 301 with a relative Location pointing at /ok, so following the redirect yields 200 and
        // not following it leaves 301 as the reported code.
        res.status = 301;
        res.set_header("Location", "/ok");
    });
    s.Get("/private", [](const httplib::Request& req, httplib::Response& res) {
        // "user:secret"
        if (req.get_header_value("Authorization") == "Basic dXNlcjpzZWNyZXQ=") {
            res.set_content("welcome", "text/plain");
        } else {
            // Any Authorization value other than the exact one above lands here. Missing or wrong
            // credentials therefore give the same 401, which the http_code cases accept as a pass.
            res.status = 401;
            res.set_header("WWW-Authenticate", "Basic realm=\"test\"");
        }
    });
    s.Get("/marked", [](const httplib::Request&, httplib::Response& res) {
        // The marker text appears only in a header and never in the body, so a pattern that finds
        // it proves headers are part of the searched text.
        res.set_header("X-Marker", "only-in-header");
        res.set_content("plain body", "text/plain");
    });
    s.Get("/latin1", [](const httplib::Request&, httplib::Response& res) {
        // The body holds single-byte Latin-1 characters. The pattern test expects their UTF-8
        // form, so the body must be converted by its declared charset before matching.
        res.set_content(std::string("caf\xe9 cr\xe8me"), "text/plain; charset=ISO-8859-1");
    });
    s.Get("/raw", [](const httplib::Request&, httplib::Response& res) {
        // An octet-stream body mixing one byte that is invalid as UTF-8 with valid two-byte
        // sequences. The pattern test expects only the bad byte replaced by the three-byte mark
        // and the rest kept.
        res.set_content(std::string("ab\xff" "cd \xc3\xa9t\xc3\xa9"), "application/octet-stream");
    });
    s.Get("/host", [](const httplib::Request& req, httplib::Response& res) {
        // Echoes the Host header it received, so a pattern on the body can confirm the configured
        // host value was actually sent.
        res.set_content("host=" + req.get_header_value("Host"), "text/plain");
    });
    s.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
        // Blocks this handler for SLOW_MS before answering; the timing test asserts the measured
        // wait is at least this long.
        std::this_thread::sleep_for(std::chrono::milliseconds(SLOW_MS));
        res.set_content("late", "text/plain");
    });
    s.Get("/gone", [](const httplib::Request&, httplib::Response& res) {
        // 410 and 503 bodies exist so the status-code comparison with curl covers codes that still
        // carry content.
        res.status = 410;
        res.set_content("gone", "text/plain");
    });
    s.Get("/broken", [](const httplib::Request&, httplib::Response& res) {
        res.status = 503;
        res.set_content("down", "text/plain");
    });
}

}  // namespace

// A trace of the second case: "./" is dropped, "b/.." cancels out, and ";params" on the last
// segment and "?q" are removed, giving /a/c; credentials and port stay. Parameters on inner
// segments ("a;p") survive, ".." above the root stops at "/", and a query or fragment directly
// after the authority is left alone.
TEST(UrlObfuscation, param_keeps_scheme_authority_and_clean_path) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"http://h/a/b?x=1#f", "http://h/a/b"},
        {"http://user:pw@h:8080/a/./b/../c;params?q", "http://user:pw@h:8080/a/c"},
        {"http://h?q=1", "http://h?q=1"},
        {"http://h#frag", "http://h#frag"},
        {"http://h", "http://h"},
        {"http://h/", "http://h/"},
        {"https://h/a/b/../../../x", "https://h/x"},
        {"http://h/a;p/b;q", "http://h/a;p/b"},
        {"http://h/;p?x", "http://h/"},
        {"http://h/#frag", "http://h/"},
        {"http://h/a/..", "http://h/"},
        {"http://h/a/.", "http://h/a/"},
        {"example.com/path?q", "example.com/example.com/path"},
    };
    // The input is streamed into each failure so the failing case can be identified in the loop.
    for (const auto& k : cases) EXPECT_EQ(modules::url::obfuscate_param(k.in), k.out) << k.in;
    EXPECT_EQ(modules::url::obfuscate_full("http://h/a?b"), "<removed>");
}

// The expected outputs fix the counting rule. A sequence that starts well but is cut short becomes
// one mark. Bytes that can never continue validly at their position, such as an overlong lead or a
// surrogate range, give one mark each, so two bytes give two marks and three give three.
TEST(UrlText, invalid_utf8_is_replaced_once_per_bad_sequence) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"\xc3\xa9", "\xc3\xa9"},
        {"a\xff" "b", "a\xef\xbf\xbd" "b"},
        {"\xe2\x82", "\xef\xbf\xbd"},                      // a cut three-byte sequence is one mark
        {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogates are not UTF-8
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},          // overlong
    };
    for (const auto& k : cases) EXPECT_EQ(modules::url::utf8_replace_invalid(k.in), k.out);
}

// The query and fragment on the address exercise both outputs: the url item drops them, while the
// message keeps them with the token value masked.
TEST(Url, a_good_answer_passes_with_every_data_point) {
    TestServer srv(routes);
    std::string address = srv.url("/ok?token=abc#top");
    Check c = run_url({{"url", address}});
    EXPECT_EQ(c.severity, SEVERITY_NONE) << c.get_message_as_str();
    // The item order is fixed, and checkitems indexes below depend on it: index 2 is url_msec.
    EXPECT_EQ(item_names(c), (std::vector<std::string>{"url_name", "url", "url_msec", "url_httpcode", "url_pattern"}));
    EXPECT_EQ(item_value(c, "url_name"), "site");
    EXPECT_EQ(item_value(c, "url"), srv.url("/ok"));
    EXPECT_EQ(item_value(c, "url_httpcode"), 200);
    EXPECT_EQ(item_value(c, "url_pattern"), "ok");
    long long ms = item_value(c, "url_msec").get<long long>();
    EXPECT_GE(ms, 0);
    EXPECT_LT(ms, 60000);
    // A token in the query is a credential: the message shows it masked.
    EXPECT_EQ(c.get_message_as_str(), "url site - " + srv.url("/ok?token=********#top") + " [Host: ] - http=200 - " +
                                          std::to_string(ms) + " ms ; pattern OK");
    // Only the elapsed time is a data point and carries a unit; the name and address items are
    // labels.
    EXPECT_EQ(c.checkitems[2].unit, "ms");
    EXPECT_FALSE(c.checkitems[0].datapoint);
    EXPECT_FALSE(c.checkitems[1].datapoint);
    EXPECT_TRUE(c.checkitems[2].datapoint);
}

// "full" blanks the url item and "param" strips the query. False or an unrecognised word keeps the
// address with secrets masked. In every case the message shows the configured address, masked.
TEST(Url, shown_address_follows_obfuscate_url_and_messages_keep_the_configured_one) {
    TestServer srv(routes);
    std::string address = srv.url("/ok?password=x");
    // Whatever obfuscate_url says, a secret parameter never shows.
    const std::string masked = srv.url("/ok?password=********");
    struct Case {
        json value;
        std::string shown;
    } cases[] = {
        {"full", "<removed>"},
        {false, masked},
        {"other", masked},
        {"param", srv.url("/ok")},
    };
    for (const auto& k : cases) {
        Check c = run_url({{"url", address}, {"obfuscate_url", k.value}});
        EXPECT_EQ(item_value(c, "url"), k.shown) << k.value;
        EXPECT_NE(c.get_message_as_str().find(masked), std::string::npos);
        EXPECT_EQ(c.get_message_as_str().find("password=x"), std::string::npos);
    }
}

// Only the boolean true follows the redirect: the string "yes" keeps the 301, unlike ssl_verify
// below. http_code accepts a number or a numeric string.
TEST(Url, status_codes_redirects_and_authentication) {
    TestServer srv(routes);
    std::string moved = srv.url("/moved"), priv = srv.url("/private");
    struct Case {
        json conf;
        int severity;
        std::string message;  // expected message, or "" for a passing check
        // The reported code is the received one even on failure: 301 or 401, not the expected 200.
        long status;
    } cases[] = {
        {{{"url", moved}}, SEVERITY_CRITICAL,
         "url site - " + moved + " [Host: ]- bad http code response (301 received, expected 200)", 301},
        {{{"url", moved}, {"allow_redirects", "yes"}}, SEVERITY_CRITICAL,
         "url site - " + moved + " [Host: ]- bad http code response (301 received, expected 200)", 301},
        {{{"url", moved}, {"allow_redirects", true}}, SEVERITY_NONE, "", 200},
        {{{"url", moved}, {"http_code", 301}}, SEVERITY_NONE, "", 301},
        {{{"url", priv}, {"http_code", "401"}}, SEVERITY_NONE, "", 401},
        {{{"url", priv}}, SEVERITY_CRITICAL,
         "url site - " + priv + " [Host: ]- bad http code response (401 received, expected 200)", 401},
        {{{"url", priv}, {"username", "user"}, {"password", "secret"}}, SEVERITY_NONE, "", 200},
        {{{"url", priv}, {"username", "user"}, {"password", "wrong"}, {"http_code", 401}}, SEVERITY_NONE, "", 401},
    };
    for (const auto& k : cases) {
        Check c = run_url(k.conf);
        EXPECT_EQ(c.severity, k.severity) << k.conf.dump() << " " << c.get_message_as_str();
        EXPECT_EQ(item_value(c, "url_httpcode"), k.status) << k.conf.dump();
        if (!k.message.empty()) {
            EXPECT_EQ(c.get_message_as_str(), k.message);
            // On a wrong status the check stops before pattern matching, so url_pattern stays
            // null.
            EXPECT_TRUE(item_value(c, "url_pattern").is_null());  // the patterns are not searched
        }
    }
}

TEST(Url, patterns_search_headers_then_the_decoded_body) {
    TestServer srv(routes);
    std::string marked = srv.url("/marked");
    struct Case {
        std::string path;
        json pattern, reject;
        std::string pattern_item;  // "ok", "nok"
        bool rejected;
    } cases[] = {
        {"/marked", "only-in-header", nullptr, "ok", false},
        {"/marked", "^X-Marker: only", nullptr, "nok", false},  // ^ is the start of the whole text
        {"/marked", "(?m)^X-Marker: only", nullptr, "ok", false},
        {"/marked", "plain body$", nullptr, "ok", false},
        {"/marked", "missing", nullptr, "nok", false},
        {"/marked", "", "only-in-header", "ok", true},
        {"/marked", "", "", "ok", false},
        {"/ok", "world\nsecond", nullptr, "ok", false},
        {"/ok", "world.second", nullptr, "nok", false},  // the dot does not match a line feed
        {"/ok", "second line$", nullptr, "ok", false},   // $ also before the final line feed
        {"/ok", "Hello", nullptr, "nok", false},         // case counts
        {"/latin1", "caf\xc3\xa9 cr\xc3\xa8me", nullptr, "ok", false},
        {"/raw", "ab\xef\xbf\xbd" "cd \xc3\xa9t\xc3\xa9", nullptr, "ok", false},
    };
    for (const auto& k : cases) {
        // Keys are added only for non-null cases, so a null in the table tests the module with the
        // key absent.
        json conf = {{"url", srv.url(k.path)}};
        if (!k.pattern.is_null()) conf["pattern"] = k.pattern;
        if (!k.reject.is_null()) conf["pattern_reject"] = k.reject;
        Check c = run_url(conf);
        // Pattern messages put the host in parentheses, unlike the bracketed form used by the
        // status and timeout messages.
        std::string where = srv.url(k.path) + " (Host: )";
        EXPECT_EQ(item_value(c, "url_pattern"), k.pattern_item) << conf.dump();
        // The missing-pattern message is checked first; a case is never both "nok" and rejected in
        // this table.
        if (k.pattern_item == "nok") {
            EXPECT_EQ(c.get_message_as_str(), "url site : expected pattern not found in " + where);
        } else if (k.rejected) {
            EXPECT_EQ(item_value(c, "url_reject"), "nok");
            EXPECT_EQ(c.get_message_as_str(), "url site : forbidden pattern found in " + where);
        } else {
            EXPECT_TRUE(item_value(c, "url_reject").is_null());
        }
        // The check passes only when the required pattern is found and no forbidden one is; either
        // failure is critical.
        EXPECT_EQ(c.severity, k.pattern_item == "ok" && !k.rejected ? SEVERITY_NONE : SEVERITY_CRITICAL)
            << conf.dump();
    }
}

TEST(Url, host_header_is_sent_and_shown) {
    TestServer srv(routes);
    // The pattern is anchored with $ on the echoed body, so it passes only if the Host header
    // carried exactly the configured value.
    Check c = run_url({{"url", srv.url("/host")}, {"host", "www.example.test"}, {"pattern", "host=www\\.example\\.test$"}});
    EXPECT_EQ(c.severity, SEVERITY_NONE) << c.get_message_as_str();
    EXPECT_NE(c.get_message_as_str().find("[Host: www.example.test] - http=200"), std::string::npos);
}

// Three ways to get no answer: a listener that never replies, hitting the one-second timeout; a
// free port nobody listens on; and a string that is not an address. All three produce the same
// message and only the name and url items, with no time or status.
TEST(Url, no_answer_gives_one_message_and_no_measure) {
    SilentListener silent;  // accepts, never answers
    int closed = free_port();
    for (const std::string& address : {"http://127.0.0.1:" + std::to_string(silent.port()) + "/",
                                       "http://127.0.0.1:" + std::to_string(closed) + "/", std::string("nonsense")}) {
        Check c = run_url({{"url", address}, {"timeout", 1}, {"host", "h"}});
        EXPECT_EQ(c.severity, SEVERITY_CRITICAL);
        EXPECT_EQ(c.get_message_as_str(), "url site - " + address + " [Host: h] - timeout/no response to query");
        EXPECT_EQ(item_names(c), (std::vector<std::string>{"url_name", "url"}));
    }
}

TEST(Url, certificates_are_checked_only_with_ssl_verify) {
    TestPki pki;
    CertFiles self = pki.self_signed("self", "/CN=localhost", "DNS:localhost,IP:127.0.0.1", 30);
    CertFiles good = pki.leaf("good", "/CN=localhost", "DNS:localhost,IP:127.0.0.1", -DAY, 30 * DAY);
    // The test CA is placed in the environment's trust settings, so under verification only the
    // self-signed server fails and the CA-issued leaf passes.
    ScopedEnv trust("SSL_CERT_FILE", pki.ca_file().c_str());
    ScopedEnv dir("SSL_CERT_DIR", pki.dir().c_str());
    {
        TestServer srv(routes, self);
        std::string address = srv.url("/ok", "https");
        EXPECT_EQ(run_url({{"url", address}}).severity, SEVERITY_NONE);
        // The flag words count quoted or not: a quoted "yes" verifies too.
        EXPECT_EQ(run_url({{"url", address}, {"ssl_verify", "yes"}}).severity, SEVERITY_CRITICAL);
        EXPECT_EQ(run_url({{"url", address}, {"ssl_verify", "no"}}).severity, SEVERITY_NONE);
        Check verified = run_url({{"url", address}, {"ssl_verify", true}});
        // A failed certificate check is reported with the same message as no answer at all.
        EXPECT_EQ(verified.get_message_as_str(), "url site - " + address + " [Host: ] - timeout/no response to query");
    }
    {
        TestServer srv(routes, good);
        Check c = run_url({{"url", srv.url("/ok", "https")}, {"ssl_verify", true}});
        EXPECT_EQ(c.severity, SEVERITY_NONE) << c.get_message_as_str();
    }
}

TEST(Url, proxies_come_from_the_check_or_the_environment_unless_noenv) {
    TestServer srv(routes);
    TestServer proxy([](httplib::Server& s) {
        s.Get(".*", [](const httplib::Request&, httplib::Response& res) { res.set_content("via proxy", "text/plain"); });
    });
    std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
    ScopedEnv no_proxy("no_proxy", nullptr), no_proxy_uc("NO_PROXY", nullptr);
    ScopedEnv env_proxy("http_proxy", proxy_url.c_str());

    // The proxy answers "via proxy" on every path, so this pattern proves the request went through
    // the environment's proxy.
    Check env = run_url({{"url", srv.url("/ok")}, {"pattern", "via proxy"}});
    EXPECT_EQ(env.severity, SEVERITY_NONE) << env.get_message_as_str();

    // With "noenv" the environment proxy is ignored and the real /ok body comes back.
    Check direct = run_url({{"url", srv.url("/ok")}, {"http_proxy", "noenv"}, {"pattern", "hello world"}});
    EXPECT_EQ(direct.severity, SEVERITY_NONE) << direct.get_message_as_str();

    // The environment proxy is removed first, so a pass here can only come from the check's own
    // http_proxy key.
    ScopedEnv no_env_proxy("http_proxy", nullptr);
    Check own = run_url({{"url", srv.url("/ok")}, {"http_proxy", proxy_url}, {"pattern", "via proxy"}});
    EXPECT_EQ(own.severity, SEVERITY_NONE) << own.get_message_as_str();
    // https_proxy defaults to http_proxy, and a plain http address does not use it.
    Check https_only = run_url({{"url", srv.url("/ok")}, {"https_proxy", proxy_url}, {"pattern", "hello world"}});
    EXPECT_EQ(https_only.severity, SEVERITY_NONE) << https_only.get_message_as_str();
}

TEST(Url, the_time_is_the_wait_for_the_answer_in_milliseconds) {
    TestServer srv(routes);
    // The timeout is far above SLOW_MS, so the slow answer must pass rather than time out.
    Check c = run_url({{"url", srv.url("/slow")}, {"timeout", 30}});
    EXPECT_EQ(c.severity, SEVERITY_NONE) << c.get_message_as_str();
    long long ms = item_value(c, "url_msec").get<long long>();
    // The server waits SLOW_MS before it answers: no less can be measured,
    // and a count in seconds or microseconds would be far off.
    EXPECT_GE(ms, SLOW_MS);
    EXPECT_LT(ms, 30000);
    // The message must show the same millisecond figure as the data point.
    EXPECT_NE(c.get_message_as_str().find(" - http=200 - " + std::to_string(ms) + " ms"), std::string::npos)
        << c.get_message_as_str();
}

// The status is the one the server sent, the first answer's (redirects are
// not followed); curl, another client, agrees.
TEST(Url, status_code_agrees_with_curl) {
    TestServer srv(routes);
    const struct {
        const char* path;
        int status;
    } cases[] = {{"/ok", 200}, {"/moved", 301}, {"/private", 401}, {"/nowhere", 404}, {"/gone", 410},
                 {"/broken", 503}};
    for (const auto& k : cases) {
        // curl bypasses every proxy and the check uses "noenv", so both reach the server directly.
        // curl discards the body and prints only the status.
        std::string curl =
            run_ok({"curl", "-s", "--noproxy", "*", "-o", "/dev/null", "-w", "%{http_code}", srv.url(k.path)});
        Check c = run_url({{"url", srv.url(k.path)}, {"http_proxy", "noenv"}});
        EXPECT_EQ(item_value(c, "url_httpcode"), k.status) << k.path;
        // Compared as text because curl's output is the code as a string.
        EXPECT_EQ(to_text(item_value(c, "url_httpcode")), curl) << k.path;
    }
}

TEST(Url, bad_configuration_is_an_error_of_the_check) {
    TestServer srv(routes);
    // Each error names its own cause (a message head where the regular
    // expression library words the rest).
    const struct {
        json conf;
        std::string message;
    } cases[] = {
        {json::object(), "missing mandatory key url"},
        {{{"url", srv.url("/ok")}, {"pattern", "("}}, "invalid regular expression '(' at offset 1 : "},
        {{{"url", srv.url("/ok")}, {"pattern_reject", "[a-"}}, "invalid regular expression '[a-' at offset 3 : "},
        {{{"url", srv.url("/ok")}, {"timeout", "soon"}}, "key timeout : soon is not a number"},
        {{{"url", srv.url("/ok")}, {"timeout", 0}}, "key timeout : 0 is not above zero"},
    };
    for (const auto& k : cases) {
        // A fresh Check is built for each call because the first call ends in a throw.
        Check c("url", "site", k.conf);
        EXPECT_THROW(modules::url::check(c), Error) << k.conf.dump();
        Check again("url", "site", k.conf);
        // error_message runs the check and returns the thrown error's text, so the cause can be
        // compared as a prefix.
        const std::string message = error_message([&] { modules::url::check(again); });
        EXPECT_TRUE(begins_with(message, k.message)) << k.conf.dump() << ": " << message;
    }
}
