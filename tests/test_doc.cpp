// The documentation pages: names, layout, and that their samples are usable.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include <yaml-cpp/yaml.h>

#include "config/doc.hpp"
#include "engine/map.hpp"
#include "support.hpp"

using namespace hvk::test;

namespace {

std::string page(const std::string& name) {
    testing::internal::CaptureStdout();
    hvk::display_doc(name);
    return testing::internal::GetCapturedStdout();
}

std::string template_text() {
    testing::internal::CaptureStdout();
    hvk::display_template();
    return testing::internal::GetCapturedStdout();
}

const char* const TOC =
    "\n"
    "    hvk --doc DOC is available for the following DOC values:\n"
    "\n"
    "        x global                           # global section of a config file\n"
    "        x template                         # display a config template to get started\n"
    "        x module                           # common module options\n"
    "        x timerange                        # timerange field options \n"
    "        x metrology                        # metrology section (common)\n"
    "        x pager                            # pager section\n"
    "\n"
    "    and for MODULES\n"
    "\n"
    "        boottime, load, cpu, memory, ping, swap\n"
    "        mount, disk, folder\n"
    "        process, url, certificate, socket\n"
    "        mysql, mysqldata\n"
    "        send, sendfile\n"
    "        (cert is the short form of certificate)\n";

std::vector<std::string> module_names() {
    std::vector<std::string> names;
    for (const auto& [name, entry] : hvk::GLOBAL_MODULE_MAP_DOC) names.push_back(name);
    return names;
}

std::vector<std::string> all_page_names() {
    std::vector<std::string> names = {"global", "template", "module", "timerange", "metrology", "metro",
                                      "pager", "pagers"};
    for (const auto& m : module_names()) names.push_back(m);
    return names;
}

// The lines of a page from its "# conf.yml" line up to its "# output" line.
std::string conf_part(const std::string& text) {
    auto lines = lines_of(text);
    std::string yaml;
    bool in = false;
    for (const auto& l : lines) {
        if (l == "# conf.yml") { in = true; continue; }
        if (l.starts_with("# output")) break;
        if (in) yaml += l + "\n";
    }
    return yaml;
}

// Sample output lines: everything after the first "# output" line that is not a comment.
std::vector<std::string> output_lines(const std::string& text) {
    std::vector<std::string> found;
    bool in = false;
    for (const auto& l : lines_of(text)) {
        if (l.starts_with("# output")) { in = true; continue; }
        if (in && !l.empty() && l[0] != '#') found.push_back(l);
    }
    return found;
}

}  // namespace

// The module table yields both registry orders; they differ only where cpu and cert swap.
TEST(ModuleTable, gives_the_run_order_and_the_documentation_order) {
    std::vector<std::string> run, doc;
    for (const auto& [name, entry] : hvk::GLOBAL_MODULE_MAP) run.push_back(name);
    for (const auto& [name, entry] : hvk::GLOBAL_MODULE_MAP_DOC) doc.push_back(name);
    EXPECT_EQ(run, (std::vector<std::string>{"boottime", "certificate", "cpu", "cert", "disk", "folder", "load",
                                             "memory", "mount", "mysql", "mysqldata", "ping", "process", "send",
                                             "sendfile", "socket", "swap", "url"}));
    EXPECT_EQ(doc, (std::vector<std::string>{"boottime", "certificate", "cert", "cpu", "disk", "folder", "load",
                                             "memory", "mount", "mysql", "mysqldata", "ping", "process", "send",
                                             "sendfile", "socket", "swap", "url"}));
    for (const auto& m : hvk::MODULES) {
        EXPECT_EQ(hvk::find_module(m.name)->check, m.check) << m.name;
        EXPECT_EQ(hvk::find_module_doc(m.name)->doc, m.doc) << m.name;
        EXPECT_GT(m.template_rank, 0) << m.name << " has no place in the template";
    }
}

