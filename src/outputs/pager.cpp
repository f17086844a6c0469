#include "outputs/pager.hpp"

#include <algorithm>
#include <ctime>
#include <string_view>

#include "config/conf.hpp"
#include "config/settings.hpp"
#include "core/jsonwriter.hpp"
#include "core/logger.hpp"
#include "engine/persist.hpp"
#include "platform/http.hpp"
#include "platform/io.hpp"
#include "engine/report.hpp"
#include "config/schema.hpp"
#include "core/value.hpp"

namespace hvk {

namespace {

const char* const MESSAGECARD_CONTEXT = "http://schema.org/extensions";
const char* const ROUTING_KEY_MASK = "********";
const char* const ELLIPSIS = "\xE2\x80\xA6";  // U+2026 in UTF-8
// Pagers that close their incident on recovery, and whether it was closed.
const char* const RESOLVED_KEY = "pager_resolved";

using platform::now_seconds;

// The host as the pagers name it: a global key (hvk_group, hvk_node) as
// written, its default when absent or written with nothing after it.
std::string global_text(const char* key) {
    const schema::Table& t = schema::global_table();
    const json v = schema::value(t, schema::section(const_conf(), "global"), key);
    return value_text(v.is_null() ? t.declared(key).def : v);
}

// The operator reads the FAILED line, not the debug lines: it carries the cause.
std::string status_cause(long status, long expected) {
    return "status " + std::to_string(status) + ", expected " + std::to_string(expected);
}

std::string cause(const std::string& why) { return why.empty() ? std::string() : " (" + why + ")"; }

bool selected(int alert, const std::vector<int>& states) {
    for (int s : states)
        if (s == alert) return true;
    return false;
}

// Whether a check that pages is still in alert after this pass: only such
// checks open an incident, so only they keep it open.
bool host_alerting(const Report& report) {
    for (const auto& c : report.checks)
        if (c.pager && (c.alert == ALERT_NEW || c.alert == ALERT_ACTIVE)) return true;
    return false;
}

// The message texts of the selected checks, in report order.
std::vector<std::string> selected_messages(const Report& report, const std::vector<int>& states) {
    std::vector<std::string> lines;
    for (const auto& c : report.checks)
        if (c.pager && selected(c.alert, states)) lines.push_back(c.get_message_as_str());
    return lines;
}

std::string joined(const std::vector<std::string>& lines, size_t count, const std::string& separator) {
    std::string s;
    for (size_t i = 0; i < count && i < lines.size(); ++i) s += lines[i] + separator;
    return s;
}

std::string more_checks_line(size_t left_out) { return std::string(ELLIPSIS) + " and " + std::to_string(left_out) + " more checks"; }

// A body built from the first k of n lines, cut at whole lines so that it
// stays within max_bytes: the whole body when it fits, else the one with the
// most lines that fits (build(k) ends with the count of the others). Returns
// the body and how many lines were left out.
template <class Build>
std::pair<std::string, size_t> fit_whole_lines(size_t n, size_t max_bytes, Build build) {
    std::string whole = build(n);
    if (whole.size() <= max_bytes || n == 0) return {std::move(whole), 0};
    // A body grows with every line it keeps: the largest k that fits is
    // found by halving rather than by rebuilding the card once per check.
    size_t lo = 0, hi = n - 1;
    while (lo < hi) {
        size_t mid = lo + (hi - lo + 1) / 2;
        if (build(mid).size() <= max_bytes) lo = mid;
        else hi = mid - 1;
    }
    return {build(lo), n - lo};
}

// The first max_chars characters of a UTF-8 text, the last of them "…" when
// it had to be cut; a character is never split.
std::string cut_utf8(const std::string& s, size_t max_chars) {
    size_t chars = 0;
    for (unsigned char ch : s)
        if ((ch & 0xC0) != 0x80) ++chars;
    if (chars <= max_chars) return s;
    size_t kept = 0, i = 0;
    for (; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            if (kept == max_chars - 1) break;
            ++kept;
        }
    }
    return s.substr(0, i) + ELLIPSIS;
}

std::string headers_text(const std::vector<std::pair<std::string, std::string>>& headers) {
    std::string s = "{";
    for (size_t i = 0; i < headers.size(); ++i) {
        if (i) s += ", ";
        s += "'" + headers[i].first + "': '" + headers[i].second + "'";
    }
    return s + "}";
}

// The names after the first --pager, as given; nullopt when the option was
// not given (every pager is selected).
std::optional<std::vector<std::string>> pagers_in_args() {
    const json& args = const_args();
    auto it = args.is_object() ? args.find("pager") : args.end();
    if (!args.is_object() || it == args.end() || it->is_null()) return std::nullopt;
    std::vector<std::string> names;
    if (it->is_array() && !it->empty() && (*it)[0].is_array())
        for (const auto& n : (*it)[0])
            if (n.is_string()) names.push_back(n.get<std::string>());
    return names;
}

// True when the pager is among those named after the first --pager (all
// pagers when the option was not given).
bool pager_selected(const std::string& name) {
    const auto names = pagers_in_args();
    return !names || std::find(names->begin(), names->end(), name) != names->end();
}

// Sets the proxies of a pager's request.
void use_proxies(platform::HttpRequest& req, const PagerSettings& p, bool sticky) {
    const Proxies& proxies = p.proxies;
    if (proxies.noenv) {
        req.noenv = true;
        // Through the shared session, for the rest of the pass.
        if (sticky) SESSION.set_noenv();
    } else {
        req.proxies = proxies.by_scheme;
    }
}

std::string teams_card(const char* colour, const std::string& title, const std::string& origin,
                       const std::string& text) {
    JsonWriter section;
    section.text("activityTitle", title).text("activitySubtitle", origin).text("activityText", text).boolean(
        "markdown", false);
    JsonWriter card;
    card.text("@type", "MessageCard")
        .text("@context", MESSAGECARD_CONTEXT)
        .text("summary", "Monitoring")
        .text("themeColor", colour)
        .raw("sections", "[" + section.str() + "]");
    return card.str();
}

// Workflows webhooks take an Adaptive Card inside a message's attachments.
// Texts go in TextRuns of RichTextBlocks: unlike a TextBlock, a TextRun shows
// its text as it is (no markdown), as the MessageCard's "markdown": false does,
// so a check message with * or _ reaches the channel unchanged.
std::string adaptive_text_run(const std::string& text, bool title, const char* colour) {
    JsonWriter run;
    run.text("type", "TextRun").text("text", text);
    if (title) run.text("weight", "Bolder").text("size", "Medium").text("color", colour);
    else if (!colour[0]) run.boolean("isSubtle", true);
    JsonWriter block;
    block.text("type", "RichTextBlock").raw("inlines", "[" + run.str() + "]");
    return block.str();
}

// style: the container style that carries the colour meaning ("attention"
// for an alert, "accent" for the test); lines: one block per alert line.
std::string teams_adaptive_card(const char* style, const char* colour, const std::string& title,
                                const std::string& origin, const std::vector<std::string>& lines) {
    std::string head = "[" + adaptive_text_run(title, true, colour) + "," + adaptive_text_run(origin, false, "") + "]";
    JsonWriter container;
    container.text("type", "Container").text("style", style).boolean("bleed", true).raw("items", head);
    std::string body = "[" + container.str();
    for (const auto& line : lines) body += "," + adaptive_text_run(line, false, "default");
    body += "]";
    JsonWriter content;
    content.text("$schema", "http://adaptivecards.io/schemas/adaptive-card.json")
        .text("type", "AdaptiveCard")
        .text("version", "1.4")
        .raw("body", body);
    JsonWriter attachment;
    attachment.text("contentType", "application/vnd.microsoft.card.adaptive")
        .raw("contentUrl", "null")
        .raw("content", content.str());
    JsonWriter message;
    message.text("type", "message").raw("attachments", "[" + attachment.str() + "]");
    return message.str();
}

std::string teams_origin() { return global_text("hvk_group") + "/" + global_text("hvk_node"); }

std::string pagerduty_event(const PagerSettings& pager, const std::string& summary_text, const std::string& dedup,
                            const std::string& message) {
    const std::string summary = cut_utf8(summary_text, PAGERDUTY_MAX_SUMMARY_CHARS);
    const std::string group = global_text("hvk_group");
    const std::string node = global_text("hvk_node");
    JsonWriter details;
    details.text("hvk_message", message);
    JsonWriter payload;
    payload.text("summary", summary)
        .text("source", node)
        .text("severity", "critical")
        .text("group", group)
        .text("class", node)
        .raw("custom_details", details.str());
    JsonWriter event;
    event.raw("payload", payload.str())
        .text("routing_key", pager.key)
        .text("dedup_key", dedup)
        .text("event_action", "trigger");
    return event.str();
}

}  // namespace

