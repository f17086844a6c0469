/*
 * Resets the globals a pass fills and reloads settings, the spool's pass state and the
 * configuration loader's records, so a later pass in one process starts fresh.
 */
#include "engine/pass.hpp"

#include "config/conf.hpp"
#include "config/settings.hpp"
#include "core/globals.hpp"
#include "engine/check.hpp"
#include "outputs/metrology.hpp"
#include "outputs/spool.hpp"

namespace hvk {

void reset_pass_state() {
    ARGS = json::object();
    CONF = json::object();
    load_settings();
    // Nothing here saves the store before it is dropped.
    PERSIST = nullptr;
    GRAYLOG_HTTP_SUSPENDED = METROLOGY_HTTP_SUSPENDED = METROLOGY_INFLUXDB_SUSPENDED = false;
    influxdb_batch.clear();
    set_checks_deadline(std::nullopt);
    spool_new_pass();
    conf_reset_load_state();
}

}  // namespace hvk
