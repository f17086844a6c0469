// The command line: the input is split at NUL bytes into words. The parser
// answers a map of options, or what it would print before exiting (help or a
// usage error), never anything else.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "config/args.hpp"
#include "fuzz_common.hpp"

using hvk::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> words;
    std::string word;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            words.push_back(word);
            word.clear();
        } else {
            word.push_back(static_cast<char>(data[i]));
        }
    }
    if (size > 0) words.push_back(word);

    json parsed;
    try {
        parsed = hvk::try_parse_arguments(words);
    } catch (const hvk::ArgumentsExit& e) {
        if (e.status != 0 && e.status != 2) hvk::fuzz::finding("unexpected exit status " + std::to_string(e.status));
        if (e.text.empty()) hvk::fuzz::finding("an exit without a text");
        return 0;
    } catch (const std::exception& e) {
        hvk::fuzz::finding(std::string("the parser threw: ") + e.what());
    }
    if (!parsed.is_object()) hvk::fuzz::finding("the parsed arguments are not a map", parsed.dump());

    // The questions the run asks about the modules named on the line; without
    // the debug flags, whose printouts would only slow the run.
    parsed.erase("debug");
    parsed.erase("debug2");
    hvk::ARGS = parsed;
    hvk::is_module_allowed_in_args("cpu");
    hvk::is_module_alone_in_args("disk");
    hvk::get_invalid_modules_in_args();
    hvk::ARGS = json::object();
    return 0;
}
