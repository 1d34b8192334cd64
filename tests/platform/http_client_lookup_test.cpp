// Name lookups that never answer must not hold a request past its limit, an
// abandon() or the client's end. The resolver is staged by a preloaded
// getaddrinfo in a child process running the HangingLookup cases; they skip
// in a process without it.
#include "platform/http_client.h"

#include "tests/support/scripted_server.h"

#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <chrono>
#include <dlfcn.h>
#include <memory>
#include <thread>

using vex_test::scripted_response;
using vex_test::scripted_server;

namespace {

const QString hanging_url = QStringLiteral("http://hanging.test:1/ass/index/home");

int hanging_lookups()
{
    using counter = int (*)();
    const auto count = reinterpret_cast<counter>(dlsym(RTLD_DEFAULT, "vex_hanging_lookups"));
    return count ? count() : -1;
}

bool shim_loaded()
{
    return hanging_lookups() >= 0;
}

// A generous deadline: the lookup starts on libcurl's resolver thread.
bool wait_for_hanging_lookups(int count)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (hanging_lookups() < count) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class HangingLookup : public ::testing::Test {
  protected:
    void SetUp() override
    {
        if (!shim_loaded())
            GTEST_SKIP() << "runs in the child of HttpClientLookup, with the lookup shim";
    }
};

TEST_F(HangingLookup, abandon_returns_and_the_client_ends)
{
    auto client = std::make_unique<rg_http_client>();
    const int before = hanging_lookups();
    rg_http_response response;
    response.status_code = -1;
    std::thread request([&] { response = client->post_request(hanging_url, {}, {}, {}, -1); });
    ASSERT_TRUE(wait_for_hanging_lookups(before + 1));
    client->abandon();
    request.join();
    EXPECT_EQ(response.status_code, 0);
    EXPECT_NE(response.transfer_outcome, rg_transfer_outcome::complete);
    client.reset();
}

struct limit_case {
    const char* name;
    bool through_redirect;
    std::int32_t status;
};

TEST_F(HangingLookup, the_time_limit_covers_the_lookup)
{
    for (const limit_case c : {limit_case{"direct", false, 0}, limit_case{"redirect", true, 302}}) {
        SCOPED_TRACE(c.name);
        scripted_server server;
        server.push(scripted_response::redirect(302, hanging_url.toLatin1()));
        auto client = std::make_unique<rg_http_client>();
        const rg_http_response response =
            client->post_request(c.through_redirect ? server.url() : hanging_url, {}, {}, {}, 300);
        EXPECT_EQ(response.status_code, c.status);
        EXPECT_EQ(response.transfer_outcome, rg_transfer_outcome::timed_out);
        EXPECT_EQ(response.failure, rg_transfer_failure::timed_out);
        // The lookup still hangs; the client's end must not wait for it.
        client.reset();
    }
}

TEST_F(HangingLookup, a_name_without_an_address_is_host_not_found)
{
    rg_http_client client;
    const rg_http_response response =
        client.post_request(QStringLiteral("http://absent.test:1/"), {}, {}, {}, 5000);
    EXPECT_EQ(response.status_code, 0);
    EXPECT_EQ(response.failure, rg_transfer_failure::host_not_found);
}

TEST(HttpClientLookup, hanging_names_never_hold_a_request_or_the_client)
{
    if (shim_loaded())
        GTEST_SKIP() << "the child itself";
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(VEXMIRA_HANGING_LOOKUP_SHIM));
    // A sanitized build would refuse a library preloaded before its runtime.
    environment.insert(QStringLiteral("ASAN_OPTIONS"),
                       environment.value(QStringLiteral("ASAN_OPTIONS")) +
                           QStringLiteral(":verify_asan_link_order=0"));
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget(),
                {QStringLiteral("--gtest_filter=HangingLookup.*")});
    ASSERT_TRUE(child.waitForStarted(-1));
    // Returns only if every case returned: a hang shows as this test never ending.
    ASSERT_TRUE(child.waitForFinished(-1));
    const QByteArray output = child.readAll();
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << output.constData();
    EXPECT_EQ(child.exitCode(), 0) << output.constData();
    EXPECT_TRUE(output.contains("[  PASSED  ] 3 tests")) << output.constData();
}

} // namespace
