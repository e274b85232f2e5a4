/*
 * Pins the conversions declared in retcode.h, from outside numbers to codes and from codes to
 * identifiers, so that a changed mapping shows up as a failed row. The tables put each input
 * beside its result, and the EXPECT checks in the loops report a wrong row and go on to the next.
 * The tests share no state. The same number can mean different things to two converters: 101 is
 * RC_FAILURE as an engine exit code but RC_NODE_STAGING as a node status.
 */
#include <QStringList>
#include <gtest/gtest.h>

#include <type_traits>

#include "retcode.h"

namespace {

// The code is a plain int so that a row can hold a number without an enumerator; an empty
// messageId means the code must give no identifier.
struct MessageIdCase {
    int code;
    const char* messageId;
};

TEST(RetCodeTest, MessageIdentifiers)
{
    // Numbers that are no code (-1 below) are cast in; only a fixed underlying type makes them
    // values of the type instead of undefined behaviour.
    static_assert(std::is_same<std::underlying_type<RetCode>::type, int>::value, "RetCode holds any int");
    // Neighbours of identified codes guard the edges: 24 gives "Success", 23 gives nothing. The
    // smallest int is written as a subtraction because 2147483648 alone does not fit an int.
    const MessageIdCase cases[] = {
        {0, ""}, {1, ""}, {6, ""},
        {7, "ComponentFailedToDeploy"}, {8, ""}, {14, ""},
        {15, "StateChangedInServerSettings"}, {16, ""}, {21, ""}, {22, ""}, {23, ""},
        {24, "Success"}, {29, "VirtualMediaBusy"}, {30, ""}, {31, "BaselineUriIsNotAnQOM"},
        {36, "DYVJYRDeploymentFailed"}, {46, "VykVersionMismatch"}, {47, "ForceFlagUnread"}, {48, ""},
        {50, "DownloadSizeExceeded"}, {51, "DownloadDiskReserve"}, {52, ""},
        {55, ""}, {60, ""}, {74, ""}, {75, "RecoveryStageFailed"}, {78, "ProviderVersionModeMismatch"},
        {79, ""}, {81, ""}, {82, "ScheduleMissed"}, {66, "DYVJYRFolderCreationFailed"}, {85, "DYVJYRFileVerificationFailed"}, {89, "InsufficientDiskSpace"},
        {92, "DYVJYRLaunchFailed"}, {93, ""}, {94, ""},
        {95, "FailedDependencyComponent"}, {96, ""}, {97, ""},
        {98, "VCenterCertificateUntrusted"}, {99, ""}, {100, ""}, {-1, ""}, {-2147483647 - 1, ""}, {100000, ""},
    };
    for (const MessageIdCase& c : cases) {
        // A null QString equals an empty one, so either passes for "".
        EXPECT_EQ(convertRetCodeToMessageID(static_cast<RetCode>(c.code)), QString::fromLatin1(c.messageId))
            << "code " << c.code;
    }
}

TEST(RetCodeTest, EveryIdentifiedCodeHasADistinctIdentifier)
{
    QStringList seen;
    for (int code = 7; code <= 98; ++code) {
        const QString id = convertRetCodeToMessageID(static_cast<RetCode>(code));
        if (id.isEmpty())
            continue;
        EXPECT_NE(retCodeName(code), nullptr) << code;
        EXPECT_FALSE(seen.contains(id)) << id.toStdString();
        seen << id;
    }
    // Codes without an identifier were skipped, so adding or dropping one between 7 and 98 changes
    // this number.
    EXPECT_EQ(seen.size(), 45);
}

TEST(RetCodeTest, EngineExitCodes)
{
    // Negative codes also appear as the eight-bit value a parent process sees: -3 becomes 256 - 3
    // = 253, with the same result.
    const std::pair<int, RetCode> cases[] = {
        {0, RC_ENGINE_SUCCESS}, {1, RC_ENGINE_SUCCESS_REBOOT_REQUIRED}, {3, RC_ENGINE_UP_TO_DATE},
        {-1, RC_ENGINE_GENERAL_FAILURE}, {255, RC_ENGINE_GENERAL_FAILURE},
        {-2, RC_ENGINE_BAD_PARAMETER}, {254, RC_ENGINE_BAD_PARAMETER},
        {-3, RC_COMPONENT_FAILED_TO_DEPLOY}, {253, RC_COMPONENT_FAILED_TO_DEPLOY},
        {-4, RC_ENGINE_FAILED_TO_LAUNCH}, {252, RC_ENGINE_FAILED_TO_LAUNCH},
        {2, RC_FAILURE}, {-5, RC_FAILURE}, {251, RC_FAILURE}, {101, RC_FAILURE},
    };
    for (const auto& c : cases)
        EXPECT_EQ(convertEngineExitCode(c.first), c.second) << "exit " << c.first;
}

TEST(RetCodeTest, NodeStatusCodes)
{
    // 100 and 111 check both edges of the node range; 0 and 253 expect what the engine table
    // expects.
    const std::pair<int, RetCode> cases[] = {
        {101, RC_NODE_STAGING}, {102, RC_NODE_STAGE_FAILED}, {103, RC_NODE_INSTALLING},
        {104, RC_NODE_STAGED}, {105, RC_NODE_ACTIVATING}, {106, RC_NODE_ACTIVATED},
        {107, RC_NODE_SCHEDULED}, {108, RC_NODE_SCHEDULE_DELAYED}, {109, RC_NODE_SCHEDULE_FAILED},
        {110, RC_NODE_ACTIVATE_FAILED}, {0, RC_ENGINE_SUCCESS}, {253, RC_COMPONENT_FAILED_TO_DEPLOY},
        {100, RC_FAILURE}, {111, RC_FAILURE},
    };
    for (const auto& c : cases)
        EXPECT_EQ(convertNodeStatusCode(c.first), c.second) << "status " << c.first;
}

TEST(RetCodeTest, DeploymentOutcome)
{
    for (int code = 0; code <= 95; ++code) {
        // Codes outside 2 to 4, 0 and 1 included, must all collapse into the one deployment
        // failure.
        const RetCode expected = (code >= 2 && code <= 4) ? RC_SUCCESS : RC_DYVJYR_DEPLOYMENT_FAILED;
        EXPECT_EQ(convertDeploymentOutcome(static_cast<RetCode>(code)), expected) << code;
    }
}

TEST(RetCodeTest, HttpStatus)
{
    // The hundreds digit does not settle the result: 201 is RC_OK, 202 is RC_HTTP_OTHER_STATUS.
    const std::pair<long, RetCode> cases[] = {
        {0, RC_FAILURE}, {200, RC_OK}, {201, RC_OK}, {204, RC_HTTP_NO_CONTENT},
        {400, RC_HTTP_BAD_REQUEST}, {401, RC_HTTP_UNAUTHORIZED}, {402, RC_FAILURE},
        {403, RC_FAILURE}, {404, RC_FAILURE}, {412, RC_STATE_CHANGED_IN_SERVER_SETTINGS},
        {500, RC_HTTP_SERVER_ERROR}, {202, RC_HTTP_OTHER_STATUS}, {302, RC_HTTP_OTHER_STATUS},
        {503, RC_HTTP_OTHER_STATUS},
    };
    for (const auto& c : cases)
        EXPECT_EQ(convertHttpStatus(c.first), c.second) << "HTTP " << c.first;
}

TEST(RetCodeTest, PrinterShowsNames)
{
    EXPECT_EQ(::testing::PrintToString(RC_VYK_SESSION_REJECTED), "RC_VYK_SESSION_REJECTED (22)");
    EXPECT_EQ(::testing::PrintToString(static_cast<RetCode>(23)), "RetCode(23)");
    EXPECT_EQ(::testing::PrintToString(RC_VCENTER_NOT_TAKEN), "RC_VCENTER_NOT_TAKEN (100)");
}

} // namespace
