// The token policy: which tokens are public, and how a token appears in
// logs, messages and page messages.
#include "base/token.h"

#include <gtest/gtest.h>

using namespace lt;

namespace {
const std::string TOKEN = "pk.eyJ1IjoidGVzdCJ9.secretpart123456";
}

TEST(Token, PublicTokens) {
    const std::pair<const char*, bool> cases[] = {
        {"pk.eyJ1IjoidGVzdCJ9.abc", true},
        {"pk.12345678901234567", false},   // 20 characters: too short
        {"pk.123456789012345678", true},   // 21
        {"sk.eyJ1IjoidGVzdCJ9.secret", false},
        {"tk.eyJ1IjoidGVzdCJ9.temporary", false},
        {"PK.eyJ1IjoidGVzdCJ9.abc", false},
        {" pk.eyJ1IjoidGVzdCJ9.abc", false},  // callers trim first
        {"", false},
    };
    for (const auto& [token, want] : cases) EXPECT_EQ(is_public_token(token), want) << token;
}

TEST(Token, RedactedFormKeepsTheKindOfToken) {
    const std::pair<const char*, const char*> cases[] = {
        {"pk.eyJ1IjoidGVzdCJ9.secretpart123456", "pk.…123456"},
        // A secret token pasted by mistake must not pass for a public one.
        {"sk.abcdefghijkl", "sk.…ghijkl"},
        {"tk.eyJ1IjoidGVzdCJ9.temporary", "tk.…porary"},
        {"abcdefghijkl", "…ghijkl"},
        {"abcdefghijk.lmnop", "….lmnop"},  // not a kind: too long before the dot
        {".abcdefghijk", "…fghijk"},
        // A short token would be mostly its last six characters.
        {"pk.short", "pk.…"},
        {"sk.x", "sk.…"},
        {"", ""},
    };
    for (const auto& [token, shown] : cases) EXPECT_EQ(redact_token(token), shown) << token;
}

TEST(Token, SecretsInTextAreRedacted) {
    const std::string redacted = redact_token(TOKEN);
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"GET https://api.mapbox.com/x.pbf?access_token=" + TOKEN + "&fresh=1 failed",
         "GET https://api.mapbox.com/x.pbf?access_token=" + redacted + "&fresh=1 failed"},
        // Any token in a parameter, not only the configured one.
        {"u?a=1&access_token=sk.SECRETSECRET", "u?a=1&access_token=sk.…SECRET"},
        {R"({"access_token":")" + TOKEN + R"("})", R"({"access_token":")" + redacted + R"("})"},
        {"two access_token=aaaaaaaaaaaa and access_token=bbbbbbbbbbbb.",
         "two access_token=…aaaaaa and access_token=…bbbbb."},
        // The configured token anywhere in the text.
        {"token " + TOKEN + " rejected (" + TOKEN + ")", "token " + redacted + " rejected (" + redacted + ")"},
        {"no secrets here", "no secrets here"},
        {"access_token", "access_token"},
    };
    for (const auto& c : cases) {
        const std::string got = redact_secrets(c.in, TOKEN);
        EXPECT_EQ(got, c.out) << c.in;
        EXPECT_EQ(got.find("secretpart"), std::string::npos) << c.in;
        // Redacting twice changes nothing.
        EXPECT_EQ(redact_secrets(got, TOKEN), got) << c.in;
    }
}
