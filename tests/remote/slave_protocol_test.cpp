// The slave's reading of answers: whatever the other side or the line between sends, only a whole
// answer of this version with a usable name is taken, and records decode to their exact bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "remote/slave_protocol.h"
#include "remote/ssh_runner.h"

namespace {

TEST(SlaveProtocol, OnlyWholeAnswersOfThisVersionAreRead) {
    struct AnswerCase {
        std::string text;
        bool read;
        const char *why;
    };
    const std::string good = remote::FormatAnswer("REMOTE-PC", {"camera QUJD", "stored 3"});
    const std::vector<AnswerCase> cases = {
        {good, true, ""},
        {remote::FormatAnswer("PC", {}), true, ""},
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
        remote::SlaveAnswer answer;
        std::string why;
        EXPECT_EQ(remote::ParseAnswer(c.text, &answer, &why), c.read) << c.text;
        EXPECT_NE(why.find(c.why), std::string::npos) << c.text << ": " << why;
    }
    remote::SlaveAnswer answer;
    std::string why;
    ASSERT_TRUE(remote::ParseAnswer(good, &answer, &why));
    EXPECT_EQ(answer.computerName, "REMOTE-PC");
    EXPECT_EQ(answer.body, (std::vector<std::string>{"camera QUJD", "stored 3"}));
}

TEST(SlaveProtocol, RecordsRoundTripAndMalformedBase64IsRefused) {
    std::vector<uint8_t> record(remote::kMainRecordSize);
    for (size_t i = 0; i < record.size(); ++i) {
        record[i] = static_cast<uint8_t>(i * 7);  // every byte value, NUL and newline included
    }
    for (size_t size : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, record.size()}) {
        const std::string text = remote::Base64Encode(record.data(), size);
        EXPECT_EQ(text.find_first_of("\n\r "), std::string::npos);
        std::vector<uint8_t> decoded;
        ASSERT_TRUE(remote::Base64Decode(text, &decoded)) << size;
        EXPECT_EQ(decoded, std::vector<uint8_t>(record.begin(), record.begin() + size));
    }
    std::vector<uint8_t> decoded;
    for (const char *bad : {"QUJ", "QU=D", "QUJD\n", "Q===", "QUJD====", "QU*D", "=QUJ"}) {
        EXPECT_FALSE(remote::Base64Decode(bad, &decoded)) << bad;
    }
}

TEST(SlaveProtocol, HostNamesThatCouldBeOptionsOrForgeLinesAreRefused) {
    for (const char *name : {"remote-pc", "user@192.168.1.20", "pc.example.org", "[::1]"}) {
        EXPECT_TRUE(remote::IsAcceptableHostName(name)) << name;
    }
    for (const std::string &name :
         {std::string(), std::string("-oProxyCommand=x"), std::string("a b"), std::string("a\tb"),
          std::string("a\nb"), std::string("a\x7f"), std::string(260, 'a')}) {
        EXPECT_FALSE(remote::IsAcceptableHostName(name)) << name;
    }
    EXPECT_TRUE(remote::IsAcceptableHostName(std::string(259, 'a')));
}

}  // namespace
