// The command line: parsed into ARGS, plus three questions about the module
// names given on it.
#pragma once

#include <string>
#include <vector>

#include "core/globals.hpp"

namespace hvk {

/// Parses the words after the program name. On a usage error prints the usage
/// and the error on standard error and exits with status 2; -h/--help prints
/// the help on standard output and exits with status 0.
json parse_arguments(const std::vector<std::string>& words);

/// Where parse_arguments would print and exit: the status (0 for the help, 2
/// for a usage error) and the text it would print.
struct ArgumentsExit {
    int status;
    std::string text;
};
/// parse_arguments without printing or exiting: throws ArgumentsExit instead.
json try_parse_arguments(const std::vector<std::string>& words);

bool is_module_allowed_in_args(const std::string& module);
bool is_module_alone_in_args(const std::string& module);
std::vector<std::string> get_invalid_modules_in_args();

}  // namespace hvk
