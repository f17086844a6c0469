// Pushed data in process: the bounded read of standard input, the skip rule
// of send, and the records of sendfile.
#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

#include "engine/check.hpp"
#include "modules/modules.hpp"
#include "platform/stdin.hpp"
#include "support.hpp"
#include "core/value.hpp"

using namespace hvk;
using namespace hvk::test;

namespace hvk::modules::sendfile {
bool read_flat_records(std::string_view text, MultiEvent& events);
void read_any_records(const std::string& text, MultiEvent& events);
}  // namespace hvk::modules::sendfile

namespace {

// A pipe whose read end stands for standard input.
struct Pipe {
    int fd[2];
    Pipe() { EXPECT_EQ(::pipe(fd), 0); }
    ~Pipe() {
        close_write();
        if (fd[0] >= 0) ::close(fd[0]);
    }
    void write(const std::string& s) { ASSERT_EQ(::write(fd[1], s.data(), s.size()), static_cast<ssize_t>(s.size())); }
    void close_write() {
        if (fd[1] >= 0) ::close(fd[1]);
        fd[1] = -1;
    }
    std::string rest() {
        close_write();
        std::string out;
        char buf[256];
        ssize_t n;
        while ((n = ::read(fd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
        return out;
    }
};

Check sendfile_check(const json& conf) {
    Check c("sendfile", "f", conf);
    return modules::sendfile::check(c);
}

}  // namespace

TEST(StdinLine, first_line_only_and_the_rest_left_unread) {
    struct Case {
        std::string input, line, rest;
    } cases[] = {
        {"42\n", "42", ""},
        {"a\nb\n", "a", "b\n"},
        {"  42  \n", "  42  ", ""},
        {"no line feed", "no line feed", ""},
        {"", "", ""},
        {"\nsecond\n", "", "second\n"},
    };
    for (const auto& k : cases) {
        Pipe p;
        p.write(k.input);
        p.close_write();
        EXPECT_EQ(platform::read_first_line(5000, p.fd[0]), k.line) << k.input;
        EXPECT_EQ(p.rest(), k.rest) << k.input;
    }
}

TEST(StdinLine, silent_writer_gives_the_empty_text_when_the_wait_ends) {
    Pipe p;
    EXPECT_EQ(platform::read_first_line(200, p.fd[0]), "");
}

// The wait covers the arrival of input only: a line whose end comes after
// the wait would have ended is still read whole.
TEST(StdinLine, line_that_began_in_time_is_read_to_its_end) {
    Pipe p;
    p.write("4");
    std::thread writer([&p] {
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        p.write("2\nrest\n");
    });
    EXPECT_EQ(platform::read_first_line(200, p.fd[0]), "42");
    writer.join();
    EXPECT_EQ(p.rest(), "rest\n");
}

TEST(StdinLine, closed_input_gives_the_empty_text) {
    int fd = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(platform::read_first_line(5000, fd), "");
}

TEST(Send, skipped_unless_run_alone_and_named) {
    for (bool single : {false, true}) {
        for (bool named : {false, true}) {
            if (single && named) continue;
            Check c("send", "s", {{"attribute", "token1"}}, RunOptions{single, named});
            modules::send::check(c);
            EXPECT_EQ(c.result, "skip");
            EXPECT_EQ(c.result_info, "must be run as single check w/ stdin piped command");
            EXPECT_TRUE(c.checkitems.empty());
            EXPECT_TRUE(c.message.empty());
        }
    }
}

class Sendfile : public ::testing::Test {
protected:
    TempDir dir;
    Check run(const std::string& content) {
        dir.write("data.json", content);
        return sendfile_check({{"jsonfile", dir.file("data.json")}});
    }
};

TEST_F(Sendfile, records_become_events_in_file_order) {
    Check c = run(R"([{"b":1,"a":"x"},{"z":null,"y":2.5},{"k":true}])");
    ASSERT_EQ(c.multievent.size(), 3u);
    EXPECT_EQ(c.multievent.dump(), R"([{"b":1,"a":"x"},{"z":null,"y":2.5},{"k":true}])");
    ASSERT_EQ(c.checkitems.size(), 2u);
    EXPECT_EQ(c.checkitems[0].name, "sendfile_name");
    EXPECT_EQ(c.checkitems[0].value, dir.file("data.json"));
    EXPECT_FALSE(c.checkitems[0].datapoint);
    EXPECT_EQ(c.checkitems[1].name, "sendfile_lines");
    EXPECT_EQ(c.checkitems[1].value, 3);
    EXPECT_TRUE(c.checkitems[1].datapoint);
    EXPECT_EQ(c.get_message_as_str(), dir.file("data.json") + " - 3 lines/events");
    EXPECT_EQ(c.severity, SEVERITY_NONE);
}

TEST_F(Sendfile, unusable_files_give_no_event_and_an_ok_check) {
    const std::string cases[] = {
        "[]", "", "not json", "[{\"a\":1}", "{\"a\":1}", "42", "\"text\"", "null",
        "[{\"a\":\"caf\xE9\"}]",  // latin-1, not UTF-8
    };
    for (const auto& content : cases) {
        Check c = run(content);
        EXPECT_TRUE(c.multievent.to_json().is_array()) << content;
        EXPECT_TRUE(c.multievent.empty()) << content;
        EXPECT_EQ(c.checkitems.at(1).value, 0) << content;
        EXPECT_EQ(c.get_message_as_str(), dir.file("data.json") + " - 0 lines/events");
        EXPECT_EQ(c.severity, SEVERITY_NONE);
    }
}

TEST_F(Sendfile, missing_or_unnamed_file_gives_no_event) {
    for (const json& conf : {json{{"jsonfile", dir.file("absent.json")}}, json::object(), json{{"jsonfile", dir.path()}}}) {
        Check c = sendfile_check(conf);
        EXPECT_TRUE(c.multievent.empty()) << conf;
        EXPECT_EQ(c.checkitems.at(1).value, 0);
        EXPECT_EQ(c.severity, SEVERITY_NONE);
    }
    EXPECT_EQ(sendfile_check(json::object()).get_message_as_str(), " - 0 lines/events");
}

TEST_F(Sendfile, events_stay_flat_maps) {
    Check c = run(R"([{"a":{"x":[1,2]},"b":[]}, 7, "s", [1], {"c":"é"}])");
    ASSERT_EQ(c.multievent.size(), 2u) << "elements that are not objects are left out";
    EXPECT_EQ(c.multievent[0]["a"], R"({"x":[1,2]})");
    EXPECT_EQ(c.multievent[0]["b"], "[]");
    EXPECT_EQ(c.multievent[1]["c"], "é");
    EXPECT_EQ(c.checkitems.at(1).value, 2);
}

// The events are built record by record from the parser: what the whole tree
// gave must still come out, record boundaries inside left-out elements included.
TEST_F(Sendfile, events_keep_big_integers_repeated_keys_and_skip_nested_records) {
    Check c = run(R"([{"n":123456789012345678901234,"d":{"m":98765432109876543210},"k":1,"f":1.5e3,"k":2},)"
                  R"( [{"x":1},{"y":2}], {"z":{}}, {}])");
    ASSERT_EQ(c.multievent.size(), 3u);
    EXPECT_EQ(c.multievent[0].dump(),
              R"({"n":"123456789012345678901234","d":"{\"m\":\"98765432109876543210\"}","k":2,"f":1500.0})");
    EXPECT_EQ(c.multievent[1].dump(), R"({"z":"{}"})");
    EXPECT_EQ(c.multievent[2].dump(), "{}");
    EXPECT_EQ(c.checkitems.at(1).value, 3);
}

// The direct reader of the usual file either gives up or gives exactly the
// events of the general parser: values, their types (dump tells 1 from 1.0
// and digits from numbers) and the order of the keys.
TEST(SendfileReaders, direct_reader_gives_the_general_events_or_gives_up) {
    struct Case {
        std::string text;
        bool direct;  // the direct reader takes it
    } cases[] = {
        {R"([{"a":"x\"y\\z\/\b\f\n\r\t","b":""}])", true},
        {"[{\"c\":\"Z\xC3\xBCrich \xE2\x82\xAC \xF0\x9D\x84\x9E\"}]", true},
        {"[{\"c\":\"\xC3\x28\"}]", false},          // broken sequence
        {"[{\"c\":\"\xC0\xAF\"}]", false},          // overlong
        {"[{\"c\":\"\xED\xA0\x80\"}]", false},      // surrogate
        {"[{\"c\":\"\xF4\x90\x80\x80\"}]", false},  // past U+10FFFF
        {R"([{"i":-42,"u":18446744073709551615,"m":-9223372036854775808,"f":2.5,"e":1e3,"z":-0.0,"s":1E-2}])", true},
        {R"([{"big":123456789012345678901234567890,"neg":-99999999999999999999}])", true},
        {R"([{"t":true,"f":false,"n":null}, {} ,{"k":1}])", true},
        {R"([{"k":1,"j":2,"k":3}])", true},
        {" \n[ ]\n", true},
        {R"([{"a":{"x":[1,2]},"b":[]}])", false},
        {R"([{"a":"\u00e9"}])", false},
        {R"([1,{"a":1}])", false},
        {R"([{"a":01}])", false},
        {R"([{"a":1e999}])", false},
        {R"([{"a":1},])", false},
        {"\xEF\xBB\xBF[{\"a\":1}]", false},
    };
    for (const auto& k : cases) {
        MultiEvent direct, general;
        const bool took = modules::sendfile::read_flat_records(k.text, direct);
        modules::sendfile::read_any_records(k.text, general);
        EXPECT_EQ(took, k.direct) << k.text;
        if (took) {
            EXPECT_EQ(direct.dump(), general.dump()) << k.text;
        }
    }
    // Integers past 64 bits keep their digits, repeated keys their first place.
    MultiEvent ev;
    ASSERT_TRUE(modules::sendfile::read_flat_records(R"([{"big":123456789012345678901234567890,"k":1,"j":2,"k":3}])", ev));
    EXPECT_EQ(ev.dump(), R"([{"big":"123456789012345678901234567890","k":3,"j":2}])");

