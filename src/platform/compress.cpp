#include "platform/compress.hpp"

#include <zlib.h>

#include "core/error.hpp"

namespace hvk::platform {

namespace {

// window_bits 15 writes the zlib wrapper, 15 + 16 the gzip one.
std::string deflate_all(std::string_view data, int level, int window_bits) {
    z_stream z{};
    if (deflateInit2(&z, level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw Error("cannot start zlib compression");
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&z, Z_FINISH);
    const size_t written = z.total_out;
    deflateEnd(&z);
    if (rc != Z_STREAM_END) throw Error("zlib compression failed");
    out.resize(written);
    return out;
}

}  // namespace

std::string zlib_compress(std::string_view data, int level) { return deflate_all(data, level, 15); }

std::string gzip_compress(std::string_view data, int level) { return deflate_all(data, level, 15 + 16); }

}  // namespace hvk::platform
