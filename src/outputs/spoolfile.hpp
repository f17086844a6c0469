// The spool file: messages that an HTTP metrology server could not take, kept
// on disk (HVK_HOME/spool/<server name>) for a later pass.
//
// File: a first line "HVKSPOOL 1 <id>", then records "R <length> <checksum>",
// a line feed, the message and a line feed. Records are appended and synced
// before the append returns; a record cut short by a kill is not a record.
// What the server accepted is marked in "<file>.offset" ("<id> <offset>"),
// written after every accepted post, so a kill during a drain re-sends at
// most the one post in flight. A fresh id for every new or rewritten file
// makes a stale offset file harmless.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace hvk {

/// What became of one post to a metrology server.
enum class PostResult {
    sent,     // accepted (or printed under --devmode)
    retry,    // not delivered, worth trying later: no connection, time-out, suspended, 5xx, 408, 429
    refused,  // the record itself was refused (400, 413, 422): trying it again would not help
    rejected, // turned away for a reason that is not the record's (401, 403, 404, another status):
              // a rotated credential or a proxy error, so what is kept must wait for it to pass
};

/// Sizes a spool works with.
inline constexpr size_t SPOOL_RECORD_BYTES = 16 * 1024;   // InfluxDB lines are kept in records of about this size
inline constexpr size_t SPOOL_BATCH_BYTES = 1024 * 1024;  // InfluxDB records are posted in batches of about this size

class Spool {
public:
    /// The spool of server in dir; cap_bytes bounds the messages it keeps.
    Spool(std::string dir, std::string server, size_t cap_bytes);

    /// Appends each message as one record and, with sync, syncs the file.
    /// When the messages kept would pass the cap, the oldest are dropped, with
    /// one log line. Never throws: a failure is a log line.
    void append(const std::vector<std::string>& messages, bool sync = true);

    /// Syncs what append wrote without sync.
    void sync();

    /// Posts the records oldest first, one per post, or with join_lines as
    /// InfluxDB batches (records joined by line feeds up to about batch_bytes),
    /// until the spool is empty, a post is to be retried or is rejected, or
    /// deadline has passed (a post under way is finished). Accepted and
    /// refused records leave the spool. Returns the number of records that left it.
    size_t drain(const std::function<PostResult(const std::string&)>& post, bool join_lines,
                 std::chrono::steady_clock::time_point deadline, size_t batch_bytes = SPOOL_BATCH_BYTES);

    /// The messages still to be posted, oldest first.
    std::vector<std::string> pending();

    const std::string& path() const { return path_; }

private:
    // The most of a spool file that is read: the cap four times over for the
    // records already posted and the framing, and room for a small cap.
    size_t read_limit() const { return 4 * cap_ + (16u << 20); }
    std::string dir_, server_, path_;
    size_t cap_;
};

/// Forgets the spool directories refused so far: a new pass tells them again.
void spool_files_new_pass();

/// The file name of a server's spool: the name with every character other
/// than letters, digits, '-', '_' and '.' replaced by '_' (no leading dot).
std::string spool_file_name(const std::string& server);

}  // namespace hvk
