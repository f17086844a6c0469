// The typed settings of a pass: defaults from the tables, what a check
// inherits from the global section, and one reading of the tree per pass.
#include <gtest/gtest.h>

#include "check_helpers.hpp"
#include "config/schema.hpp"
#include "config/settings.hpp"
#include "core/value.hpp"

using namespace hvk;
using hvk::test::EngineFixture;

namespace {

class Settings : public EngineFixture {};

TEST_F(Settings, an_empty_global_section_gives_the_declared_defaults) {
    const GlobalSettings& g = settings().global;
    const schema::Table& t = schema::global_table();
    EXPECT_EQ(g.group, to_text(t.declared("hvk_group").def));
    EXPECT_EQ(g.node, to_text(t.declared("hvk_node").def));
    EXPECT_EQ(g.node_env, to_text(t.declared("hvk_node_env").def));
    EXPECT_EQ(g.check_time_limit, DEFAULT_CHECK_TIME_LIMIT);
    EXPECT_EQ(g.alert_delay, DEFAULT_HYSTERESIS_ALERT_DELAY);
    EXPECT_TRUE(g.tags.empty());
}

// A key written with nothing after it keeps its null where the old readers
// kept it: hvk_group shows None, as the console header always did.
TEST_F(Settings, written_values_are_kept_as_written) {
    CONF["global"] = {{"hvk_group", nullptr}, {"hvk_node", 42},
                      {"tags", json::array({"a=1", 7})}, {"tag", "b c"}};
    load_settings();
    const GlobalSettings& g = settings().global;
    EXPECT_EQ(g.group, "None");
    EXPECT_EQ(g.node, "42");
    EXPECT_EQ(g.tags, (std::vector<std::string>{"a=1", "7", "b", "c"}));
}

TEST_F(Settings, a_check_inherits_what_it_does_not_write) {
    CONF["global"] = {{"check_time_limit", 5}, {"tags", "g"}};
    load_settings();
    struct Case {
        json conf;
        json limit;
        std::vector<std::string> tags;
    } cases[] = {
        {json::object(), 5, {"g"}},
        {{{"check_time_limit", nullptr}}, 5, {"g"}},  // written empty: the global one
        {{{"check_time_limit", 0}, {"tag", "own"}}, 0, {"g", "own"}},
        {{{"check_time_limit", "soon"}}, "soon", {"g"}},  // unusable: judged where it is used
    };
    for (const auto& c : cases) {
        CheckSettings s = check_settings(c.conf);
        EXPECT_EQ(s.check_time_limit, c.limit) << c.conf.dump();
        EXPECT_EQ(s.tags, c.tags) << c.conf.dump();
    }
    CONF["global"] = json::object();
    load_settings();
    EXPECT_EQ(check_settings(json::object()).check_time_limit, DEFAULT_CHECK_TIME_LIMIT);
}

TEST_F(Settings, reverse_severity_is_configured_only_when_written) {
    EXPECT_FALSE(check_settings(json::object()).reverse_configured);
    EXPECT_FALSE(check_settings({{"reverse_severity", "not_configured"}}).reverse_configured);
    EXPECT_TRUE(check_settings({{"reverse_severity", nullptr}}).reverse_configured);
    EXPECT_TRUE(check_settings({{"reverse_severity", "warning"}}).reverse_configured);
}

// The tree is read once: a change of CONF counts from the next reading.
TEST_F(Settings, the_tree_is_read_once_per_pass) {
    CONF["global"] = {{"hvk_node", "first"}};
    load_settings();
    EXPECT_EQ(settings().global.node, "first");
    CONF["global"] = {{"hvk_node", "second"}};
    EXPECT_EQ(settings().global.node, "first");
    load_settings();
    EXPECT_EQ(settings().global.node, "second");
    reset_pass_state();
    EXPECT_EQ(settings().global.node, "nonode");
}

}  // namespace
