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

bool selected(int alert, const std::vector<int>& states) {
    for (int s : states)
        if (s == alert) return true;
    return false;
}

// The selected checks' messages, each followed by the separator.
std::string content_of(const Report& report, const std::vector<int>& states, const std::string& separator) {
    std::string content;
    for (const auto& c : report.checks)
        if (c.pager && selected(c.alert, states)) content += c.get_message_as_str() + separator;
    return content;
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

std::string pagerduty_event(const json& pagerconf, const std::string& summary, const std::string& dedup,
                            const std::string& message) {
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
    std::string content = content_of(report, selected_alerts, "<br>\n");
    const std::string title = "HVK ALERT from " + origin;
    if (adaptive_card(pagerconf)) {
        std::vector<std::string> lines;
        for (const auto& c : report.checks)
            if (c.pager && selected(c.alert, selected_alerts)) lines.push_back(c.get_message_as_str());
        return {teams_adaptive_card("attention", "Attention", title, origin, lines), content};
    }
    return {teams_card("FF0000", title, origin, content), content};
}

bool teams_send_message(const json& pagerconf, const std::string& message) {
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
        return false;
    }
    debug("Teams - message sent ; status = " + std::to_string(r.status));
    if (r.status != http_code) {
        debug("Teams - FAILED to send - bad response  <Response [" + std::to_string(r.status) + "]>");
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
    std::string content = content_of(report, selected_alerts, " ; ");
    return {pagerduty_event(pagerconf, "HVK ALERT for " + group + " - " + node + " ", group + "." + node, content),
            content};
}

bool pagerduty_send_message(const json& pagerconf, const std::string& message) {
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
        return false;
    }
    debug("PagerDuty - message sent ; status = " + std::to_string(r.status));
    if (r.status != http_code) {
        debug("PagerDuty FAILED - bad response: <Response [" + std::to_string(r.status) + "]>");
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Dispatch

void send_test() {
    json pagers = get_or(CONF, "pagers", json::object());
    if (!pagers.is_object()) return;
    for (auto it = pagers.begin(); it != pagers.end(); ++it) {
        const std::string& name = it.key();
        if (!pager_selected(name)) continue;
        const json conf = it->is_object() ? *it : json::object();
        const std::string type = conf_text(conf, "type", "unknown");
        if (type == "teams" || type == "team_channel") {
            bool ok = teams_send_message(conf, teams_build_test_message(conf).first);
            logit("Pager Teams <" + name + "> : test " + (ok ? "OK" : "FAILED"));
        } else if (type == "pagerduty") {
            bool ok = pagerduty_send_message(conf, pagerduty_build_test_message(conf).first);
            logit("Pager PagerDuty " + name + " : test " + (ok ? "OK" : "FAILED"));
        } else if (type != "smtp") {
            debug("Unknown pager type in conf for ", name);
        }
    }
}

void send_real(const Report& report) {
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
        std::vector<int> states = {ALERT_NEW};
        if (mode == "allnotifications") states = {ALERT_NEW, ALERT_ACTIVE, ALERT_DOWN};

        if (rate_limit_on && mode == "managed") {
            long long t1 = as_integer(get_or(stamps, name, 0)).value_or(0);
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
            if (teams_send_message(conf, body)) {
                logit("Pager Teams " + name + " : OK");
                ++fired;
            } else {
                logit("Pager Teams " + name + " : FAILED");
            }
        } else if (type == "pagerduty") {
            auto [body, content] = pagerduty_build_message(report, conf, states);
            if (content.empty()) continue;
            if (pagerduty_send_message(conf, body)) {
                logit("Pager PagerDuty " + name + " : OK");
                ++fired;
            } else {
                logit("Pager PagerDuty " + name + " : FAILED");
            }
        } else if (type != "smtp") {
            debug("Unknown pager type in conf for ", name);
        }
    }
    if (fired > 0) logit("Pager fired : " + std::to_string(fired));
    else logit("No pager fired.");
    if (!devmode && PERSIST) PERSIST->set_key("pager_last_timestamps", stamps);
}

}  // namespace hvk
