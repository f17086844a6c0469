#include "platform/tls.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <csignal>
#include <sys/stat.h>

#include "core/error.hpp"
#include "platform/dynlib.hpp"
#include "platform/tcp.hpp"

namespace hvk::platform {

namespace {

// OpenSSL is loaded by the first handshake or certificate read rather than
// linked: loading libssl and libcrypto is most of the agent's start-up time,
// and most passes never use them. libssl brings libcrypto with it, and its
// handle resolves the symbols of both.
#define HVK_OPENSSL_FUNCTIONS(X)                                                                                    \
    X(SSL_CTX_new) X(SSL_CTX_free) X(SSL_CTX_set_verify) X(SSL_new) X(SSL_free) \
    X(SSL_set_fd) X(SSL_ctrl) X(SSL_get0_param) X(SSL_connect) X(SSL_get_error) X(SSL_get_verify_result)            \
    X(SSL_get1_peer_certificate) X(SSL_shutdown) X(TLS_client_method) X(X509_free) X(X509_verify_cert_error_string) \
    X(X509_VERIFY_PARAM_set_hostflags) X(X509_VERIFY_PARAM_set1_ip_asc) X(X509_VERIFY_PARAM_set1_host)              \
    X(X509_get0_notBefore) X(X509_get0_notAfter) X(X509_get_issuer_name) X(X509_get_subject_name)                   \
    X(X509_NAME_get_index_by_NID) X(X509_NAME_get_entry) X(X509_NAME_entry_count) X(X509_NAME_ENTRY_get_object)     \
    X(X509_NAME_ENTRY_get_data) X(X509_NAME_ENTRY_set) X(X509_NAME_print_ex) X(X509_get_ext_d2i) X(BIO_new)         \
    X(BIO_s_mem) X(BIO_new_mem_buf) X(BIO_free_all) X(BIO_ctrl) X(PEM_read_bio_X509)          \
    X(ERR_peek_last_error) X(ERR_error_string_n) X(ERR_clear_error) X(ASN1_TIME_to_tm) X(ASN1_STRING_to_UTF8)       \
    X(CRYPTO_free) X(OBJ_obj2txt) X(GENERAL_NAMES_free) X(OPENSSL_sk_num) X(OPENSSL_sk_value) X(EVP_Digest)         \
    X(EVP_md5) X(X509_STORE_new) X(X509_STORE_free) X(X509_STORE_load_file) X(X509_STORE_load_path)                 \
    X(SSL_CTX_set1_cert_store) X(X509_get_default_cert_file) X(X509_get_default_cert_dir)                           \
    X(X509_get_default_cert_file_env) X(X509_get_default_cert_dir_env)

struct OpenSsl {
    std::string error;  // why the library could not be loaded; empty when it was
#define HVK_OPENSSL_MEMBER(f) decltype(&::f) f = nullptr;
    HVK_OPENSSL_FUNCTIONS(HVK_OPENSSL_MEMBER)
#undef HVK_OPENSSL_MEMBER
};

const OpenSsl& openssl() {
    static const OpenSsl api = [] {
        OpenSsl a;
        SharedLibrary lib("libssl.so.3");
#define HVK_OPENSSL_BIND(f) lib.bind(#f, a.f);
        HVK_OPENSSL_FUNCTIONS(HVK_OPENSSL_BIND)
#undef HVK_OPENSSL_BIND
        a.error = lib.error();
        return a;
    }();
    return api;
}

// For the callers that throw: the library, or why it is missing.
const OpenSsl& openssl_or_throw() {
    const OpenSsl& o = openssl();
    if (!o.error.empty()) throw Error(o.error);
    return o;
}

struct Free {
    void operator()(SSL_CTX* p) const { openssl().SSL_CTX_free(p); }
    void operator()(SSL* p) const { openssl().SSL_free(p); }
    void operator()(X509* p) const { openssl().X509_free(p); }
    void operator()(BIO* p) const { openssl().BIO_free_all(p); }
    void operator()(GENERAL_NAMES* p) const { openssl().GENERAL_NAMES_free(p); }
    void operator()(X509_STORE* p) const { openssl().X509_STORE_free(p); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, Free>;
using SslPtr = std::unique_ptr<SSL, Free>;
using X509Ptr = std::unique_ptr<X509, Free>;
using BioPtr = std::unique_ptr<BIO, Free>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Free>;
using StorePtr = std::unique_ptr<X509_STORE, Free>;

// The trust store of the whole pass. Building it from the system's bundle
// parses every authority it holds (about 150 of them) and costs more than a
// whole pass of other checks, so it is built once and shared by every
// verifying handshake, the checks' and libcurl's alike. Where a hashed
// directory is available it is used alone: it is searched lazily, for the
// issuers a chain actually names, and holds the same authorities as the
// bundle on a stock system. SSL_CERT_FILE and SSL_CERT_DIR replace the
// defaults as they do for OpenSSL itself; the store is built again when they
// change, as they may between the handshakes of one process.
class TrustStore {
public:
    void apply(SSL_CTX* ctx) {
        const OpenSsl& o = openssl();
        const char* file = std::getenv(o.X509_get_default_cert_file_env());
        const char* dir = std::getenv(o.X509_get_default_cert_dir_env());
        std::string key = std::string(file ? "1" : "0") + (file ? file : "") + '\0' + (dir ? "1" : "0") + (dir ? dir : "");
        std::lock_guard<std::mutex> lock(mutex_);
        if (!store_ || key != key_) {
            store_ = build(o, file, dir);
            key_ = std::move(key);
        }
        if (store_) o.SSL_CTX_set1_cert_store(ctx, store_.get());  // takes its own reference
    }

private:
    static StorePtr build(const OpenSsl& o, const char* file, const char* dir) {
        StorePtr store(o.X509_STORE_new());
        if (!store) return store;
        std::string dirs = dir ? dir : o.X509_get_default_cert_dir();
        struct stat st {};
        bool have_dir = dir || (::stat(dirs.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
        // Missing or unreadable places trust nothing more, as with OpenSSL's
        // own defaults: the handshake then fails to verify.
        if (file || !have_dir) o.X509_STORE_load_file(store.get(), file ? file : o.X509_get_default_cert_file());
        if (have_dir) o.X509_STORE_load_path(store.get(), dirs.c_str());
        o.ERR_clear_error();
        return store;
    }

    std::mutex mutex_;
    std::string key_;
    StorePtr store_;
};

TrustStore& trust_store() {
    static TrustStore* store = new TrustStore;  // outlives every handshake, including at exit
    return *store;
}

// OpenSSL writes to the socket with plain write(): a peer that resets the
// connection would raise SIGPIPE and end the whole pass. The signal is held
// back while TLS runs and a pending one is discarded before it is let through.
class SigpipeGuard {
public:
    SigpipeGuard() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    }
    ~SigpipeGuard() {
        if (!was_pending_) {
            sigset_t pending;
            sigpending(&pending);
            if (sigismember(&pending, SIGPIPE) == 1) {
                timespec zero{0, 0};
                while (sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
                }
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

private:
    sigset_t pipe_, old_;
    bool was_pending_ = false;
};

std::string ssl_error_text() {
    const OpenSsl& o = openssl();
    unsigned long e = o.ERR_peek_last_error();
    if (!e) return "TLS error";
    char buf[256];
    o.ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

std::string bio_text(BIO* bio) {
    char* data = nullptr;
    long len = openssl().BIO_ctrl(bio, BIO_CTRL_INFO, 0, &data);
    return len > 0 ? std::string(data, static_cast<size_t>(len)) : std::string();
}

// Runs SSL_connect on a non-blocking socket; every wait is bounded by timeout_ms.
TlsFailure handshake(SSL* ssl, int fd, int timeout_ms, std::string& error) {
    const OpenSsl& o = openssl();
    while (true) {
        o.ERR_clear_error();
        errno = 0;
        int rc = o.SSL_connect(ssl);
        if (rc == 1) return TlsFailure::none;
        int err = o.SSL_get_error(ssl, rc);
        short events = 0;
        if (err == SSL_ERROR_WANT_READ) events = POLLIN;
        else if (err == SSL_ERROR_WANT_WRITE) events = POLLOUT;
        if (events) {
            pollfd pfd{fd, events, 0};
            int prc;
            do prc = ::poll(&pfd, 1, timeout_ms);
            while (prc < 0 && errno == EINTR);
            if (prc == 0) {
                error = "handshake timed out";
                return TlsFailure::timed_out;
            }
            if (prc < 0) {
                error = std::strerror(errno);
                return TlsFailure::other;
            }
            continue;
        }
        if (err == SSL_ERROR_SSL) {
            long vr = o.SSL_get_verify_result(ssl);
            error = vr != X509_V_OK ? std::string("certificate verify failed: ") + o.X509_verify_cert_error_string(vr)
                                    : ssl_error_text();
            return TlsFailure::tls;
        }
        if (err == SSL_ERROR_SYSCALL && errno != 0) {
            // A reset or a broken pipe is a network failure, not a TLS one.
            error = std::strerror(errno);
            return TlsFailure::other;
        }
        // The peer closed the connection in the middle of the handshake.
        error = "EOF occurred in violation of protocol";
        return TlsFailure::tls;
    }
}

long long utc_seconds(const ASN1_TIME* t) {
    std::tm tm{};
    if (!t || openssl().ASN1_TIME_to_tm(t, &tm) != 1) throw Error("cannot read a certificate validity date");
    return static_cast<long long>(::timegm(&tm));
}

std::string utf8_of(const ASN1_STRING* s) {
    unsigned char* out = nullptr;
    const OpenSsl& o = openssl();
    int len = o.ASN1_STRING_to_UTF8(&out, s);
    if (len < 0) throw Error("cannot read a certificate name");
    std::string text(reinterpret_cast<char*>(out), static_cast<size_t>(len));
    o.CRYPTO_free(out, OPENSSL_FILE, OPENSSL_LINE);
    return text;
}

std::vector<Rdn> rdns_of(const X509_NAME* name) {
    const OpenSsl& o = openssl();
    std::vector<Rdn> rdns;
    int last_set = -1;
    for (int i = 0; i < o.X509_NAME_entry_count(name); ++i) {
        const X509_NAME_ENTRY* e = o.X509_NAME_get_entry(name, i);
        char attr[128];
        o.OBJ_obj2txt(attr, sizeof attr, o.X509_NAME_ENTRY_get_object(e), 0);
        int set = o.X509_NAME_ENTRY_set(e);
        if (rdns.empty() || set != last_set) rdns.emplace_back();
        last_set = set;
        rdns.back().emplace_back(attr, utf8_of(o.X509_NAME_ENTRY_get_data(e)));
    }
    return rdns;
}

std::string name_text(const X509_NAME* name) {
    const OpenSsl& o = openssl();
    BioPtr bio(o.BIO_new(o.BIO_s_mem()));
    // RFC 2253 order and escaping, but UTF-8 kept as it is rather than as \XX.
    o.X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
    return bio_text(bio.get());
}

}  // namespace

bool is_ip_literal(const std::string& text) {
    unsigned char buf[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, text.c_str(), buf) == 1 || ::inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

TlsPeer tls_peer_certificate(const std::string& host, int port, const std::string& server_name, bool verify,
                             int timeout_ms) {
    TlsPeer peer;
    auto fail = [&peer](TlsFailure f, std::string why) {
        peer.failure = f;
        peer.error = std::move(why);
        return std::move(peer);
    };
    if (verify && server_name.empty()) return fail(TlsFailure::other, "empty server name");

    Connection cx = tcp_connect(host, port, timeout_ms, false);
    switch (cx.failure) {
        case ConnectFailure::none: break;
        case ConnectFailure::refused: return fail(TlsFailure::refused, cx.error);
        case ConnectFailure::timed_out: return fail(TlsFailure::timed_out, cx.error);
        default: return fail(TlsFailure::other, cx.error);
    }

    const OpenSsl& o = openssl();
    if (!o.error.empty()) return fail(TlsFailure::other, o.error);
    CtxPtr ctx(o.SSL_CTX_new(o.TLS_client_method()));
    if (!ctx) return fail(TlsFailure::tls, ssl_error_text());
    if (verify) {
        trust_store().apply(ctx.get());
        o.SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    } else {
        o.SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    }
    SslPtr ssl(o.SSL_new(ctx.get()));
    if (!ssl || o.SSL_set_fd(ssl.get(), cx.fd.get()) != 1) return fail(TlsFailure::tls, ssl_error_text());

    // Server name indication carries host names only (RFC 6066).
    bool ip = is_ip_literal(server_name);
    if (!server_name.empty() && !ip)
        o.SSL_ctrl(ssl.get(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                   const_cast<char*>(server_name.c_str()));
    if (verify) {
        X509_VERIFY_PARAM* param = o.SSL_get0_param(ssl.get());
        o.X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        int ok = ip ? o.X509_VERIFY_PARAM_set1_ip_asc(param, server_name.c_str())
                    : o.X509_VERIFY_PARAM_set1_host(param, server_name.c_str(), 0);
        if (ok != 1) return fail(TlsFailure::tls, "cannot check the name " + server_name);
    }

    SigpipeGuard no_sigpipe;
    std::string why;
    TlsFailure f = handshake(ssl.get(), cx.fd.get(), timeout_ms, why);
    if (f != TlsFailure::none) return fail(f, why);

    X509Ptr cert(o.SSL_get1_peer_certificate(ssl.get()));
    o.SSL_shutdown(ssl.get());  // one close_notify, not waited for
    if (!cert) return fail(TlsFailure::no_certificate, "the server sent no certificate");
    peer.certificate = std::shared_ptr<X509>(cert.release(), Free());
    return peer;
}

CertInfo certificate_info(const TlsPeer& peer) {
    if (!peer.certificate) throw Error("cannot decode the certificate : no certificate");
    return certificate_info_of(peer.certificate.get());
}

CertInfo parse_pem_certificate(const std::string& pem) {
    const OpenSsl& o = openssl_or_throw();
    BioPtr bio(o.BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    X509Ptr cert(bio ? o.PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!cert) throw Error("cannot decode the certificate : " + ssl_error_text());
    return certificate_info_of(cert.get());
}

CertInfo certificate_info_of(const X509* x509) {
    const OpenSsl& o = openssl_or_throw();
    X509* cert = const_cast<X509*>(x509);  // the reading functions below take it non-const in places
    CertInfo info;
    info.not_before = utc_seconds(o.X509_get0_notBefore(cert));
    info.not_after = utc_seconds(o.X509_get0_notAfter(cert));
    const X509_NAME* issuer = o.X509_get_issuer_name(cert);
    const X509_NAME* subject = o.X509_get_subject_name(cert);
    info.issuer_text = name_text(issuer);
    info.issuer = rdns_of(issuer);
    info.subject = rdns_of(subject);
    int cn = o.X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (cn >= 0) info.subject_cn = utf8_of(o.X509_NAME_ENTRY_get_data(o.X509_NAME_get_entry(subject, cn)));

    int crit = 0;
    NamesPtr sans(static_cast<GENERAL_NAMES*>(o.X509_get_ext_d2i(cert, NID_subject_alt_name, &crit, nullptr)));
    if (!sans && crit == -2) throw Error("cannot decode the certificate : duplicate subjectAltName extensions");
    if (!sans && crit >= 0) throw Error("cannot decode the certificate : bad subjectAltName extension");
    if (sans) {
        info.has_san = true;
        for (int i = 0; i < o.OPENSSL_sk_num(reinterpret_cast<const OPENSSL_STACK*>(sans.get())); ++i) {
            auto g = static_cast<const GENERAL_NAME*>(
                o.OPENSSL_sk_value(reinterpret_cast<const OPENSSL_STACK*>(sans.get()), i));
            if (g->type == GEN_DNS) info.san_dns.push_back(utf8_of(g->d.dNSName));
        }
    }
    return info;
}

std::string md5_hex(const std::string& text) {
    const OpenSsl& o = openssl_or_throw();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    o.EVP_Digest(text.data(), text.size(), digest, &len, o.EVP_md5(), nullptr);
    static const char* const hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

void tls_default_verify_paths(void* ssl_ctx) {
    if (openssl().error.empty()) trust_store().apply(static_cast<SSL_CTX*>(ssl_ctx));
}

}  // namespace hvk::platform
