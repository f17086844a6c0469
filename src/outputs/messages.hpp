// The messages sent to metrology servers, one builder per format: GELF 1.1
// (Graylog), Elasticsearch documents and InfluxDB line protocol, for a
// finished check or one of its raw data events; and GELF's UDP chunks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/servers.hpp"

namespace hvk {

class Check;

/// GELF 1.1 message of the check (field names from server.names), or of its
/// raw data event rawid (server.raw).
std::string build_gelf_message(const Check& c, std::optional<size_t> rawid, const MetrologyServer& server);

/// Elasticsearch document of the check, or of its raw data event rawid.
std::string build_json_message(const Check& c, std::optional<size_t> rawid, const MetrologyServer& server);

/// One line-protocol point of the check, or of its raw data event rawid; ""
/// when the point would carry no field (the field map hides state and
/// severity and there is no data point), which is then not sent.
std::string build_influxdb_message(const Check& c, const MetrologyServer& server,
                                   std::optional<size_t> rawid = std::nullopt);

/// How the raw points of one check are written to an InfluxDB server: what
/// they share is worked out once, since a check may carry many thousands.
class InfluxRawLines {
public:
    InfluxRawLines(const Check& c, const MetrologyServer& server);
    /// Appends the point of raw data event rawid (no line feed).
    void append(std::string& out, size_t rawid);

private:
    const Check& c_;
    std::string tags_;  // the check's own tags
    std::string raw_id_key_;
    std::string rawdata_prefix_;
    std::string time_format_;
    std::string name_;  // scratch for the field names
};

/// The raw points of one check as a batch holds them until it is sent: what
/// every line shares once, and per point only its field values (already in
/// line-protocol form) and its time stamp, so that the check's events can go
/// and the lines are written out only while the body travels. The lines come
/// out byte for byte as InfluxRawLines writes them, each with its line feed.
class InfluxRawPoints {
public:
    InfluxRawPoints(const Check& c, const MetrologyServer& server, size_t npoints);
    /// Bytes of all the lines, line feeds included.
    size_t size() const { return bytes_; }
    size_t points() const { return points_; }
    /// Where the next line starts: the point and its place in the packed data.
    struct Cursor {
        size_t point = 0;
        size_t at = 0;
    };
    /// Appends the line at cursor (with its line feed) and moves the cursor on.
    void append_next(std::string& out, Cursor& cursor) const;

private:
    std::string tags_;     // the check's own tags
    std::string id_tag_;   // ",<raw_id key>="
    std::string id_field_; // " <raw_id key>="
    std::vector<std::string> names_;  // ",<field name>=" of each distinct key
    std::string data_;     // per point: members, then each (name, value); then the time stamp
    size_t points_ = 0;
    size_t bytes_ = 0;
};

/// " " + the time stamp of a line for time_format at unix_ms, or "" when the
/// format asks for none. Milliseconds and seconds round half to even.
std::string influxdb_timestamp(const std::string& time_format, double unix_ms);

/// Largest GELF datagram sent whole; a longer message goes as GELF chunks.
inline constexpr size_t GELF_MAX_DATAGRAM = 8192;
inline constexpr size_t GELF_MAX_CHUNKS = 128;
/// The datagrams of one GELF message: the message itself when it fits in
/// max_datagram bytes, else chunks (magic 0x1e 0x0f, the 8-byte id, sequence
/// number, count, then the piece). Empty when more than 128 chunks are needed.
std::vector<std::string> gelf_datagrams(const std::string& message, uint64_t message_id,
                                        size_t max_datagram = GELF_MAX_DATAGRAM);

}  // namespace hvk
