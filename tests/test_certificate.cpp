// The certificate (verified handshake) and cert (unverified, parsed) modules
// against HTTPS servers on 127.0.0.1 with certificates made by the test.
#include <unistd.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "check_helpers.hpp"
#include "core/error.hpp"
#include "modules/modules.hpp"
#include "net_fixtures.hpp"
#include "platform/tls.hpp"
#include "core/value.hpp"

namespace hvk::modules::certificate {
// The helper tests below call these three functions of the certificate module directly, outside
// any connection: picking names from a distinguished name, printing a duration and counting whole
// days left.
json get_source_infos(const std::vector<platform::Rdn>& rdns);
std::string format_duration(long long micros);
long long days_left(long long not_after, long long now_us);
}  // namespace hvk::modules::certificate

using namespace hvk;
using namespace hvk::test;

namespace {

// Route handler every test server uses: any GET of "/" answers "hello", so both the TLS handshake
// and a plain request succeed.
void hello(httplib::Server& s) {
    s.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("hello", "text/plain"); });
}

// Days until the certificate's end, as openssl itself prints it.
long long openssl_days_left(const std::string& cert) {
    // Asks the openssl command line tool for the certificate's end date, so the module's day count
    // is checked against an independent reading of the same file.
    std::string out = run_ok({"openssl", "x509", "-enddate", "-noout", "-in", cert});
    std::tm tm{};
    // The date is read as UTC text; strptime returns null when the output does not have this
    // layout, and the raw output is then put into the error.
    const char* p = ::strptime(out.c_str(), "notAfter=%b %d %H:%M:%S %Y GMT", &tm);
    if (!p) throw std::runtime_error("cannot read " + out);
    // timegm reads the parsed fields as UTC, and the integer division truncates toward zero: a
    // certificate ending 200 days and one hour from now gives 200.
    return (static_cast<long long>(::timegm(&tm)) - std::time(nullptr)) / DAY;
}

// The certificates are made on first use: each test runs in its own process.
class Certs : public ::testing::Test {
protected:
    // Runs once after the last test of the suite and frees the shared PKI, so a later suite in the
    // same process makes a fresh one through pki().
    static void TearDownTestSuite() {
        delete pki_;
        pki_ = nullptr;
    }

    // Makes the PKI on the first call only; the member initialisers below call it, so it already
    // exists before any test body runs.
    static TestPki& pki() {
        if (!pki_) pki_ = new TestPki();
        return *pki_;
    }

    // Memoised by name in a function-local map, so each named certificate is made at most once per
    // process and every later call returns the same file paths; an unknown name throws.
    static CertFiles files(const std::string& name) {
        static std::map<std::string, CertFiles> made;
        if (auto it = made.find(name); it != made.end()) return it->second;
        const std::string both = "DNS:localhost,IP:127.0.0.1";
        // Ends fall an hour past whole days, so day counts hold while a test runs.
        const long long h = 3600;
        // The offsets are seconds from the moment of making, start then end: "good" started a day
        // ago and ends 200 days and an hour from now, "expired" ended nearly two days ago,
        // "future" starts in two days, "wrong" and "alt" carry names other than localhost, "nosan"
        // has no alternative names, and "self" is signed by itself.
        CertFiles f;
        if (name == "good") f = pki().leaf(name, "/O=Acme Web/CN=localhost", both, -DAY, 200 * DAY + h);
        else if (name == "expired") f = pki().leaf(name, "/CN=localhost", both, -10 * DAY, -2 * DAY + h);
        else if (name == "wrong") f = pki().leaf(name, "/CN=wrong.example.test", "DNS:wrong.example.test", -DAY, 200 * DAY + h);
        else if (name == "nosan") f = pki().leaf(name, "/CN=localhost", "", -DAY, 200 * DAY + h);
        else if (name == "ten") f = pki().leaf(name, "/CN=localhost", both, -DAY, 10 * DAY + h);
        else if (name == "future") f = pki().leaf(name, "/CN=localhost", both, 2 * DAY, 200 * DAY + h);
        else if (name == "alt")
            f = pki().leaf(name, "/CN=main.example.test", "DNS:alt.example.test,DNS:*.wild.example.test", -DAY, 200 * DAY + h);
        else if (name == "self") f = pki().self_signed(name, "/CN=localhost", both, 100);
        else throw std::runtime_error("no test certificate " + name);
        // The map keeps the files for later calls and the caller gets its own copy.
        return made[name] = f;
    }

