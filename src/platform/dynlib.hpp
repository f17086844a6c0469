// Shared libraries loaded at run time by their first user, so that passes
// which never need them do not pay for loading them.
#pragma once

#include <dlfcn.h>
#include <string>

namespace hvk::platform {

class SharedLibrary {
public:
    /// Loads soname; on failure error() tells why. The library stays loaded
    /// until the process ends.
    explicit SharedLibrary(const char* soname) : name_(soname) {
        // Lazy binding: libcurl brings a dozen libraries (LDAP, Kerberos,
        // SSH, HTTP/2...) whose imports a pass mostly never calls; resolving
        // them all up front cost more than the request itself.
        handle_ = dlopen(soname, RTLD_LAZY | RTLD_LOCAL);
        if (!handle_) {
            const char* why = dlerror();
            error_ = std::string("cannot load ") + soname + " : " + (why ? why : "unknown error");
        }
    }

    /// Resolves symbol into fn; the first missing symbol is kept in error().
    template <typename F>
    void bind(const char* symbol, F& fn) {
        fn = handle_ ? reinterpret_cast<F>(dlsym(handle_, symbol)) : nullptr;
        if (!fn && error_.empty()) error_ = std::string("cannot find ") + symbol + " in " + name_;
    }

    const std::string& error() const { return error_; }

private:
    std::string name_;
    void* handle_ = nullptr;
    std::string error_;
};

}  // namespace hvk::platform

// A library's functions as one typed table: LIST(X) names each as
// X(member, symbol); the members take the symbol's own type from its header,
// so a wrong signature cannot compile.
#define HVK_DYNLIB_MEMBER(member, symbol) decltype(&::symbol) member = nullptr;
#define HVK_DYNLIB_BIND(member, symbol) lib.bind(#symbol, api.member);