TEST(DocPages, every_page_name_prints_its_page) {
    for (const auto& name : all_page_names()) {
        std::string text = page(name);
        EXPECT_FALSE(text.starts_with("No DOC for")) << name;
        ASSERT_GT(text.size(), 200u) << name;
        EXPECT_EQ(text.back(), '\n') << name;
        EXPECT_NE(text.substr(text.size() - 2), "\n\n") << name << ": one line end after the page";
    }
}

TEST(DocPages, aliases_print_the_same_page) {
    EXPECT_EQ(page("metro"), page("metrology"));
    EXPECT_EQ(page("pagers"), page("pager"));
    EXPECT_EQ(page("template"), template_text());
}

TEST(DocPages, unknown_names_print_the_table_of_contents) {
    for (std::string name : {"Global", "Template", "metrologie", "CPU", "x", "modules", "--doc"})
        EXPECT_EQ(page(name), "No DOC for " + name + "\n" + TOC) << name;
    testing::internal::CaptureStdout();
    hvk::display_toc();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), TOC);
}

TEST(DocPages, cert_has_a_page_but_is_not_listed) {
    EXPECT_NE(page("cert").find("\ncert:\n"), std::string::npos);
    // What the binary prints, not this file's copy of it.
    testing::internal::CaptureStdout();
    hvk::display_toc();
    const std::string toc = testing::internal::GetCapturedStdout();
    ASSERT_NE(toc.find("certificate, socket"), std::string::npos) << toc;
    EXPECT_EQ(toc.find("cert,"), std::string::npos) << toc;
    EXPECT_EQ(toc.find(" cert\n"), std::string::npos) << toc;
    EXPECT_EQ(toc.find("metro "), std::string::npos) << toc;
    EXPECT_EQ(toc.find("pagers"), std::string::npos) << toc;
    EXPECT_EQ(std::string(TOC).find("cert,"), std::string::npos);
    EXPECT_EQ(std::string(TOC).find("metro "), std::string::npos);
    EXPECT_EQ(std::string(TOC).find("pagers"), std::string::npos);
}

TEST(DocPages, module_pages_show_a_loadable_sample_and_its_output) {
    std::regex key_line("key {18}mygroup\\.dev\\.vm1\\.([a-z]+)\\.([a-z_]+)");
    for (const auto& module : module_names()) {
        std::string text = page(module);
        YAML::Node conf = YAML::Load(conf_part(text));
        ASSERT_TRUE(conf.IsMap()) << module;
        ASSERT_TRUE(conf[module].IsMap()) << module << " has no sample section";
        ASSERT_GE(conf[module].size(), 1u) << module;
        for (auto it = conf[module].begin(); it != conf[module].end(); ++it)
            EXPECT_TRUE(it->second.IsMap()) << module << "." << it->first.as<std::string>();

        auto out = output_lines(text);
        ASSERT_GE(out.size(), 5u) << module;
        std::smatch m;
        ASSERT_TRUE(std::regex_match(out[0], m, key_line)) << out[0];
        EXPECT_EQ(m[1], module);
        EXPECT_TRUE(conf[module][m[2].str()]) << module << ": the output belongs to a sample check";
        EXPECT_EQ(out[1], std::string("module") + std::string(15, ' ') + module);
        EXPECT_EQ(out[2], "check" + std::string(16, ' ') + m[2].str());
        EXPECT_TRUE(out[3].starts_with("message" + std::string(14, ' '))) << out[3];
        // Names are padded to 21 characters, then the value; the data points
        // of the module start with its name.
        for (size_t i = 4; i < out.size(); ++i) {
            const std::string& l = out[i];
            auto blank = l.find(' ');
            ASSERT_NE(blank, std::string::npos) << l;
            std::string name = l.substr(0, blank);
            if (name.size() < 21) {
                ASSERT_GT(l.size(), 21u) << l;
                EXPECT_EQ(l.find_first_not_of(' ', blank), 21u) << module << ": " << l;
            }
        }
        EXPECT_TRUE(out[4].starts_with(module == "send" ? "send_" : module)) << out[4];
    }
}