    // Builds a check of kind "certificate" named "web" from conf and hands it to the module, which
    // fills in severity, items and message; run_cert below does the same for the cert module.
    static Check run_certificate(json conf) {
        Check c("certificate", "web", conf);
        return modules::certificate::check(c);
    }
    static Check run_cert(json conf) {
        Check c("cert", "web", conf);
        return modules::cert::check(c);
    }

    // One PKI for every Certs test, made lazily by pki() and freed in TearDownTestSuite.
    static inline TestPki* pki_ = nullptr;
    // Members are initialised in declaration order, so pki() has made the CA before these two
    // variables point the TLS store at the test CA file and at the PKI directory for each test.
    ScopedEnv trust{"SSL_CERT_FILE", pki().ca_file().c_str()};
    ScopedEnv no_dir{"SSL_CERT_DIR", pki().dir().c_str()};
};

}  // namespace

// With no names at all both keys hold a placeholder; otherwise only organizationName and
// commonName are kept (countryName is dropped, hence a size of 2), and a later entry overwrites an
// earlier one, "First" by "Second" and "a" by "b".
TEST(CertificateHelpers, source_infos_keep_the_last_value_of_each_name) {
    using platform::Rdn;
    json none = modules::certificate::get_source_infos({});
    EXPECT_EQ(none["organizationName"], "<no organization name>");
    EXPECT_EQ(none["commonName"], "<no common name>");
    json two = modules::certificate::get_source_infos(
        {Rdn{{"countryName", "FR"}}, Rdn{{"organizationName", "First"}}, Rdn{{"commonName", "a"}, {"organizationName", "Second"}},
         Rdn{{"commonName", "b"}}});
    EXPECT_EQ(two.size(), 2u);
    EXPECT_EQ(two["organizationName"], "Second");
    EXPECT_EQ(two["commonName"], "b");
}

// The text follows the layout of a time delta: hours are not padded, a day part appears only from
// one day on, and six fractional digits only when microseconds remain, as 3662 seconds plus 500
// microseconds gives "1:01:02.000500".
TEST(CertificateHelpers, durations_read_like_a_time_delta) {
    struct Case {
        long long micros;
        const char* text;
    } cases[] = {
        {0, "0:00:00"},
        {5 * 1000000LL, "0:00:05"},
        {(3600 + 62) * 1000000LL + 500, "1:01:02.000500"},
        {DAY * 1000000LL, "1 day, 0:00:00"},
        {(2 * DAY + 3 * 3600 + 4 * 60 + 5) * 1000000LL + 123456, "2 days, 3:04:05.123456"},
    };
    for (const auto& k : cases) EXPECT_EQ(modules::certificate::format_duration(k.micros), k.text) << k.micros;
}

// The remaining microseconds are rounded to whole seconds, halves going to the even second, and
// then divided by DAY with truncation toward zero; since end is even, 6 days 23:59:58.5 left
// rounds down to ...58 and gives 6, and ten seconds past the end still gives 0.
TEST(CertificateHelpers, days_left_round_to_the_second_then_truncate) {
    const long long end = 1000000000;
    struct Case {
        long long now_us;
        long long days;
    } cases[] = {
        {(end - 7 * DAY) * 1000000, 7},
        {(end - 7 * DAY) * 1000000 + 400000, 7},      // 6 d 23:59:59.6 rounds up to 7 days
        {(end - 7 * DAY) * 1000000 + 500000, 7},      // a half second goes to the even second
        {(end - 7 * DAY + 1) * 1000000 + 500000, 6},  // ... and here down
        {(end - 7 * DAY) * 1000000 + 600000, 6},
        {(end + 10) * 1000000, 0},                    // just expired
        {(end + 2 * DAY) * 1000000, -2},
    };
    for (const auto& k : cases) EXPECT_EQ(modules::certificate::days_left(end, k.now_us), k.days) << k.now_us;
}

