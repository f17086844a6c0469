// Small readers of checks and captured output shared by the unit tests.
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/check.hpp"
#include "core/error.hpp"
#include "core/globals.hpp"
#include "engine/pass.hpp"
#include "engine/persist.hpp"
#include "support.hpp"
#include "text_helpers.hpp"
#include <memory>

namespace hvk::test {

/// The pass fixture: every unit's pass state reset before and after each
/// test, with a state file in a fresh home.
class EngineFixture : public ::testing::Test {
protected:
    TempDir dir;
    std::unique_ptr<Persist> store;
    void SetUp() override {
        reset_pass_state();
        CONF["global"] = json::object();
        store = std::make_unique<Persist>(dir.file("persist.json"));
        PERSIST = store.get();
    }
    void TearDown() override { reset_pass_state(); }
};

/// The value of the data point name, or null when the check has none.
inline json item_value(const Check& c, const std::string& name) {
    for (const auto& i : c.checkitems)
        if (i.name == name) return i.value;
    return nullptr;
}

/// The data point names of a check, in order.
inline std::vector<std::string> item_names(const Check& c) {
    std::vector<std::string> names;
    for (const auto& i : c.checkitems) names.push_back(i.name);
    return names;
}

/// What f writes on standard output.
inline std::string capture(const std::function<void()>& f) {
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

/// The keys of a JSON object, in order.
inline std::vector<std::string> keys_of(const json& j) {
    std::vector<std::string> k;
    for (auto it = j.begin(); it != j.end(); ++it) k.push_back(it.key());
    return k;
}

/// The message of the hvk::Error that f throws (error_of under its older name).
inline std::string error_message(const std::function<void()>& f) { return error_of(f); }

/// True when text begins with head.
inline bool begins_with(const std::string& text, const std::string& head) { return text.rfind(head, 0) == 0; }

/// f(t) with t the current second, run again (five times at most) when the
/// clock ticked while it ran: what f returns was computed by code that read
/// the same second t, so the test may compare seconds with t exactly.
template <class F>
auto in_one_second(F f) -> decltype(f(0LL)) {
    for (int attempt = 0;; ++attempt) {
        const long long t = static_cast<long long>(std::time(nullptr));
        auto result = f(t);
        if (static_cast<long long>(std::time(nullptr)) == t || attempt == 4) return result;
    }
}

}  // namespace hvk::test
