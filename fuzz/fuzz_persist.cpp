// Arbitrary bytes as the state file: the store loads them as a map or starts
// empty, and what it would write back reads as the same map.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

#include "fuzz_common.hpp"
#include "engine/persist.hpp"

using hvk::json;

namespace {

std::string state_file() {
    static std::string path = [] {
        // In memory when possible: a file rewritten on disk at every input
        // would make the disk, not the loader, the bottleneck.
        const char* tmp = std::getenv("TMPDIR");
        std::string base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : (tmp && *tmp ? tmp : "/tmp");
        std::string dir = base + "/hvk-fuzz-persist-XXXXXX";
        if (!::mkdtemp(dir.data())) hvk::fuzz::finding("cannot make a temporary directory");
        std::string file = dir + "/persist.json";
        // Left behind only on a crash; a normal exit removes it.
        static std::string to_remove_file = file, to_remove_dir = dir;
        std::atexit([] {
            ::unlink(to_remove_file.c_str());
            ::rmdir(to_remove_dir.c_str());
        });
        return file;
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const std::string file = state_file();
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    hvk::Persist store(file);
    try {
        store.load();
    } catch (const std::exception& e) {
        hvk::fuzz::finding(std::string("Persist::load threw: ") + e.what());
    }
    if (!store.contents().is_object()) hvk::fuzz::finding("the loaded state is not a map");

    // Loaded only when the whole file is one JSON map; anything else counts as empty.
    json expected = json::object();
    try {
        json parsed = json::parse(bytes);
        if (parsed.is_object()) expected = std::move(parsed);
    } catch (const json::exception&) {
    }
    if (store.contents() != expected) hvk::fuzz::finding("the loaded state differs from the file's map");

    const std::string written = hvk::encode_state(store.contents());
    hvk::fuzz::parse_or_fail(written, "the state file written back");
    const json reread = json::parse(written);
    if (reread != store.contents()) hvk::fuzz::finding("the state written back reads differently", written);
    return 0;
}
