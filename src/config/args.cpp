// The command line. The parser reads the words by one fixed grammar: options
// and positional words may be interleaved, a long option may be shortened to
// any unique prefix, short flags may be clustered (-dc), a value may follow
// its option as the next word or after "=", and "--" ends the options. A usage
// error prints the usage line and "hvk: error: ..." on standard error and ends
// with status 2; -h prints the usage line and the option list, wrapped to the
// terminal width, on standard output. The grammar, the messages and the help
// layout are fixed, so a cron line and its log read the same from one version
// to the next.
#include "config/args.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <optional>
#include <sys/ioctl.h>
#include <unistd.h>

#include "core/logger.hpp"
#include "core/text.hpp"
#include "platform/io.hpp"
#include "engine/map.hpp"

namespace hvk {

namespace {

constexpr const char* PROG = "hvk";
constexpr const char* DESCRIPTION = "HVK - Velmoran Monitoring";

enum class Kind {
    help,   // -h/--help: prints the help, has no key
    flag,   // false unless given
    value,  // one word, last occurrence wins
    list,   // zero or more words, one inner list per occurrence
};

struct Action {
    std::vector<std::string> option_strings;  // empty for the module list
    std::string dest;
    Kind kind;
    std::string help;

    bool positional() const { return option_strings.empty(); }
    std::string metavar() const {
        if (positional()) return dest;
        std::string upper = dest;
        std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
        return upper;
    }
    /// The name used in "argument NAME: ..." messages.
    std::string name() const {
        if (positional()) return dest;
        std::string joined;
        for (const auto& s : option_strings) joined += (joined.empty() ? "" : "/") + s;
        return joined;
    }
};

// Definition order: it is the order of the keys in ARGS, of the usage line
// and of the help.
const std::vector<Action>& actions() {
    static const std::vector<Action> list = {
        // frozen: see COMPATIBILITY.md (the help texts, typos included)
        {{"-h", "--help"}, "help", Kind::help, "show this help message and exit"},
        {{"-v", "--version"}, "version", Kind::flag, "display current version"},
        {{"-s", "--short"}, "short", Kind::flag, "CLI - short compact output"},
        {{"--cron"}, "cron", Kind::flag, "equiv to report, pager_enable, persist, short output"},
        {{}, "modules", Kind::list, "modules to check (all by default)"},
        {{"--check"}, "check", Kind::value, "check name for single check run"},
        {{"--conf"}, "conf", Kind::value, "specify alternate yaml config file"},
        {{"--report"}, "report", Kind::flag, "send events to Metrology servers (default in cron)"},
        {{"--persist"}, "persist", Kind::flag, "persist data accross HVK runs (default in cron)"},
        {{"--listmodules"}, "listmodules", Kind::flag, "display available modules"},
        {{"--available"}, "available", Kind::flag, "display available entries for modules (cli)"},
        {{"--pager_enable"}, "pager_enable", Kind::flag, "send alerts to Pagers (default in cron)"},
        {{"--pager_test"}, "pager_test", Kind::flag, "send a test message to pagers and exit"},
        {{"--no-pager-rate-limit"}, "no_pager_rate_limit", Kind::flag, "disable pager rate limit"},
        {{"--pager"}, "pager", Kind::list, "limit to specified pagers"},
        {{"--nopersist"}, "nopersist", Kind::flag, "dont load previous run infos"},
        {{"--checkconfig"}, "checkconfig", Kind::flag, "checkconfig and exit"},
        {{"--debug"}, "debug", Kind::flag, "verbose/debug output"},
        {{"--debug2"}, "debug2", Kind::flag, "more debug"},
        {{"--devmode"}, "devmode", Kind::flag, "dev mode, no pager, no remote metrology"},
        {{"--template"}, "template", Kind::flag, "display a conf.yml template and exit"},
        {{"--doc"}, "doc", Kind::value,
         "display doc config/outputs for DOC ; use any DOC name to see avaliable docs."},
        {{"--status"}, "status", Kind::flag,
         "display each check's last severity, alert state and pager state from the state file and exit"},
    };
    return list;
}

/// Every option string with its action, in definition order: abbreviation
/// matches and the "could match" list come out in this order.
const std::vector<std::pair<std::string, size_t>>& option_strings() {
    static const std::vector<std::pair<std::string, size_t>> list = [] {
        std::vector<std::pair<std::string, size_t>> all;
        for (size_t i = 0; i < actions().size(); ++i)
            for (const auto& s : actions()[i].option_strings) all.emplace_back(s, i);
        return all;
    }();
    return list;
}

std::optional<size_t> find_option(const std::string& s) {
    for (const auto& [name, index] : option_strings())
        if (name == s) return index;
    return std::nullopt;
}

std::string spaces(long n) { return std::string(static_cast<size_t>(std::max(n, 0L)), ' '); }

// ---------------------------------------------------------------- width

/// Python's int() on an environment value: blanks around, a sign, digits
/// with single underscores between them.
std::optional<long long> parse_python_int(const char* text) {
    if (!text) return std::nullopt;
    std::string s(text);
    const char* blanks = " \t\n\r\f\v";
    size_t b = s.find_first_not_of(blanks);
    if (b == std::string::npos) return std::nullopt;
    s = s.substr(b, s.find_last_not_of(blanks) - b + 1);
    bool negative = false;
    size_t i = 0;
    if (s[0] == '+' || s[0] == '-') negative = s[i++] == '-';
    if (i >= s.size() || s.back() == '_') return std::nullopt;
    long long value = 0;
    bool previous_digit = false;
    for (; i < s.size(); ++i) {
        if (s[i] == '_') {
            if (!previous_digit) return std::nullopt;
            previous_digit = false;
            continue;
        }
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        // Widths beyond this lay out exactly like this one.
        value = std::min(value * 10 + (s[i] - '0'), 1LL << 30);
        previous_digit = true;
    }
    return negative ? -value : value;
}

/// The terminal width as Python's shutil sees it: COLUMNS when it is a
/// positive number, else the size of the terminal on standard output, else 80.
long terminal_columns() {
    auto columns = parse_python_int(std::getenv("COLUMNS"));
    if (columns && *columns > 0) return static_cast<long>(*columns);
    struct winsize ws{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 80;
}

// ---------------------------------------------------------------- help

/// textwrap.wrap for text already reduced to single blanks. None of the help
/// texts holds a hyphenated word, so textwrap's hyphen splitting never applies.
std::vector<std::string> wrap(const std::string& text, long width) {
    std::vector<std::string> chunks;
    for (size_t i = 0; i < text.size();) {
        bool blank = text[i] == ' ';
        size_t j = i;
        while (j < text.size() && (text[j] == ' ') == blank) ++j;
        chunks.push_back(text.substr(i, j - i));
        i = j;
    }
    std::reverse(chunks.begin(), chunks.end());
    auto is_blank = [](const std::string& s) { return s.find_first_not_of(' ') == std::string::npos; };

    std::vector<std::string> lines;
    while (!chunks.empty()) {
        std::vector<std::string> line;
        long length = 0;
        if (is_blank(chunks.back()) && !lines.empty()) chunks.pop_back();
        while (!chunks.empty()) {
            long l = static_cast<long>(chunks.back().size());
            if (length + l > width) break;
            line.push_back(chunks.back());
            chunks.pop_back();
            length += l;
        }
        if (!chunks.empty() && static_cast<long>(chunks.back().size()) > width) {
            // A word longer than the line is cut to fill it.
            long room = width < 1 ? 1 : width - length;
            std::string& chunk = chunks.back();
            line.push_back(chunk.substr(0, static_cast<size_t>(room)));
            chunk = chunk.substr(static_cast<size_t>(room));
        }
        if (!line.empty() && is_blank(line.back())) line.pop_back();
        std::string joined;
        for (const auto& c : line) joined += c;
        if (!line.empty()) lines.push_back(joined);
    }
    return lines;
}

std::string usage_part(const Action& a) {
    if (a.positional()) return "[" + a.metavar() + " ...]";
    const std::string& first = a.option_strings.front();
    switch (a.kind) {
    case Kind::value: return "[" + first + " " + a.metavar() + "]";
    case Kind::list: return "[" + first + " [" + a.metavar() + " ...]]";
    default: return "[" + first + "]";
    }
}

std::string invocation(const Action& a) {
    if (a.positional()) return a.metavar();
    std::string text;
    for (const auto& s : a.option_strings) {
        if (!text.empty()) text += ", ";
        text += s;
        if (a.kind == Kind::value) text.append(" ").append(a.metavar());
        if (a.kind == Kind::list) text += " [" + a.metavar() + " ...]";
    }
    return text;
}

std::string join(const std::vector<std::string>& parts, const std::string& sep) {
    std::string text;
    for (size_t i = 0; i < parts.size(); ++i) text += (i ? sep : "") + parts[i];
    return text;
}

/// The usage text after "usage: ", wrapped the way argparse wraps it: options
/// then the module list, continuation lines aligned after the program name.
std::string usage_text(long width) {
    const std::string prefix = "usage: ";
    const std::string prog = PROG;
    std::vector<std::string> opt_parts, pos_parts;
    for (const auto& a : actions()) (a.positional() ? pos_parts : opt_parts).push_back(usage_part(a));
    std::vector<std::string> all = opt_parts;
    all.insert(all.end(), pos_parts.begin(), pos_parts.end());
    std::string usage = prog + " " + join(all, " ");
    long text_width = width;
    if (static_cast<long>(prefix.size() + usage.size()) <= text_width) return usage;

    auto get_lines = [&](const std::vector<std::string>& parts, const std::string& indent, bool after_prefix) {
        std::vector<std::string> lines, line;
        long length = static_cast<long>(after_prefix ? prefix.size() : indent.size()) - 1;
        for (const auto& part : parts) {
            if (length + 1 + static_cast<long>(part.size()) > text_width && !line.empty()) {
                lines.push_back(indent + join(line, " "));
                line.clear();
                length = static_cast<long>(indent.size()) - 1;
            }
            line.push_back(part);
            length += static_cast<long>(part.size()) + 1;
        }
        if (!line.empty()) lines.push_back(indent + join(line, " "));
        if (after_prefix) lines[0] = lines[0].substr(indent.size());
        return lines;
    };

    std::vector<std::string> lines;
    if (4 * static_cast<long>(prefix.size() + prog.size()) <= 3 * text_width) {
        std::string indent = spaces(static_cast<long>(prefix.size() + prog.size()) + 1);
        std::vector<std::string> first = {prog};
        first.insert(first.end(), opt_parts.begin(), opt_parts.end());
        lines = get_lines(first, indent, true);
        auto rest = get_lines(pos_parts, indent, false);
        lines.insert(lines.end(), rest.begin(), rest.end());
    } else {
        // A line too narrow for the program name and options side by side.
        std::string indent = spaces(static_cast<long>(prefix.size()));
        lines = get_lines(all, indent, false);
        if (lines.size() > 1) {
            lines = get_lines(opt_parts, indent, false);
            auto rest = get_lines(pos_parts, indent, false);
            lines.insert(lines.end(), rest.begin(), rest.end());
        }
        lines.insert(lines.begin(), prog);
    }
    return join(lines, "\n");
}

/// argparse's last touch on any help text: runs of empty lines shortened to
/// one, line feeds trimmed at both ends, one line feed added.
std::string finish(std::string text) {
    std::string squeezed;
    for (size_t i = 0; i < text.size();) {
        if (text[i] != '\n') {
            squeezed += text[i++];
            continue;
        }
        size_t j = i;
        while (j < text.size() && text[j] == '\n') ++j;
        squeezed += j - i >= 3 ? std::string("\n\n") : text.substr(i, j - i);
        i = j;
    }
    size_t b = squeezed.find_first_not_of('\n');
    if (b == std::string::npos) return "\n";
    size_t e = squeezed.find_last_not_of('\n');
    return squeezed.substr(b, e - b + 1) + "\n";
}

// frozen: see COMPATIBILITY.md
std::string format_usage(long width) { return finish("usage: " + usage_text(width) + "\n\n"); }

std::string format_help(long width) {
    const long indent = 2;
    long max_help_position = std::min(24L, std::max(width - 20, 4L));
    long action_max_length = 0;
    for (const auto& a : actions())
        action_max_length = std::max(action_max_length, indent + static_cast<long>(invocation(a).size()));
    long help_position = std::min(action_max_length + 2, max_help_position);
    long help_width = std::max(width - help_position, 11L);
    long action_width = help_position - indent - 2;

    auto format_action = [&](const Action& a) {
        std::string header = invocation(a);
        std::string text;
        long first_indent = 0;
        if (static_cast<long>(header.size()) <= action_width) {
            text = spaces(indent) + header + spaces(action_width - static_cast<long>(header.size())) + "  ";
        } else {
            text = spaces(indent) + header + "\n";
            first_indent = help_position;
        }
        // The house formatter closes every argument's help with an empty
        // line, indented like the help lines themselves.
        std::vector<std::string> lines = wrap(a.help, help_width);
        lines.push_back("");
        text += spaces(first_indent) + lines[0] + "\n";
        for (size_t i = 1; i < lines.size(); ++i) text += spaces(help_position) + lines[i] + "\n";
        return text;
    };

    std::string positionals, optionals;
    for (const auto& a : actions()) (a.positional() ? positionals : optionals) += format_action(a);

    std::string help = "usage: " + usage_text(width) + "\n\n";
    help += join(wrap(DESCRIPTION, std::max(width, 11L)), "\n") + "\n\n";
    help += "\npositional arguments:\n" + positionals + "\n";
    help += "\noptions:\n" + optionals + "\n";
    return finish(help);
}

// ---------------------------------------------------------------- errors

std::string hex(unsigned v, int digits) {
    static const char* d = "0123456789abcdef";
    std::string h;
    for (int i = digits - 1; i >= 0; --i) h += d[(v >> (4 * i)) & 0xf];
    return h;
}

/// Python writes standard error/// Python writes standard error with backslashreplace: the lone surrogates
/// of undecodable command-line bytes come out as \udcXX.
std::string for_stderr(const std::string& s) {
    std::string r;
    for (size_t i = 0; i < s.size();) {
        size_t n = text::decode_utf8(s, i).length;
        if (n == 0) {
            r += "\\udc" + hex(static_cast<unsigned char>(s[i++]), 2);
            continue;
        }
        r += s.substr(i, n);
        i += n;
    }
    return r;
}

struct UsageError {
    std::string message;
};

// The text a usage error prints on standard error.
std::string usage_error_text(const std::string& message) {
    return format_usage(terminal_columns() - 2) + PROG + ": error: " + for_stderr(message) + "\n";
}

[[noreturn]] void fail(const std::string& text) {
    platform::write_all(STDERR_FILENO, text);
    std::exit(2);
}

// frozen: see COMPATIBILITY.md
UsageError argument_error(size_t action, const std::string& message) {
    return {"argument " + actions()[action].name() + ": " + message};
}

// ---------------------------------------------------------------- parsing

/// What a word that looks like an option stands for: the action (none when
/// no option matches), the option string it names and the text after "=" or
/// after a short option's letter.
struct OptionWord {
    std::optional<size_t> action;
    std::string option_string;
    std::optional<std::string> explicit_arg;
};


/// A negative number ("-5", "-.5", "-1.5") is an argument, not an option,
/// since no option looks like one. "$" of Python's pattern also allows a
/// final line feed.
bool looks_negative_number(std::string s) {
    if (!s.empty() && s.back() == '\n') s.pop_back();
    if (s.size() < 2 || s[0] != '-') return false;
    size_t dot = s.find('.');
    auto digits = [&](size_t from, size_t to) {
        for (size_t i = from; i < to; ++i)
            if (s[i] < '0' || s[i] > '9') return false;
        return true;
    };
    if (dot == std::string::npos) return digits(1, s.size());
    return dot + 1 < s.size() && digits(1, dot) && digits(dot + 1, s.size());
}

std::vector<OptionWord> option_candidates(const std::string& word) {
    std::vector<OptionWord> found;
    if (word[1] == '-') {
        // Long options are abbreviated only before an "=".
        std::string prefix = word;
        std::optional<std::string> explicit_arg;
        if (size_t eq = word.find('='); eq != std::string::npos) {
            prefix = word.substr(0, eq);
            explicit_arg = word.substr(eq + 1);
        }
        for (const auto& [name, index] : option_strings())
            if (name.starts_with(prefix)) found.push_back({index, name, explicit_arg});
    } else {
        // A short option may carry its argument or more short flags glued on.
        std::string short_prefix = word.substr(0, 2);
        for (const auto& [name, index] : option_strings()) {
            if (name == short_prefix) found.push_back({index, name, word.substr(2)});
            else if (name.starts_with(word)) found.push_back({index, name, std::nullopt});
        }
    }
    return found;
}

/// nullopt for a word that is an argument.
std::optional<OptionWord> parse_optional(const std::string& word) {
    if (word.empty() || word[0] != '-') return std::nullopt;
    if (auto index = find_option(word)) return OptionWord{index, word, std::nullopt};
    if (word.size() == 1) return std::nullopt;
    if (size_t eq = word.find('='); eq != std::string::npos) {
        std::string name = word.substr(0, eq);
        if (auto index = find_option(name)) return OptionWord{index, name, word.substr(eq + 1)};
    }
    std::vector<OptionWord> candidates = option_candidates(word);
    if (candidates.size() > 1) {
        std::vector<std::string> names;
        for (const auto& c : candidates) names.push_back(c.option_string);
        // frozen: see COMPATIBILITY.md
        throw UsageError{"ambiguous option: " + word + " could match " + join(names, ", ")};
    }
    if (candidates.size() == 1) return candidates.front();
    if (looks_negative_number(word)) return std::nullopt;
    if (word.find(' ') != std::string::npos) return std::nullopt;
    return OptionWord{std::nullopt, word, std::nullopt};
}

class Parser {
public:
    explicit Parser(const std::vector<std::string>& words) : words_(words) {
        for (const auto& a : actions()) {
            if (a.kind == Kind::help) continue;
            result_[a.dest] = a.kind == Kind::flag ? json(false) : json(nullptr);
        }
    }

    json run() {
        // One letter per word: O an option, A an argument, - the "--" marker
        // after which every word is an argument.
        for (size_t i = 0; i < words_.size(); ++i) {
            if (words_[i] == "--") {
                pattern_ += '-';
                pattern_.append(words_.size() - i - 1, 'A');
                break;
            }
            if (auto option = parse_optional(words_[i])) {
                options_[i] = *option;
                pattern_ += 'O';
            } else {
                pattern_ += 'A';
            }
        }

        // Options and runs of arguments alternate; the module list takes the
        // first run of arguments only, so its names must stand together.
        size_t start = 0;
        long max_option = options_.empty() ? -1 : static_cast<long>(options_.rbegin()->first);
        while (static_cast<long>(start) <= max_option) {
            size_t next_option = options_.lower_bound(start)->first;
            if (start != next_option) {
                size_t end = consume_positionals(start);
                if (end > start) {
                    start = end;
                    continue;
                }
                start = end;
            }
            if (!options_.count(start)) {
                for (size_t i = start; i < next_option; ++i) extras_.push_back(words_[i]);
                start = next_option;
            }
            start = consume_optional(start);
        }
        size_t stop = consume_positionals(start);
        for (size_t i = stop; i < words_.size(); ++i) extras_.push_back(words_[i]);
        // frozen: see COMPATIBILITY.md
        if (!extras_.empty()) throw UsageError{"unrecognized arguments: " + join(extras_, " ")};
        return result_;
    }

private:
    /// How many of the words described by `pattern` the option takes.
    size_t match_argument(size_t action, const std::string& pattern) const {
        switch (actions()[action].kind) {
        case Kind::value:
            if (pattern.empty() || pattern[0] != 'A') throw argument_error(action, "expected one argument");
            return 1;
        case Kind::list: {
            size_t n = 0;
            while (n < pattern.size() && pattern[n] == 'A') ++n;
            return n;
        }
        default: return 0;
        }
    }

    size_t consume_optional(size_t start) {
        const OptionWord& word = options_.at(start);
        std::optional<size_t> action = word.action;
        std::string option_string = word.option_string;
        std::optional<std::string> explicit_arg = word.explicit_arg;
        std::vector<std::pair<size_t, std::vector<std::string>>> taken;
        size_t stop = start + 1;
        while (true) {
            if (!action) {
                extras_.push_back(words_[start]);
                return start + 1;
            }
            if (explicit_arg) {
                size_t count = match_argument(*action, "A");
                if (count == 0 && option_string[1] != '-' && !explicit_arg->empty()) {
                    // -vs: a short flag followed by more short options.
                    taken.push_back({*action, {}});
                    option_string = std::string(1, option_string[0]) + (*explicit_arg)[0];
                    std::optional<std::string> rest;
                    if (explicit_arg->size() > 1) rest = explicit_arg->substr(1);
                    auto next = find_option(option_string);
                    if (!next) throw argument_error(*action, "ignored explicit argument " + text::python_repr(*explicit_arg));
                    action = next;
                    explicit_arg = rest;
                } else if (count == 1) {
                    stop = start + 1;
                    taken.push_back({*action, {*explicit_arg}});
                    break;
                } else {
                    throw argument_error(*action, "ignored explicit argument " + text::python_repr(*explicit_arg));
                }
            } else {
                size_t first = start + 1;
                size_t count = match_argument(*action, pattern_.substr(std::min(first, pattern_.size())));
                stop = first + count;
                taken.push_back({*action, std::vector<std::string>(words_.begin() + static_cast<long>(first),
                                                                   words_.begin() + static_cast<long>(stop))});
                break;
            }
        }
        for (auto& [index, args] : taken) take_action(index, std::move(args));
        return stop;
    }

    size_t consume_positionals(size_t start) {
        if (modules_taken_) return start;
        size_t n = 0;
        while (start + n < pattern_.size() && (pattern_[start + n] == 'A' || pattern_[start + n] == '-')) ++n;
        size_t modules = 0;
        while (!actions()[modules].positional()) ++modules;
        take_action(modules, std::vector<std::string>(words_.begin() + static_cast<long>(start),
                                                      words_.begin() + static_cast<long>(start + n)));
        modules_taken_ = true;
        return start + n;
    }

    void take_action(size_t index, std::vector<std::string> args) {
        const Action& a = actions()[index];
        // argparse drops the first "--" of every argument's words, even one
        // given as "--opt=--".
        if (auto dash = std::find(args.begin(), args.end(), "--"); dash != args.end()) args.erase(dash);
        switch (a.kind) {
        case Kind::help:
            throw ArgumentsExit{0, format_help(terminal_columns() - 2)};
        case Kind::flag:
            result_[a.dest] = true;
            break;
        case Kind::value:
            // Only "--opt=--" leaves no word; argparse then stores an empty list.
            result_[a.dest] = args.size() == 1 ? json(args[0]) : json(args);
            break;
        case Kind::list:
            if (!result_[a.dest].is_array()) result_[a.dest] = json::array();
            result_[a.dest].push_back(json(args));
            break;
        }
    }

    const std::vector<std::string>& words_;
    std::string pattern_;
    std::map<size_t, OptionWord> options_;
    std::vector<std::string> extras_;
    bool modules_taken_ = false;
    json result_ = json::object();
};

json module_list() {
    auto it = ARGS.find("modules");
    if (it == ARGS.end() || !it->is_array() || it->empty() || !(*it)[0].is_array()) return json::array();
    return (*it)[0];
}

}  // namespace

json try_parse_arguments(const std::vector<std::string>& words) {
    try {
        return Parser(words).run();
    } catch (const UsageError& e) {
        throw ArgumentsExit{2, usage_error_text(e.message)};
    }
}

json parse_arguments(const std::vector<std::string>& words) {
    try {
        return try_parse_arguments(words);
    } catch (const ArgumentsExit& e) {
        if (e.status != 0) fail(e.text);
        out_raw(e.text);
        std::exit(0);
    }
}

bool is_module_allowed_in_args(const std::string& module) {
    json mods = module_list();
    if (mods.empty()) return true;
    for (const auto& m : mods)
        if (m == module) return true;
    debug2(module, "module not in ARGS");
    return false;
}

bool is_module_alone_in_args(const std::string& module) {
    json mods = module_list();
    if (mods.size() == 1 && mods[0] == module) return true;
    debug2(module, "module not alone or not in ARGS");
    return false;
}

std::vector<std::string> get_invalid_modules_in_args() {
    std::vector<std::string> invalid;
    for (const auto& m : module_list()) {
        std::string name = m.is_string() ? m.get<std::string>() : m.dump();
        if (!is_known_module(name)) invalid.push_back(name);
    }
    return invalid;
}

}  // namespace hvk
