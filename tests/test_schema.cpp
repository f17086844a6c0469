// The declared key tables: readers, suggestions, validation, and the
// documentation pages and template held against the tables.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>

#include "check_helpers.hpp"
#include "config/conf.hpp"
#include "config/doc.hpp"
#include "core/error.hpp"
#include "core/logger.hpp"
#include "engine/map.hpp"
#include "config/schema.hpp"
#include "support.hpp"
#include "core/value.hpp"

using namespace hvk;
using hvk::json;

namespace {

std::string captured(const std::function<void()>& f) {
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

// The "conf.yml" part of a page, with commented-out keys put back, so every
// key the page shows (used or optional) is read.
json page_conf(const std::string& page) {
    std::string conf = page;
    size_t out = conf.find("\n# output");
    if (out != std::string::npos) conf.erase(out);
    static const std::regex commented(R"(^(\s+)#\s?([a-z_0-9]+:))", std::regex::multiline);
    conf = std::regex_replace(conf, commented, "$1$2");
    return parse_yaml(conf, "page");
}

std::vector<std::string> problem_texts(const json& conf, bool with_warnings = false) {
    std::vector<std::string> texts;
    for (const auto& p : schema::validate(conf)) {
        if (p.warning && !with_warnings) continue;
        std::string path;
        for (const auto& s : p.path) path += s + "/";
        texts.push_back(path + " " + p.text);
    }
    return texts;
}

std::string joined(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& e : v) s += e + "\n";
    return s;
}

}  // namespace

TEST(Schema, suggestion_finds_the_intended_name) {
    const std::vector<std::string> sections = {"global", "modules", "checks", "metrology_servers", "pagers",
                                               "disk",   "cpu",     "load",   "memory",            "mount"};
    const std::vector<std::string> keys = {"enable", "enable_pager", "threshold", "threshold1", "ssl_verify",
                                           "alert_delay", "hvk_group", "hvk_node"};
    struct Case {
        const char* typo;
        const std::vector<std::string>* known;
        const char* expected;  // "" when nothing is close enough
    } cases[] = {
        {"dsik", &sections, "disk"},             // swap of neighbours
        {"treshold", &keys, "threshold"},        // missing letter
        {"enabel", &keys, "enable"},             // swap at the end
        {"thresholf", &keys, "threshold"},       // one wrong letter
        {"ssl_verfy", &keys, "ssl_verify"},      // missing letter
        {"alert_dealy", &keys, "alert_delay"},   // swap inside
        {"memroy", &sections, "memory"},         // swap
        {"hvk_nod", &keys, "hvk_node"},          // missing last letter
        {"metrology", &sections, ""},            // too far from metrology_servers to guess
        {"zzz", &sections, ""},
    };
    for (const auto& c : cases) {
        auto got = schema::nearest_name(c.typo, *c.known);
        EXPECT_EQ(got.value_or(""), c.expected) << c.typo;
    }
}