// ---------------------------------------------------------------------------
// Teams

std::pair<std::string, std::string> teams_build_test_message(const PagerSettings& pager) {
    const std::string origin = teams_origin();
    const std::string title = "TEST from " + origin;
    const char* const text = "Test message to Teams. Please ignore.";
    if (pager.adaptive) return {teams_adaptive_card("accent", "Accent", title, origin, {text}), title};
    return {teams_card("0000FF", title, origin, text), title};
}

std::pair<std::string, std::string> teams_build_message(const Report& report, const std::vector<int>& selected_alerts,
                                                        const PagerSettings& pager) {
    const std::string origin = teams_origin();
    const std::vector<std::string> lines = selected_messages(report, selected_alerts);
    const std::string content = joined(lines, lines.size(), "<br>\n");
    const std::string title = "HVK ALERT from " + origin;
    const bool adaptive = pager.adaptive;
    auto build = [&](size_t kept) {
        const size_t left_out = lines.size() - kept;
        if (adaptive) {
            std::vector<std::string> shown(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(kept));
            if (left_out) shown.push_back(more_checks_line(left_out));
            return teams_adaptive_card("attention", "Attention", title, origin, shown);
        }
        std::string text = joined(lines, kept, "<br>\n");
        if (left_out) text += more_checks_line(left_out) + "<br>\n";
        return teams_card("FF0000", title, origin, text);
    };
    auto [body, left_out] = fit_whole_lines(lines.size(), TEAMS_MAX_BODY_BYTES, build);
    if (left_out)
        debug("Teams - card cut to " + std::to_string(body.size()) + " bytes: " + std::to_string(left_out) +
              " of " + std::to_string(lines.size()) + " checks left out");
    return {std::move(body), content};
}

