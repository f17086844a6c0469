#include <algorithm>
#include <chrono>
#include <ctime>

#include "core/error.hpp"
#include "core/logger.hpp"
#include "modules/modules.hpp"
#include "platform/tls.hpp"
#include "core/value.hpp"

namespace hvk::modules::cert {

// The keys of a cert check.
// subject: the hostname when absent.
const schema::Table KEYS{"cert", {
    {"hostname", schema::Kind::text, "localhost"},
    {"port", schema::Kind::number, 443},
    {"subject", schema::Kind::text, nullptr},
    {"check_expire", schema::Kind::number, 14},
    {"check_subject", schema::Kind::flag, true},
}};

inline constexpr int CERT_FETCH_TIMEOUT = 2;

static std::string utc_text(long long t) {
    std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    ::gmtime_r(&tt, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

Check& check(Check& c) {
    std::string hostname = schema::text(KEYS, c.conf, "hostname");
    int port = schema::port(KEYS, c.conf, "port");
    std::string subject = schema::text(KEYS, c.conf, "subject", hostname);
    double check_expire = *as_number(schema::number(KEYS, c.conf, "check_expire"));
    bool check_subject = schema::flag(KEYS, c.conf, "check_subject");
    std::string display = hostname + ":" + to_text(schema::value(KEYS, c.conf, "port"));

    platform::TlsPeer peer = platform::tls_peer_certificate(hostname, port, hostname, false, CERT_FETCH_TIMEOUT * 1000);
    if (peer.failure != platform::TlsFailure::none) {
        debug("cert", c.check, ":", peer.error);
        c.severity = SEVERITY_CRITICAL;
        c.add_message("no connection to " + display);
        return c;
    }

    platform::CertInfo cert;
    try {
        cert = platform::certificate_info(peer);
        if (!cert.subject_cn) throw Error("the subject has no common name");
        if (!cert.has_san) throw Error("no subjectAltName extension");
    } catch (const Error& e) {
        debug("cert", c.check, ":", e.what());
        c.severity = SEVERITY_CRITICAL;
        // frozen: see COMPATIBILITY.md
        c.add_message("couldnt decode cert from " + display);
        return c;
    }

    std::string sans = *cert.subject_cn + " ";
    for (size_t i = 0; i < cert.san_dns.size(); ++i) sans += (i ? " " : "") + cert.san_dns[i];

    c.add_item(CheckItem("cert_host", display, "", "", false));
    c.add_item(CheckItem("cert_subject", subject, "", "", false));
    c.add_item(CheckItem("cert_not_before", utc_text(cert.not_before), "", "", false));
    c.add_item(CheckItem("cert_not_after", utc_text(cert.not_after), "", "", false));
    c.add_item(CheckItem("cert_issuer", cert.issuer_text, "", "", false));
    c.add_item(CheckItem("cert_sans", sans, "", "", false));

    double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    double elapsed = now - static_cast<double>(cert.not_before);
    double remaining = static_cast<double>(cert.not_after) - now;
    auto whole_days = [](double seconds) { return static_cast<long long>(seconds / 86400); };
    long long days_left = whole_days(remaining);
    c.add_item(CheckItem("cert_days_left", days_left, "", "days", false));

    if (elapsed < 0) {
        c.severity = SEVERITY_CRITICAL;
        c.add_message("cert on " + display + " for " + subject + " not yet valid by " +
                      std::to_string(whole_days(elapsed)) + " days");
        return c;
    }
    if (remaining < check_expire * 86400) {
        c.severity = SEVERITY_CRITICAL;
        c.add_message("cert on " + display + " for " + subject + " expired by " + std::to_string(days_left) + " days");
        return c;
    }
    // Exact names only: a wildcard entry does not stand for the subject.
    if (check_subject && subject != *cert.subject_cn &&
        std::find(cert.san_dns.begin(), cert.san_dns.end(), subject) == cert.san_dns.end()) {
        c.severity = SEVERITY_CRITICAL;
        c.add_message("no match for subject/sans - " + display + " - " + subject);
        return c;
    }
    c.add_message("cert " + display + " - " + std::to_string(days_left) + " day(s) left - issuer " + cert.issuer_text +
                  " ");
    return c;
}

void doc() {
    hvk::out(R"HVK(# ------------------------------------------------------------------
# module cert : dates, issuer and names of a TLS certificate (not verified)
# ------------------------------------------------------------------
# conf.yml
cert:
  web_cert:
    hostname: www.example.invalid # host to connect to, also the name sent ; default localhost
    port: 443                     # default 443
    #subject: www.example.invalid # name the certificate must carry (common name or DNS alt name) ; default hostname
    #check_expire: 14             # fewer days left : CRITICAL ; default 14
    #check_subject: yes           # test the name ; default yes

# output
key                  mygroup.dev.vm1.cert.web_cert
module               cert
check                web_cert
message              cert www.example.invalid:443 - 67 day(s) left - issuer C=FR, O=My CA Organization, CN=My CA
cert_host            www.example.invalid:443
cert_subject         www.example.invalid
cert_not_before      2023-03-01 00:00:00
cert_not_after       2023-06-29 23:59:59
cert_issuer          C=FR, O=My CA Organization, CN=My CA
cert_sans            www.example.invalid www.example.invalid example.invalid
cert_days_left       67 days)HVK");
}

}  // namespace hvk::modules::cert
