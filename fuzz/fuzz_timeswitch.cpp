// The time-range switch with a switch value, a global section and a local time
// all taken from the input. It answers on or off, whatever it is given.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <limits>
#include <string>

#include "config/conf.hpp"
#include "fuzz_common.hpp"

using hvk::json;

namespace {

const char* const WORDS[] = {"hrange",  "nohrange", "after", "before", "ho",  "bho", "8/5", "business_hours",
                             "hno",     "nbh",      "non_business_hours", "24/7", "yes", "no",  "True",
                             "False",   "true",     "false"};

// A value of any kind a YAML file can hold, texts often starting with a switch word.
json value_of(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange<int>(0, 9)) {
        case 0: return in.ConsumeBool();
        case 1: return in.ConsumeIntegral<int64_t>();
        case 2: return in.ConsumeFloatingPoint<double>();
        case 3: return std::numeric_limits<double>::quiet_NaN();
        case 4: return nullptr;
        case 5: return json::array({in.ConsumeRandomLengthString(16)});
        case 6: return json::object({{in.ConsumeRandomLengthString(8), in.ConsumeRandomLengthString(8)}});
        case 7: return in.PickValueInArray(WORDS);
        case 8: return std::string(in.PickValueInArray(WORDS)) + " " + in.ConsumeRandomLengthString(40);
        default: return in.ConsumeRandomLengthString(64);
    }
}

// A local time as the C library gives it (every field in range).
std::tm local_time(FuzzedDataProvider& in) {
    std::tm t{};
    t.tm_year = in.ConsumeIntegralInRange(-1900, 8099);
    t.tm_mon = in.ConsumeIntegralInRange(0, 11);
    t.tm_mday = in.ConsumeIntegralInRange(1, 31);
    t.tm_hour = in.ConsumeIntegralInRange(0, 23);
    t.tm_min = in.ConsumeIntegralInRange(0, 59);
    t.tm_sec = in.ConsumeIntegralInRange(0, 60);
    t.tm_wday = in.ConsumeIntegralInRange(0, 6);
    t.tm_yday = in.ConsumeIntegralInRange(0, 365);
    t.tm_isdst = in.ConsumeIntegralInRange(-1, 1);
    return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const std::tm local = local_time(in);
    json global;
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
        case 0: global = json::object(); break;
        case 1: global = json::object({{"business_hours", value_of(in)}}); break;
        case 2: global = value_of(in); break;
        default: global = json::object({{"business_hours", in.ConsumeRandomLengthString(32)}}); break;
    }
    const json value = in.ConsumeBool() ? json(in.ConsumeRemainingBytesAsString()) : value_of(in);
    bool on = false;
    try {
        on = hvk::is_timeswitch_on_at(value, local, global);
    } catch (const std::exception& e) {
        hvk::fuzz::finding(std::string("is_timeswitch_on_at threw: ") + e.what(), value.dump());
    }
    // Only on or off: anything else in the byte is undefined behaviour the sanitizer reports.
    volatile bool seen = on;
    (void)seen;
    return 0;
}
