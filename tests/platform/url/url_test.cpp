// The URL rule that decides whether a message gets its link.
#include <gtest/gtest.h>

#include "platform/url/url.h"

namespace tovrek::platform {
namespace {

// Runs ParseUrl over a table of accepted and refused URLs, then checks how it splits one into
// parts. Each UrlCase pairs a URL with the expected verdict; the parameterised test asks for the
// verdict alone, and UrlParts reads the fields.
struct UrlCase {
    const char *url;
    bool valid;
};

// GoogleTest finds this by argument-dependent lookup and names a failing case by its URL instead
// of dumping the struct's bytes.
void PrintTo(const UrlCase &c, std::ostream *out) { *out << '"' << c.url << '"'; }

class UrlRule : public ::testing::TestWithParam<UrlCase> {};

TEST_P(UrlRule, NeedsSchemeSeparatorAndAWellFormedHost) {
    // A null result pointer must be accepted: the caller wants only the verdict.
    EXPECT_EQ(ParseUrl(GetParam().url, nullptr), GetParam().valid) << GetParam().url;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UrlRule,
    ::testing::Values(UrlCase{"http://www.example.invalid/abc12345/index.html", true},
                      UrlCase{"https://user:pw@cam.example.invalid:8080/a/index.html?x=1#top",
                              true},
                      UrlCase{"http://192.168.1.20/p/index.html", true},
                      UrlCase{"http://[fe80::1]:81/p", true},
                      UrlCase{"HTTP://Example.invalid", true},
                      UrlCase{"http://host:/p", true},
                      UrlCase{"www.example.invalid/abc/index.html", false},  // no scheme
                      UrlCase{"localhost:8080/abc/index.html", false},
                      UrlCase{"http:/host/p", false},
                      UrlCase{"http:///p/index.html", false},  // empty host
                      UrlCase{"http://.../p", false},
                      UrlCase{"http://ho st/p", false},
                      UrlCase{"http://host/p q", false},
                      UrlCase{"http://host/p\r\nInjected: yes", false},
                      UrlCase{"http://host:99999/p", false},
                      UrlCase{"http://host:8o/p", false},
                      UrlCase{"http://ho<st/p", false},
                      UrlCase{"http://host/%zz", false},
                      UrlCase{"http://[fe80::1/p", false},
                      UrlCase{"1http://host/p", false},
                      UrlCase{"", false}));

TEST(UrlParts, SplitsEveryPart) {
    UrlParts parts;
    // Each part loses its delimiter except the path, which keeps its leading slash, and Http comes
    // back in lower case. The text 81 becomes a number.
    ASSERT_TRUE(ParseUrl("Http://me@cam.example.invalid:81/a/b.html?q=2#f", &parts));
    EXPECT_EQ(parts.scheme, "http");
    EXPECT_EQ(parts.userInfo, "me");
    EXPECT_EQ(parts.host, "cam.example.invalid");
    EXPECT_EQ(parts.port, 81);
    EXPECT_EQ(parts.path, "/a/b.html");
    EXPECT_EQ(parts.query, "q=2");
    EXPECT_EQ(parts.fragment, "f");
}

}  // namespace
}  // namespace tovrek::platform
