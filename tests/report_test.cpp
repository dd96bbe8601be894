/*
 * Checks the event reporter: BuildPayload turns string and number fields into indented JSON text,
 * ReportData keeps one value per name, and UdpReporter queues reports for an uploader that sends
 * each one as a UDP datagram to a local sink. The fixture steers the reporter through environment
 * variables: host, port redirection and debugger output. ReportAndWait captures stderr until the
 * uploader is idle. The tests cover which destination ports send a datagram and which compress it
 * with zlib, empty events being dropped, ordering within each thread, unresolved hosts, Init error
 * states, a reporter whose Init failed, and the flushing of the queue on destruction.
 */
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "report/payload.h"
#include "report/report_data.h"
#include "report/udp_reporter.h"
#include "tests/support/udp_sink.h"

using namespace std::chrono_literals;
using tk_reporter::BuildPayload;
using tk_reporter::NumberFields;
using tk_reporter::StringFields;
using tk_reporter::UdpReporter;
using test_support::UdpSink;

namespace {

using Numbers = std::map<std::u16string, std::int32_t>;
using Strings = std::map<std::u16string, std::u16string>;

// How long a test waits before it concludes that no datagram is coming.
constexpr auto kQuiet = 300ms;

// One payload case; `name` becomes the test's name, and `expected` is the exact text BuildPayload
// must produce.
struct PayloadCase {
    const char* name;
    StringFields strings;
    NumberFields numbers;
    std::string expected;
};

class PayloadTest : public ::testing::TestWithParam<PayloadCase> {};

TEST_P(PayloadTest, PrettyLayoutByteForByte)
{
    const PayloadCase& c = GetParam();
    // BuildPayload takes pointers to both field sets and returns the JSON text.
    EXPECT_EQ(BuildPayload(&c.strings, &c.numbers), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PayloadTest,
    ::testing::Values(
        PayloadCase{"Empty", {}, {}, "{}"},
        PayloadCase{"OneText", {{u"a", u"b"}}, {}, "{\n    \"a\": \"b\"\n}"},
        PayloadCase{"WindowEvent",
                    {{u"_x", u"talvik_event_track"}, {u"x_event_id", u"pbe_launch"}},
                    {},
                    "{\n    \"_x\": \"talvik_event_track\",\n    \"x_event_id\": \"pbe_launch\"\n}"},
        PayloadCase{"NumbersAsUnsigned32",
                    {{u"s", u"t"}},
                    {{u"game_id", 25516}, {u"minus", -1}, {u"min", INT32_MIN}, {u"zero", 0}},
                    "{\n    \"s\": \"t\",\n    \"game_id\": 25516,\n    \"minus\": 4294967295,\n"
                    "    \"min\": 2147483648,\n    \"zero\": 0\n}"},
        PayloadCase{"Escaping",
                    {{u"q\"k", u"a\"b\tc\\d/e\u00e9\x01\x1f\b\f\n\r\x7f"}},
                    {},
                    "{\n    \"q\\\"k\": \"a\\\"b\\tc\\\\d/e\xc3\xa9\\u0001\\u001F\\b\\f\\n\\r\x7f\"\n}"},
        PayloadCase{"EmbeddedNul", {{u"n", std::u16string(u"a\0b", 3)}}, {},
                    "{\n    \"n\": \"a\\u0000b\"\n}"},
        PayloadCase{"SurrogatesAndUnpaired",
                    {{u"s", u"\U0001F600"}, {u"bad", std::u16string(1, char16_t(0xD800)) + u"x"}},
                    {},
                    "{\n    \"s\": \"\xf0\x9f\x98\x80\",\n    \"bad\": \"\xef\xbf\xbdx\"\n}"},
        PayloadCase{"SameNameInBothParts", {{u"k", u"v"}}, {{u"k", 7}},
                    "{\n    \"k\": \"v\",\n    \"k\": 7\n}"}),
    [](const auto& info) { return std::string(info.param.name); });

// A second set of the same name replaces the value and keeps the entry's place ("a" before "b"),
// and strings and numbers are stored separately even under one name.
TEST(ReportDataTest, SetterOverwritesInPlace)
{
    tk_reporter::ReportData data;
    data.SetString(u"a", u"1");
    data.SetString(u"b", u"2");
    data.SetString(u"a", u"3");
    data.SetNumber(u"a", 4);
    data.SetNumber(u"a", 5);
    EXPECT_EQ(data.Strings(), (StringFields{{u"a", u"3"}, {u"b", u"2"}}));
    EXPECT_EQ(data.Numbers(), (NumberFields{{u"a", 5}}));
}

// Every reporter here sends to 127.0.0.1; QUILLANE_EVENT_PORT sends the fixed ports' datagrams
// to the sink.
class UdpReporterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The host is read when a reporter is constructed (HostAndPortTakeEffectAtTheNextInit
        // shows it), so these must be set before each test creates one.
        setenv("QUILLANE_EVENT_HOST", "127.0.0.1", 1);
        setenv("QUILLANE_EVENT_PORT", std::to_string(m_sink.Port()).c_str(), 1);
        setenv("QUILLANE_DEBUG_OUTPUT", "1", 1);  // the debugger channel shows without a debugger
    }
    void TearDown() override
    {
        // Tests change these variables mid-test, so they are cleared after every test to keep them
        // from leaking into the next one.
        unsetenv("QUILLANE_EVENT_HOST");
        unsetenv("QUILLANE_EVENT_PORT");
        unsetenv("QUILLANE_DEBUG_OUTPUT");
    }

    // Reports, waits until the sender is done and returns what the reporter wrote to stderr.
    std::string ReportAndWait(UdpReporter& reporter, const Numbers& numbers,
                              const Strings& strings)
    {
        // Capturing starts before Report, and WaitUntilIdle waits up to 5 s, so the messages the
        // sender prints while sending are captured before GetCapturedStderr stops the capture.
        testing::internal::CaptureStderr();
        reporter.Report(numbers, strings);
        EXPECT_TRUE(reporter.GetUploader()->WaitUntilIdle(5s));
        return testing::internal::GetCapturedStderr();
    }

    // A local UDP receiver; its port is the redirection target and the destination for reporters
    // built with m_sink.Port().
    UdpSink m_sink;
};

const Numbers kNumbers{{u"game_id", 25516}, {u"minus", -1}};
const Strings kStrings{{u"_x", u"game_download_status"}, {u"q", u"a\"b"}};
// The JSON expected for kNumbers and kStrings: string fields first, the quote escaped, and -1
// printed as its unsigned 32-bit value.
const std::string kJson =
    "{\n    \"_x\": \"game_download_status\",\n    \"q\": \"a\\\"b\",\n    \"game_id\": 25516,\n"
    "    \"minus\": 4294967295\n}";

TEST_F(UdpReporterTest, EventPortSendsOneZlibDatagram)
{
    // 39600 is one of the fixed ports, redirected to the sink through QUILLANE_EVENT_PORT.
    UdpReporter reporter(39600);
    EXPECT_EQ(reporter.ErrorState(), 0);
    EXPECT_EQ(reporter.GetUploader()->Name(), u"simple_uploader_evt");
    reporter.Start();
    // The compressed path writes exactly one line to stderr.
    EXPECT_EQ(ReportAndWait(reporter, kNumbers, kStrings), "TK_ES 上报采用zlib压缩\n");
    ASSERT_TRUE(m_sink.WaitForCount(1));
    std::string datagram = m_sink.Datagrams()[0];
    ASSERT_GE(datagram.size(), 2u);
    // The two header bytes expected for a zlib stream.
    EXPECT_EQ(static_cast<unsigned char>(datagram[0]), 0x78);  // zlib, default level
    EXPECT_EQ(static_cast<unsigned char>(datagram[1]), 0x9C);
    EXPECT_EQ(UdpSink::Inflate(datagram), kJson);
    // One report gives one datagram and no more.
    EXPECT_FALSE(m_sink.WaitForCount(2, kQuiet));
}

// How the destination port decides the datagram's form: whether anything is sent and whether it is
// compressed.
struct PortCase {
    const char* name;
    std::uint16_t port;  // 0: the sink's own port, no redirection
    bool sent;
    bool compressed;
};

class UdpReporterPortTest : public UdpReporterTest,
                            public ::testing::WithParamInterface<PortCase> {};

TEST_P(UdpReporterPortTest, PortChoosesTheWireForm)
{
    const PortCase& c = GetParam();
    // Without the redirection, a reporter built on the sink's own port sends straight to it.
    if (c.port == 0)
        unsetenv("QUILLANE_EVENT_PORT");
    UdpReporter reporter(c.port ? c.port : m_sink.Port());
    reporter.Start();
    ReportAndWait(reporter, kNumbers, kStrings);
    if (!c.sent) {
        EXPECT_FALSE(m_sink.WaitForCount(1, kQuiet));
        return;
    }
    ASSERT_TRUE(m_sink.WaitForCount(1));
    std::string datagram = m_sink.Datagrams()[0];
    // Inflate returns an optional; value_or("") turns a stream that cannot be inflated into a
    // mismatch with kJson rather than an exception.
    EXPECT_EQ(c.compressed ? UdpSink::Inflate(datagram).value_or("") : datagram, kJson);
}

// Ports 39500 and 39700 send nothing even though they are redirected, 39600 sends compressed, and
// any other port sends plain text.
INSTANTIATE_TEST_SUITE_P(Cases, UdpReporterPortTest,
                         ::testing::Values(PortCase{"Port39500", 39500, false, false},
                                           PortCase{"Port39700", 39700, false, false},
                                           PortCase{"Port39600", 39600, true, true},
                                           PortCase{"OtherPort", 0, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UdpReporterTest, EventsWithoutFieldsAreDroppedAndPartsStaySeparate)
{
    // The reporter is not started yet, so reports stay in the uploader's queue and can be counted.
    UdpReporter reporter(m_sink.Port());
    // Queued before the sender runs.
    reporter.Report({}, {});
    // An event with neither numbers nor strings is not queued.
    EXPECT_EQ(reporter.GetUploader()->QueuedCount(), 0u);
    reporter.Report({}, {{u"_x", u"talvik_event_track"}, {u"x_event_id", u"pbe_launch"}});
    reporter.Report({{u"n", 1}}, {});
    reporter.Report({{u"n", 2}}, {{u"s", u"t"}});
    // An event with only strings, one with only numbers and one with both are each queued.
    EXPECT_EQ(reporter.GetUploader()->QueuedCount(), 3u);
    // Starting sends the backlog in the order it was reported.
    reporter.Start();
    ASSERT_TRUE(m_sink.WaitForCount(3));
    EXPECT_EQ(m_sink.Datagrams(),
              (std::vector<std::string>{
                  "{\n    \"_x\": \"talvik_event_track\",\n    \"x_event_id\": \"pbe_launch\"\n}",
                  "{\n    \"n\": 1\n}", "{\n    \"s\": \"t\",\n    \"n\": 2\n}"}));
    // The dropped empty event never turns into a datagram.
    EXPECT_FALSE(m_sink.WaitForCount(4, kQuiet));
}

TEST_F(UdpReporterTest, EventsFromManyThreadsArriveInEachThreadsOrder)
{
    UdpReporter reporter(m_sink.Port());
    reporter.Start();
    constexpr int kThreads = 4;
    constexpr int kEach = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread reports i from 0 to 24 together with its own t, with no strings.
        threads.emplace_back([&reporter, t] {
            for (int i = 0; i < kEach; ++i)
                reporter.Report({{u"i", i}, {u"t", t}}, {});
        });
    }
    for (auto& thread : threads)
        thread.join();
    ASSERT_TRUE(m_sink.WaitForCount(kThreads * kEach));
    // Datagrams from different threads may interleave, but for each thread the values of i must
    // arrive as 0, 1, 2 and so on; next[t] holds the value expected next.
    std::vector<int> next(kThreads, 0);
    for (const std::string& d : m_sink.Datagrams()) {
        int i = -1, t = -1;
        // The sscanf pattern matches the exact layout, with "i" before "t"; any other text makes
        // it return fewer than 2 matches.
        ASSERT_EQ(std::sscanf(d.c_str(), "{\n    \"i\": %d,\n    \"t\": %d\n}", &i, &t), 2) << d;
        ASSERT_TRUE(t >= 0 && t < kThreads);
        EXPECT_EQ(i, next[t]++);
    }
}

class UnresolvedHostTest : public UdpReporterTest,
                           public ::testing::WithParamInterface<const char*> {};

TEST_P(UnresolvedHostTest, SendsNothingAndSaysSo)
{
    // Replaces the host set in SetUp before the reporter is constructed.
    setenv("QUILLANE_EVENT_HOST", GetParam(), 1);
    UdpReporter reporter(39600);
    EXPECT_EQ(reporter.ErrorState(), 0);
    // Construction still succeeds with error state 0; only the address is missing.
    EXPECT_FALSE(reporter.HasAddress());
    reporter.Start();
    // The report is still attempted: the compression notice is printed, then a sendto error
    // carrying EADDRNOTAVAIL.
    EXPECT_EQ(ReportAndWait(reporter, kNumbers, kStrings),
              "TK_ES 上报采用zlib压缩\nTK_ES 上报zlib数据sendto错误,err:" +
                  std::to_string(EADDRNOTAVAIL) + "\n");
    EXPECT_FALSE(m_sink.WaitForCount(1, kQuiet));
}

// A name with an empty label fails the look-up before any query leaves the machine.
INSTANTIATE_TEST_SUITE_P(Hosts, UnresolvedHostTest,
                         ::testing::Values("no-such-host..invalid", "0.0.0.0"));

TEST_F(UdpReporterTest, HostAndPortTakeEffectAtTheNextInit)
{
    // Without the redirection, the port given by SetPort is used as it stands.
    unsetenv("QUILLANE_EVENT_PORT");
    setenv("QUILLANE_EVENT_HOST", "no-such-host..invalid", 1);
    // The host comes from QUILLANE_EVENT_HOST at construction.
    UdpReporter reporter(39500);
    EXPECT_EQ(reporter.Host(), "no-such-host..invalid");
    reporter.SetHost("localhost");
    reporter.SetPort(m_sink.Port());
    reporter.SetOption(5);
    // SetHost and SetPort only store their values; the address is looked up again at the next
    // Init.
    EXPECT_FALSE(reporter.HasAddress());
    reporter.Init(1);
    EXPECT_TRUE(reporter.HasAddress());
    // The option set before Init is kept through Init(1).
    EXPECT_EQ(reporter.Option(), 5);
    reporter.Start();
    reporter.Report({{u"n", 1}}, {});
    ASSERT_TRUE(m_sink.WaitForCount(1));
    // The sink's port is not one of the fixed ports, so the datagram arrives uncompressed.
    EXPECT_EQ(m_sink.Datagrams()[0], "{\n    \"n\": 1\n}");
}

TEST_F(UdpReporterTest, InitErrorStates)
{
    UdpReporter reporter(m_sink.Port());
    // Init(3) leaves error state 1, and a later Init(2) resets it to 0.
    reporter.Init(3);
    EXPECT_EQ(reporter.ErrorState(), 1);
    reporter.Init(2);
    EXPECT_EQ(reporter.ErrorState(), 0);

    // No descriptor left: the socket cannot be created.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    // A soft limit of 0 open descriptors makes creating the socket fail.
    low.rlim_cur = 0;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    reporter.Init(1);
    // The state is read before the limit is restored, and the limit is restored before the
    // expectation so that a failure does not leave the process without descriptors.
    int state = reporter.ErrorState();
    setrlimit(RLIMIT_NOFILE, &saved);
    // Failing to create the socket gives error state 3.
    EXPECT_EQ(state, 3);
}

TEST_F(UdpReporterTest, ReporterThatFailedInitKeepsEventsUnsent)
{
    // Without the redirection, the sink's port is the reporter's real destination, so an empty
    // sink shows that nothing was sent.
    unsetenv("QUILLANE_EVENT_PORT");
    {
        UdpReporter reporter(m_sink.Port());
        // Init(7) leaves error state 1; the reporter can still be started and can still queue
        // events.
        reporter.Init(7);
        ASSERT_EQ(reporter.ErrorState(), 1);
        reporter.Start();
        reporter.Report({{u"n", 1}}, {});
        reporter.Report({{u"n", 2}}, {});
        EXPECT_EQ(reporter.GetUploader()->QueuedCount(), 2u);
        // The queue never drains, so waiting for idle times out.
        EXPECT_FALSE(reporter.GetUploader()->WaitUntilIdle(10ms));
    }
    // Even destroying the reporter at the end of the block sends nothing.
    EXPECT_FALSE(m_sink.WaitForCount(1, kQuiet));
}

// Deleting a started reporter sends what was queued first: one event reported just before the
// deletion, and a burst of them, arrive whole and in order.
TEST_F(UdpReporterTest, DeletionSendsQueuedEventsFirst)
{
    unsetenv("QUILLANE_EVENT_PORT");
    // A single event, and a burst of 200, each reported just before the reporter goes out of
    // scope.
    for (int count : {1, 200}) {
        SCOPED_TRACE(count);
        // The sink is emptied so the second round counts only its own datagrams.
        m_sink.Clear();
        {
            UdpReporter reporter(m_sink.Port());
            reporter.Start();
            for (int i = 0; i < count; ++i)
                reporter.Report({{u"n", i}}, {});
        }
        ASSERT_TRUE(m_sink.WaitForCount(count));
        std::vector<std::string> got = m_sink.Datagrams();
        // Exactly count datagrams arrive: nothing is lost or duplicated, and the n values come in
        // report order.
        ASSERT_EQ(got.size(), static_cast<std::size_t>(count));
        for (std::size_t i = 0; i < got.size(); ++i)
            EXPECT_EQ(got[i], "{\n    \"n\": " + std::to_string(i) + "\n}");
    }
}

}  // namespace
