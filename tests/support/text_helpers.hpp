// Text readers the tests share, and the skip rule of the tests that need a
// real server. Include this header instead of writing a local copy.
#pragma once

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "core/error.hpp"

namespace hvk::test {

/// True when part occurs in text.
inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

/// How many times what occurs in text, overlapping occurrences included.
inline size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

/// The message of the hvk::Error that f throws, or "(no error)". Any other
/// exception goes through and fails the test.
inline std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.what();
    }
    return "(no error)";
}

/// True when the suite runs with HVK_TEST_REQUIRE_SERVERS=1: a missing server
/// then fails the test instead of skipping it.
inline bool servers_required() {
    const char* v = std::getenv("HVK_TEST_REQUIRE_SERVERS");
    return v && std::string(v) == "1";
}

}  // namespace hvk::test

/// Skips the test when available is false (fails it when the servers are
/// required), naming what is missing.
#define HVK_SKIP_UNLESS_SERVER(available, missing, skip_reason)                \
    do {                                                                       \
        if (!(available)) {                                                    \
            if (hvk::test::servers_required()) FAIL() << (missing);            \
            GTEST_SKIP() << (skip_reason);                                     \
        }                                                                      \
    } while (0)
