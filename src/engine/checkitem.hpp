// One named data point of a check.
#pragma once

#include <string>

#include "core/globals.hpp"

namespace hvk {

class CheckItem {
public:
    std::string name;
    json value;
    std::string description;
    std::string unit;
    bool datapoint = true;
    bool multiline = false;

    CheckItem(std::string name, json value, std::string description = "", std::string unit = "",
              bool datapoint = true, bool multiline = false);

    /// Human form for the units "bytes" and "seconds"; "" otherwise.
    std::string human() const;
};

/// 1500 -> "1.5 KB": powers of 1000, one decimal.
std::string fmt_bytes(double num, const std::string& suffix = "B");
/// 611308 -> "7 days, 1:48:28".
std::string fmt_hms(double seconds);

}  // namespace hvk
