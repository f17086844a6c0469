// The run-wide state a pass leaves behind, reset in one place.
#pragma once

namespace hvk {

/// Returns every unit's pass state to that of a new process: ARGS and CONF
/// empty, no state store, the transports not suspended, no InfluxDB batch,
/// no checks deadline, the spool's drain budget whole, the configuration
/// loader's line and origin records empty. A process runs one pass, so only
/// code that runs several in one process (the tests) needs it.
void reset_pass_state();

}  // namespace hvk
