#include "platform/mounts.hpp"

#include <cerrno>
#include <fstream>

#include "core/error.hpp"

namespace hvk::platform {

static bool is_octal(char c) { return c >= '0' && c <= '7'; }

std::string decode_mount_field(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && is_octal(field[i + 1]) && is_octal(field[i + 2]) &&
            is_octal(field[i + 3])) {
            int v = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
            if (v <= 0xFF) {
                out += static_cast<char>(v);
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

static std::vector<std::string_view> split_blanks(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    return words;
}

std::vector<MountEntry> read_mounts(const std::string& file) {
    std::ifstream in(file);
    if (!in) throw_errno("cannot read " + file, errno);
    std::vector<MountEntry> table;
    std::string line;
    while (std::getline(in, line)) {
        auto words = split_blanks(line);
        // Blanks inside fields are escaped by the kernel, so a line with fewer
        // than four words is not an entry.
        if (words.size() < 4) continue;
        table.push_back({decode_mount_field(words[0]), decode_mount_field(words[1]), decode_mount_field(words[2]),
                         decode_mount_field(words[3])});
    }
    if (in.bad()) throw_errno("cannot read " + file, errno);
    return table;
}

}  // namespace hvk::platform
