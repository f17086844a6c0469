#define PCRE2_CODE_UNIT_WIDTH 8
#include "platform/regex.hpp"

#include <pcre2.h>

#include "core/error.hpp"

namespace hvk::platform {

struct Regex::Impl {
    pcre2_code* code = nullptr;
    ~Impl() { pcre2_code_free(code); }
};

Regex::Regex(const std::string& pattern) : impl_(std::make_unique<Impl>()) {
    int err = 0;
    PCRE2_SIZE offset = 0;
    // MATCH_INVALID_UTF: subject texts from files and servers may hold bad bytes.
    impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                PCRE2_UTF | PCRE2_MATCH_INVALID_UTF, &err, &offset, nullptr);
    if (!impl_->code) {
        PCRE2_UCHAR msg[256];
        pcre2_get_error_message(err, msg, sizeof msg);
        throw Error("invalid regular expression '" + pattern + "' at offset " + std::to_string(offset) + " : " +
                    reinterpret_cast<const char*>(msg));
    }
    pcre2_jit_compile(impl_->code, PCRE2_JIT_COMPLETE);
}

Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

namespace {

struct MatchData {
    pcre2_match_data* md;
    explicit MatchData(const pcre2_code* code) : md(pcre2_match_data_create_from_pattern(code, nullptr)) {}
    ~MatchData() { pcre2_match_data_free(md); }
};

int run(const pcre2_code* code, const std::string& text, uint32_t options, pcre2_match_data* md) {
    return pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, options, md, nullptr);
}

}  // namespace

bool Regex::match_start(const std::string& text) const {
    MatchData m(impl_->code);
    return run(impl_->code, text, PCRE2_ANCHORED, m.md) >= 0;
}

bool Regex::search(const std::string& text) const {
    MatchData m(impl_->code);
    return run(impl_->code, text, 0, m.md) >= 0;
}

std::optional<std::vector<std::string>> Regex::search_groups(const std::string& text) const {
    MatchData m(impl_->code);
    int rc = run(impl_->code, text, 0, m.md);
    if (rc < 0) return std::nullopt;
    uint32_t count = pcre2_get_ovector_count(m.md);
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(m.md);
    std::vector<std::string> groups;
    for (uint32_t i = 0; i < count; ++i) {
        if (ov[2 * i] == PCRE2_UNSET) groups.emplace_back();
        else groups.push_back(text.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i]));
    }
    return groups;
}

}  // namespace hvk::platform
