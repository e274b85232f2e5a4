/*
 * Checks the texts Napi returns for numeric completion codes and for the results of immediate
 * calls. Completion codes run through one table with samples from several number ranges, among
 * them codes that have no text of their own; immediate results are compared one by one.
 */
#include <gtest/gtest.h>

#include <curl/curl.h>

#include "napi.h"

TEST(NapiErrorText, CompletionCodesByRange)
{
    // Shared fallback text: the table expects it for 0 as well as for gaps such as 1003 and 7000.
    const QString unknown =
        QStringLiteral("Error: Unknown error. Please check logs for detailed error information.");
    struct Case {
        // A plain int lets the table hold any number; the cast to the enum happens at the call.
        int code;
        QString text;
    };
    // The texts for 7 and 999 are asked from libcurl at run time, so they follow the wording of
    // the linked library.
    const Case cases[] = {
        {0, unknown}, // success has no text of its own
        {7, QString::fromUtf8(curl_easy_strerror(CURLE_COULDNT_CONNECT))},
        {999, QString::fromUtf8(curl_easy_strerror(CURLcode(999)))},
        {1000, QStringLiteral("Error: Unable to create or write file. Please check logs for detailed error information.")},
        {1003, unknown},
        {1041, QStringLiteral("Error: Unable to download file %1 from URL. Verify no firewalls are blocking HTTP traffic "
                              "between the system running DYVJYR and the target server.")},
        {1087, QStringLiteral("Read stopped at its size bound")},
        {1088, QStringLiteral("Read stopped at its deadline")},
        {1089, QStringLiteral("Cut by the service's stop")},
        {1702, QStringLiteral("Success.")},
        {2005, unknown},
        {2020, unknown},
        {5529, QStringLiteral("Error: Unable to write data to file. Please check logs for detailed error information.")},
        {6002, QStringLiteral("Error: Cannot perform firmware update on DYVE Stavren Virtual Machine and Virtual Partition.")},
        {7000, unknown},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Napi::ErrorToString(Napi::NapiConnectionErrorCode(c.code)), c.text) << c.code;
    // These two pairs only have to share a text; its wording is not checked here.
    EXPECT_EQ(Napi::ErrorToString(Napi::NapiConnectionErrorCode(1016)),
              Napi::ErrorToString(Napi::NapiConnectionErrorCode(1057)));
    EXPECT_EQ(Napi::ErrorToString(Napi::NapiConnectionErrorCode(5501)),
              Napi::ErrorToString(Napi::NapiConnectionErrorCode(5512)));
}

TEST(NapiErrorText, ImmediateResults)
{
    EXPECT_EQ(Napi::ErrorToStringNapi(Napi::NAPI_NO_ERROR), QStringLiteral("No error."));
    EXPECT_EQ(Napi::ErrorToStringNapi(Napi::NAPI_COMMAND_IN_PROGRESS), QStringLiteral("Another command still in progress."));
    EXPECT_EQ(Napi::ErrorToStringNapi(Napi::NAPI_ACTIVATION_PENDING),
              QStringLiteral("System has a previous firmware update pending activation."));
    // Immediate results have their own, shorter fallback, unlike the one for completion codes.
    EXPECT_EQ(Napi::ErrorToStringNapi(Napi::NapiError(10)), QStringLiteral("Unknown error."));
}
