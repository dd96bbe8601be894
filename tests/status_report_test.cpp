/*
 * Checks the download status events. The begin and end reports are sent through a UDP reporter to
 * a local sink and compared as inflated JSON, and the end event's fields are also checked directly
 * through BuildDownloadEndEvent. The fixture points the reporter at the sink through two
 * environment variables before creating and starting it. It removes those variables only after the
 * reporter is destroyed. A parameterised suite repeats the type-text checks for each download type
 * value.
 */
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "download/status_report.h"
#include "report/udp_reporter.h"
#include "tests/support/udp_sink.h"

using namespace std::chrono_literals;
using test_support::UdpSink;

namespace {

// The manager's reporter on the event port, its datagrams redirected to the sink.
class StatusReportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("QUILLANE_EVENT_HOST", "127.0.0.1", 1);
        setenv("QUILLANE_EVENT_PORT", std::to_string(m_sink.Port()).c_str(), 1);
        m_reporter = std::make_unique<tk_reporter::UdpReporter>(39600);
        m_reporter->Start();
    }
    void TearDown() override
    {
        m_reporter.reset();
        unsetenv("QUILLANE_EVENT_HOST");
        unsetenv("QUILLANE_EVENT_PORT");
    }

    // The inflated JSON of the only datagram that arrives.
    std::string OnlyEvent()
    {
        // Exactly one datagram is expected, so the wait for a second one must time out after 200
        // ms. A datagram that does not inflate yields a marker text, so the comparison fails with
        // a readable value.
        EXPECT_TRUE(m_sink.WaitForCount(1));
        EXPECT_FALSE(m_sink.WaitForCount(2, 200ms));
        auto datagrams = m_sink.Datagrams();
        if (datagrams.empty())
            return {};
        return UdpSink::Inflate(datagrams[0]).value_or("<not a zlib stream>");
    }

    UdpSink m_sink;
    std::unique_ptr<tk_reporter::UdpReporter> m_reporter;
};

struct TypeCase {
    EDownloadType type;
    const char* text;
};

class StatusReportTypeTest : public StatusReportTest,
                             public ::testing::WithParamInterface<TypeCase> {};

TEST_P(StatusReportTypeTest, BeginEvent)
{
    // Standard error is captured and discarded so anything written there during the report stays
    // out of the test log.
    testing::internal::CaptureStderr();
    ReportDownloadBegin(m_reporter.get(), GetParam().type, 25516, 1700000000);
    std::string json = OnlyEvent();
    testing::internal::GetCapturedStderr();
    // Keys come out sorted, with four-space indents; "_x" sorts before "download" because '_'
    // precedes 'd' in ASCII.
    EXPECT_EQ(json, std::string("{\n"
                                "    \"_x\": \"game_download_status\",\n"
                                "    \"download_event_id\": \"download_begin\",\n"
                                "    \"download_type\": \"") +
                        GetParam().text +
                        "\",\n"
                        "    \"download_time_begin\": 1700000000,\n"
                        "    \"game_id\": 25516\n"
                        "}");
}

TEST_P(StatusReportTypeTest, EndEventTypeText)
{
    // The expected text is widened byte by byte to UTF-16, which is exact for these ASCII type
    // names.
    EXPECT_EQ(BuildDownloadEndEvent(GetParam().type, 1, 0, 0, 0, 0, 0, false, "")
                  .strings.at(u"download_type"),
              std::u16string(GetParam().text, GetParam().text + std::strlen(GetParam().text)));
}

INSTANTIATE_TEST_SUITE_P(Types, StatusReportTypeTest,
                         ::testing::Values(TypeCase{Download, "download"},
                                           TypeCase{Update, "update"},
                                           TypeCase{static_cast<EDownloadType>(7), "download"}));

TEST_F(StatusReportTest, EndEventMembersInKeyOrder)
{
    testing::internal::CaptureStderr();
    // Begin time past 2^32 keeps its low 32 bits; 5000 bytes are 4 KiB, 3071 bytes 2 KiB.
    ReportDownloadEnd(m_reporter.get(), Update, 25516, 5000000000LL, 1700000100, 42, 5000, 3071,
                      true, "http://127.0.0.1/f/\xc3\xa9.pak?sign=a%2Fb&t=1");
    std::string json = OnlyEvent();
    testing::internal::GetCapturedStderr();
    // 5000000000 minus 2^32 (4294967296) is 705032704. Sizes are divided by 1024 and rounded down,
    // so 3071/1024 = 2.99 gives 2. The address keeps its %2F, & and non-ASCII bytes as given.
    EXPECT_EQ(json, "{\n"
                    "    \"_x\": \"game_download_status\",\n"
                    "    \"download_event_id\": \"download_end\",\n"
                    "    \"download_failed_url\": \"http://127.0.0.1/f/\xc3\xa9.pak?sign=a%2Fb&t=1\",\n"
                    "    \"download_type\": \"update\",\n"
                    "    \"download_time\": 42,\n"
                    "    \"download_time_begin\": 705032704,\n"
                    "    \"download_time_end\": 1700000100,\n"
                    "    \"downloaded_file_size_kb\": 2,\n"
                    "    \"game_id\": 25516,\n"
                    "    \"is_download_complete\": 1,\n"
                    "    \"total_file_size_kb\": 4\n"
                    "}");
}

TEST_F(StatusReportTest, IncompleteJobAndNullReporter)
{
    StatusEvent end = BuildDownloadEndEvent(Download, 25516, 10, 20, 0, 0, 0, false, "");
    EXPECT_EQ(end.strings.at(u"download_failed_url"), u"");
    EXPECT_EQ(end.numbers.at(u"is_download_complete"), 0);
    EXPECT_EQ(end.numbers.at(u"download_time"), 0);
    EXPECT_EQ(end.numbers.at(u"total_file_size_kb"), 0);
    // Every member is present even for an incomplete job: four strings and seven numbers, the same
    // keys as the full JSON event.
    EXPECT_EQ(end.strings.size(), 4u);
    EXPECT_EQ(end.numbers.size(), 7u);

    // Invalid UTF-8 in the address becomes U+FFFD instead of being dropped.
    EXPECT_EQ(BuildDownloadEndEvent(Download, 1, 0, 0, 0, 0, 0, false, "a\xff" "b")
                  .strings.at(u"download_failed_url"),
              u"a\uFFFDb");

    // Both calls accept a null reporter and send nothing, so no datagram arrives within 200 ms.
    ReportDownloadBegin(nullptr, Download, 25516, 1);
    ReportDownloadEnd(nullptr, Download, 25516, 1, 2, 1, 5000, 5000, true, "");
    EXPECT_FALSE(m_sink.WaitForCount(1, 200ms));
}

}  // namespace
