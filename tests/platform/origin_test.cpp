/*
 * Checks which addresses have an origin at all, how that origin is spelled, and when a session
 * taken at one address may go along to another. Both tests walk a table: each address is parsed
 * with url_origin, and the result is compared with its text forms or handed to session_may_go_to.
 * An address without an origin gives an empty optional, so the tests look at that before they use
 * the value.
 */
#include "platform/origin.h"

#include <gtest/gtest.h>

namespace {

// origin is the form with the port written out; page_origin drops the port when it is the scheme's
// own, 443 for https and 80 for http. Both are null together.
struct origin_case {
    const char* url;
    const char* origin; // nullptr: no origin at all
    const char* page_origin;
};

TEST(Origin, an_address_gives_its_scheme_host_and_port)
{
    const origin_case cases[] = {
        {"HTTPS://h", "https://h:443", "https://h"},
        {"https://h:443", "https://h:443", "https://h"},
        {"https://H:0443/ass/index/home", "https://h:443", "https://h"},
        {"http://h:80", "http://h:80", "http://h"},
        {"http://h", "http://h:80", "http://h"},
        {"http://h.", "http://h.:80", "http://h."},
        {"https://Portal.Example:8443/ass?x=1#top", "https://portal.example:8443",
         "https://portal.example:8443"},
        {"http://127.0.0.1:18080", "http://127.0.0.1:18080", "http://127.0.0.1:18080"},
        {"http://[::1]:8080/x", "http://[::1]:8080", "http://[::1]:8080"},
        {"http://[::1]", "http://[::1]:80", "http://[::1]"},
        {"http://b\xc3\xbc"
         "cher.example/",
         "http://xn--bcher-kva.example:80", "http://xn--bcher-kva.example"},
        // A user name or password, even an empty one, would go with every request.
        {"http://a:b@127.0.0.1:8080", nullptr, nullptr},
        {"http://a@127.0.0.1", nullptr, nullptr},
        {"http://@127.0.0.1", nullptr, nullptr},
        {"http://:@127.0.0.1", nullptr, nullptr},
        {"http://portal.example@evil.example/", nullptr, nullptr},
        {"ftp://h", nullptr, nullptr},
        {"file:///etc/passwd", nullptr, nullptr},
        {"data:text/html,<p>x</p>", nullptr, nullptr},
        {"about:blank", nullptr, nullptr},
        {"h", nullptr, nullptr},
        {"http://", nullptr, nullptr},
        {"http://[::1/", nullptr, nullptr},
        {"http://h:65536", nullptr, nullptr},
        {"", nullptr, nullptr},
    };
    for (const origin_case& c : cases) {
        SCOPED_TRACE(c.url);
        const std::optional<rg_origin> origin = url_origin(QString::fromUtf8(c.url));
        ASSERT_EQ(origin.has_value(), c.origin != nullptr);
        // For a refused address c.origin is null. fromLatin1 makes a null QString of it, which
        // equals an empty one, so url_origin_text must give empty text there.
        EXPECT_EQ(url_origin_text(QString::fromUtf8(c.url)), QString::fromLatin1(c.origin));
        if (origin)
            EXPECT_EQ(origin->page_text(), QString::fromLatin1(c.page_origin));
    }
}

// The two flags differ just where http on port 80 goes to https on port 443 of the same host: the
// origins are unequal, yet the session goes.
struct pair_case {
    const char* session; // the address the session was taken for
    const char* hop;     // where a request goes, a redirect's target say
    bool same;           // one origin
    bool session_goes;   // the cookie goes with it
};

TEST(Origin, a_session_goes_to_its_own_origin_and_up_from_http_to_https)
{
    const pair_case cases[] = {
        {"HTTPS://h", "https://h:443/x", true, true},
        {"http://h:80/ass/index/home", "http://H", true, true},
        {"http://h:8080", "http://h:8080/next", true, true},
        {"http://[::1]:8080/x", "http://[::1]:8080/ass/index/home", true, true},
        {"http://h", "https://h/next", false, true},
        {"http://h:80", "https://h:443/next", false, true},
        {"http://h:8080", "https://h/next", false, false},
        {"http://h", "https://h:8443/next", false, false},
        {"http://h:8080", "https://h:8080/next", false, false},
        {"https://h", "http://h/next", false, false},
        {"https://h:8443", "http://h:8443/next", false, false},
        {"http://127.0.0.1:8080/x", "http://127.0.0.1:8081/", false, false},
        {"http://h.", "http://h", false, false},
        {"http://h", "https://h./next", false, false},
        {"http://[::1]", "http://127.0.0.1", false, false},
        {"http://[::1]", "http://localhost", false, false},
        {"http://portal.example/", "http://a.portal.example/x", false, false},
        {"http://portal.example/", "http://portal.example.evil.example/", false, false},
        {"http://h", "https://other/next", false, false},
    };
    for (const pair_case& c : cases) {
        SCOPED_TRACE(std::string(c.session) + " -> " + c.hop);
        const std::optional<rg_origin> session = url_origin(QString::fromLatin1(c.session));
        const std::optional<rg_origin> hop = url_origin(QString::fromLatin1(c.hop));
        // Each row must parse on both sides, since the lines below dereference the optionals.
        ASSERT_TRUE(session && hop);
        EXPECT_EQ(*session == *hop, c.same);
        // Comparing the values and comparing their texts must give the same answer.
        EXPECT_EQ(session->text() == hop->text(), c.same);
        EXPECT_EQ(session_may_go_to(*session, *hop), c.session_goes);
    }
}

} // namespace
