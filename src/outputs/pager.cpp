#include "outputs/pager.hpp"

#include <algorithm>
#include <ctime>
#include <string_view>

#include "config/conf.hpp"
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

std::string global_text(const char* key, const char* def) {
    json v = get_or(get_or(CONF, "global", json::object()), key, def);
    return v.is_null() ? std::string(def) : value_text(v);
}

std::string conf_text(const json& conf, const std::string& key, const std::string& def) {
    json v = get_or(conf, key, def);
    return v.is_null() ? std::string() : value_text(v);
}

long conf_status(const json& conf, long def) {
    json v = get_or(conf, "http_code", def);
    auto n = v.is_boolean() ? std::nullopt : as_integer(v);
    return n ? static_cast<long>(*n) : def;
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

// True when the pager is among those named after the first --pager (all
// pagers when the option was not given).
bool pager_selected(const std::string& name) {
    auto it = ARGS.find("pager");
    if (it == ARGS.end() || it->is_null()) return true;
    if (!it->is_array() || it->empty() || !(*it)[0].is_array()) return false;
    for (const auto& n : (*it)[0])
        if (n.is_string() && n.get<std::string>() == name) return true;
    return false;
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

bool adaptive_card(const json& pagerconf) { return conf_text(pagerconf, "card", "messagecard") == "adaptive"; }

std::string teams_origin() { return global_text("hvk_group", "nogroup") + "/" + global_text("hvk_node", "nonode"); }

std::string pagerduty_event(const json& pagerconf, const std::string& summary_text, const std::string& dedup,
                            const std::string& message) {
    const std::string summary = cut_utf8(summary_text, PAGERDUTY_MAX_SUMMARY_CHARS);
    const std::string group = global_text("hvk_group", "nogroup");
    const std::string node = global_text("hvk_node", "nonode");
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
        .text("routing_key", conf_text(pagerconf, "key", ""))
        .text("dedup_key", dedup)
        .text("event_action", "trigger");
    return event.str();
}

}  // namespace

// ---------------------------------------------------------------------------
// Teams

std::pair<std::string, std::string> teams_build_test_message(const json& pagerconf) {
    const std::string origin = teams_origin();
    const std::string title = "TEST from " + origin;
    const char* const text = "Test message to Teams. Please ignore.";
    if (adaptive_card(pagerconf)) return {teams_adaptive_card("accent", "Accent", title, origin, {text}), title};
    return {teams_card("0000FF", title, origin, text), title};
}

std::pair<std::string, std::string> teams_build_message(const Report& report, const std::vector<int>& selected_alerts,
                                                        const json& pagerconf) {
    const std::string origin = teams_origin();
    const std::vector<std::string> lines = selected_messages(report, selected_alerts);
    const std::string content = joined(lines, lines.size(), "<br>\n");
    const std::string title = "HVK ALERT from " + origin;
    const bool adaptive = adaptive_card(pagerconf);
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

bool teams_send_message(const json& pagerconf, const std::string& message, std::string* why) {
    platform::HttpRequest req;
    req.method = "POST";
    req.headers = {{"Content-Type", "application/json"}};
    req.url = conf_text(pagerconf, "url", "http://localhost/");
    // Verification fails closed: only a clear "off" word turns it off.
    req.verify = schema::flag(schema::pager_table(), pagerconf, "ssl_verify");
    // Workflows webhooks answer 202 Accepted; connector webhooks answered 200.
    long http_code = conf_status(pagerconf, adaptive_card(pagerconf) ? 202 : 200);
    auto [proxies, noenv] = get_proxies(pagerconf);
    if (noenv) {
        req.noenv = true;
        SESSION.set_noenv();
    } else {
        req.proxies = std::move(proxies);
    }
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

std::pair<std::string, std::string> pagerduty_build_test_message(const json& pagerconf) {
    const std::string group = global_text("hvk_group", "nogroup");
    const std::string node = global_text("hvk_node", "nonode");
    const std::string dedup = group + "." + node + ".test." + std::to_string(now_seconds() / 10);
    const std::string summary = "TEST TEST from  " + group + " - " + node + " - please ignore";
    return {pagerduty_event(pagerconf, summary, dedup, "This is a test from HVK. Please ignore. dedup=" + dedup),
            summary};
}

std::pair<std::string, std::string> pagerduty_build_message(const Report& report, const json& pagerconf,
                                                            const std::vector<int>& selected_alerts) {
    const std::string group = global_text("hvk_group", "nogroup");
    const std::string node = global_text("hvk_node", "nonode");
    const std::vector<std::string> lines = selected_messages(report, selected_alerts);
    const std::string content = joined(lines, lines.size(), " ; ");
    const std::string summary = "HVK ALERT for " + group + " - " + node + " ";
    auto build = [&](size_t kept) {
        std::string message = joined(lines, kept, " ; ");
        if (kept < lines.size()) message += more_checks_line(lines.size() - kept);
        return pagerduty_event(pagerconf, summary, group + "." + node, message);
    };
    auto [body, left_out] = fit_whole_lines(lines.size(), PAGERDUTY_MAX_EVENT_BYTES, build);
    if (left_out)
        debug("PagerDuty - event cut to " + std::to_string(body.size()) + " bytes: " + std::to_string(left_out) +
              " of " + std::to_string(lines.size()) + " checks left out");
    return {std::move(body), content};
}

std::string pagerduty_build_resolve_message(const json& pagerconf) {
    JsonWriter event;
    event.text("routing_key", conf_text(pagerconf, "key", ""))
        .text("dedup_key", global_text("hvk_group", "nogroup") + "." + global_text("hvk_node", "nonode"))
        .text("event_action", "resolve");
    return event.str();
}

bool pagerduty_send_message(const json& pagerconf, const std::string& message, std::string* why) {
    platform::HttpRequest req;
    req.method = "POST";
    req.headers = {{"Content-Type", "application/json"}};
    req.url = conf_text(pagerconf, "url", "");
    // The event carries the routing key: the endpoint is verified unless the
    // operator turns it off explicitly.
    req.verify = schema::flag(schema::pager_table(), pagerconf, "ssl_verify");
    long http_code = conf_status(pagerconf, 202);
    auto [proxies, noenv] = get_proxies(pagerconf);
    if (noenv) req.noenv = true;
    else req.proxies = std::move(proxies);
    if (arg_flag("devmode")) {
        out("DEVMODE :  " + mask_pager_url(req.url) + " " + headers_text(req.headers) + " " +
            mask_routing_key(message, conf_text(pagerconf, "key", "")));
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
    json pagers = get_or(CONF, "pagers", json::object());
    if (!pagers.is_object()) pagers = json::object();
    // A misspelt --pager name would otherwise test nothing and look like success.
    const json sel = get_or(ARGS, "pager");
    if (sel.is_array() && !sel.empty() && sel[0].is_array())
        for (const auto& n : sel[0])
            if (n.is_string() && !pagers.contains(n.get<std::string>())) out("No pager named " + n.get<std::string>() + ".");
    for (auto it = pagers.begin(); it != pagers.end(); ++it) {
        const std::string& name = it.key();
        if (!pager_selected(name)) continue;
        const json conf = it->is_object() ? *it : json::object();
        const std::string type = conf_text(conf, "type", "unknown");
        if (type == "teams" || type == "team_channel") {
            std::string why;
            bool ok = teams_send_message(conf, teams_build_test_message(conf).first, &why);
            logit("Pager Teams <" + name + "> : test " + (ok ? "OK" : "FAILED" + cause(why)));
        } else if (type == "pagerduty") {
            std::string why;
            bool ok = pagerduty_send_message(conf, pagerduty_build_test_message(conf).first, &why);
            logit("Pager PagerDuty " + name + " : test " + (ok ? "OK" : "FAILED" + cause(why)));
        } else if (type != "smtp") {
            debug("Unknown pager type in conf for ", name);
        }
    }
}

void send_real(const Report& report, bool only_allnotifications) {
    const json global = get_or(CONF, "global", json::object());
    if (!is_timeswitch_on(get_or(global, "enable_pager", "no"))) {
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
    json stamps = PERSIST ? PERSIST->get_key("pager_last_timestamps", json::object()) : json::object();
    if (!stamps.is_object()) stamps = json::object();
    json resolved = PERSIST ? PERSIST->get_key(RESOLVED_KEY, json::object()) : json::object();
    if (!resolved.is_object()) resolved = json::object();

    json pagers = get_or(CONF, "pagers", json::object());
    if (!pagers.is_object()) pagers = json::object();
    for (auto it = pagers.begin(); it != pagers.end(); ++it) {
        const std::string& name = it.key();
        if (!pager_selected(name)) continue;
        debug("Processing pager " + name);
        const json conf = it->is_object() ? *it : json::object();
        const std::string type = conf_text(conf, "type", "unknown");
        json rl = get_or(conf, "rate_limit", 7200);
        auto rate_limit = rl.is_boolean() ? std::nullopt : as_integer(rl);
        if (!rate_limit) {
            logit("Unknown rate_limit " + value_text(rl) + " for pager " + name + " - default to 7200.");
            rate_limit = 7200;
        }
        json mode_v = get_or(conf, "mode", "managed");
        const std::string mode = mode_v.is_string() ? mode_v.get<std::string>() : value_text(mode_v);
        if (!is_timeswitch_on(get_or(conf, "enable", "yes"))) {
            debug("Pager disabled/inactive in conf : ", name);
            continue;
        }
        if (only_allnotifications && mode != "allnotifications") continue;
        std::vector<int> states = {ALERT_NEW};
        if (mode == "allnotifications") states = {ALERT_NEW, ALERT_ACTIVE, ALERT_DOWN};

        // The last recovery closes the incident: one resolve, outside the rate
        // limit (it pages nobody), instead of one more trigger.
        if (type == "pagerduty" && schema::flag(*schema::pager_type_table(type), conf, "resolve") &&
            !host_alerting(report)) {
            if (is_true(get_or(resolved, name, false))) continue;
            std::string why;
            if (pagerduty_send_message(conf, pagerduty_build_resolve_message(conf), &why)) {
                logit("Pager PagerDuty " + name + " : resolve OK");
                resolved[name] = true;
                ++fired;
            } else {
                logit("Pager PagerDuty " + name + " : resolve FAILED" + cause(why));
            }
            continue;
        }

        if (rate_limit_on && mode == "managed") {
            long long t1 = stored_time(get_or(stamps, name, 0), now_seconds());
            long long t2 = now_seconds();
            if (saturating_sub(t2, t1) <= *rate_limit) {
                logit("Pager rate-limit reached (" + std::to_string(saturating_sub(saturating_add(t1, *rate_limit), t2)) +
                      " sec to wait) for pager " + name);
                continue;
            }
            // The window opens now, whether or not a message follows.
            stamps[name] = t2;
        }

        if (type == "teams" || type == "team_channel") {
            auto [body, content] = teams_build_message(report, states, conf);
            if (content.empty()) continue;
            std::string why;
            if (teams_send_message(conf, body, &why)) {
                logit("Pager Teams " + name + " : OK");
                ++fired;
            } else {
                logit("Pager Teams " + name + " : FAILED" + cause(why));
            }
        } else if (type == "pagerduty") {
            auto [body, content] = pagerduty_build_message(report, conf, states);
            if (content.empty()) continue;
            std::string why;
            if (pagerduty_send_message(conf, body, &why)) {
                logit("Pager PagerDuty " + name + " : OK");
                if (resolved.contains(name)) resolved.erase(name);
                ++fired;
            } else {
                logit("Pager PagerDuty " + name + " : FAILED" + cause(why));
            }
        } else if (type != "smtp") {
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
