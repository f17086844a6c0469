// Deflate compression (zlib): the zlib form that GELF receivers inflate, and
// the gzip form of HTTP's Content-Encoding.
#pragma once

#include <string>
#include <string_view>

namespace hvk::platform {

/// The data as one zlib stream (RFC 1950). Throws Error when zlib fails.
std::string zlib_compress(std::string_view data, int level = -1);
/// The data as one gzip member (RFC 1952). Throws Error when zlib fails.
std::string gzip_compress(std::string_view data, int level = 1);

}  // namespace hvk::platform
