/*
 * Table-driven tests of is_timeswitch_on_at, which takes a configured switch value, a broken-down
 * UTC time and the global section, and answers whether the switch is on at that moment. The first
 * test walks the accepted forms and their exact edges: plain booleans and whole-value words, after
 * and before a date, hour ranges and their negation, and the business-hours shorthands. The second
 * test shows that business hours come from the global section when it sets them. Every time is
 * built by at() so that its weekday field is filled.
 */
#include <gtest/gtest.h>

#include "config/conf.hpp"

using namespace hvk;

namespace {

// 2023-06-01 was a Thursday.
std::tm at(int y, int mo, int d, int h, int mi, int s) {
    // timegm normalises the fields as UTC, ignoring tm_isdst. The round trip through gmtime_r
    // fills tm_wday, which the business-hours forms need.
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    tm.tm_isdst = -1;
    std::time_t t = timegm(&tm);
    std::tm out{};
    gmtime_r(&t, &out);  // fills the weekday
    return out;
}

struct Case {
    json value;
    std::tm when;
    bool on;
};

}  // namespace

// Taken together, the cases show these rules. Only true, "yes" and "24/7" turn the switch on as
// whole values; other types, other case and other words give off. "after" and "before" are both on
// at their own instant. An hrange is inclusive at both ends and needs two-digit hours. A range
// that wraps past midnight is off for hrange and on for nohrange. The default business hours run
// from 08:30:00 to 17:30:00 on weekdays.
TEST(TimeSwitch, forms_and_their_boundaries) {
    const json global = json::object();
    const std::tm thu_noon = at(2023, 6, 1, 12, 0, 0);
    Case cases[] = {
        {true, thu_noon, true},
        {false, thu_noon, false},
        {"yes", thu_noon, true},
        {"24/7", thu_noon, true},
        {"Yes", thu_noon, false},
        {"on", thu_noon, false},  // quoted: not a whole-value form
        {nullptr, thu_noon, false},
        {1, thu_noon, false},
        {"2023-01-01", thu_noon, false},
        {json::array({"yes"}), thu_noon, false},
        {"", thu_noon, false},
        {"after 2023-01-01", at(2023, 1, 1, 0, 0, 0), true},
        {"after 2023-01-01", at(2022, 12, 31, 23, 59, 59), false},
        {"before 2023-01-01", at(2022, 12, 31, 23, 59, 59), true},
        {"before 2023-01-01", at(2023, 1, 1, 0, 0, 0), false},
        {"after 2023-06-01 12:00:00", thu_noon, true},
        {"before 2023-06-01 12:00:00", thu_noon, true},
        {"after", thu_noon, true},
        {"before", thu_noon, false},
        {"after 2023:01:01 09:00:00", at(2023, 12, 31, 23, 59, 59), false},
        {"after 2023:01:01 09:00:00", at(2024, 1, 1, 0, 0, 0), true},
        {"hrange 13:00:00 13:59:59", at(2023, 6, 1, 13, 0, 0), true},
        {"hrange 13:00:00 13:59:59", at(2023, 6, 1, 13, 59, 59), true},
        {"hrange 13:00:00 13:59:59", at(2023, 6, 1, 14, 0, 0), false},
        {"hrange 13:00:00 13:59:59", at(2023, 6, 1, 12, 59, 59), false},
        {"hrange 22:00:00 06:00:00", at(2023, 6, 1, 23, 0, 0), false},
        {"nohrange 22:00:00 06:00:00", at(2023, 6, 1, 3, 0, 0), true},
        {"hrange 8:00:00 17:00:00", thu_noon, false},
        {"hrange 13:00 14:00", at(2023, 6, 1, 13, 0, 0), true},
        {"hrange 13:00 14:00", at(2023, 6, 1, 14, 0, 0), false},
        {"hrange 13:00:00", at(2023, 6, 1, 13, 0, 0), false},
        {"nohrange 13:00:00", at(2023, 6, 1, 13, 0, 0), false},
        {"business_hours", at(2023, 6, 2, 8, 30, 0), true},     // Friday
        {"bho", at(2023, 6, 2, 17, 30, 0), true},
        {"ho", at(2023, 6, 2, 17, 30, 1), false},
        {"8/5", at(2023, 6, 3, 12, 0, 0), false},               // Saturday
        {"non_business_hours", at(2023, 6, 2, 17, 30, 1), true},
        {"nbh", at(2023, 6, 4, 12, 0, 0), true},                // Sunday
        {"hno", at(2023, 6, 5, 8, 29, 59), true},               // Monday
        {"hno", at(2023, 6, 5, 8, 30, 0), false},
        {"bh", thu_noon, false},
        {"whenever", thu_noon, false},
    };
    for (const auto& c : cases) {
        char buf[32];
        // The failure message labels each case with weekday and time, since one value is tested at
        // several moments.
        std::strftime(buf, sizeof buf, "%a %Y-%m-%d %H:%M:%S", &c.when);
        EXPECT_EQ(is_timeswitch_on_at(c.value, c.when, global), c.on) << c.value.dump() << " at " << buf;
    }
}

// A business_hours value in the global section replaces the default window. A value holding a
// single time makes both "ho" and "hno" off.
TEST(TimeSwitch, business_hours_come_from_the_global_section) {
    json global = {{"business_hours", "09:00:00 10:00:00"}};
    EXPECT_TRUE(is_timeswitch_on_at("ho", at(2023, 6, 1, 9, 30, 0), global));
    EXPECT_FALSE(is_timeswitch_on_at("ho", at(2023, 6, 1, 10, 0, 1), global));
    json broken = {{"business_hours", "09:00:00"}};
    EXPECT_FALSE(is_timeswitch_on_at("ho", at(2023, 6, 1, 9, 30, 0), broken));
    EXPECT_FALSE(is_timeswitch_on_at("hno", at(2023, 6, 1, 9, 30, 0), broken));
}
