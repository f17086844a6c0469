#include "engine/checkitem.hpp"

#include <cmath>
#include <cstdio>
#include <utility>

#include "core/value.hpp"

namespace hvk {

CheckItem::CheckItem(std::string name_, json value_, std::string description_, std::string unit_,
                     bool datapoint_, bool multiline_)
    : name(std::move(name_)), value(std::move(value_)), description(std::move(description_)),
      unit(std::move(unit_)), datapoint(datapoint_), multiline(multiline_) {}

namespace {

// printf into a text of whatever length the result needs: a real near the
// top of the double range has more than 300 digits before its point.
template <typename... Args>
std::string printf_text(const char* format, Args... args) {
    int n = std::snprintf(nullptr, 0, format, args...);
    std::string text(static_cast<size_t>(n > 0 ? n : 0), '\0');
    std::snprintf(text.data(), text.size() + 1, format, args...);
    return text;
}

// Decimal digits of a non-negative whole number held as text, divided by a
// small divisor: the quotient's digits, and the remainder.
std::pair<std::string, long long> divide_digits(const std::string& digits, long long divisor) {
    std::string quotient;
    long long rest = 0;
    for (char ch : digits) {
        rest = rest * 10 + (ch - '0');
        char q = static_cast<char>('0' + rest / divisor);
        rest %= divisor;
        if (!quotient.empty() || q != '0') quotient.push_back(q);
    }
    return {quotient.empty() ? "0" : quotient, rest};
}

// The digits of a non-negative whole number held as text, plus one.
std::string increment_digits(std::string digits) {
    for (size_t i = digits.size(); i-- > 0;) {
        if (digits[i] != '9') {
            ++digits[i];
            return digits;
        }
        digits[i] = '0';
    }
    return "1" + digits;
}

}  // namespace

std::string fmt_bytes(double num, const std::string& suffix) {
    // "+ 0.0" turns the -0.0 of a truncated -0.5 into 0.0: a whole number has no sign of zero.
    num = std::trunc(num) + 0.0;
    static const char* const prefixes[] = {"", "K", "M", "G", "T", "P", "E", "Z"};
    for (const char* p : prefixes) {
        if (std::fabs(num) < 1000.0) return printf_text("%3.1f %s%s", num, p, suffix.c_str());
        num /= 1000.0;
    }
    return printf_text("%.1f %s%s", num, "Y", suffix.c_str());
}

std::string fmt_hms(double seconds) {
    // Whole days and the seconds of the day, with floor division, so a negative
    // span reads as negative days plus a time of day. A span past the 64-bit
    // range is divided digit by digit: every finite value has its full text.
    const double whole = std::trunc(seconds);
    std::string days;
    long long rest;
    if (std::fabs(whole) < 9.0e18) {
        long long total = static_cast<long long>(whole);
        long long d = total >= 0 ? total / 86400 : -((-total + 86399) / 86400);
        rest = total - d * 86400;
        days = std::to_string(d);
    } else {
        auto [quotient, remainder] = divide_digits(printf_text("%.0f", std::fabs(whole)), 86400);
        if (whole >= 0) {
            days = quotient;
            rest = remainder;
        } else {
            days = "-" + (remainder ? increment_digits(quotient) : quotient);
            rest = remainder ? 86400 - remainder : 0;
        }
    }
    std::string hms = printf_text("%lld:%02lld:%02lld", rest / 3600, rest % 3600 / 60, rest % 60);
    if (days == "0") return hms;
    return days + (days == "1" || days == "-1" ? " day, " : " days, ") + hms;
}

std::string CheckItem::human() const {
    if (unit != "bytes" && unit != "seconds") return "";
    auto n = as_number(value);
    // A value that does not read as a number has no human form.
    if (!n || !std::isfinite(*n)) return "";
    return unit == "bytes" ? fmt_bytes(*n) : fmt_hms(*n);
}

}  // namespace hvk
