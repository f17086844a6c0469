// The command line on the real binary: usage errors (status 2, usage and
// message on standard error) and the help (status 0, standard output), laid
// out as argparse lays them out for the terminal width in COLUMNS.
#include <gtest/gtest.h>

#include <cstdlib>

#include "config/args.hpp"
#include "support.hpp"

using namespace hvk::test;

namespace {

/// The help closes every argument with a line of blanks as wide as the help
/// column: argparse indents the added empty line like any help line.
std::string pad(size_t n) { return std::string(n, ' '); }

std::string text_of(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    return text;
}

const std::string USAGE_80 = text_of({
    "usage: hvk [-h] [-v] [-s] [--cron] [--check CHECK] [--conf CONF] [--report]",
    "           [--persist] [--listmodules] [--available] [--pager_enable]",
    "           [--pager_test] [--no-pager-rate-limit] [--pager [PAGER ...]]",
    "           [--nopersist] [--checkconfig] [--debug] [--debug2] [--devmode]",
    "           [--template] [--doc DOC] [--status]",
    "           [modules ...]",
});

const std::string HELP_80 = text_of({
    "usage: hvk [-h] [-v] [-s] [--cron] [--check CHECK] [--conf CONF] [--report]",
    "           [--persist] [--listmodules] [--available] [--pager_enable]",
    "           [--pager_test] [--no-pager-rate-limit] [--pager [PAGER ...]]",
    "           [--nopersist] [--checkconfig] [--debug] [--debug2] [--devmode]",
    "           [--template] [--doc DOC] [--status]",
    "           [modules ...]",
    "",
    "HVK - Velmoran Monitoring",
    "",
    "positional arguments:",
    "  modules               modules to check (all by default)",
    pad(24),
    "",
    "options:",
    "  -h, --help            show this help message and exit",
    pad(24),
    "  -v, --version         display current version",
    pad(24),
    "  -s, --short           CLI - short compact output",
    pad(24),
    "  --cron                equiv to report, pager_enable, persist, short output",
    pad(24),
    "  --check CHECK         check name for single check run",
    pad(24),
    "  --conf CONF           specify alternate yaml config file",
    pad(24),
    "  --report              send events to Metrology servers (default in cron)",
    pad(24),
    "  --persist             persist data accross HVK runs (default in cron)",
    pad(24),
    "  --listmodules         display available modules",
    pad(24),
    "  --available           display available entries for modules (cli)",
    pad(24),
    "  --pager_enable        send alerts to Pagers (default in cron)",
    pad(24),
    "  --pager_test          send a test message to pagers and exit",
    pad(24),
    "  --no-pager-rate-limit",
    "                        disable pager rate limit",
    pad(24),
    "  --pager [PAGER ...]   limit to specified pagers",
    pad(24),
    "  --nopersist           dont load previous run infos",
    pad(24),
    "  --checkconfig         checkconfig and exit",
    pad(24),
    "  --debug               verbose/debug output",
    pad(24),
    "  --debug2              more debug",
    pad(24),
    "  --devmode             dev mode, no pager, no remote metrology",
    pad(24),
    "  --template            display a conf.yml template and exit",
    pad(24),
    "  --doc DOC             display doc config/outputs for DOC ; use any DOC name",
    "                        to see avaliable docs.",
    pad(24),
    "  --status              display each check's last severity, alert state and",
    "                        pager state from the state file and exit",
    pad(24),
});

const std::string HELP_40 = text_of({
    "usage: hvk [-h] [-v] [-s] [--cron]",
    "           [--check CHECK]",
    "           [--conf CONF] [--report]",
    "           [--persist] [--listmodules]",
    "           [--available]",
    "           [--pager_enable]",
    "           [--pager_test]",
    "           [--no-pager-rate-limit]",
    "           [--pager [PAGER ...]]",
    "           [--nopersist]",
    "           [--checkconfig] [--debug]",
    "           [--debug2] [--devmode]",
    "           [--template] [--doc DOC]",
    "           [--status]",
    "           [modules ...]",
    "",
    "HVK - Velmoran Monitoring",
    "",
    "positional arguments:",
    "  modules         modules to check",
    "                  (all by default)",
    pad(18),
    "",
    "options:",
    "  -h, --help      show this help",
    "                  message and exit",
    pad(18),
    "  -v, --version   display current",
    "                  version",
    pad(18),
    "  -s, --short     CLI - short compact",
    "                  output",
    pad(18),
    "  --cron          equiv to report,",
    "                  pager_enable,",
    "                  persist, short",
    "                  output",
    pad(18),
    "  --check CHECK   check name for",
    "                  single check run",
    pad(18),
    "  --conf CONF     specify alternate",
    "                  yaml config file",
    pad(18),
    "  --report        send events to",
    "                  Metrology servers",
    "                  (default in cron)",
    pad(18),
    "  --persist       persist data accross",
    "                  HVK runs (default in",
    "                  cron)",
    pad(18),
    "  --listmodules   display available",
    "                  modules",
    pad(18),
    "  --available     display available",
    "                  entries for modules",
    "                  (cli)",
    pad(18),
    "  --pager_enable  send alerts to",
    "                  Pagers (default in",
    "                  cron)",
    pad(18),
    "  --pager_test    send a test message",
    "                  to pagers and exit",
    pad(18),
    "  --no-pager-rate-limit",
    "                  disable pager rate",
    "                  limit",
    pad(18),
    "  --pager [PAGER ...]",
    "                  limit to specified",
    "                  pagers",
    pad(18),
    "  --nopersist     dont load previous",
    "                  run infos",
    pad(18),
    "  --checkconfig   checkconfig and exit",
    pad(18),
    "  --debug         verbose/debug output",
    pad(18),
    "  --debug2        more debug",
    pad(18),
    "  --devmode       dev mode, no pager,",
    "                  no remote metrology",
    pad(18),
    "  --template      display a conf.yml",
    "                  template and exit",
    pad(18),
    "  --doc DOC       display doc",
    "                  config/outputs for",
    "                  DOC ; use any DOC",
    "                  name to see",
    "                  avaliable docs.",
    pad(18),
    "  --status        display each check's",
    "                  last severity, alert",
    "                  state and pager",
    "                  state from the state",
    "                  file and exit",
    pad(18),
});

}  // namespace