// A trusted server passes with five items in a fixed order: the issuer item holds the CA's
// organization name, the subject item the leaf's common name, and the message ends with a space.
TEST_F(Certs, certificate_of_a_trusted_server_is_graded_by_days_left) {
    TestServer srv(hello, files("good"));
    Check c = run_certificate({{"hostname", "localhost"}, {"port", srv.port()}});
    std::string display = "localhost:" + std::to_string(srv.port());
    EXPECT_EQ(c.severity, SEVERITY_NONE) << c.get_message_as_str();
    EXPECT_EQ(item_names(c), (std::vector<std::string>{"certificate_host", "certificate_name", "certificate_days",
                                                        "certificate_issuer", "certificate_subject"}));
    EXPECT_EQ(item_value(c, "certificate_host"), display);
    EXPECT_EQ(item_value(c, "certificate_name"), "localhost");
    EXPECT_EQ(item_value(c, "certificate_issuer"), "HVK Test");
    EXPECT_EQ(item_value(c, "certificate_subject"), "localhost");
    // Both counts truncate whole days, and the extra hour in the certificate's end keeps the two
    // readings on the same day.
    long long days = item_value(c, "certificate_days").get<long long>();
    EXPECT_EQ(days, openssl_days_left(files("good").cert));
    EXPECT_EQ(c.get_message_as_str(),
              std::to_string(days) + " day(s) left for SSL certificate localhost on " + display + " ");
}

// The name key, when given, replaces hostname both as the name sent in the handshake and as the
// name checked in the certificate, while the connection still goes to hostname.
TEST_F(Certs, certificate_sends_and_checks_name_rather_than_hostname) {
    TestServer srv(hello, files("good"));
    Check by_name = run_certificate({{"hostname", "127.0.0.1"}, {"port", srv.port()}, {"name", "localhost"}});
    EXPECT_EQ(by_name.severity, SEVERITY_NONE) << by_name.get_message_as_str();
    EXPECT_EQ(item_value(by_name, "certificate_name"), "localhost");
    // An address as the name is checked against the certificate's IP entries.
    Check by_ip = run_certificate({{"hostname", "127.0.0.1"}, {"port", srv.port()}});
    EXPECT_EQ(by_ip.severity, SEVERITY_NONE) << by_ip.get_message_as_str();
    // A name the certificate does not carry fails like any other handshake, and the message shows
    // hostname, not the name.
    Check other = run_certificate({{"hostname", "127.0.0.1"}, {"port", srv.port()}, {"name", "other.example.test"}});
    EXPECT_EQ(other.get_message_as_str(), "no ssl connection to 127.0.0.1:" + std::to_string(srv.port()));
}

// With nothing configured, fewer than 7 days is a warning and fewer than 30 a notice; the cases
// show that the text "10" counts as the number 10, that a warning_in of 3 turns 6 days into a
// notice, and that "1 week" or "x" does not stop the check.
TEST_F(Certs, certificate_thresholds_give_warning_notice_or_ok) {
    struct Case {
        int days;
        json warning_in;
        json notice_in;
        int severity;
    } cases[] = {
        {6, nullptr, nullptr, SEVERITY_WARNING},  {7, nullptr, nullptr, SEVERITY_NOTICE},
        {29, nullptr, nullptr, SEVERITY_NOTICE},  {30, nullptr, nullptr, SEVERITY_NONE},
        {6, "1 week", nullptr, SEVERITY_WARNING}, {6, 3, nullptr, SEVERITY_NOTICE},
        {29, 3, "10", SEVERITY_NONE},             {7, "8", "x", SEVERITY_WARNING},
    };
    for (const auto& k : cases) {
        // An hour beyond the whole days, so the count is stable while the test runs.
        CertFiles f = pki().leaf("d" + std::to_string(k.days), "/CN=localhost", "DNS:localhost", -DAY, k.days * DAY + 3600);
        TestServer srv(hello, f);
        json conf = {{"hostname", "localhost"}, {"port", srv.port()}};
        if (!k.warning_in.is_null()) conf["warning_in"] = k.warning_in;
        if (!k.notice_in.is_null()) conf["notice_in"] = k.notice_in;
        Check c = run_certificate(conf);
        EXPECT_EQ(item_value(c, "certificate_days"), k.days) << c.get_message_as_str();
        EXPECT_EQ(c.severity, k.severity) << k.days << " " << conf.dump();
    }
}

