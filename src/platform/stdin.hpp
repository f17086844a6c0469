// Standard input with a bounded wait.
#pragma once

#include <string>

namespace hvk::platform {

/// The first line of the input on fd (standard input by default), without its
/// line feed. Waits at most timeout_ms for the input to become readable; ""
/// when nothing arrives in that time, at once when the input is at its end,
/// closed or not open. Once input has arrived, the rest of the line is read
/// without a bound of its own: the check's time limit covers it. Bytes after
/// the first line feed are left unread.
std::string read_first_line(int timeout_ms, int fd = 0);

}  // namespace hvk::platform