TEST(Schema, flag_words_read_quoted_or_not) {
    struct Case {
        json value;
        std::optional<bool> expected;
    } cases[] = {
        {true, true},        {false, false},        {"yes", true},       {"true", true},   {"on", true},
        {"1", true},         {1, true},             {"Yes", true},       {"no", false},    {"false", false},
        {"off", false},      {"0", false},          {0, false},          {"OFF", false},   {"maybe", std::nullopt},
        {2, std::nullopt},   {nullptr, std::nullopt}, {json::array(), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(schema::flag_word(c.value), c.expected) << c.value.dump();
}

TEST(Schema, verification_fails_closed_and_plain_flags_keep_their_form) {
    const schema::Table t{"t",
                          {{"on_default", schema::Kind::verify, true},
                           {"off_default", schema::Kind::verify, false},
                           {"plain", schema::Kind::flag, false}}};
    struct Case {
        json value;
        bool on_default, off_default, plain;
    } cases[] = {
        {"yes", true, true, false},   // quoted words count for verification only
        {"no", false, false, false},
        {true, true, true, true},
        {false, false, false, false},
        {1, true, true, false},
        {0, false, false, false},
        {"garbage", true, false, false},  // anything else keeps the default
        {nullptr, true, false, false},
    };
    for (const auto& c : cases) {
        json conf = {{"on_default", c.value}, {"off_default", c.value}, {"plain", c.value}};
        EXPECT_EQ(schema::flag(t, conf, "on_default"), c.on_default) << c.value.dump();
        EXPECT_EQ(schema::flag(t, conf, "off_default"), c.off_default) << c.value.dump();
        EXPECT_EQ(schema::flag(t, conf, "plain"), c.plain) << c.value.dump();
    }
    EXPECT_TRUE(schema::flag(t, json::object(), "on_default"));
    EXPECT_FALSE(schema::flag(t, json::object(), "off_default"));
}

TEST(Schema, readers_take_the_declared_default) {
    const schema::Table* cpu = schema::module_table("cpu");
    ASSERT_NE(cpu, nullptr);
    EXPECT_EQ(schema::number(*cpu, json::object(), "threshold"), 101);
    EXPECT_EQ(schema::number(*cpu, json{{"threshold", "90"}}, "threshold"), "90");
    EXPECT_THROW(schema::number(*cpu, json{{"threshold", "high"}}, "threshold"), Error);
    const schema::Table* disk = schema::module_table("disk");
    ASSERT_NE(disk, nullptr);
    EXPECT_THROW(schema::required(*disk, json::object(), "path"), Error);
}

TEST(Schema, reading_an_undeclared_key_is_a_defect) {
    for (const auto& [module, entry] : GLOBAL_MODULE_MAP) {
        ASSERT_NE(entry.keys, nullptr) << module;
        try {
            schema::value(*entry.keys, json::object(), "no_such_key");
            ADD_FAILURE() << module << " read an undeclared key";
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find("no_such_key is not declared for " + module), std::string::npos)
                << e.what();
        }
    }
}

// Every module's check reads its keys through its table: a check whose
// configuration holds every key its page documents never fails for a key
// the table lacks (the readers throw "is not declared" for those).
TEST(Schema, modules_read_only_declared_keys) {
    for (const auto& [module, doc] : GLOBAL_MODULE_MAP_DOC) {
        if (module == "send") continue;  // waits for standard input
        json conf = page_conf(captured(doc.doc));
        const json section = get_or(conf, module, json::object());
        ASSERT_TRUE(section.is_object()) << module;
        for (auto it = section.begin(); it != section.end(); ++it) {
            Check c(module, it.key(), *it, RunOptions{false, false});
            std::string failure;
            const std::string console = captured([&] {
                try {
                    find_module(module)->check(c);
                } catch (const std::exception& e) {
                    failure = e.what();
                }
            });
            EXPECT_EQ(failure.find("not declared"), std::string::npos) << module << ": " << failure;
            EXPECT_EQ(c.get_message_as_str().find("not declared"), std::string::npos) << module;
        }
    }
}

// The readers are the only way into a check's keys: a module that reads
// c.conf with a plain lookup would read a key the table may lack, with a
// default written in a second place. Modules never name the mutable globals
// CONF and ARGS either: they read const_conf(), const_args() or arg_flag().
TEST(Schema, module_sources_read_keys_only_through_their_table) {
    const std::string dir = std::string(HVK_FIXTURES) + "/../../src/modules/";
    static const std::regex plain_read(
        R"((get_or|text_key|number_key|required_key|is_true)\(\s*(c\.)?conf\b|\bc\.conf(\[|\.at\(|\.find\(|\.value\()|\b(CONF|ARGS)\b)");
    for (const auto& file : std::filesystem::directory_iterator(dir)) {
        const std::string module = file.path().filename().string();
        const std::string source = hvk::test::read_file(file.path().string());
        ASSERT_FALSE(source.empty()) << module;
        std::smatch m;
        EXPECT_FALSE(std::regex_search(source, m, plain_read)) << module << " reads a key outside its table: " << m.str();
    }
}

// Every file under src/ is scanned: a hand read of the configuration tree
// (get_or, the key readers, a lookup in CONF or in a check's conf) outside
// the schema unit is a default written in a second place. Only the schema
// unit may do it; the test fails when a listed file no longer does, so the
// list only shrinks. A new file never joins it.
TEST(Schema, sources_read_the_configuration_only_through_the_schema) {
    const std::filesystem::path src = std::filesystem::path(HVK_FIXTURES) / "../../src";
    const std::set<std::string> raw_tree_readers = {
        "config/schema.hpp",  // the schema unit itself: the one place meant to read the tree
        "config/schema.cpp",
    };
    static const std::regex raw_read(
        R"(\b(get_or|text_key|number_key|required_key)\(|\b(CONF|conf)(\[|\.at\(|\.find\(|\.value\(|\.contains\())");
    std::set<std::string> reading;
    for (const auto& e : std::filesystem::recursive_directory_iterator(src)) {
        const std::string ext = e.path().extension().string();
        if (!e.is_regular_file() || (ext != ".cpp" && ext != ".hpp")) continue;
        const std::string name = std::filesystem::relative(e.path(), src).string();
        std::smatch m;
        const std::string source = hvk::test::read_file(e.path().string());
        if (!std::regex_search(source, m, raw_read)) continue;
        reading.insert(name);
        EXPECT_TRUE(raw_tree_readers.count(name)) << name << " reads the configuration tree by hand: " << m.str();
    }
    for (const auto& name : raw_tree_readers)
        EXPECT_TRUE(reading.count(name)) << name << " no longer reads the raw tree: take it off the list";
}

// Each module's page against its table: no documented key unknown or of the
// wrong kind, and every declared key documented.
TEST(Schema, module_pages_document_exactly_the_declared_keys) {
    for (const auto& [module, doc] : GLOBAL_MODULE_MAP_DOC) {
        json conf = page_conf(captured(doc.doc));
        EXPECT_EQ(joined(problem_texts(conf)), "") << "page " << module;
        std::set<std::string> documented;
        const json section = get_or(conf, module, json::object());
        for (const auto& [name, check] : section.items())
            if (check.is_object())
                for (const auto& [key, v] : check.items()) documented.insert(key);
        for (const auto& k : schema::module_table(module)->keys)
            EXPECT_TRUE(documented.count(k.name)) << "page " << module << " does not document " << k.name;
    }
}

TEST(Schema, section_pages_document_exactly_the_declared_keys) {
    auto keys_of = [](const json& m) {
        std::set<std::string> s;
        if (m.is_object())
            for (const auto& [k, v] : m.items()) s.insert(k);
        return s;
    };
    json global = page_conf(captured([] { display_global(); }));
    EXPECT_EQ(joined(problem_texts(global)), "");
    auto g = keys_of(get_or(global, "global"));
    for (const auto& k : schema::global_table().keys) EXPECT_TRUE(g.count(k.name)) << "global page lacks " << k.name;

    // type -> the keys its members on the page use; "" -> the keys of all of them.
    auto keys_by_type = [&keys_of](const json& page, const char* section) {
        EXPECT_EQ(joined(problem_texts(page)), "") << section;
        std::map<std::string, std::set<std::string>> by_type;
        const json members = get_or(page, section, json::object());
        for (const auto& [name, member] : members.items()) {
            auto keys = keys_of(member);
            by_type[to_text(get_or(member, "type", ""))].insert(keys.begin(), keys.end());
            by_type[""].insert(keys.begin(), keys.end());
        }
        return by_type;
    };
    auto metro = keys_by_type(page_conf(captured([] { display_metrology(); })), "metrology_servers");
    for (const char* type : {"graylog_udp_gelf", "graylog_http_gelf", "elastic_http_json", "influxdb"})
        for (const auto& k : schema::metrology_type_table(type)->keys)
            EXPECT_TRUE(metro[type].count(k.name)) << "metrology page, " << type << " lacks " << k.name;
    for (const auto& k : schema::metrology_table().keys)
        EXPECT_TRUE(metro[""].count(k.name)) << "metrology page lacks " << k.name;

    auto pagers = keys_by_type(page_conf(captured([] { display_pager(); })), "pagers");
    for (const char* type : {"team_channel", "pagerduty"})
        for (const auto& k : schema::pager_type_table(type)->keys)
            EXPECT_TRUE(pagers[type].count(k.name)) << "pager page, " << type << " lacks " << k.name;
    for (const auto& k : schema::pager_table().keys)
        EXPECT_TRUE(pagers[""].count(k.name)) << "pager page lacks " << k.name;
}

TEST(Schema, module_page_names_every_common_check_key) {
    const std::string page = captured([] { display_module(); });
    for (const auto& k : schema::check_table().keys)
        EXPECT_NE(page.find(" " + k.name + ":"), std::string::npos) << "module page lacks " << k.name;
}

TEST(Schema, template_is_valid_with_its_optional_keys_too) {
    const std::string text = captured([] { display_template(); });
    EXPECT_EQ(joined(problem_texts(parse_yaml(text, "template"))), "");
    EXPECT_EQ(joined(problem_texts(page_conf(text))), "");
}

TEST(Schema, timeswitch_values_outside_the_language_are_named) {
    struct Case {
        json value;
        bool usable;
    } cases[] = {
        {true, true},
        {"24/7", true},
        {"after 2023-01-01", true},
        {"hrange 08:00:00 18:00:00", true},
        {"nbh", true},
        {"business hours", false},  // not a keyword
        {"bh", false},
        {"hrange 08:00:00", false},  // one end only
        {"hrange 8:00:00 17:00:00", false},  // never on: 8:00:00 sorts after every padded time
        {"before", false},
        {"Yes", false},  // quoted: outside the whole-value forms
        {1, false},
        {nullptr, false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(!schema::timeswitch_problem(c.value), c.usable) << c.value.dump();
}

// Masking: secret keys, user information, pager queries; field maps and
// other values as they are.
TEST(Schema, masking_hides_secrets_and_nothing_else) {
    json tree = parse_yaml(R"(
global:
  fieldmap: {key: mykey, token: tok}
  conf_url: https://bob:pw@conf.example.com/txt/?token=T1&group=g
metrology_servers:
  influx:
    url: https://u:secretpw@influx.example.com/write?db=hvk&p=PW2
    token: Token abc
    db_password: x1
    api_secret: x2
    my_token: x3
    signing_key: x4
    passwd: x5
    secret: x6
    routing_key: x7
    username: alice
pagers:
  teams:
    url: https://outlook.example.com/webhook/abc?sig=SIGNATURE
  pd:
    key: ROUTING
url:
  site:
    url: http://bob:PW@www.example.com/x?token=T
    password: pw
    pattern: keyword
)", "test");
    const std::string text = dump_compact(mask_secrets(tree));
    for (const char* secret : {"pw@", "secretpw", "PW2", "Token abc", "x1", "x2", "x3", "x4", "x5", "x6", "x7",
                               "SIGNATURE", "ROUTING", "PW@", "T1", "\"pw\""})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
    for (const char* plain : {"\"key\":\"mykey\"", "alice", "keyword", "db=hvk", "group=g", "bob:********@"})
        EXPECT_NE(text.find(plain), std::string::npos) << plain << " missing in " << text;
    EXPECT_EQ(mask_userinfo("http://bob:PW@host/x?token=T"), "http://bob:********@host/x?token=T");
    // A user name without a password is a token (http://TOKEN@host): masked whole.
    EXPECT_EQ(mask_userinfo("http://bob@host/x"), "http://********@host/x");
    // A webhook's path is its credential: only the host stays.
    EXPECT_EQ(mask_pager_url("https://h.example.com/hook?a=1&b=2"), "https://h.example.com/********?********");
}

TEST(Schema, every_form_of_a_credential_in_a_url_is_masked) {
    struct Case {
        const char* url;
        const char* masked;
    } cases[] = {
        {"http://TOKEN@host/x", "http://********@host/x"},
        {"https://TOKEN@host:8443", "https://********@host:8443"},
        {"http://u:PW@host/x", "http://u:********@host/x"},
        {"http://host/x?Token=T", "http://host/x?Token=********"},
        {"http://host/x?TOKEN=T&a=1", "http://host/x?TOKEN=********&a=1"},
        {"http://host/x?apikey=T", "http://host/x?apikey=********"},
        {"http://host/x?ApiKey=T", "http://host/x?ApiKey=********"},
        {"http://host/x?api_key=T", "http://host/x?api_key=********"},
        {"http://host/x?api-key=T", "http://host/x?api-key=********"},
        {"http://host/x?sig=T", "http://host/x?sig=********"},
        {"http://host/x?signature=T", "http://host/x?signature=********"},
        {"http://host/x?key=T", "http://host/x?key=********"},
        {"http://host/x?access_token=T", "http://host/x?access_token=********"},
        {"http://host/x?Access_Token=T#frag", "http://host/x?Access_Token=********#frag"},
        {"http://host/x?Password=T&p=T", "http://host/x?Password=********&p=********"},
        {"http://host/x?keyword=k&monkey=m&page=2", "http://host/x?keyword=k&monkey=m&page=2"},
        {"http://host/x?db=hvk&u=me", "http://host/x?db=hvk&u=me"},
        {"http://host/path@x/y", "http://host/path@x/y"},
    };
    for (const auto& c : cases) EXPECT_EQ(mask_url(c.url), c.masked) << c.url;

    struct PagerCase {
        const char* url;
        const char* masked;
    } pagers[] = {
        {"https://acme.webhook.office.com/webhookb2/G1@G2/IncomingWebhook/ID/G3",
         "https://acme.webhook.office.com/********"},
        {"https://acme.webhook.office.com/webhookb2/G1?sig=S", "https://acme.webhook.office.com/********?********"},
        {"https://u:PW@host:8443/hook", "https://u:********@host:8443/********"},
        {"https://host", "https://host"},
        {"https://host/", "https://host/"},
    };
    for (const auto& c : pagers) EXPECT_EQ(mask_pager_url(c.url), c.masked) << c.url;
}

TEST(Schema, no_color_strips_every_escape) {
    EXPECT_EQ(strip_colour("\033[91m\033[1mCRITICAL\033[0m x"), "CRITICAL x");
    EXPECT_EQ(strip_colour("a\033b"), "ab");
    EXPECT_EQ(strip_colour("plain"), "plain");
    EXPECT_EQ(strip_colour("\033["), "");
}

TEST(Schema, bulk_compress_chunk_size_and_resolve_belong_to_their_server_and_pager_types) {
    json conf = parse_yaml(R"(metrology_servers:
  udp:
    type: graylog_udp_gelf
    chunk_size: 1420
    bulk: yes
  gl:
    type: graylog_http_gelf
    bulk: yes
    compress: gzip
  es:
    type: elastic_http_json
    bulk: yes
    compress: deflate
  influx:
    type: influxdb
    compress: gzip
    bulk: yes
pagers:
  pd:
    type: pagerduty
    url: http://127.0.0.1/
    key: K
    resolve: yes
  t:
    type: teams
    url: http://127.0.0.1/
    resolve: yes
)", "conf");
    conf_add_top_entries(conf);
    EXPECT_EQ(joined(problem_texts(conf)), "metrology_servers/udp/bulk/ unknown key bulk\n"
                                           "metrology_servers/es/compress/ unknown value deflate\n"
                                           "metrology_servers/influx/bulk/ unknown key bulk\n"
                                           "pagers/t/resolve/ unknown key resolve\n");
}

// Every "; default X" a page or the template states is the table's default:
// a default changed in the table and not on the page (or the reverse) fails
// here. A key the table gives no fixed default (null) may state one in words
// ("the global one", "hostname", "derived from ..."): it is computed where
// the key is read, and only "none" is held against it.
TEST(Schema, defaults_on_the_pages_are_the_declared_ones) {
    // "none" is how a page states a key that is off unless written: no
    // default, an empty text, or frequency's -1.
    auto shown = [](const json& def) -> std::string {
        if (def.is_null() || (def.is_string() && def.get<std::string>().empty()) || def == -1) return "none";
        if (def.is_boolean()) return def.get<bool>() ? "yes" : "no";
        return to_text(def);
    };
    auto tables_of_all = [] {
        std::vector<const schema::Table*> all = {&schema::global_table(), &schema::check_table(),
                                                 &schema::metrology_table(), &schema::pager_table()};
        for (const char* type : {"graylog_udp_gelf", "graylog_http_gelf", "elastic_http_json", "influxdb"})
            all.push_back(schema::metrology_type_table(type));
        for (const char* type : {"teams", "pagerduty"}) all.push_back(schema::pager_type_table(type));
        return all;
    };
    struct Page {
        std::string name;
        std::string text;
        std::vector<const schema::Table*> tables;
    };
    std::vector<Page> pages = {
        {"global", captured([] { display_global(); }), {&schema::global_table()}},
        {"module", captured([] { display_module(); }), {&schema::check_table()}},
        {"metrology", captured([] { display_metrology(); }), tables_of_all()},
        {"pager", captured([] { display_pager(); }), tables_of_all()},
        {"template", captured([] { display_template(); }), tables_of_all()},
    };
    for (const auto& [module, doc] : GLOBAL_MODULE_MAP_DOC)
        pages.push_back({module, captured(doc.doc), {schema::module_table(module), &schema::check_table()}});

    // The stated default runs to the next " ;" or " :" or the end of the line.
    static const std::regex line(R"(^\s*#?\s*([a-z_0-9]+):[^#\n]*#[^\n]*?; default ([^;\n]*?)\s*(?: ;| :|$))",
                                 std::regex::multiline);
    size_t compared = 0;
    for (const auto& page : pages) {
        for (std::sregex_iterator it(page.text.begin(), page.text.end(), line), end; it != end; ++it) {
            const std::string key = (*it)[1];
            std::string stated = (*it)[2];
            // "the global one": inherited, stated in words; "101 (never fails)": the value is 101.
            if (stated.rfind("the ", 0) == 0) continue;
            if (size_t paren = stated.find(" ("); paren != std::string::npos) stated.erase(paren);
            // Where several tables declare the key (url, http_code), one of them must agree.
            bool declared = false, agrees = false, fixed = false;
            for (const auto* t : page.tables)
                if (const schema::Key* k = t ? t->find(key) : nullptr) {
                    declared = true;
                    fixed = fixed || !k->def.is_null();
                    agrees = agrees || shown(k->def) == stated;
                }
            if (!declared) continue;  // a member of a nested map, not a declared key
            if (!fixed && stated != "none") continue;
            EXPECT_TRUE(agrees) << "page " << page.name << ": " << key << " default \"" << stated << "\"\n"
                                << it->str();
            ++compared;
        }
    }
    EXPECT_GT(compared, 30u);
}