// An expired, a self-signed and a misnamed certificate all fail verification the same way:
// critical, one message, and only the host and name items.
TEST_F(Certs, certificate_refuses_untrusted_expired_or_misnamed_servers) {
    for (const char* name : {"expired", "self", "wrong"}) {
        CertFiles f = files(name);
        TestServer srv(hello, f);
        Check c = run_certificate({{"hostname", "localhost"}, {"port", srv.port()}});
        EXPECT_EQ(c.severity, SEVERITY_CRITICAL);
        EXPECT_EQ(c.get_message_as_str(), "no ssl connection to localhost:" + std::to_string(srv.port())) << name;
        EXPECT_EQ(item_names(c), (std::vector<std::string>{"certificate_host", "certificate_name"}));
    }
}

// These inner variables replace the fixture's for this test only: a certificate file that does not
// exist and an empty directory leave no trust anchor, so even the good certificate is refused.
TEST_F(Certs, certificate_trusts_only_the_configured_store) {
    TestServer srv(hello, files("good"));
    TempDir empty;
    ScopedEnv file("SSL_CERT_FILE", empty.file("none.pem").c_str());
    ScopedEnv dir("SSL_CERT_DIR", empty.path().c_str());
    Check c = run_certificate({{"hostname", "localhost"}, {"port", srv.port()}});
    EXPECT_EQ(c.get_message_as_str(), "no ssl connection to localhost:" + std::to_string(srv.port()));
}

// The store follows SSL_CERT_FILE and SSL_CERT_DIR as they change within one
// process, and a hashed directory alone (as /etc/ssl/certs is searched
// without its bundle) is enough to trust a server.
TEST_F(Certs, certificate_trusts_a_hashed_directory_alone_and_follows_the_store_variables) {
    TestServer srv(hello, files("good"));
    const std::string ok_message = "day(s) left for SSL certificate localhost";
    TempDir hashed;
    // OpenSSL finds a CA in a directory by a file named after the subject hash with a ".0" suffix,
    // so the CA file is linked under that name; the tool's output ends in a newline, which is
    // stripped first.
    std::string hash = run_ok({"openssl", "x509", "-hash", "-noout", "-in", pki().ca_file()});
    while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
    ASSERT_EQ(::symlink(pki().ca_file().c_str(), hashed.file(hash + ".0").c_str()), 0);
    TempDir empty;
    struct Case {
        const char* file;  // nullptr: unset
        std::string dir;
        bool trusted;
    } cases[] = {
        {nullptr, hashed.path(), true},
        {nullptr, empty.path(), false},
        {nullptr, hashed.path(), true},
        {"", empty.path(), false},
    };
    // The cases run in order on one server: trusted, untrusted, then trusted again, which shows
    // the store is read anew on each check rather than kept from the previous one; an empty file
    // name with the empty directory also trusts nothing.
    for (const auto& k : cases) {
        ScopedEnv file("SSL_CERT_FILE", k.file);
        ScopedEnv dir("SSL_CERT_DIR", k.dir.c_str());
        Check c = run_certificate({{"hostname", "localhost"}, {"port", srv.port()}});
        EXPECT_EQ(c.get_message_as_str().find(ok_message) != std::string::npos, k.trusted)
            << c.get_message_as_str() << " dir " << k.dir;
    }
}

