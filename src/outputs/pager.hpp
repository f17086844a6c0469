// Pager notifications: the alerts of a pass (rate-limited per pager) and the
// test message, to Teams channels (MessageCards) and PagerDuty (Events v2).
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "config/servers.hpp"

namespace hvk {

class Report;

/// Teams refuses a message over 28 KB; a card stays below with room to spare.
inline constexpr size_t TEAMS_MAX_BODY_BYTES = 28000;
/// PagerDuty cuts a longer summary and refuses an event over 512 KB.
inline constexpr size_t PAGERDUTY_MAX_SUMMARY_CHARS = 1024;
inline constexpr size_t PAGERDUTY_MAX_EVENT_BYTES = 500 * 1000;

/// --pager_test: a test message to every selected pager, ignoring switches.
void send_test();
/// End of pass: the report's alerts to the pagers, rate-limited.
/// only_allnotifications: the pagers of mode allnotifications alone (a pass
/// that has no state to rate-limit the managed ones with).
void send_real(const Report& report, bool only_allnotifications = false);

/// (card body, title) of the Teams test card: a MessageCard, or an Adaptive
/// Card when the pager's `card` is "adaptive".
std::pair<std::string, std::string> teams_build_test_message(const PagerSettings& pager = {});
/// (card body, content) of the Teams alert card for the checks whose alert is
/// selected, in the form the pager's `card` asks for.
std::pair<std::string, std::string> teams_build_message(const Report& report, const std::vector<int>& selected_alerts,
                                                        const PagerSettings& pager = {});
/// Posts a card through the shared session; true when it was accepted. On
/// failure why (when given) gets the cause: the transport error or the status.
bool teams_send_message(const PagerSettings& pager, const std::string& message, std::string* why = nullptr);

/// (event body, summary) of the PagerDuty test event.
std::pair<std::string, std::string> pagerduty_build_test_message(const PagerSettings& pager);
/// (event body, content) of the PagerDuty alert event.
std::pair<std::string, std::string> pagerduty_build_message(const Report& report, const PagerSettings& pager,
                                                            const std::vector<int>& selected_alerts);
/// The event that closes the host's incident (same dedup key as the alerts).
std::string pagerduty_build_resolve_message(const PagerSettings& pager);
/// Posts an event as a request of its own; true when it was accepted.
bool pagerduty_send_message(const PagerSettings& pager, const std::string& message, std::string* why = nullptr);

/// The event body with the routing key's value masked, for printouts.
std::string mask_routing_key(const std::string& body, const std::string& key);

}  // namespace hvk
