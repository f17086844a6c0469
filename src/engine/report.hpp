// The finished checks of one pass, with their header and summary lines.
#pragma once

#include <string>
#include <vector>

#include "engine/check.hpp"

namespace hvk {

class Report {
public:
    std::vector<Check> checks;
    int severity = SEVERITY_NONE;
    bool pager = false;

    void add_check(Check c);
    void print_header() const;
    std::string get_severity_string() const;
    void print_line_summary() const;
};

}  // namespace hvk