// A free port with no listener is refused at once and reported as "no connection", while a
// listener that accepts but never speaks TLS gives a "timeout" message.
TEST_F(Certs, certificate_reports_refused_and_silent_ports) {
    int port = free_port();
    Check refused = run_certificate({{"hostname", "127.0.0.1"}, {"port", port}});
    EXPECT_EQ(refused.severity, SEVERITY_CRITICAL);
    EXPECT_EQ(refused.get_message_as_str(), "no connection to 127.0.0.1:" + std::to_string(port));

    SilentListener silent;  // connects, then never answers the handshake
    Check quiet = run_certificate({{"hostname", "127.0.0.1"}, {"port", silent.port()}});
    EXPECT_EQ(quiet.get_message_as_str(), "timeout to 127.0.0.1:" + std::to_string(silent.port()));
}

// A port that is not a number throws an hvk Error before any connection; a second check object is
// used to read the exact message.
TEST_F(Certs, certificate_rejects_a_port_that_is_not_a_number) {
    Check c("certificate", "web", {{"port", "https"}});
    EXPECT_THROW(modules::certificate::check(c), Error);
    Check again("certificate", "web", {{"port", "https"}});
    EXPECT_EQ(error_message([&] { modules::certificate::check(again); }), "key port : https is not a port number");
}

// The cert module does not verify the chain, so a self-signed server passes; its seven items are
// none of them data points, and the issuer is shown as a full distinguished name.
TEST_F(Certs, cert_reports_dates_issuer_and_names_of_a_self_signed_server) {
    TestServer srv(hello, files("self"));
    Check c = run_cert({{"hostname", "localhost"}, {"port", srv.port()}});
    std::string display = "localhost:" + std::to_string(srv.port());
    EXPECT_EQ(c.severity, SEVERITY_NONE) << c.get_message_as_str();
    EXPECT_EQ(item_names(c), (std::vector<std::string>{"cert_host", "cert_subject", "cert_not_before", "cert_not_after",
                                                        "cert_issuer", "cert_sans", "cert_days_left"}));
    for (const auto& i : c.checkitems) EXPECT_FALSE(i.datapoint) << i.name;
    EXPECT_EQ(item_value(c, "cert_host"), display);
    EXPECT_EQ(item_value(c, "cert_subject"), "localhost");
    EXPECT_EQ(item_value(c, "cert_issuer"), "CN=localhost");
    EXPECT_EQ(item_value(c, "cert_sans"), "localhost localhost");
    // Made moments ago for 100 days: 99 whole days left, 100 within its first second.
    long long days = item_value(c, "cert_days_left").get<long long>();
    EXPECT_TRUE(days == 99 || days == 100) << days;
    EXPECT_EQ(c.get_message_as_str(),
              "cert " + display + " - " + std::to_string(days) + " day(s) left - issuer CN=localhost ");
}

TEST_F(Certs, cert_days_left_agree_with_openssl) {
    TestServer srv(hello, files("good"));
    Check c = run_cert({{"hostname", "localhost"}, {"port", srv.port()}});
    EXPECT_EQ(c.severity, SEVERITY_NONE) << c.get_message_as_str();
    EXPECT_EQ(item_value(c, "cert_days_left"), openssl_days_left(files("good").cert));
}

// The dates are compared with the parsed certificate's epoch seconds printed through gmtime; a
// start one day back and an end 100 days ahead span 101 days, and this issuer is the test CA's
// full name, common name first.
TEST_F(Certs, cert_dates_are_utc_text) {
    CertFiles f = pki().leaf("dated", "/CN=localhost", "DNS:localhost", -DAY, 100 * DAY);
    platform::CertInfo info = platform::parse_pem_certificate(read_file(f.cert));
    TestServer srv(hello, f);
    Check c = run_cert({{"hostname", "localhost"}, {"port", srv.port()}});
    auto utc = [](long long t) {
        std::time_t tt = t;
        char buf[32];
        std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", std::gmtime(&tt));
        return std::string(buf);
    };
    EXPECT_EQ(item_value(c, "cert_not_before"), utc(info.not_before));
    EXPECT_EQ(item_value(c, "cert_not_after"), utc(info.not_after));
    EXPECT_EQ(info.not_after - info.not_before, 101 * DAY);
    EXPECT_EQ(item_value(c, "cert_issuer"), "CN=HVK Test CA,O=HVK Test");
}

