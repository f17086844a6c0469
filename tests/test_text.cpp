// The shared text helpers: the strict UTF-8 decoder, the replacement of
// invalid sequences and Python's repr(); and the EINTR-safe reads and writes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <thread>
#include <unistd.h>

#include "core/text.hpp"
#include "platform/io.hpp"
#include "support.hpp"

using namespace hvk;

TEST(Utf8, strict_decoder_takes_valid_sequences_and_refuses_the_rest) {
    struct Case {
        std::string text;
        std::size_t length;  // 0: invalid
        char32_t cp;
        std::size_t bad;
        bool cut;
    } cases[] = {
        {"A", 1, U'A', 0, false},
        {"\xc3\xa9", 2, U'\u00e9', 0, false},
        {"\xe2\x82\xac", 3, U'\u20ac', 0, false},
        {"\xf0\x9f\x98\x80", 4, U'\U0001F600', 0, false},
        {"\xf4\x8f\xbf\xbf", 4, U'\U0010FFFF', 0, false},
        {"\xc0\xaf", 0, 0, 1, false},          // overlong two-byte form
        {"\xe0\x80\xaf", 0, 0, 1, false},      // overlong three-byte form
        {"\xed\xa0\x80", 0, 0, 1, false},      // a surrogate
        {"\xf4\x90\x80\x80", 0, 0, 1, false},  // above U+10FFFF
        {"\xf5\x80", 0, 0, 1, false},
        {"\x80", 0, 0, 1, false},              // a lone continuation byte
        {"\xe2\x82", 0, 0, 2, true},           // cut short by the end
        {"\xe2\x82x", 0, 0, 2, false},         // cut short by a plain byte
    };
    for (const auto& k : cases) {
        text::Utf8 u = text::decode_utf8(k.text, 0);
        EXPECT_EQ(u.length, k.length) << testing::PrintToString(k.text);
        if (k.length) EXPECT_EQ(u.cp, k.cp) << testing::PrintToString(k.text);
        else {
            EXPECT_EQ(u.bad, k.bad) << testing::PrintToString(k.text);
            EXPECT_EQ(u.cut, k.cut) << testing::PrintToString(k.text);
        }
    }
}

TEST(Utf8, each_maximal_invalid_subpart_becomes_one_replacement) {
    const std::string R = "\xef\xbf\xbd";
    EXPECT_EQ(text::utf8_replace_invalid("caf\xc3\xa9"), "caf\xc3\xa9");
    EXPECT_EQ(text::utf8_replace_invalid("a\xe2\x82z"), "a" + R + "z");
    EXPECT_EQ(text::utf8_replace_invalid("\xed\xa0\x80"), R + R + R);
    EXPECT_EQ(text::utf8_replace_invalid("\xf0\x9f\x98"), R);
    EXPECT_EQ(text::utf8_replace_invalid(""), "");
}

// The tag block U+E0000-U+E007F is not printable for Python: U+E0001 and
// U+E0020-U+E007F are format characters, the rest unassigned.
TEST(PythonRepr, escapes_what_python_does_not_print) {
    struct Case {
        std::string text, repr;
    } cases[] = {
        {"\xf3\xa0\x80\x80", "'\\U000e0000'"},
        {"\xf3\xa0\x80\x81", "'\\U000e0001'"},
        {"\xf3\xa0\x80\x82", "'\\U000e0002'"},
        {"\xf3\xa0\x81\xbf", "'\\U000e007f'"},
        {"\xef\xbb\xbf", "'\\ufeff'"},
        {"\xee\x80\x80", "'\\ue000'"},                // private use
        {"\xe2\x80\x8b", "'\\u200b'"},                // zero-width space, a format character
        {"\xe3\x80\x80", "'\\u3000'"},                // ideographic space
        {"\xe4\xb8\xad", "'\xe4\xb8\xad'"},
        {"\x7f", "'\\x7f'"},
        {"it's \xff", "\"it's \\udcff\""},
    };
    for (const auto& k : cases) EXPECT_EQ(text::python_repr(k.text), k.repr) << testing::PrintToString(k.text);
}

TEST(Io, write_all_and_read_to_end_carry_every_byte_through_a_pipe) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // More than a pipe holds, so both ends wait on each other.
    std::string data(1 << 20, 'x');
    for (std::size_t i = 0; i < data.size(); i += 4093) data[i] = static_cast<char>('a' + i % 26);
    int write_error = -1;
    std::thread writer([&] {
        write_error = platform::write_all(fds[1], data);
        ::close(fds[1]);
    });
    std::string got;
    EXPECT_EQ(platform::read_to_end(fds[0], got), 0);
    writer.join();
    ::close(fds[0]);
    EXPECT_EQ(write_error, 0);
    EXPECT_EQ(got, data);
}

TEST(Io, failures_return_their_errno) {
    std::string text;
    EXPECT_EQ(platform::read_to_end(-1, text), EBADF);
    EXPECT_EQ(platform::write_all(-1, "x"), EBADF);
    hvk::test::TempDir dir;
    int fd = ::open(dir.file("f").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(platform::write_all(fd, "hello world"), 0);
    EXPECT_EQ(platform::write_all(fd, "WORLD", 6), 0);  // at an offset
    ::close(fd);
    EXPECT_EQ(dir.read("f"), "hello WORLD");
}