TEST(DocPages, section_pages_show_their_keys) {
    struct Case {
        std::string page;
        std::vector<std::string> parts;
    };
    const std::vector<Case> cases = {
        {"global",
         {"global:", "hvk_group:", "hvk_node:", "hvk_node_env:", "enable:", "enable_pager:", "load_confd:",
          "#conf_url:", "start_offset:", "alert_delay:", "business_hours:", "max_execution_time:", "tags:",
          "#http_proxy: http://LOGIN:PASSWORD@", "#https_proxy:", "#prefix:", "#fieldmap:", "# outputs",
          "\nhvkversion ", "\nsource ", "\nkey ", "\ngroup ", "\nenv ", "\nnode ", "\nstate ", "\nseverity ",
          "\nmodule ", "\ncheck ", "\nmessage ", "\nboottime_seconds ", "\nboottime_days "}},
        {"module",
         {"enable:", "enable_pager:", "alert_delay:", "severity_max:", "reverse_severity:", "frequency:",
          "root_required:", "tag:", "\nping:\n"}},
        {"timerange",
         {"after ", "before ", "hrange ", "nohrange ", "business_hours", "8/5", "bho", "hno", "nbh",
          "non_business_hours", "24/7", "\nenable: "}},
        {"metrology",
         {"metrology_servers:", "type: graylog_udp_gelf", "type: graylog_http_gelf", "type: elastic_http_json",
          "type: influxdb", "#token:", "#username: USER", "#password: PASSWORD", "#send_rawdata:",
          "#rawdata_prefix:", "#time_format:", "#batch:", "#single_measurement:", "#send_tags:", "#http_code:",
          "#ssl_verify:", "#fieldmap:", "#prefix:", "#enable:"}},
        {"pager",
         {"team_channel", "teams", "pagerduty", "managed", "allnotifications", "pagers:", "#rate_limit:",
          "key: ROUTING_KEY", "experimental"}},
    };
    for (const auto& c : cases) {
        std::string text = page(c.page);
        for (const auto& part : c.parts) EXPECT_NE(text.find(part), std::string::npos) << c.page << ": " << part;
    }
    // The section pages are configuration examples too.
    EXPECT_TRUE(YAML::Load(page("metrology"))["metrology_servers"].IsMap());
    EXPECT_EQ(YAML::Load(page("pager"))["pagers"].size(), 2u);
    EXPECT_EQ(YAML::Load(page("module"))["ping"].size(), 2u);
}