    // A record of many keys, some given again (the readers index its keys
    // past a few): each key keeps its first place and takes its last value,
    // with or without an escape that only the general parser reads.
    for (const std::string& first_value : {std::string("\"x\""), std::string("\"\\u00e9\"")}) {
        std::string text = "[{", want = "[{";
        for (int k = 0; k < 40; ++k) {
            text += (k ? "," : "") + ("\"k" + std::to_string(k) + "\":") + (k ? std::to_string(k) : first_value);
            want += (k ? "," : "") + ("\"k" + std::to_string(k) + "\":") + (k == 0 || k == 39 ? "-1" : std::to_string(k));
        }
        text += R"(,"k0":-1,"k39":-1}])";
        want += "}]";
        MultiEvent general;
        modules::sendfile::read_any_records(text, general);
        EXPECT_EQ(general.dump(), want) << text;
        MultiEvent direct;
        if (modules::sendfile::read_flat_records(text, direct)) {
            EXPECT_EQ(direct.dump(), want) << text;
        }
    }
}

// The packed store of raw events gives back each event as it was given:
// values, their JSON types (a signed 4 is not an unsigned 4), key order,
// nested members whole; an element that is no map is an event without field.
TEST(MultiEventStore, events_come_back_as_given) {
    const json given = json::parse(R"([
        {"user":"u1","days":4,"ok":true,"no":false,"n":null,"f":2.5,"big":18446744073709551615,"neg":-7},
        {"days":5,"user":"é \"q\" \\ \n","nested":{"a":[1,{"b":null}]},"list":[]},
        "not a map", [1, 2], {},
        {"k":"", "":"empty key"}
    ])");
    json signed_four = json::object();
    signed_four["days"] = static_cast<long long>(4);
    MultiEvent events;
    events.assign(given);
    events.push_back(signed_four);
    ASSERT_EQ(events.size(), 7u);
    const json expected_no_map = json::object();
    for (size_t i = 0; i < given.size(); ++i) {
        const json& want = given[i].is_object() ? given[i] : expected_no_map;
        const json got = events.at(i);
        EXPECT_EQ(got.dump(), want.dump()) << i;
        for (auto it = want.begin(); it != want.end(); ++it)
            EXPECT_EQ(got.at(it.key()).type(), it->type()) << i << " " << it.key();
    }
    EXPECT_EQ(events[6]["days"].type(), json::value_t::number_integer);
    EXPECT_EQ(events.to_json().size(), 7u);
    EXPECT_THROW(events.at(7), std::out_of_range);
    // Written member by member: a key given again keeps its first place and takes the last value.
    events.begin_event();
    const auto k = events.key_id("k");
    events.add_unsigned(k, 1);
    events.add(events.key_id("j"), MultiEvent::Type::string, "x");
    events.add(k, MultiEvent::Type::string, "last");
    events.end_event();
    EXPECT_EQ(events.at(7).dump(), R"({"k":"last","j":"x"})");
    EXPECT_EQ(events.members(7), 2u);
    events.clear();
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(events.keys(), 0u);
}
