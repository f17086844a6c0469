// What the parser makes of a command line, and the three questions about the
// module list. Usage errors and the help end the process, so they are tested
// on the real binary (e2e_args).
#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>

#include "config/args.hpp"
#include "core/globals.hpp"
#include "engine/map.hpp"
#include "support.hpp"

using hvk::json;

namespace {

/// Standard output of `body`, captured at the descriptor level since the
/// console writer goes straight to descriptor 1.
template <typename F>
std::string capture_stdout(F body) {
    std::FILE* tmp = std::tmpfile();
    int saved = ::dup(STDOUT_FILENO);
    ::dup2(::fileno(tmp), STDOUT_FILENO);
    body();
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    std::string text;
    std::rewind(tmp);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, tmp)) > 0) text.append(buf, n);
    std::fclose(tmp);
    return text;
}

/// Sets ARGS from a command line for one test and puts the old value back.
struct ArgsFrom {
    json saved = hvk::ARGS;
    explicit ArgsFrom(const std::vector<std::string>& words) { hvk::ARGS = hvk::parse_arguments(words); }
    ~ArgsFrom() { hvk::ARGS = saved; }
};

}  // namespace

TEST(Args, no_arguments_gives_every_default_in_definition_order) {
    json a = hvk::parse_arguments({});
    json expected = json::parse(R"({
        "version": false, "short": false, "cron": false, "modules": [[]],
        "check": null, "conf": null, "report": false, "persist": false,
        "listmodules": false, "available": false, "pager_enable": false,
        "pager_test": false, "no_pager_rate_limit": false, "pager": null,
        "nopersist": false, "checkconfig": false, "debug": false, "debug2": false,
        "devmode": false, "template": false, "doc": null, "status": false})");
    EXPECT_EQ(a.dump(), expected.dump());  // dump() compares the key order too
}

struct ParseCase {
    std::vector<std::string> words;
    const char* expected;  // the keys that must hold these values
};

void PrintTo(const ParseCase& c, std::ostream* os) {
    *os << "[";
    for (size_t i = 0; i < c.words.size(); ++i) *os << (i ? " " : "") << c.words[i];
    *os << "]";
}

class ParseResult : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseResult, gives_the_values_argparse_gives) {
    const ParseCase& c = GetParam();
    json a = hvk::parse_arguments(c.words);
    json expected = json::parse(c.expected);
    for (auto it = expected.begin(); it != expected.end(); ++it)
        EXPECT_EQ(a.at(it.key()), it.value()) << "key " << it.key() << " in " << a.dump();
}

INSTANTIATE_TEST_SUITE_P(
    Args, ParseResult,
    ::testing::Values(
        // --pager takes every following word that is not an option.
        ParseCase{{"load", "--pager", "teams", "load"}, R"({"modules": [["load"]], "pager": [["teams", "load"]]})"},
        ParseCase{{"--pager"}, R"({"pager": [[]], "modules": [[]]})"},
        ParseCase{{"--pager", "--debug"}, R"({"pager": [[]], "debug": true})"},
        ParseCase{{"--pager", "a", "--pager", "b", "c"}, R"({"pager": [["a"], ["b", "c"]]})"},
        ParseCase{{"--pager=x", "--pager="}, R"({"pager": [["x"], [""]]})"},
        // A module given twice is two entries.
        ParseCase{{"load", "load"}, R"({"modules": [["load", "load"]]})"},
        ParseCase{{"--debug", "load", "cpu"}, R"({"modules": [["load", "cpu"]], "debug": true})"},
        ParseCase{{"load", "cpu", "--short"}, R"({"modules": [["load", "cpu"]], "short": true})"},
        // Last occurrence wins, in both spellings.
        ParseCase{{"--check", "a", "--check", "b"}, R"({"check": "b"})"},
        ParseCase{{"--check=a", "--conf", "/tmp/x.yml", "--doc", "load"},
                  R"({"check": "a", "conf": "/tmp/x.yml", "doc": "load"})"},
        ParseCase{{"--check", "x=y"}, R"({"check": "x=y"})"},
        ParseCase{{"--check="}, R"({"check": ""})"},
        // Exact names win over the longer names they begin.
        ParseCase{{"--check", "x"}, R"({"check": "x", "checkconfig": false})"},
        ParseCase{{"--debug"}, R"({"debug": true, "debug2": false})"},
        ParseCase{{"--pager", "x"}, R"({"pager": [["x"]], "pager_enable": false, "pager_test": false})"},
        // Unique prefixes, with a value too.
        ParseCase{{"--con", "c.yml"}, R"({"conf": "c.yml"})"},
        ParseCase{{"--do=cpu"}, R"({"doc": "cpu"})"},
        ParseCase{{"--listm"}, R"({"listmodules": true})"},
        ParseCase{{"--no-p"}, R"({"no_pager_rate_limit": true})"},
        ParseCase{{"--pager_t"}, R"({"pager_test": true, "pager": null})"},
        ParseCase{{"--no-pager-rate-limit", "--nopersist", "--devmode", "--template"},
                  R"({"no_pager_rate_limit": true, "nopersist": true, "devmode": true, "template": true})"},
        ParseCase{{"--cron", "--report", "--persist", "--available", "--pager_enable"},
                  R"({"cron": true, "report": true, "persist": true, "available": true, "pager_enable": true})"},
        // Short flags, alone and clustered.
        ParseCase{{"-v"}, R"({"version": true, "short": false})"},
        ParseCase{{"-vs"}, R"({"version": true, "short": true})"},
        ParseCase{{"-ssv"}, R"({"version": true, "short": true})"},
        // Words after "--" are arguments, even those that look like options.
        ParseCase{{"--", "--debug"}, R"({"modules": [["--debug"]], "debug": false})"},
        ParseCase{{"--pager", "--", "load"}, R"({"pager": [[]], "modules": [["load"]]})"},
        // A negative number or a word with a blank is an argument.
        ParseCase{{"--check", "-5"}, R"({"check": "-5"})"},
        ParseCase{{"--check", "-x y"}, R"({"check": "-x y"})"},
        ParseCase{{"-"}, R"({"modules": [["-"]]})"},
        // argparse drops the first "--" even when it is the option's own value.
        ParseCase{{"--check=--"}, R"({"check": []})"},
        ParseCase{{"--pager=--"}, R"({"pager": [[]]})"}));

