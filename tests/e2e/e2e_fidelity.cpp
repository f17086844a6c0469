// Fidelity end to end: how a pass reads a bad master path, checks whose value
// is not a map, failures that no severity setting may hide, the failure line
// of a remote configuration whose certificate does not verify, and the
// documented default of PagerDuty's verification.
#include <gtest/gtest.h>

#include "net_fixtures.hpp"
#include "support.hpp"
#include "text_helpers.hpp"

using namespace hvk::test;

namespace {


// Each entry gives one proxy variable, in both letter cases, an empty value in the child's
// environment. The https fetch in the remote test then reaches the local server directly, even
// when the calling shell sets a proxy.
const std::vector<std::string> NO_PROXY = {"http_proxy=", "HTTP_PROXY=", "https_proxy=", "HTTPS_PROXY=",
                                           "all_proxy=", "ALL_PROXY="};

}  // namespace

TEST(FidelityConfig, a_directory_given_as_master_file_is_a_config_file_error) {
    TempDir home;
    home.write("confdir/conf.yml", "global:\n  enable: yes\nmemory:\n  m: {}\n");
    // The path handed to --conf is the directory itself, not the conf.yml written inside it.
    RunResult r = run_hvk({"--conf", home.file("confdir"), "--short"}, home.path());
    // The run still exits with status 0. The expectations require an error line carrying the path
    // and the system's message, and forbid both the globally disabled notice and any SEVERITY=
    // summary.
    EXPECT_EQ(r.status, 0);
    std::string plain = strip_colours(r.out);
    EXPECT_TRUE(contains(plain, " : Config file error : " + home.file("confdir") + " : Is a directory\n")) << plain;
    EXPECT_FALSE(contains(plain, "HVK globally disabled by conf")) << plain;
    EXPECT_FALSE(contains(plain, "SEVERITY=")) << plain;
}

TEST(FidelityChecks, check_values_other_than_a_map) {
    TempDir home;
    home.write("conf.yml",
               "global:\n  enable: yes\nmemory:\n  m_off: no\n  m_false: false\n  m_null:\n  m_map: {}\n"
               "  m_num: 42\n  m_text: abc\n  m_list: [1, 2]\n");
    // --debug is needed for the lines that report a check disabled by conf. m_off and m_false hold
    // no and false, and m_null has an empty value.
    RunResult r = run_hvk({"--short", "--debug"}, home.path());
    ASSERT_EQ(r.status, 0);
    std::string plain = strip_colours(r.out);
    // Each case pairs an output fragment with whether it must appear. Five checks run: m_null and
    // m_map pass, while m_num, m_text and m_list fail, giving 2/5 = 40 % and 3 critical. The list
    // value is echoed in compact form, [1,2], not as written.
    struct Case {
        const char* text;
        bool present;
    } cases[] = {
        {"DEBUG : check disabled by conf  m_off\n", true},
        {"DEBUG : check disabled by conf  m_false\n", true},
        {"CRITICAL memory       memory check m_num failed : configuration 42 is not a map of keys\n", true},
        {"CRITICAL memory       memory check m_text failed : configuration abc is not a map of keys\n", true},
        {"CRITICAL memory       memory check m_list failed : configuration [1,2] is not a map of keys\n", true},
        {"m_off failed", false},
        {"m_false failed", false},
        {"m_null failed", false},
        // m_null and m_map run with every default; m_off and m_false never run.
        {" - 2/5 OK (40 %) - 3 NOK : 3 criticial - 0 error - 0 warning - 0 notice.", true},
    };
    for (const auto& k : cases) EXPECT_EQ(contains(plain, k.text), k.present) << k.text << "\n" << plain;
}

TEST(FidelityChecks, module_failure_stays_critical_whatever_the_severity_settings) {
    TempDir home;
    // Each of the first three checks has an unparsable threshold, paired with severity_max none,
    // with reverse_severity, or with both. The check named fine only lowers its cap.
    home.write("conf.yml",
               "global:\n  enable: yes\nmemory:\n"
               "  capped: {threshold: typo, severity_max: none}\n"
               "  reversed: {threshold: typo, reverse_severity: warning}\n"
               "  both: {threshold: typo, reverse_severity: none, severity_max: notice}\n"
               "  fine: {severity_max: none}\n");
    RunResult r = run_hvk({"--short"}, home.path());
    ASSERT_EQ(r.status, 0);
    std::string plain = strip_colours(r.out);
    for (const char* name : {"capped", "reversed", "both"})
        EXPECT_TRUE(contains(plain, std::string("CRITICAL memory       memory check ") + name + " failed : ")) << plain;
    // Module failures stay CRITICAL under every combination, while fine passes, so 1 of 4 checks
    // OK gives 25 %.
    EXPECT_TRUE(contains(plain, " - 1/4 OK (25 %) - 3 NOK : 3 criticial")) << plain;
}

TEST(FidelityRemote, unverified_certificate_names_the_problem_and_the_key) {
    TestPki pki;
    CertFiles cert = pki.self_signed("remote", "/CN=127.0.0.1", "IP:127.0.0.1", 30);
    TestServer server([](httplib::Server& s) {
        s.Get(R"(/.*)", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("cpu:\n  remote_cpu: {threshold: 99}\n", "text/plain");
        });
    }, cert);
    TempDir home;
    const std::string global = "global:\n  enable: yes\n  conf_url: " + server.url("/conf", "https") + "\n";
    home.write("conf.yml", global);
    RunResult refused = run_hvk({"--checkconfig"}, home.path(), NO_PROXY);
    std::string line;
    // Keeps the last network failure line. If none is printed, line stays empty and the next three
    // expectations fail.
    for (const auto& l : lines_of(refused.out))
        if (contains(l, "Load remote conf failed (network) : ")) line = l;
    EXPECT_TRUE(contains(line, "certificate")) << refused.out;
    EXPECT_TRUE(contains(line, "self-signed")) << refused.out;
    EXPECT_TRUE(contains(line, "conf_url_ssl_verify: no")) << refused.out;
    // remote_cpu must be absent, showing the refused document was not merged.
    EXPECT_FALSE(contains(refused.out, "remote_cpu")) << refused.out;

    // Rewriting conf.yml with verification turned off makes the same fetch succeed, and the remote
    // check then shows up in --checkconfig.
    home.write("conf.yml", global + "  conf_url_ssl_verify: no\n");
    RunResult taken = run_hvk({"--checkconfig"}, home.path(), NO_PROXY);
    EXPECT_FALSE(contains(taken.out, "Load remote conf failed")) << taken.out;
    EXPECT_TRUE(contains(taken.out, "remote_cpu")) << taken.out;
}

TEST(FidelityDoc, pagerduty_page_states_verification_on_by_default) {
    TempDir home;
    RunResult r = run_hvk({"--doc", "pager"}, home.path());
    ASSERT_EQ(r.status, 0);
    const std::string page = r.out;
    const size_t pd = page.find("type: pagerduty");
    ASSERT_NE(pd, std::string::npos) << page;
    // Searching only after the pagerduty marker skips any earlier ssl_verify on the page.
    const size_t verify = page.find("ssl_verify:", pd);
    ASSERT_NE(verify, std::string::npos) << page;
    // If the line has no newline, find returns npos and substr clamps the count, taking the rest
    // of the page.
    const std::string line = page.substr(verify, page.find('\n', verify) - verify);
    EXPECT_TRUE(contains(line, "ssl_verify: yes")) << line;
    EXPECT_TRUE(contains(line, "default yes")) << line;
    EXPECT_FALSE(contains(line, "default no")) << line;
}
