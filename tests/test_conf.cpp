#include <gtest/gtest.h>

#include <filesystem>

#include "config/conf.hpp"
#include "config/schema.hpp"
#include "config/servers.hpp"
#include "config/settings.hpp"
#include "core/error.hpp"
#include "engine/persist.hpp"
#include "support.hpp"
#include "core/value.hpp"

using namespace hvk;
using hvk::test::TempDir;

namespace {

json scalar(const std::string& text) { return parse_yaml("v: " + text)["v"]; }

}  // namespace

TEST(Yaml, plain_scalars_follow_yaml_1_1) {
    struct Case {
        const char* text;
        json expected;
    } cases[] = {
        {"yes", true},          {"No", false},          {"on", true},
        {"OFF", false},         {"true", true},         {"y", "y"},
        {"~", nullptr},         {"null", nullptr},      {"", nullptr},
        {"42", 42},             {"-7", -7},             {"1_000", 1000},
        {"0x1F", 31},           {"013", 11},            {"0b101", 5},
        {"1:30", 90},           {"190:20:30", 685230},  {"0", 0},
        {"09", "09"},           {"3.5", 3.5},           {"6.0", 6.0},
        {".5", 0.5},            {"1e3", "1e3"},         {"1.0e+3", 1000.0},
        {"2023-01-01", "2023-01-01"},
        {"08:30:00 17:30:00", "08:30:00 17:30:00"},
        {"'yes'", "yes"},       {"\"42\"", "42"},       {"'~'", "~"},
        {"abc", "abc"},         {"24/7", "24/7"},
    };
    for (const auto& c : cases) {
        json got = scalar(c.text);
        EXPECT_EQ(got, c.expected) << "text: " << c.text << " got " << got.dump();
        EXPECT_EQ(got.type(), c.expected.type()) << "text: " << c.text;
    }
}

TEST(Yaml, base_60_integers_beyond_64_bits_become_reals) {
    // Found by fuzzing: the product overflowed a 64-bit integer, and a first
    // part of more than 19 digits threw out of the reader.
    struct Case {
        const char* text;
        json expected;
    } cases[] = {
        {"500000000000000000:0", 3.0e19},
        {"-500000000000000000:00", -3.0e19},
        {"99999999999999999999:0", 6.0e21},
        {"153722867280912930:07", 9223372036854775807LL},
        {"-2:30", -150},
    };
    for (const auto& c : cases) {
        json got = scalar(c.text);
        EXPECT_EQ(got, c.expected) << "text: " << c.text << " got " << got.dump();
        EXPECT_EQ(got.type(), c.expected.type()) << "text: " << c.text;
    }
}

TEST(Yaml, integers_beyond_64_bits_become_reals_read_in_their_base) {
    struct Case {
        const char* text;
        double expected;
    } cases[] = {
        {"0x10000000000000000", 18446744073709551616.0},
        {"-0xFFFFFFFFFFFFFFFFFF", -4722366482869645213695.0},
        {"0b1_0000000000000000000000000000000000000000000000000000000000000000", 18446744073709551616.0},
        {"02000000000000000000000", 18446744073709551616.0},
        {"18446744073709551616", 18446744073709551616.0},
    };
    for (const auto& c : cases) {
        json got = scalar(c.text);
        ASSERT_TRUE(got.is_number_float()) << "text: " << c.text << " got " << got.dump();
        EXPECT_DOUBLE_EQ(got.get<double>(), c.expected) << "text: " << c.text;
    }
    EXPECT_EQ(scalar("0x7FFFFFFFFFFFFFFF"), 9223372036854775807LL);
}

TEST(Yaml, maps_keep_file_order_and_a_repeated_key_keeps_its_first_place) {
    json tree = parse_yaml("b: 1\na: 2\nc: 3\nb: 4\n");
    std::vector<std::string> keys;
    for (auto it = tree.begin(); it != tree.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "c"}));
    EXPECT_EQ(tree["b"], 4);
}

TEST(Yaml, merge_keys_fill_in_what_the_map_does_not_set) {
    json tree = parse_yaml("base: &b {x: 1, y: 2}\nchild:\n  <<: *b\n  y: 3\n");
    EXPECT_EQ(tree["child"]["x"], 1);
    EXPECT_EQ(tree["child"]["y"], 3);
}

