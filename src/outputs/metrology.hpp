// Routing finished checks to the metrology servers (Graylog by GELF over UDP
// or HTTP, Elasticsearch, InfluxDB), the message builders and the senders.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/globals.hpp"
#include "outputs/spool.hpp"

namespace hvk {

class Check;

/// The time from which the pass keeps what is left for the pagers and the
/// save of the state: from then on nothing more is sent to metrology (what a
/// spool can hold is spooled, one log line says so), and no post runs past
/// it. nullopt: no such time (a pass without a time limit).
void set_metrology_deadline(std::optional<std::chrono::steady_clock::time_point> deadline);

/// Sends one finished check (and its raw data events) to every enabled server.
void send_metrology(const Check& c);
/// Posts the InfluxDB batch of the pass to every InfluxDB server, and what the
/// servers with `bulk` collected (Elasticsearch _bulk, GELF HTTP lines).
void send_metrology_batch();

/// Largest body of one bulk request; a pass with more sends more requests.
inline constexpr size_t METROLOGY_BULK_MAX_BYTES = 10 * 1000 * 1000;

/// The name sent for the internal field name key: the server's fieldmap, then
/// the global one, then key itself.
std::string get_fieldname(const std::string& key, const json& metroconf);

/// GELF 1.1 message of the check, or of its raw data event rawid.
std::string build_gelf_message(const Check& c, std::optional<size_t> rawid = std::nullopt,
                               const json& metroconf = json::object(), const std::string& prefix = "",
                               const std::string& rawdata_prefix = "raw");
void graylog_send_udp_gelf(const json& metroconf, const std::string& message);
PostResult graylog_send_http_gelf(const json& metroconf, const std::string& message);

/// Elasticsearch document of the check, or of its raw data event rawid.
std::string build_json_message(const Check& c, std::optional<size_t> rawid = std::nullopt,
                               const json& metroconf = json::object(), const std::string& prefix = "",
                               const std::string& rawdata_prefix = "raw");
PostResult elastic_send_http_json(const json& metroconf, const std::string& message);

/// One line-protocol point of the check, or of its raw data event rawid; ""
/// when the point would carry no field (the field map hides state and
/// severity and there is no data point), which is then not sent.
std::string build_influxdb_message(const Check& c, const json& metroconf = json::object(),
                                   const std::string& prefix = "",
                                   std::optional<size_t> rawid = std::nullopt);
void influxdb_add_to_batch(const std::string& line);
PostResult influxdb_send_http(const json& metroconf, const std::string& body);

/// The InfluxDB lines of the pass, each ended by a line feed.
extern std::string influxdb_batch;

/// " " + the time stamp of a line for time_format at unix_ms, or "" when the
/// format asks for none. Milliseconds and seconds round half to even.
std::string influxdb_timestamp(const std::string& time_format, double unix_ms);

/// Largest GELF datagram sent whole; a longer message goes as GELF chunks.
inline constexpr size_t GELF_MAX_DATAGRAM = 8192;
inline constexpr size_t GELF_MAX_CHUNKS = 128;
/// Bounds of a server's chunk_size: room for the 12-byte chunk header, and no
/// more than one IPv4 UDP datagram carries.
inline constexpr size_t GELF_MIN_CHUNK_SIZE = 512;
inline constexpr size_t GELF_MAX_CHUNK_SIZE = 65507;
/// Chunks of one message go in bursts of this many bytes, each followed by a pause.
inline constexpr size_t GELF_UDP_BURST_BYTES = 64 * 1024;
inline constexpr int GELF_UDP_PAUSE_US = 2000;
/// The datagrams of one GELF message: the message itself when it fits in
/// max_datagram bytes, else chunks (magic 0x1e 0x0f, the 8-byte id, sequence
/// number, count, then the piece). Empty when more than 128 chunks are needed.
std::vector<std::string> gelf_datagrams(const std::string& message, uint64_t message_id,
                                        size_t max_datagram = GELF_MAX_DATAGRAM);

}  // namespace hvk