bool teams_send_message(const PagerSettings& pager, const std::string& message, std::string* why) {
    platform::HttpRequest req;
    req.method = "POST";
    req.headers = {{"Content-Type", "application/json"}};
    req.url = pager.url;
    // Verification fails closed: only a clear "off" word turns it off.
    req.verify = pager.ssl_verify;
    // Workflows webhooks answer 202 Accepted; connector webhooks answered 200.
    const long http_code = pager.http_code;
    use_proxies(req, pager, true);
    if (arg_flag("devmode")) {
        out("DEVMODE :  " + mask_pager_url(req.url) + " " + headers_text(req.headers) + " " + message);
        return true;
    }
    req.body = message;
    req.connect_timeout_s = TEAMS_TIMEOUT;
    req.timeout_s = TEAMS_TIMEOUT;
    req.follow_redirects = true;
    req.keep_body = platform::ANSWER_HEAD;  // only the status is used
    platform::HttpResponse r = SESSION.perform(req);
    if (!r.transport_ok) {
        debug("Teams - FAILED to send message: " + r.error);
        if (why) *why = r.error;
        return false;
    }
    debug("Teams - message sent ; status = " + std::to_string(r.status));
    if (r.status != http_code) {
        debug("Teams - FAILED to send - bad response  <Response [" + std::to_string(r.status) + "]>");
        if (why) *why = status_cause(r.status, http_code);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// PagerDuty

std::string mask_routing_key(const std::string& body, const std::string& key) {
    if (key.empty()) return body;
    const std::string quoted = json_string(key);
    const std::string masked = json_string(ROUTING_KEY_MASK);
    // Whole string tokens only: a plain text search could also match across
    // two tokens (a key such as ":" or ",") and break the printed JSON.
    std::string out;
    out.reserve(body.size());
    size_t i = 0;
    while (i < body.size()) {
        if (body[i] != '"') {
            out.push_back(body[i++]);
            continue;
        }
        size_t end = i + 1;
        while (end < body.size() && body[end] != '"') end += body[end] == '\\' ? 2 : 1;
        end = std::min(end + 1, body.size());
        std::string_view token(body.data() + i, end - i);
        if (token == quoted) out += masked;
        else out.append(token);
        i = end;
    }
    return out;
}

std::pair<std::string, std::string> pagerduty_build_test_message(const PagerSettings& pager) {
    const std::string group = global_text("hvk_group");
    const std::string node = global_text("hvk_node");
    const std::string dedup = group + "." + node + ".test." + std::to_string(now_seconds() / 10);
    const std::string summary = "TEST TEST from  " + group + " - " + node + " - please ignore";
    return {pagerduty_event(pager, summary, dedup, "This is a test from HVK. Please ignore. dedup=" + dedup),
            summary};
}

std::pair<std::string, std::string> pagerduty_build_message(const Report& report, const PagerSettings& pager,
                                                            const std::vector<int>& selected_alerts) {
    const std::string group = global_text("hvk_group");
    const std::string node = global_text("hvk_node");
    const std::vector<std::string> lines = selected_messages(report, selected_alerts);
    const std::string content = joined(lines, lines.size(), " ; ");
    const std::string summary = "HVK ALERT for " + group + " - " + node + " ";
    auto build = [&](size_t kept) {
        std::string message = joined(lines, kept, " ; ");
        if (kept < lines.size()) message += more_checks_line(lines.size() - kept);
        return pagerduty_event(pager, summary, group + "." + node, message);
    };
    auto [body, left_out] = fit_whole_lines(lines.size(), PAGERDUTY_MAX_EVENT_BYTES, build);
    if (left_out)
        debug("PagerDuty - event cut to " + std::to_string(body.size()) + " bytes: " + std::to_string(left_out) +
              " of " + std::to_string(lines.size()) + " checks left out");
    return {std::move(body), content};
}

std::string pagerduty_build_resolve_message(const PagerSettings& pager) {
    JsonWriter event;
    event.text("routing_key", pager.key)
        .text("dedup_key", global_text("hvk_group") + "." + global_text("hvk_node"))
        .text("event_action", "resolve");
    return event.str();
}

bool pagerduty_send_message(const PagerSettings& pager, const std::string& message, std::string* why) {
    platform::HttpRequest req;
    req.method = "POST";
    req.headers = {{"Content-Type", "application/json"}};
    req.url = pager.url;
    // The event carries the routing key: the endpoint is verified unless the
    // operator turns it off explicitly.
    req.verify = pager.ssl_verify;
    const long http_code = pager.http_code;
    // A request of its own: the shared session keeps the environment's proxies.
    use_proxies(req, pager, false);
    if (arg_flag("devmode")) {
        out("DEVMODE :  " + mask_pager_url(req.url) + " " + headers_text(req.headers) + " " +
            mask_routing_key(message, pager.key));
        return true;
    }
    if (req.url.empty()) {
        // frozen: see COMPATIBILITY.md
        debug("PagerDuty FAILED  - errror: no url configured");
        if (why) *why = "no url configured";
        return false;
    }
    req.body = message;
    req.connect_timeout_s = PAGERDUTY_TIMEOUT;
    req.timeout_s = PAGERDUTY_TIMEOUT;
    req.follow_redirects = true;
    req.keep_body = platform::ANSWER_HEAD;  // only the status is used
    platform::HttpResponse r = platform::http_request(req);
    if (!r.transport_ok) {
        // frozen: see COMPATIBILITY.md
        debug("PagerDuty FAILED  - errror: " + r.error);
        if (why) *why = r.error;
        return false;
    }
    debug("PagerDuty - message sent ; status = " + std::to_string(r.status));
    if (r.status != http_code) {
        debug("PagerDuty FAILED - bad response: <Response [" + std::to_string(r.status) + "]>");
        if (why) *why = status_cause(r.status, http_code);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Dispatch

void send_test() {
    const std::vector<PagerSettings>& pagers = settings().pagers;
    // A misspelt --pager name would otherwise test nothing and look like success.
    if (const auto names = pagers_in_args())
        for (const auto& n : *names)
            if (std::none_of(pagers.begin(), pagers.end(), [&n](const PagerSettings& p) { return p.name == n; }))
                out("No pager named " + n + ".");
    for (const PagerSettings& p : pagers) {
        if (!pager_selected(p.name)) continue;
        if (p.type == PagerType::teams) {
            std::string why;
            bool ok = teams_send_message(p, teams_build_test_message(p).first, &why);
            logit("Pager Teams <" + p.name + "> : test " + (ok ? "OK" : "FAILED" + cause(why)));
        } else if (p.type == PagerType::pagerduty) {
            std::string why;
            bool ok = pagerduty_send_message(p, pagerduty_build_test_message(p).first, &why);
            logit("Pager PagerDuty " + p.name + " : test " + (ok ? "OK" : "FAILED" + cause(why)));
        } else if (p.type != PagerType::smtp) {
            debug("Unknown pager type in conf for ", p.name);
        }
    }
}

namespace {

// A map kept in the state file; an empty one when absent or not a map.
json state_map(const char* key) {
    json v = PERSIST ? PERSIST->get_key(key, json::object()) : json::object();
    return v.is_object() ? v : json::object();
}

}  // namespace

void send_real(const Report& report, bool only_allnotifications) {
    if (!is_timeswitch_on(settings().global.enable_pager)) {
        debug("Pager  : disabled/inactive in global config.");
        return;
    }
    if (!report.pager) {
        debug("Pager : no alerts in report / no pager to be fired");
        return;
    }
    const bool devmode = arg_flag("devmode");
    const bool rate_limit_on = !arg_flag("no_pager_rate_limit") && !devmode;
    int fired = 0;
    json stamps = state_map("pager_last_timestamps");
    json resolved = state_map(RESOLVED_KEY);

    for (const PagerSettings& p : settings().pagers) {
        const std::string& name = p.name;
        if (!pager_selected(name)) continue;
        debug("Processing pager " + name);
        auto rate_limit = rate_limit_seconds(p.rate_limit);
        if (!rate_limit) {
            rate_limit = default_rate_limit();
            logit("Unknown rate_limit " + value_text(p.rate_limit) + " for pager " + name + " - default to " +
                  std::to_string(*rate_limit) + ".");
        }
        const std::string& mode = p.mode;
        if (!is_timeswitch_on(p.enable)) {
            debug("Pager disabled/inactive in conf : ", name);
            continue;
        }
        if (only_allnotifications && mode != "allnotifications") continue;
        std::vector<int> states = {ALERT_NEW};
        if (mode == "allnotifications") states = {ALERT_NEW, ALERT_ACTIVE, ALERT_DOWN};

        // The last recovery closes the incident: one resolve, outside the rate
        // limit (it pages nobody), instead of one more trigger.
        if (p.type == PagerType::pagerduty && p.resolve && !host_alerting(report)) {
            if (resolved.contains(name) && is_true(resolved[name])) continue;
            std::string why;
            if (pagerduty_send_message(p, pagerduty_build_resolve_message(p), &why)) {
                logit("Pager PagerDuty " + name + " : resolve OK");
                resolved[name] = true;
                ++fired;
            } else {
                logit("Pager PagerDuty " + name + " : resolve FAILED" + cause(why));
            }
            continue;
        }

        if (rate_limit_on && mode == "managed") {
            long long t1 = stored_time(stamps.contains(name) ? stamps[name] : json(0), now_seconds());
            long long t2 = now_seconds();
            if (saturating_sub(t2, t1) <= *rate_limit) {
                logit("Pager rate-limit reached (" + std::to_string(saturating_sub(saturating_add(t1, *rate_limit), t2)) +
                      " sec to wait) for pager " + name);
                continue;
            }
            // The window opens now, whether or not a message follows.
            stamps[name] = t2;
        }

        if (p.type == PagerType::teams) {
            auto [body, content] = teams_build_message(report, states, p);
            if (content.empty()) continue;
            std::string why;
            if (teams_send_message(p, body, &why)) {
                logit("Pager Teams " + name + " : OK");
                ++fired;
            } else {
                logit("Pager Teams " + name + " : FAILED" + cause(why));
            }
        } else if (p.type == PagerType::pagerduty) {
            auto [body, content] = pagerduty_build_message(report, p, states);
            if (content.empty()) continue;
            std::string why;
            if (pagerduty_send_message(p, body, &why)) {
                logit("Pager PagerDuty " + name + " : OK");
                if (resolved.contains(name)) resolved.erase(name);
                ++fired;
            } else {
                logit("Pager PagerDuty " + name + " : FAILED" + cause(why));
            }
        } else if (p.type != PagerType::smtp) {
            debug("Unknown pager type in conf for ", name);
        }
    }
    if (fired > 0) logit("Pager fired : " + std::to_string(fired));
    else logit("No pager fired.");
    if (!devmode && PERSIST) {
        PERSIST->set_key("pager_last_timestamps", stamps);
        if (!resolved.empty() || !PERSIST->get_key(RESOLVED_KEY).is_null()) PERSIST->set_key(RESOLVED_KEY, resolved);
    }
}

}  // namespace hvk