TEST(Args, every_option_answers_to_its_shortest_unique_prefix) {
    const std::vector<std::pair<std::string, std::string>> shortest = {
        {"--vers", "version"},        {"--sh", "short"},           {"--cr", "cron"},
        {"--rep", "report"},          {"--pers", "persist"},       {"--l", "listmodules"},
        {"--a", "available"},         {"--pager_e", "pager_enable"}, {"--pager_t", "pager_test"},
        {"--no-", "no_pager_rate_limit"}, {"--nop", "nopersist"}, {"--checkc", "checkconfig"},
        {"--debug2", "debug2"},       {"--dev", "devmode"},        {"--t", "template"},
    };
    for (const auto& [word, key] : shortest) EXPECT_EQ(hvk::parse_arguments({word}).at(key), true) << word;
}

TEST(Args, module_allowed_when_list_empty_or_holding_it) {
    {
        ArgsFrom args({"--debug2"});
        std::string out = capture_stdout([] { EXPECT_TRUE(hvk::is_module_allowed_in_args("load")); });
        EXPECT_EQ(out, "");
    }
    {
        ArgsFrom args({"--debug2", "load", "cpu"});
        std::string out = capture_stdout([] {
            EXPECT_TRUE(hvk::is_module_allowed_in_args("cpu"));
            EXPECT_FALSE(hvk::is_module_allowed_in_args("mount"));
        });
        EXPECT_EQ(out, "DEBUG2: mount module not in ARGS\n");
    }
    {
        ArgsFrom args({"--debug", "load"});  // debug2 lines need --debug2
        std::string out = capture_stdout([] { EXPECT_FALSE(hvk::is_module_allowed_in_args("mount")); });
        EXPECT_EQ(out, "");
    }
}

TEST(Args, module_alone_only_when_it_is_the_single_entry) {
    struct Case {
        std::vector<std::string> words;
        bool alone;
    };
    const std::vector<Case> cases = {
        {{"--debug2", "mount"}, true},
        {{"--debug2"}, false},                    // empty list: nobody is alone
        {{"--debug2", "mount", "mount"}, false},  // twice is two entries
        {{"--debug2", "mount", "load"}, false},
        {{"--debug2", "load"}, false},
    };
    for (const auto& c : cases) {
        ArgsFrom args(c.words);
        bool alone = false;
        std::string out = capture_stdout([&] { alone = hvk::is_module_alone_in_args("mount"); });
        EXPECT_EQ(alone, c.alone) << c.words.size();
        EXPECT_EQ(out, c.alone ? "" : "DEBUG2: mount module not alone or not in ARGS\n");
    }
}

TEST(Args, invalid_modules_keep_command_line_order_and_repeats) {
    {
        ArgsFrom args({"foo", "load", "bar", "foo"});
        EXPECT_EQ(hvk::get_invalid_modules_in_args(), (std::vector<std::string>{"foo", "bar", "foo"}));
    }
    {
        std::vector<std::string> every;
        for (const auto& [name, entry] : hvk::GLOBAL_MODULE_MAP) every.push_back(name);
        ArgsFrom args(every);
        EXPECT_TRUE(hvk::get_invalid_modules_in_args().empty());
    }
    {
        ArgsFrom args({});
        EXPECT_TRUE(hvk::get_invalid_modules_in_args().empty());
    }
}
