// The one error type of the agent. Platform functions and key readers throw it
// with a message fit for an operator; the check pipeline turns it into a
// CRITICAL check.
#pragma once

#include <stdexcept>
#include <string>

namespace hvk {

struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

/// "what: strerror(errno)" as an Error, for failed system calls.
[[noreturn]] void throw_errno(const std::string& what, int err);

}  // namespace hvk