TEST(DocTemplate, holds_every_section_in_order) {
    std::string text = template_text();
    ASSERT_TRUE(text.starts_with("---\n"));
    EXPECT_NE(text.find("\n# HVK Version: 3.1 - 2023/04/23\n"), std::string::npos);
    EXPECT_NE(text.find("conf.yml"), std::string::npos);

    YAML::Node t = YAML::Load(text);
    std::vector<std::string> order;
    for (auto it = t.begin(); it != t.end(); ++it) order.push_back(it->first.as<std::string>());
    const std::vector<std::string> expected = {
        "global",  "metrology_servers", "pagers", "load",   "cpu",    "memory", "boottime",
        "swap",    "disk",              "url",    "mount",  "process", "ping",  "folder",
        "certificate", "cert",          "socket", "send",   "sendfile", "mysql", "mysqldata"};
    EXPECT_EQ(order, expected);

    std::set<std::string> modules(order.begin() + 3, order.end());
    for (const auto& [name, entry] : hvk::GLOBAL_MODULE_MAP) {
        EXPECT_TRUE(modules.count(name)) << name << " has no sample check";
        EXPECT_GE(t[name].size(), 1u) << name;
    }

    YAML::Node g = t["global"];
    EXPECT_TRUE(g["enable"].as<bool>());
    EXPECT_TRUE(g["enable_pager"].as<bool>());
    EXPECT_EQ(g["max_execution_time"].as<int>(), 55);
    EXPECT_EQ(g["hvk_node_env"].as<std::string>(), "dev");
    EXPECT_EQ(g["business_hours"].as<std::string>(), "08:00:00 18:00:00");
    EXPECT_TRUE(g["load_confd"].as<bool>());
    EXPECT_EQ(g["alert_delay"].as<int>(), 90);
    EXPECT_FALSE(g["start_offset"]) << "start_offset stays commented out";
    EXPECT_FALSE(g["conf_url"]);
    EXPECT_NE(text.find("#conf_url: http://192.0.2.20/hvk/conf/txt/"), std::string::npos);

    std::vector<std::string> types;
    for (auto it = t["metrology_servers"].begin(); it != t["metrology_servers"].end(); ++it)
        types.push_back(it->second["type"].as<std::string>());
    EXPECT_EQ(types, (std::vector<std::string>{"graylog_udp_gelf", "graylog_http_gelf", "elastic_http_json", "influxdb"}));
    YAML::Node influx = t["metrology_servers"]["influx"];
    EXPECT_EQ(influx["time_format"].as<std::string>(), "msec");
    EXPECT_FALSE(influx["send_rawdata"].as<bool>());
    EXPECT_EQ(t["metrology_servers"]["graylog_udp"]["port"].as<int>(), 12201);

    types.clear();
    for (auto it = t["pagers"].begin(); it != t["pagers"].end(); ++it) types.push_back(it->second["type"].as<std::string>());
    EXPECT_EQ(types, (std::vector<std::string>{"team_channel", "pagerduty"}));
}

// Samples must never point at somebody's real server or carry a real secret:
// documentation addresses and reserved names only, since even a private
// address can be a real host on the user's network.
TEST(DocPages, name_placeholders_only) {
    std::vector<std::string> texts = {template_text()};
    for (const auto& name : all_page_names()) texts.push_back(page(name));

    std::regex url("https?://(?:\\[?[^/@\\s]+@\\]?)?([^/:\\s]+)");
    std::regex host_key("^(?:host|hostname|name|subject): +([^\\s#]+)");
    std::regex quad("\\b(\\d{1,3})\\.(\\d{1,3})\\.(\\d{1,3})\\.\\d{1,3}\\b");
    auto allowed = [](const std::string& h) {
        static const std::regex ok(
            "(192\\.0\\.2\\.\\d+|198\\.51\\.100\\.\\d+|203\\.0\\.113\\.\\d+|localhost|[a-z0-9.-]*\\.invalid|"
            "([a-z0-9-]+\\.)?example\\.com|[A-Z_]+)");
        return std::regex_match(h, ok);
    };
    size_t hosts_seen = 0;
    for (const auto& text : texts) {
        for (std::sregex_iterator it(text.begin(), text.end(), url), end; it != end; ++it, ++hosts_seen)
            EXPECT_TRUE(allowed((*it)[1])) << (*it)[0];
        for (std::sregex_iterator it(text.begin(), text.end(), quad), end; it != end; ++it) {
            int a = std::stoi((*it)[1]), b = std::stoi((*it)[2]), c = std::stoi((*it)[3]);
            EXPECT_TRUE((a == 192 && b == 0 && c == 2) || (a == 198 && b == 51 && c == 100) ||
                        (a == 203 && b == 0 && c == 113))
                << (*it)[0];
        }
        for (const auto& line : lines_of(text)) {
            auto start = line.find_first_not_of(" #");
            if (start == std::string::npos) continue;
            std::string body = line.substr(start);
            std::smatch m;
            if (std::regex_search(body, m, host_key)) {
                EXPECT_TRUE(allowed(m[1])) << line;
                ++hosts_seen;
            }
        }
    }
    EXPECT_GT(hosts_seen, 20u);
    EXPECT_FALSE(allowed("events.pagerduty.com"));
    EXPECT_FALSE(allowed("8.8.8.8"));
    EXPECT_FALSE(allowed("192.168.0.1"));
    EXPECT_FALSE(allowed("10.0.0.1"));
}
