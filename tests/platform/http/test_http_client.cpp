// Which addresses a request may go to without TLS.
#include <gtest/gtest.h>

#include "platform/http/http_client.h"

// Scheme and host are compared without regard to case, and the host must match as a whole:
// 127.0.0.1.example.com starts like a loopback address but is refused. An address without a scheme
// is refused too.
TEST(SecureOrLocalUrl, PlainHttpOnlyToThisMachine) {
    struct Case {
        const char* url;
        bool allowed;
    } cases[] = {
        {"https://api.github.com/repos/x", true},
        {"HTTPS://api.mapbox.com", true},
        {"http://127.0.0.1:8080/x", true},
        {"http://127.1.2.3/", true},
        {"http://localhost:9/x", true},
        {"http://[::1]:80/", true},
        {"http://LOCALHOST", true},
        {"http://example.com", false},
        {"http://127.0.0.1.example.com/x", false},
        {"http://localhost.example.com", false},
        {"http://10.0.0.1", false},
        {"http://[::2]/", false},
        {"ftp://127.0.0.1", false},
        {"file:///etc/passwd", false},
        {"127.0.0.1", false},
        {"", false},
    };
    // The URL is printed on failure because all cases share this one line.
    for (const auto& c : cases) EXPECT_EQ(lt::http::secure_or_local_url(c.url), c.allowed) << c.url;
}
