/*
 * Checks the text helpers in error_text, which render a code as "[code:text]". For HTTP status
 * codes not in the table, such as 299, 306, 418 and 0, Status returns an empty string. System
 * instead keeps the brackets with an empty text for an unknown errno.
 */
#include <string>

#include <gtest/gtest.h>

#include "net/error_text.h"

namespace {

TEST(ErrorText, StatusTexts)
{
    const struct {
        long status;
        const char* text;
    } cases[] = {
        {100, "[100:Continue]"},
        {203, "[203:Non-Authoritative Information]"},
        {206, "[206:Partial Content]"},
        {304, "[304:Not Modified]"},
        {307, "[307:Temporary Redirect]"},
        {404, "[404:Not Found]"},
        {408, "[408:Request Time-out]"},
        {416, "[416:Requested range not satisfiable]"},
        {503, "[503:Service Unavailable]"},
        {504, "[504:Gateway Time-out]"},
        {505, "[505:Version Not Supported]"},
        // Not in the table: no text at all.
        {299, ""},
        {306, ""},
        {418, ""},
        {0, ""},
    };
    // Streaming c.status after the check names the failing code in the message, since the table
    // rows have no names of their own.
    for (const auto& c : cases)
        EXPECT_EQ(error_text::Status(c.status), c.text) << c.status;
}

TEST(ErrorText, CurlResults)
{
    EXPECT_EQ(error_text::CurlResult(7), "[7:Couldn't connect to server]");
    EXPECT_EQ(error_text::CurlResult(28), "[28:Timeout was reached]");
    EXPECT_EQ(error_text::CurlResult(42), "[42:Operation was aborted by an application callback]");
}

TEST(ErrorText, SystemTexts)
{
    EXPECT_EQ(error_text::System(2), "[2:No such file or directory]");
    EXPECT_EQ(error_text::System(13), "[13:Permission denied]");
    // An errno with no known text still yields the code and colon, here "[987654:]", unlike
    // Status, which yields nothing at all.
    EXPECT_EQ(error_text::System(987654), "[987654:]");
}

}  // namespace
