// The slave's reading of answers: whatever the other side or the line between sends, only a whole
// answer of this version with a usable name is taken, and records decode to their exact bytes.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "platform/com/local_server.h"
#include "remote/slave_protocol.h"
#include "remote/ssh_runner.h"

namespace tovrek::remote {
namespace {

// Runs the slave protocol's text readers over tables of input and checks both the verdict and what
// comes out. Answers are formatted and parsed back, records go through Base64 and return, and
// destinations, ports and run bounds are read from plain strings. The readers return a bool and
// fill an output argument; those for answers and destinations must also give a reason when they
// refuse. The tests share no state, so a rule can be changed by editing its rows.
TEST(SlaveProtocol, OnlyWholeAnswersOfThisVersionAreRead) {
    struct AnswerCase {
        std::string text;
        bool read;
        const char *why;
    };
    // Serves both as an accepted row and as the source of the truncated ones. Dropping just the
    // final character must already make the answer incomplete.
    const std::string good = FormatAnswer("REMOTE-PC", {"camera QUJD", "stored 3"});
    // The number after "end" counts the body lines, so "end 1" straight after the header promises
    // a line that never came and is treated as cut short. The header has to be the very first
    // line: a login greeting ahead of it spoils an otherwise whole answer.
    const std::vector<AnswerCase> cases = {
        {good, true, ""},
        {FormatAnswer("PC", {}), true, ""},
        {"", false, "no answer"},
        {good.substr(0, good.size() - 1), false, "cut short"},
        {good.substr(0, good.find("stored")), false, "cut short"},
        {"tovrek-slave 1 PC\nend 1\n", false, "cut short"},
        {"tovrek-slave 1 PC\nend x\n", false, "cut short"},
        {"tovrek-slave 2 PC\nend 0\n", false, "speaks version 2, this side knows 1"},
        {"tovrek-slave 1 \nend 0\n", false, "no usable computer name"},
        {"tovrek-slave 1 TWO WORDS\nend 0\n", false, "no usable computer name"},
        {"Welcome to the machine\ntovrek-slave 1 PC\nend 0\n", false, "not an answer"},
    };
    for (const AnswerCase &c : cases) {
        SlaveAnswer answer;
        std::string why;
        EXPECT_EQ(ParseAnswer(c.text, &answer, &why), c.read) << c.text;
        // An empty expected reason is found at position 0 of any string, so accepted rows pass
        // here whatever the reason holds.
        EXPECT_NE(why.find(c.why), std::string::npos) << c.text << ": " << why;
    }
    SlaveAnswer answer;
    std::string why;
    ASSERT_TRUE(ParseAnswer(good, &answer, &why));
    EXPECT_EQ(answer.computerName, "REMOTE-PC");
    EXPECT_EQ(answer.body, (std::vector<std::string>{"camera QUJD", "stored 3"}));
}

TEST(SlaveProtocol, RecordsRoundTripAndMalformedBase64IsRefused) {
    std::vector<uint8_t> record(kMainRecordSize);
    for (size_t i = 0; i < record.size(); ++i) {
        // 7 and 256 share no factor, so any 256 consecutive indexes give 256 different bytes; i =
        // 38 gives 266, stored as 10, the newline.
        record[i] = static_cast<uint8_t>(i * 7);  // every byte value, NUL and newline included
    }
    // Lengths 0 to 3 meet every padding case: one byte needs two padding signs, two bytes need
    // one, and zero or three need none.
    for (size_t size : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, record.size()}) {
        const std::string text = Base64Encode(record.data(), size);
        EXPECT_EQ(text.find_first_of("\n\r "), std::string::npos);
        std::vector<uint8_t> decoded;
        ASSERT_TRUE(Base64Decode(text, &decoded)) << size;
        EXPECT_EQ(decoded, std::vector<uint8_t>(record.begin(), record.begin() + size));
    }
    std::vector<uint8_t> decoded;
    // QUJD is the valid encoding of ABC. The rows depart from it by a length that is no multiple
    // of four, padding in front, in the middle or in excess, a character outside the alphabet, or
    // a single trailing newline.
    for (const char *bad : {"QUJ", "QU=D", "QUJD\n", "Q===", "QUJD====", "QU*D", "=QUJ"}) {
        EXPECT_FALSE(Base64Decode(bad, &decoded)) << bad;
    }
}

TEST(SlaveProtocol, DestinationsAreReadStrictly) {
    // A null host means that the text itself is expected back, which the long row uses; port 0
    // means that the destination named no port.
    struct Accepted {
        std::string text;
        const char *host;
        int port;
    };
    // Brackets around an IPv6 address are stripped, also behind a user. The row of 259 letters
    // marks the length limit, since 260 are refused below.
    for (const Accepted &a : std::vector<Accepted>{
             {"remote-pc", "remote-pc", 0},
             {"user@192.168.1.20", "user@192.168.1.20", 0},
             {"pc.example.org", "pc.example.org", 0},
             {"[::1]", "::1", 0},
             {"fe80::1", "fe80::1", 0},
             {"ssh://cam_pc", "cam_pc", 0},
             {"ssh://root@remote-pc:2222", "root@remote-pc", 2222},
             {"ssh://[::1]:22", "::1", 22},
             {"ssh://u@[fe80::2]", "u@fe80::2", 0},
             {"ssh://h:65535", "h", 65535},
             {std::string(259, 'a'), nullptr, 0},
         }) {
        Destination destination;
        std::string why;
        ASSERT_TRUE(ParseDestination(a.text, &destination, &why)) << a.text << ": " << why;
        EXPECT_EQ(destination.host, a.host != nullptr ? a.host : a.text) << a.text;
        EXPECT_EQ(destination.port, a.port) << a.text;
    }
    // Options, lines of their own, shell words for a ProxyCommand's %h, ports that are none.
    for (const std::string &text : {std::string(),
                                    std::string("-oProxyCommand=x"),
                                    std::string("a b"),
                                    std::string("a\tb"),
                                    std::string("a\nb"),
                                    std::string("a\x7f"),
                                    std::string("caf\xc3\xa9"),
                                    std::string(260, 'a'),
                                    std::string("ssh://-oProxyCommand=x"),
                                    std::string("-l@host"),
                                    std::string("user@-oProxyCommand=x"),
                                    std::string("@host"),
                                    std::string("ssh://user@"),
                                    std::string("pc;touch${IFS}x"),
                                    std::string("$(reboot)"),
                                    std::string("a`b`"),
                                    std::string("remote-pc:2222"),
                                    std::string("ssh://h:0"),
                                    std::string("ssh://h:65536"),
                                    std::string("ssh://h:22x"),
                                    std::string("ssh://h:"),
                                    std::string("ssh://h:22/path"),
                                    std::string("sftp://h"),
                                    std::string("ssh://[h]:22"),
                                    std::string("[::1]:22"),
                                    std::string("ssh://[::1]x")}) {
        Destination destination;
        std::string why;
        EXPECT_FALSE(ParseDestination(text, &destination, &why)) << text;
        EXPECT_FALSE(why.empty()) << text;
    }
}

TEST(SlaveProtocol, APortFromTheOptionJoinsTheDestination) {
    struct Case {
        const char *text;
        int port;
        const char *combined;  // null: refused
    };
    for (const Case &c :
         {Case{"remote-pc", 2222, "ssh://remote-pc:2222"},
          Case{"root@10.0.0.2", 22, "ssh://root@10.0.0.2:22"},
          Case{"::1", 2022, "ssh://[::1]:2022"}, Case{"ssh://root@pc", 2222, "ssh://root@pc:2222"},
          Case{"ssh://root@pc:2222", 2222, "ssh://root@pc:2222"},
          Case{"ssh://root@pc:2200", 2222, nullptr}, Case{"-oProxyCommand=x", 22, nullptr},
          Case{"pc", 0, nullptr}, Case{"pc", 70000, nullptr}}) {
        std::string combined;
        std::string why;
        // An address with colons gains brackets, so that the port stays distinguishable. A
        // destination that already names a port joins only with the same number: 2222 with 2222
        // passes, 2200 with 2222 is refused.
        const bool joined = DestinationWithPort(c.text, c.port, &combined, &why);
        EXPECT_EQ(joined, c.combined != nullptr) << c.text << " " << c.port << ": " << why;
        // Both conditions are needed: if a row meant to be refused were joined, comparing the
        // string with a null pointer would be undefined behaviour instead of a plain test failure.
        if (joined && c.combined != nullptr) {
            EXPECT_EQ(combined, c.combined);
        }
    }
}

// The bound of a run stays below the bound of a call to the slave's server (120 s), so that a
// run is always stopped by its own bound, with its reason, before the caller gives up.
TEST(SlaveProtocol, TheRunBoundIsOneToNinetySeconds) {
    // Seconds of -1 mark text that must be refused. A number above the range is refused, not cut
    // down to 90.
    for (const auto &[text, seconds] :
         std::vector<std::pair<std::string, long>>{{"1", 1},
                                                   {"30", 30},
                                                   {"90", 90},
                                                   {"91", -1},
                                                   {"300", -1},
                                                   {"0", -1},
                                                   {"-5", -1},
                                                   {"2s", -1},
                                                   {" 5", -1},
                                                   {"", -1},
                                                   {"99999999999", -1}}) {
        std::chrono::milliseconds bound(-1);
        EXPECT_EQ(ParseRunBound(text, &bound), seconds > 0) << text;
        if (seconds > 0) {
            EXPECT_EQ(bound, std::chrono::seconds(seconds)) << text;
        }
    }
    // With 90, the largest bound accepted above, the left side is 105 seconds, so the caller still
    // waits more than 15 seconds after the latest stop.
    EXPECT_LT(std::chrono::seconds(kMaxRunBoundSeconds + 15),
              std::chrono::milliseconds(platform::LocalServerCallTimeoutMilliseconds()));
}

}  // namespace
}  // namespace tovrek::remote