TEST(ArgsBinary, help_at_80_columns_is_argparse_layout) {
    TempDir home;
    RunResult r = run_hvk({"--help"}, home.path(), {"COLUMNS=80"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, HELP_80);
    EXPECT_EQ(r.err, "");
}

TEST(ArgsBinary, help_defaults_to_80_columns_off_a_terminal) {
    TempDir home;
    for (const char* columns : {"COLUMNS=", "COLUMNS=abc", "COLUMNS=0"}) {
        RunResult r = run_hvk({"-h"}, home.path(), {columns});
        EXPECT_EQ(r.status, 0) << columns;
        EXPECT_EQ(r.out, HELP_80) << columns;
    }
}

TEST(ArgsBinary, help_at_40_columns_narrows_the_help_column) {
    TempDir home;
    RunResult r = run_hvk({"-h"}, home.path(), {"COLUMNS=40"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, HELP_40);
}

TEST(ArgsBinary, no_help_line_is_wider_than_the_terminal_allows) {
    TempDir home;
    for (int columns : {50, 60, 100, 120}) {
        RunResult r = run_hvk({"-h"}, home.path(), {"COLUMNS=" + std::to_string(columns)});
        ASSERT_EQ(r.status, 0);
        for (const auto& line : lines_of(r.out))
            EXPECT_LE(line.size(), static_cast<size_t>(columns - 2)) << columns << ": " << line;
        EXPECT_NE(r.out.find("\noptions:\n"), std::string::npos);
        EXPECT_NE(r.out.find("\npositional arguments:\n"), std::string::npos);
    }
}

TEST(ArgsBinary, usage_error_at_30_columns_wraps_one_option_per_line) {
    TempDir home;
    RunResult r = run_hvk({"--bogus"}, home.path(), {"COLUMNS=30"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, text_of({
    "usage: hvk [-h] [-v] [-s]",
    "           [--cron]",
    "           [--check CHECK]",
    "           [--conf CONF]",
    "           [--report]",
    "           [--persist]",
    "           [--listmodules]",
    "           [--available]",
    "           [--pager_enable]",
    "           [--pager_test]",
    "           [--no-pager-rate-limit]",
    "           [--pager [PAGER ...]]",
    "           [--nopersist]",
    "           [--checkconfig]",
    "           [--debug]",
    "           [--debug2]",
    "           [--devmode]",
    "           [--template]",
    "           [--doc DOC]",
    "           [--status]",
    "           [modules ...]",
    "hvk: error: unrecognized arguments: --bogus",
    }));
}

struct UsageErrorCase {
    std::vector<std::string> words;
    std::string message;
};

TEST(ArgsBinary, usage_errors_print_usage_and_message_and_exit_2) {
    const std::vector<UsageErrorCase> cases = {
        // Module names must stand together.
        {{"load", "--debug", "cpu"}, "unrecognized arguments: cpu"},
        {{"--debug", "load", "--short", "cpu", "mount"}, "unrecognized arguments: cpu mount"},
        {{"load", "--debug", "--", "cpu"}, "unrecognized arguments: -- cpu"},
        {{"--bogus", "x"}, "unrecognized arguments: --bogus"},
        {{"-c"}, "unrecognized arguments: -c"},
        {{"--no_pager_rate_limit"}, "unrecognized arguments: --no_pager_rate_limit"},
        {{"--pa"}, "ambiguous option: --pa could match --pager_enable, --pager_test, --pager"},
        {{"--che=x"}, "ambiguous option: --che=x could match --check, --checkconfig"},
        {{"--no"}, "ambiguous option: --no could match --no-pager-rate-limit, --nopersist"},
        {{"--de"}, "ambiguous option: --de could match --debug, --debug2, --devmode"},
        // A value option never takes a word that looks like an option.
        {{"--check"}, "argument --check: expected one argument"},
        {{"--check", "--debug"}, "argument --check: expected one argument"},
        {{"--conf", "-x"}, "argument --conf: expected one argument"},
        {{"--doc", "--", "cpu"}, "argument --doc: expected one argument"},
        {{"--check", "-h"}, "argument --check: expected one argument"},
        // Flags take no value.
        {{"--version=1"}, "argument -v/--version: ignored explicit argument '1'"},
        {{"--listm=3"}, "argument --listmodules: ignored explicit argument '3'"},
        {{"--cron="}, "argument --cron: ignored explicit argument ''"},
        {{"-vx"}, "argument -v/--version: ignored explicit argument 'x'"},
        {{"-sho"}, "argument -h/--help: ignored explicit argument 'o'"},
        {{"-vit's"}, "argument -v/--version: ignored explicit argument \"it's\""},
        // Bytes that are not UTF-8 are shown the way Python shows them.
        {{"--\xff"}, "unrecognized arguments: --\\udcff"},
        {{"-v\t\xc2\xa0"}, "argument -v/--version: ignored explicit argument '\\t\\xa0'"},
    };
    // The whole table through the parser in this process: the status and the
    // text the binary would print on standard error.
    const char* old_columns = std::getenv("COLUMNS");
    const std::string saved_columns = old_columns ? old_columns : "";
    ::setenv("COLUMNS", "80", 1);
    for (const auto& c : cases) {
        try {
            hvk::try_parse_arguments(c.words);
            ADD_FAILURE() << "no usage error: " << c.message;
        } catch (const hvk::ArgumentsExit& e) {
            EXPECT_EQ(e.status, 2) << c.message;
            EXPECT_EQ(e.text, USAGE_80 + "hvk: error: " + c.message + "\n");
        }
    }
    if (old_columns) ::setenv("COLUMNS", saved_columns.c_str(), 1);
    else ::unsetenv("COLUMNS");

    // A few through the binary: the status, nothing on standard output, the
    // same text on standard error.
    TempDir home;
    for (size_t i : {size_t{0}, size_t{6}, size_t{15}, cases.size() - 1}) {
        const auto& c = cases[i];
        RunResult r = run_hvk(c.words, home.path(), {"COLUMNS=80"});
        EXPECT_EQ(r.status, 2) << c.message;
        EXPECT_EQ(r.out, "") << c.message;
        EXPECT_EQ(r.err, USAGE_80 + "hvk: error: " + c.message + "\n");
    }
}

TEST(ArgsBinary, help_wins_over_errors_that_come_after_it) {
    TempDir home;
    for (std::vector<std::string> words : {std::vector<std::string>{"-h", "--bogus"},
                                           {"load", "-h", "--debug", "cpu"},
                                           {"-sh"},
                                           {"--he"}}) {
        RunResult r = run_hvk(words, home.path(), {"COLUMNS=80"});
        EXPECT_EQ(r.status, 0) << words[0];
        EXPECT_EQ(r.out, HELP_80) << words[0];
        EXPECT_EQ(r.err, "");
    }
}

TEST(ArgsBinary, abbreviated_and_clustered_options_reach_the_run) {
    TempDir home;
    RunResult r = run_hvk({"--vers"}, home.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Version 3.1"), std::string::npos);
    r = run_hvk({"-sv"}, home.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Version 3.1"), std::string::npos);
}

TEST(ArgsBinary, unknown_module_names_are_listed_in_order_before_any_configuration) {
    TempDir home;  // no conf.yml at all
    RunResult r = run_hvk({"foo", "load", "bar"}, home.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "ERR - Unknow module(s)  : foo,bar\n");
}
