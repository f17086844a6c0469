// YAML text as a configuration file: read with our YAML 1.1 resolution, then
// shown as --checkconfig shows it. A bad file may only fail with our own Error
// (which carries the YAML reader's position and reason), and what is shown must
// be JSON again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "config/conf.hpp"
#include "core/error.hpp"
#include "fuzz_common.hpp"
#include "core/value.hpp"

using hvk::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    json tree;
    try {
        tree = hvk::parse_yaml(text, "fuzz.yml");
    } catch (const hvk::Error&) {
        return 0;
    } catch (const std::exception& e) {
        hvk::fuzz::finding(std::string("parse_yaml let a foreign exception escape: ") + e.what());
    }
    if (!tree.is_null() && !tree.is_object()) return 0;  // the loader refuses such a file
    json conf = tree.is_null() ? json::object() : tree;
    try {
        // A conf.d file merged over the master file, then the default entries.
        json merged = conf;
        hvk::conf_merge(merged, conf);
        hvk::conf_add_top_entries(merged);
        const std::string shown = hvk::dump_pretty(hvk::mask_secrets(merged));
        const nlohmann::json back = hvk::fuzz::parse_or_fail(shown, "--checkconfig output");
        if (!back.is_object()) hvk::fuzz::finding("--checkconfig output is not a map", shown);
    } catch (const std::exception& e) {
        hvk::fuzz::finding(std::string("showing the configuration threw: ") + e.what());
    }
    return 0;
}