TEST(Yaml, a_syntax_error_names_the_origin_and_line) {
    try {
        parse_yaml("a: 1\nb: [1, 2\n", "conf.yml");
        FAIL() << "no error";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("conf.yml line"), std::string::npos) << e.what();
    }
}

TEST(Yaml, an_alias_inside_its_own_anchor_is_an_error_not_an_endless_tree) {
    // yaml-cpp links such an alias back to the enclosing node: a cycle.
    const char* const cycles[] = {
        "a: &x\n  b: *x\n",
        "&x [1, *x]\n",
        "defaults: &d\n  cpu1:\n    <<: *d\n",
        "a: &x {? *x : 1}\n",
    };
    for (const char* text : cycles) {
        try {
            parse_yaml(text, "conf.yml");
            ADD_FAILURE() << "no error for " << text;
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find("conf.yml line"), std::string::npos) << e.what();
        }
    }
    // An alias to a node that is already complete is fine, however often it is used.
    json tree = parse_yaml("a: &x [1]\nb: [*x, *x]\nc: {<<: {k: *x}}\n");
    EXPECT_EQ(tree["b"], json::parse("[[1], [1]]"));
    EXPECT_EQ(tree["c"]["k"], json::parse("[1]"));
}

TEST(Yaml, aliases_that_multiply_beyond_any_configuration_are_an_error) {
    // A few hundred bytes that would expand to more than a million values.
    std::string text = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
    for (int level = 1; level <= 5; ++level) {
        std::string prev = "*a" + std::to_string(level - 1);
        text += "a" + std::to_string(level) + ": &a" + std::to_string(level) + " [" + prev;
        for (int k = 1; k < 10; ++k) text += ", " + prev;
        text += "]\n";
    }
    try {
        parse_yaml(text, "conf.yml");
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("conf.yml line"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("aliases"), std::string::npos) << e.what();
    }
}

class ConfFiles : public ::testing::Test {
protected:
    TempDir dir;
    void SetUp() override {
        ARGS = json::object();
        CONF = json::object();
    }
};

TEST_F(ConfFiles, empty_file_gives_an_empty_map_and_top_entries_are_completed) {
    dir.write("empty.yml", "# nothing\n");
    json tree = conf_load_file(dir.file("empty.yml"));
    EXPECT_TRUE(tree.is_object());
    EXPECT_TRUE(tree.empty());
    conf_add_top_entries(tree);
    std::vector<std::string> keys;
    for (auto it = tree.begin(); it != tree.end(); ++it) keys.push_back(it.key());
    ASSERT_EQ(keys.size(), 5u + 18u);
    EXPECT_EQ(keys[0], "global");
    EXPECT_EQ(keys[4], "pagers");
    EXPECT_EQ(keys[5], "boottime");
    EXPECT_EQ(keys[7], "cpu");
    EXPECT_EQ(keys[8], "cert");
    EXPECT_EQ(keys.back(), "url");
}

TEST_F(ConfFiles, a_top_level_that_is_not_a_map_is_refused) {
    dir.write("list.yml", "- a\n- b\n");
    EXPECT_THROW(conf_load_file(dir.file("list.yml")), std::exception);
}

TEST_F(ConfFiles, merge_replaces_whole_checks_in_place_and_ignores_global_sections) {
    json target = parse_yaml("global: {enable: yes}\ncpu:\n  c1: {threshold: 50, tag: a}\n");
    conf_add_top_entries(target);
    json source = parse_yaml(
        "global: {enable: no}\npagers: {p: {}}\ncpu:\n  c2: {threshold: 70}\n  c1: {threshold: 90}\n");
    conf_add_top_entries(source);
    conf_merge(target, source);
    EXPECT_EQ(target["global"]["enable"], true);
    EXPECT_TRUE(target["pagers"].empty());
    auto it = target["cpu"].begin();
    EXPECT_EQ(it.key(), "c1");
    EXPECT_EQ(*it, json::parse(R"({"threshold": 90})"));
    ++it;
    EXPECT_EQ(it.key(), "c2");
}