// Every case runs on its own server; an empty expected message means the check must pass, and
// extra keys are merged into the connection settings.
TEST_F(Certs, cert_fails_on_expiry_start_name_and_decoding) {
    struct Case {
        CertFiles files;
        json extra;
        // "ten" ends ten days and an hour from now, while "expired" ended two days less an hour
        // ago, which truncates to -1 days.
        std::string message;  // after "<kind> ", with {} for the host display
    } cases[] = {
        {files("ten"), json::object(), "cert on {} for localhost expired by 10 days"},
        {files("ten"), {{"check_expire", 10}}, ""},
        {files("expired"), json::object(), "cert on {} for localhost expired by -1 days"},
        {files("future"), json::object(), "cert on {} for localhost not yet valid by -1 days"},
        {files("nosan"), json::object(), "couldnt decode cert from {}"},
        {files("wrong"), json::object(), "no match for subject/sans - {} - localhost"},
        {files("wrong"), {{"check_subject", false}}, ""},
        {files("wrong"), {{"check_subject", "yes"}}, ""},  // only the boolean true keeps the test on
        {files("alt"), {{"subject", "alt.example.test"}}, ""},
        {files("alt"), {{"subject", "x.wild.example.test"}}, "no match for subject/sans - {} - x.wild.example.test"},
    };
    for (const auto& k : cases) {
        TestServer srv(hello, k.files);
        json conf = {{"hostname", "localhost"}, {"port", srv.port()}};
        conf.update(k.extra);
        Check c = run_cert(conf);
        std::string display = "localhost:" + std::to_string(srv.port());
        if (k.message.empty()) {
            EXPECT_EQ(c.severity, SEVERITY_NONE) << conf.dump() << " " << c.get_message_as_str();
            continue;
        }
        std::string expected = k.message;
        // Replaces the first "{}" with the host and port shown in messages.
        expected.replace(expected.find("{}"), 2, display);
        EXPECT_EQ(c.severity, SEVERITY_CRITICAL) << conf.dump();
        EXPECT_EQ(c.get_message_as_str(), expected) << conf.dump();
        // files() returns the same paths for a name, so comparing the cert path identifies the
        // "nosan" case, whose decoding failure leaves no items at all.
        if (k.files.cert == files("nosan").cert) {
            EXPECT_TRUE(c.checkitems.empty());
        }
    }
}

// Without a server the cert module reports "no connection" and, unlike the certificate module,
// keeps no host item either.
TEST_F(Certs, cert_without_a_server_has_no_data_point) {
    int port = free_port();
    Check c = run_cert({{"hostname", "127.0.0.1"}, {"port", port}});
    EXPECT_EQ(c.severity, SEVERITY_CRITICAL);
    EXPECT_EQ(c.get_message_as_str(), "no connection to 127.0.0.1:" + std::to_string(port));
    EXPECT_TRUE(c.checkitems.empty());
}

// Where the certificate module reports a silent port as a timeout, the cert module reports it as
// "no connection".
TEST_F(Certs, cert_times_out_on_a_silent_port) {
    SilentListener silent;
    Check c = run_cert({{"hostname", "127.0.0.1"}, {"port", silent.port()}});
    EXPECT_EQ(c.get_message_as_str(), "no connection to 127.0.0.1:" + std::to_string(silent.port()));
}

// Text that is not PEM is refused with an hvk Error whose message starts with a fixed prefix, then
// the library's reason.
TEST(CertParsing, garbage_is_refused) {
    EXPECT_THROW(platform::parse_pem_certificate("not a certificate"), Error);
    const std::string message = error_message([] { platform::parse_pem_certificate("not a certificate"); });
    EXPECT_TRUE(begins_with(message, "cannot decode the certificate : ")) << message;
}
