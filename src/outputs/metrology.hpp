// Routing finished checks to the metrology servers (Graylog by GELF over UDP
// or HTTP, Elasticsearch, InfluxDB): one transport per server type, each
// with its builder, its post, its suspension flag, expected status and
// time-out; the spool for what an HTTP server could not take.
#pragma once

#include <chrono>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/servers.hpp"
#include "outputs/messages.hpp"
#include "outputs/spool.hpp"
#include "platform/http.hpp"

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

/// One post of body to an HTTP server (GELF HTTP, Elasticsearch, InfluxDB)
/// by its type's transport; what became of it.
PostResult metrology_post(const MetrologyServer& server, const std::string& body);

/// Largest body of one bulk request; a pass with more sends more requests.
inline constexpr size_t METROLOGY_BULK_MAX_BYTES = 10 * 1000 * 1000;

/// The InfluxDB lines of the pass, each ended by a line feed: the checks'
/// own lines as text, their raw points packed (InfluxRawPoints) and written
/// out only as the body is read.
class InfluxBatch {
public:
    void clear();
    bool empty() const { return bytes_ == 0; }
    /// Bytes of the whole body.
    size_t size() const { return bytes_; }
    /// line and a line feed.
    void add_line(std::string_view line);
    void add_points(InfluxRawPoints points);
    /// The whole body at once.
    std::string text() const;

    /// Reads the body from its start, a piece at a time.
    class Reader final : public platform::BodySource {
    public:
        explicit Reader(const InfluxBatch& batch) : batch_(batch) {}
        size_t size() const override { return batch_.size(); }
        void rewind() override;
        size_t read(char* buf, size_t len) override;

    private:
        const InfluxBatch& batch_;
        size_t part_ = 0;
        size_t at_ = 0;  // in the part's text
        InfluxRawPoints::Cursor cursor_;
        std::string pending_;  // lines written, not yet read
        size_t pending_at_ = 0;
    };

    friend bool operator==(const InfluxBatch& batch, std::string_view text) { return batch.text() == text; }
    friend std::ostream& operator<<(std::ostream& os, const InfluxBatch& batch);

private:
    struct Part {
        std::string lines;
        std::optional<InfluxRawPoints> points;
    };
    std::vector<Part> parts_;
    size_t bytes_ = 0;
};

void influxdb_add_to_batch(const std::string& line);
extern InfluxBatch influxdb_batch;

/// Bounds of a server's chunk_size: room for the 12-byte chunk header, and no
/// more than one IPv4 UDP datagram carries.
inline constexpr size_t GELF_MIN_CHUNK_SIZE = 512;
inline constexpr size_t GELF_MAX_CHUNK_SIZE = 65507;
/// Chunks of one message go in bursts of this many bytes, each followed by a pause.
inline constexpr size_t GELF_UDP_BURST_BYTES = 64 * 1024;
inline constexpr int GELF_UDP_PAUSE_US = 2000;

}  // namespace hvk