TEST_F(ConfFiles, conf_d_reads_regular_yml_files_only) {
    dir.write("conf.yml", "global:\n  load_confd: yes\ncpu:\n  master: {}\n");
    dir.write("conf.d/a.yml", "cpu:\n  a: {}\n");
    dir.write("conf.d/b.yaml", "cpu:\n  b: {}\n");
    dir.write("target.yml", "cpu:\n  c: {}\n");
    std::filesystem::create_symlink(dir.file("target.yml"), dir.file("conf.d/c.yml"));
    std::filesystem::create_directories(dir.file("conf.d/d.yml"));
    dir.write("conf.d/bad.yml", "cpu: [unclosed\n");
    ARGS["conf"] = dir.file("conf.yml");
    setenv("HVK_HOME", dir.path().c_str(), 1);
    json conf = conf_load_file(dir.file("conf.yml"));
    conf_add_top_entries(conf);
    load_conf_dirs(conf);
    unsetenv("HVK_HOME");
    EXPECT_TRUE(conf["cpu"].contains("master"));
    EXPECT_TRUE(conf["cpu"].contains("a"));
    EXPECT_FALSE(conf["cpu"].contains("b"));
    EXPECT_FALSE(conf["cpu"].contains("c"));
}

TEST(StartOffset, takes_the_configured_value_modulo_60_or_the_digest) {
    struct Case {
        json global;
        int expected;
    } cases[] = {
        {json::object(), 39},  // md5("nogroupnonode") begins with db = 219
        {{{"start_offset", 75}}, 15},
        {{{"start_offset", -5}}, 55},
        {{{"start_offset", "12"}}, 12},
        {{{"start_offset", 7.9}}, 7},
        {{{"start_offset", true}}, 1},
        {{{"start_offset", "abc"}}, 39},
        {{{"start_offset", nullptr}}, 39},
    };
    for (const auto& c : cases) {
        CONF = json::object();
        CONF["global"] = c.global;
        load_settings();
        EXPECT_EQ(get_startoffset(), c.expected) << c.global.dump();
    }
    EXPECT_EQ(md5String("nogroupnonode").substr(0, 2), "db");
    EXPECT_EQ(md5String(""), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(Proxies, object_keys_fall_back_to_the_global_ones) {
    const schema::Table& t = schema::metrology_table();
    Proxies p1 = proxies_of(t, json::object(), {{"http_proxy", "http://p:1"}});
    EXPECT_EQ(p1.by_scheme.at("http"), "http://p:1");
    EXPECT_EQ(p1.by_scheme.at("https"), "http://p:1");
    EXPECT_FALSE(p1.noenv);

    Proxies p2 = proxies_of(t, {{"http_proxy", "http://q:2"}}, json::object());
    EXPECT_EQ(p2.by_scheme.at("http"), "http://q:2");
    EXPECT_EQ(p2.by_scheme.count("https"), 0u);

    Proxies p3 = proxies_of(t, {{"http_proxy", "noenv"}}, json::object());
    EXPECT_TRUE(p3.noenv);

    Proxies p4 = proxies_of(t, {{"https_proxy", ""}}, {{"http_proxy", "http://p:1"}, {"https_proxy", "http://s:3"}});
    EXPECT_EQ(p4.by_scheme.at("http"), "http://p:1");
    EXPECT_EQ(p4.by_scheme.count("https"), 0u);
}

TEST(Secrets, masking_hides_passwords_tokens_and_url_credentials) {
    json tree = json::parse(R"({"db": {"password": "s3cret", "user": "u"},
        "pd": {"token": 123, "key": "abc"},
        "u": "https://bob:pw@host/p?x=1&password=zz&token=tt&p=q#f"})");
    json masked = mask_secrets(tree);
    std::string text = masked.dump();
    for (const char* secret : {"s3cret", "123", "abc", ":pw@", "=zz", "=tt", "p=q"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
    EXPECT_EQ(masked["db"]["user"], "u");
    EXPECT_EQ(masked["u"], "https://bob:********@host/p?x=1&password=********&token=********&p=********#f");
}
