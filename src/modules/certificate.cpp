#include <chrono>
#include <cmath>

#include "core/error.hpp"
#include "core/logger.hpp"
#include "modules/modules.hpp"
#include "platform/tls.hpp"
#include "core/value.hpp"

namespace hvk::modules::certificate {

inline constexpr int DEFAULT_CERT_WARNING = 7;
inline constexpr int DEFAULT_CERT_NOTICE = 30;

// The keys of a certificate check.
// name: the hostname when absent.
const schema::Table KEYS{"certificate", {
    {"hostname", schema::Kind::text, "localhost"},
    {"port", schema::Kind::number, 443},
    {"name", schema::Kind::text, nullptr},
    {"warning_in", schema::Kind::number, DEFAULT_CERT_WARNING},
    {"notice_in", schema::Kind::number, DEFAULT_CERT_NOTICE},
}};
inline constexpr int CERT_SOCKET_TIMEOUT = 3;

/// The last organizationName and the last commonName found across the
/// relative names, with placeholders when there is none.
json get_source_infos(const std::vector<platform::Rdn>& rdns) {
    json infos = json::object();
    infos["organizationName"] = "<no organization name>";
    infos["commonName"] = "<no common name>";
    for (const auto& rdn : rdns)
        for (const auto& [attr, value] : rdn)
            if (attr == "organizationName" || attr == "commonName") infos[attr] = value;
    return infos;
}

/// A positive duration as "2 days, 3:04:05.123456": days only when there is
/// at least one, microseconds only when there are some.
std::string format_duration(long long micros) {
    long long seconds = micros / 1000000, us = micros % 1000000;
    long long days = seconds / 86400, rest = seconds % 86400;
    char buf[64];
    std::string text;
    if (days) text = std::to_string(days) + (days == 1 ? " day, " : " days, ");
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", rest / 3600, rest / 60 % 60, rest % 60);
    text += buf;
    if (us) {
        std::snprintf(buf, sizeof buf, ".%06lld", us);
        text += buf;
    }
    return text;
}

/// Whole days left: the remaining time rounded to the nearest second (half to
/// even), then truncated to days.
long long days_left(long long not_after, long long now_us) {
    double remaining = std::nearbyint(static_cast<double>(not_after * 1000000 - now_us) / 1e6);
    return static_cast<long long>(remaining) / 86400;
}

static long long whole_days_key(const json& conf, const std::string& key) {
    const json def = KEYS.declared(key).def;
    return as_integer(schema::value(KEYS, conf, key)).value_or(def.get<long long>());
}

Check& check(Check& c) {
    std::string hostname = schema::text(KEYS, c.conf, "hostname");
    int port = schema::port(KEYS, c.conf, "port");
    std::string name = schema::text(KEYS, c.conf, "name", hostname);
    long long warning_in = whole_days_key(c.conf, "warning_in");
    long long notice_in = whole_days_key(c.conf, "notice_in");
    std::string display = hostname + ":" + to_text(schema::value(KEYS, c.conf, "port"));

    c.add_item(CheckItem("certificate_host", display, "", "", false));
    c.add_item(CheckItem("certificate_name", name, "", "", false));

    platform::TlsPeer peer = platform::tls_peer_certificate(hostname, port, name, true, CERT_SOCKET_TIMEOUT * 1000);
    if (peer.failure != platform::TlsFailure::none) {
        debug("certificate", c.check, ":", peer.error);
        c.severity = SEVERITY_CRITICAL;
        switch (peer.failure) {
            case platform::TlsFailure::refused: c.add_message("no connection to " + display); break;
            case platform::TlsFailure::tls: c.add_message("no ssl connection to " + display); break;
            case platform::TlsFailure::timed_out: c.add_message("timeout to " + display); break;
            case platform::TlsFailure::no_certificate: c.add_message("no certificate found for " + display); break;
            default: c.add_message("couldn't get peer cert from " + display); break;
        }
        return c;
    }

    platform::CertInfo cert = platform::certificate_info(peer);
    json issuer = get_source_infos(cert.issuer);
    json subject = get_source_infos(cert.subject);
    long long now_us = std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();

    // The verified handshake has already refused a certificate outside its
    // validity; these catch a boundary passing since then.
    bool valid = true;
    if (now_us > cert.not_after * 1000000) {
        valid = false;
        c.severity = SEVERITY_CRITICAL;
        c.add_message("cert for " + name + " on host " + display + " - certificate expired by " +
                      format_duration(now_us - cert.not_after * 1000000));
    } else if (now_us < cert.not_before * 1000000) {
        valid = false;
        c.severity = SEVERITY_CRITICAL;
        c.add_message("cert for " + name + " host " + display + " - certificate not yet valid (will be valid in " +
                      format_duration(cert.not_before * 1000000 - now_us) + ")");
    }

    long long days = days_left(cert.not_after, now_us);
    c.add_item(CheckItem("certificate_days", days, "", "days"));
    if (valid) {
        if (days < warning_in) c.severity = SEVERITY_WARNING;
        else if (days < notice_in) c.severity = SEVERITY_NOTICE;
        else c.severity = SEVERITY_NONE;
    }
    c.add_item(CheckItem("certificate_issuer", issuer["organizationName"]));
    c.add_item(CheckItem("certificate_subject", subject["commonName"]));
    c.add_message(std::to_string(days) + " day(s) left for SSL certificate " + name + " on " + display + " ");
    return c;
}

void doc() {
    hvk::out(R"HVK(# ------------------------------------------------------------------
# module certificate : days left of a verified TLS certificate
# ------------------------------------------------------------------
# conf.yml
certificate:
  web_cert:
    hostname: www.example.invalid # host to connect to ; default localhost
    port: 443                     # default 443
    #name: www.example.invalid    # name sent and verified in the handshake ; default hostname
    #warning_in: 7                # fewer days left : WARNING ; default 7
    #notice_in: 30                # fewer days left : NOTICE ; default 30

# a certificate that does not verify (expired, self-signed, wrong name) : CRITICAL no ssl connection

# output
key                  mygroup.dev.vm1.certificate.web_cert
module               certificate
check                web_cert
message              75 day(s) left for SSL certificate www.example.invalid on www.example.invalid:443
certificate_host     www.example.invalid:443
certificate_name     www.example.invalid
certificate_days     75 days
certificate_issuer   My CA Organization
certificate_subject  www.example.invalid)HVK");
}

}  // namespace hvk::modules::certificate
