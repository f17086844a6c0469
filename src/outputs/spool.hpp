// The spool of the metrology servers: what an HTTP server could not take is
// kept in its spool file (outputs/spoolfile) when its spool_mb allows, and
// posted by a later pass, oldest first, before that server's own data,
// within a share of the pass's time.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "config/servers.hpp"
#include "outputs/spoolfile.hpp"

namespace hvk {

/// Once per pass, before the first send to a server: posts its spool through
/// post, oldest first, within what is left of the pass's drain budget.
void spool_drain_once(const MetrologyServer& server, const std::function<PostResult(const std::string&)>& post);

/// Keeps what could not be posted to a server: a GELF message, an
/// Elasticsearch document, or an InfluxDB body (one line or a batch). Each
/// gets the time it was built with when it carries none: GELF "timestamp",
/// Elasticsearch "@timestamp", an InfluxDB time stamp in the precision of the
/// write URL.
void spool_keep(const MetrologyServer& server, const std::string& message);

/// Syncs what spool_keep wrote and has not synced yet (it writes GELF and
/// Elasticsearch messages at once, and syncs them at most a second later);
/// called at the end of the pass.
void spool_flush();

/// Forgets which spools were drained and the budget used: a new pass.
void spool_new_pass();

/// Seconds a pass may spend draining spools: a quarter of max_execution_time
/// (at least 1), 15 when the pass has no limit.
int spool_drain_budget_s();

/// True when an InfluxDB line ends with a time stamp.
bool influxdb_line_has_timestamp(std::string_view line);

}  // namespace hvk
