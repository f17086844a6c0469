// TLS client handshakes (OpenSSL) and X.509 certificate reading.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct x509_st;  // OpenSSL's X509

namespace hvk::platform {

/// One relative name of a distinguished name: (long attribute name, value) pairs.
using Rdn = std::vector<std::pair<std::string, std::string>>;

/// What the agent reads from an X.509 certificate.
struct CertInfo {
    long long not_before = 0;  // Unix time (UTC)
    long long not_after = 0;
    std::string issuer_text;  // RFC 2253 form: "CN=Test CA,O=Acme"
    std::vector<Rdn> issuer;
    std::vector<Rdn> subject;
    std::optional<std::string> subject_cn;  // the first commonName of the subject
    bool has_san = false;                   // a subjectAltName extension is present
    std::vector<std::string> san_dns;       // its DNS names, in order
};

enum class TlsFailure { none, refused, tls, timed_out, other, no_certificate };

struct TlsPeer {
    TlsFailure failure = TlsFailure::none;
    std::string error;  // why it failed, for debug lines
    std::shared_ptr<x509_st> certificate;  // the peer's certificate, as the handshake decoded it
};

/// Connects to host:port within timeout_ms, then performs a TLS client
/// handshake in which every wait is bounded by timeout_ms, and returns the
/// peer's certificate. server_name is sent as SNI (not when it is an IP
/// address). With verify, the chain is checked against the default trust
/// store (SSL_CERT_FILE / SSL_CERT_DIR honoured), with the validity period and
/// server_name (host name, or IP address) against the certificate.
TlsPeer tls_peer_certificate(const std::string& host, int port, const std::string& server_name, bool verify,
                             int timeout_ms);

/// Reads the peer's certificate; throws Error when it cannot be read.
CertInfo certificate_info(const TlsPeer& peer);

/// Reads a PEM certificate; throws Error when it cannot be decoded.
CertInfo parse_pem_certificate(const std::string& pem);

/// Reads a decoded certificate; throws Error when a part cannot be read.
CertInfo certificate_info_of(const x509_st* cert);

/// The MD5 digest of text in lower-case hex.
std::string md5_hex(const std::string& text);

/// Makes an OpenSSL SSL_CTX (given untyped, as libcurl hands it over) use the
/// pass's shared trust store: the system's (its hashed directory where there
/// is one, else its bundle), or SSL_CERT_FILE / SSL_CERT_DIR when set.
void tls_default_verify_paths(void* ssl_ctx);

/// True when text is an IPv4 or IPv6 address literal.
bool is_ip_literal(const std::string& text);

}  // namespace hvk::platform
