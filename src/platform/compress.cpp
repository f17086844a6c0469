#include "platform/compress.hpp"

#include <zlib.h>

#include <algorithm>

#include "core/error.hpp"
#include "platform/dynlib.hpp"

namespace hvk::platform {

namespace {

// zlib is loaded by the first compression rather than linked: only servers
// set to compress need it, and every other pass would pay for loading it.
#define HVK_ZLIB_FUNCTIONS(X) \
    X(deflate_init2, deflateInit2_) X(deflate_bound, deflateBound) X(deflate, deflate) X(deflate_end, deflateEnd)

struct ZlibApi {
    std::string load_error;  // why the library could not be loaded; empty when it was
    HVK_ZLIB_FUNCTIONS(HVK_DYNLIB_MEMBER)
};

const ZlibApi& zlib() {
    static const ZlibApi loaded = [] {
        ZlibApi api{};
        SharedLibrary lib("libz.so.1");
        HVK_ZLIB_FUNCTIONS(HVK_DYNLIB_BIND)
        api.load_error = lib.error();
        return api;
    }();
    if (!loaded.load_error.empty()) throw Error(loaded.load_error);
    return loaded;
}

// gzip adds 16 to the window bits. A gzip body gets a window and a hash
// table sized to the data: a body of a few hundred bytes (one document) then
// costs a few KB of state instead of the 256 KB of the largest window, which a
// pass with one post per check would set up and touch for every post. A zlib
// stream keeps the largest window: Graylog tells zlib apart by its first two
// bytes, 0x78 (a 32 KB window) and the level's flag byte.
std::string deflate_all(std::string_view data, int level, bool gzip) {
    int bits = gzip ? 9 : 15;
    while (bits < 15 && (size_t{1} << bits) < data.size()) ++bits;
    const int mem_level = std::max(1, std::min(8, bits - 6));
    const ZlibApi& Z = zlib();
    z_stream z{};
    if (Z.deflate_init2(&z, level, Z_DEFLATED, bits + (gzip ? 16 : 0), mem_level, Z_DEFAULT_STRATEGY, ZLIB_VERSION,
                        static_cast<int>(sizeof(z_stream))) != Z_OK)
        throw Error("cannot start zlib compression");
    std::string out(Z.deflate_bound(&z, static_cast<uLong>(data.size())) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    int rc = Z.deflate(&z, Z_FINISH);
    const size_t written = z.total_out;
    Z.deflate_end(&z);
    if (rc != Z_STREAM_END) throw Error("zlib compression failed");
    out.resize(written);
    return out;
}

}  // namespace

std::string zlib_compress(std::string_view data, int level) { return deflate_all(data, level, false); }

std::string gzip_compress(std::string_view data, int level) { return deflate_all(data, level, true); }

}  // namespace hvk::platform
