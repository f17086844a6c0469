// Arbitrary bytes as a sendfile's file of records: the direct reader of the
// usual file either gives up or gives exactly the events of the general
// parser (values, their types and key order), and the packed events read
// back as the same maps once stored again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_common.hpp"
#include "core/multievent.hpp"

namespace hvk::modules::sendfile {
bool read_flat_records(std::string_view text, MultiEvent& events);
void read_any_records(const std::string& text, MultiEvent& events);
}  // namespace hvk::modules::sendfile

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    hvk::MultiEvent direct, general;
    const bool took = hvk::modules::sendfile::read_flat_records(text, direct);
    hvk::modules::sendfile::read_any_records(text, general);
    // Texts may hold any bytes the parser let through: compared as dumps
    // that replace what is not UTF-8, so the comparison itself never throws.
    auto dump = [](const hvk::json& j) { return j.dump(-1, ' ', false, hvk::json::error_handler_t::replace); };
    const hvk::json general_events = general.to_json();
    if (took && dump(direct.to_json()) != dump(general_events))
        hvk::fuzz::finding("the direct reader and the parser disagree", dump(direct.to_json()) + "\n" + dump(general_events));
    hvk::MultiEvent again;
    again.assign(general_events);
    if (dump(again.to_json()) != dump(general_events)) hvk::fuzz::finding("stored again, the events changed");
    if (again.size() != general.size()) hvk::fuzz::finding("stored again, the number of events changed");
    return 0;
}
