/*
 * Turns outcomes from several sources into one RetCode and back into text. Engine exit codes, node
 * status numbers and HTTP statuses each pass through a switch of their own, and node statuses fall
 * through to the engine's switch when they are not node-specific. A deployment takes the engine's
 * result one step further and reduces it to success or failure. In the other direction a single
 * constant table gives a code its printable name and its message identifier, both found by the
 * same linear search. Nothing here keeps changing state, so the functions can be called in any
 * order.
 */
#include "retcode.h"

#include <ostream>

namespace {

// A row holds only pointers to string literals, so it owns nothing and copies of the pointers stay
// valid for the whole run. The identifier cannot be derived from the name:
// RC_ENGINE_FOLDER_CREATION_FAILED carries "DYVJYRFolderCreationFailed".
struct CodeEntry {
    RetCode code;
    const char* name;
    const char* messageId; // empty: the outcome is published without an identifier
};

// One row per code; the message identifiers are the keys of the shipped message registry.
const CodeEntry kCodes[] = {
    {RC_OK, "RC_OK", ""},
    {RC_FAILURE, "RC_FAILURE", ""},
    {RC_ENGINE_SUCCESS, "RC_ENGINE_SUCCESS", ""},
    {RC_ENGINE_SUCCESS_REBOOT_REQUIRED, "RC_ENGINE_SUCCESS_REBOOT_REQUIRED", ""},
    {RC_ENGINE_UP_TO_DATE, "RC_ENGINE_UP_TO_DATE", ""},
    {RC_ENGINE_GENERAL_FAILURE, "RC_ENGINE_GENERAL_FAILURE", ""},
    {RC_ENGINE_BAD_PARAMETER, "RC_ENGINE_BAD_PARAMETER", ""},
    {RC_COMPONENT_FAILED_TO_DEPLOY, "RC_COMPONENT_FAILED_TO_DEPLOY", "ComponentFailedToDeploy"},
    {RC_ENGINE_FAILED_TO_LAUNCH, "RC_ENGINE_FAILED_TO_LAUNCH", ""},
    {RC_STATE_CHANGED_IN_SERVER_SETTINGS, "RC_STATE_CHANGED_IN_SERVER_SETTINGS", "StateChangedInServerSettings"},
    {RC_HTTP_SERVER_ERROR, "RC_HTTP_SERVER_ERROR", ""},
    {RC_HTTP_OTHER_STATUS, "RC_HTTP_OTHER_STATUS", ""},
    {RC_HTTP_NO_CONTENT, "RC_HTTP_NO_CONTENT", ""},
    {RC_HTTP_BAD_REQUEST, "RC_HTTP_BAD_REQUEST", ""},
    {RC_HTTP_UNAUTHORIZED, "RC_HTTP_UNAUTHORIZED", ""},
    {RC_VYK_VERSION_TOO_LOW, "RC_VYK_VERSION_TOO_LOW", ""},
    {RC_VYK_SESSION_REJECTED, "RC_VYK_SESSION_REJECTED", ""},
    {RC_SUCCESS, "RC_SUCCESS", "Success"},
    {RC_CLEAR_STAGING_FAILED, "RC_CLEAR_STAGING_FAILED", "ClearStagingFailed"},
    {RC_INVALID_BASELINE_URI, "RC_INVALID_BASELINE_URI", "InvalidBaselineUri"},
    {RC_INVALID_BASELINE_URI_DETAIL, "RC_INVALID_BASELINE_URI_DETAIL", "InvalidBaselineUriDetail"},
    {RC_VIRTUAL_MEDIA_MOUNTING_FAILED, "RC_VIRTUAL_MEDIA_MOUNTING_FAILED", "VirtualMediaMountingFailed"},
    {RC_VIRTUAL_MEDIA_BUSY, "RC_VIRTUAL_MEDIA_BUSY", "VirtualMediaBusy"},
    {RC_BASELINE_URI_IS_NOT_AN_QOM, "RC_BASELINE_URI_IS_NOT_AN_QOM", "BaselineUriIsNotAnQOM"},
    {RC_BASELINE_URI_IS_NOT_AN_QOM_DETAIL, "RC_BASELINE_URI_IS_NOT_AN_QOM_DETAIL", "BaselineUriIsNotAnQOMDetail"},
    {RC_FILE_COPY_ERROR, "RC_FILE_COPY_ERROR", "FileCopyError"},
    {RC_DYVJYR_EXECUTION_ERROR, "RC_DYVJYR_EXECUTION_ERROR", "DYVJYRExecutionError"},
    {RC_DYVJYR_INVENTORY_FAILED, "RC_DYVJYR_INVENTORY_FAILED", "DYVJYRInventoryFailed"},
    {RC_DYVJYR_DEPLOYMENT_FAILED, "RC_DYVJYR_DEPLOYMENT_FAILED", "DYVJYRDeploymentFailed"},
    {RC_DYVJYR_VERSION_MISMATCH, "RC_DYVJYR_VERSION_MISMATCH", "DYVJYRVersionMismatch"},
    {RC_STAGING_DIRECTORY_VALIDATION_FAILED, "RC_STAGING_DIRECTORY_VALIDATION_FAILED", "StagingDirectoryValidationFailed"},
    {RC_STAGING_DIRECTORY_VALIDATION_FAILED_DETAIL, "RC_STAGING_DIRECTORY_VALIDATION_FAILED_DETAIL", "StagingDirectoryValidationFailedDetail"},
    {RC_REBOOT_ERROR, "RC_REBOOT_ERROR", "RebootError"},
    {RC_DYVJYR_BASE_LINE_VALIDATION_FAILED, "RC_DYVJYR_BASE_LINE_VALIDATION_FAILED", "DYVJYRBaseLineValidationFailed"},
    {RC_DYVJYR_BINARY_DOWNLOAD_FAILED, "RC_DYVJYR_BINARY_DOWNLOAD_FAILED", "DYVJYRBinaryDownloadFailed"},
    {RC_QOM_FOLDER_CREATION_FAILED, "RC_QOM_FOLDER_CREATION_FAILED", "QOMFolderCreationFailed"},
    {RC_REBOOT_COMMAND_EXECUTION_FAILED, "RC_REBOOT_COMMAND_EXECUTION_FAILED", "RebootCommandExecutionFailed"},
    {RC_ACTIVATION_FAILED_DETAIL, "RC_ACTIVATION_FAILED_DETAIL", "ActivationFailedDetail"},
    {RC_VYK_VERSION_MISMATCH, "RC_VYK_VERSION_MISMATCH", "VykVersionMismatch"},
    {RC_FORCE_FLAG_UNREAD, "RC_FORCE_FLAG_UNREAD", "ForceFlagUnread"},
    {RC_DOWNLOAD_SIZE_EXCEEDED, "RC_DOWNLOAD_SIZE_EXCEEDED", "DownloadSizeExceeded"},
    {RC_DOWNLOAD_DISK_RESERVE, "RC_DOWNLOAD_DISK_RESERVE", "DownloadDiskReserve"},
    {RC_VCENTER_CLIENT_ALLOCATION_FAILED, "RC_VCENTER_CLIENT_ALLOCATION_FAILED", ""},
    {RC_VCENTER_CONNECTION_FAILED, "RC_VCENTER_CONNECTION_FAILED", ""},
    {RC_VCENTER_AUTHENTICATION_FAILED, "RC_VCENTER_AUTHENTICATION_FAILED", ""},
    {RC_VCENTER_QUERY_FAILED, "RC_VCENTER_QUERY_FAILED", ""},
    {RC_VCENTER_ERROR, "RC_VCENTER_ERROR", ""},
    {RC_COMBINED_REPORT_NOT_FOUND, "RC_COMBINED_REPORT_NOT_FOUND", ""},
    {RC_ENGINE_FOLDER_CREATION_FAILED, "RC_ENGINE_FOLDER_CREATION_FAILED", "DYVJYRFolderCreationFailed"},
    {RC_NODE_STAGING, "RC_NODE_STAGING", ""},
    {RC_NODE_STAGE_FAILED, "RC_NODE_STAGE_FAILED", ""},
    {RC_NODE_INSTALLING, "RC_NODE_INSTALLING", ""},
    {RC_NODE_STAGED, "RC_NODE_STAGED", ""},
    {RC_NODE_ACTIVATING, "RC_NODE_ACTIVATING", ""},
    {RC_NODE_ACTIVATED, "RC_NODE_ACTIVATED", ""},
    {RC_APPLIANCE_CONNECTION_FAILED, "RC_APPLIANCE_CONNECTION_FAILED", ""},
    {RC_APPLIANCE_AUTHENTICATION_FAILED, "RC_APPLIANCE_AUTHENTICATION_FAILED", ""},
    {RC_RECOVERY_STAGE_FAILED, "RC_RECOVERY_STAGE_FAILED", "RecoveryStageFailed"},
    {RC_RECOVERY_DEPLOY_FAILED, "RC_RECOVERY_DEPLOY_FAILED", "RecoveryDeployFailed"},
    {RC_VYK_NOT_REACHABLE, "RC_VYK_NOT_REACHABLE", "VykNotReachable"},
    {RC_PROVIDER_VERSION_MODE_MISMATCH, "RC_PROVIDER_VERSION_MODE_MISMATCH", "ProviderVersionModeMismatch"},
    {RC_NODE_SCHEDULED, "RC_NODE_SCHEDULED", ""},
    {RC_NODE_SCHEDULE_DELAYED, "RC_NODE_SCHEDULE_DELAYED", ""},
    {RC_NODE_SCHEDULE_FAILED, "RC_NODE_SCHEDULE_FAILED", ""},
    {RC_SCHEDULE_MISSED, "RC_SCHEDULE_MISSED", "ScheduleMissed"},
    {RC_SCHEDULE_DELAYED, "RC_SCHEDULE_DELAYED", "ScheduleDelayed"},
    {RC_DEPLOYED_IN_AUTO_MODE, "RC_DEPLOYED_IN_AUTO_MODE", "DeployedInAutoMode"},
    {RC_ENGINE_VERIFICATION_FAILED, "RC_ENGINE_VERIFICATION_FAILED", "DYVJYRFileVerificationFailed"},
    {RC_UNSUPPORTED_MODE_FOR_SCHEDULE, "RC_UNSUPPORTED_MODE_FOR_SCHEDULE", "UnsupportedModeForSchedule"},
    {RC_INVALID_SCHEDULE_TIME, "RC_INVALID_SCHEDULE_TIME", "InvalidScheduleTime"},
    {RC_INVALID_SCHEDULE_TIME_DETAIL, "RC_INVALID_SCHEDULE_TIME_DETAIL", "InvalidScheduleTimeDetail"},
    {RC_INSUFFICIENT_DISK_SPACE, "RC_INSUFFICIENT_DISK_SPACE", "InsufficientDiskSpace"},
    {RC_INSUFFICIENT_DISK_SPACE_DETAIL, "RC_INSUFFICIENT_DISK_SPACE_DETAIL", "InsufficientDiskSpaceDetail"},
    {RC_LINUX_COMMAND_EXECUTION_FAILED, "RC_LINUX_COMMAND_EXECUTION_FAILED", "LinuxCommandExecutionFailed"},
    {RC_DYVJYR_LAUNCH_FAILED, "RC_DYVJYR_LAUNCH_FAILED", "DYVJYRLaunchFailed"},
    {RC_NODE_ACTIVATE_FAILED, "RC_NODE_ACTIVATE_FAILED", ""},
    {RC_FAILED_DEPENDENCY_COMPONENT, "RC_FAILED_DEPENDENCY_COMPONENT", "FailedDependencyComponent"},
    {RC_APPLIANCE_CERTIFICATE_UNTRUSTED, "RC_APPLIANCE_CERTIFICATE_UNTRUSTED", ""},
    {RC_VCENTER_ANSWER_REFUSED, "RC_VCENTER_ANSWER_REFUSED", ""},
    {RC_VCENTER_CERTIFICATE_UNTRUSTED, "RC_VCENTER_CERTIFICATE_UNTRUSTED", "VCenterCertificateUntrusted"},
    {RC_CUT_BY_STOP, "RC_CUT_BY_STOP", ""},
    {RC_VCENTER_NOT_TAKEN, "RC_VCENTER_NOT_TAKEN", ""},
};

// Takes a plain int, so a number that matches no enumerator can be asked about too. Rows are
// compared one after another: their order does not matter, but with two rows for one code the
// first would win.
const CodeEntry* findCode(int code)
{
    for (const CodeEntry& entry : kCodes) {
        if (entry.code == code)
            return &entry;
    }
    // A code without a row ends here, so both callers have to test for null before they read the
    // entry.
    return nullptr;
}

} // namespace

// The result is empty in three cases: the code is outside the range, it has no row, or its row has
// an empty identifier. Test it with isEmpty(), since an empty literal gives a string that is empty
// but not null.
QString convertRetCodeToMessageID(RetCode code)
{
    // Only codes 7..95 and the untrusted vCenter certificate can carry an identifier; the table
    // decides which of them do.
    const unsigned offset = static_cast<unsigned>(static_cast<int>(code)) - 7u;
    // One comparison checks both ends, because the subtraction is unsigned: 7 gives 0 and 95 gives
    // 88, which pass, 96 gives 89, and 0 wraps round to a huge value. An identifier given to a
    // code outside the range stays unpublished until this test lets the code through.
    if (offset > 88 && code != RC_VCENTER_CERTIFICATE_UNTRUSTED)
        return QString();
    const CodeEntry* entry = findCode(code);
    return entry ? QString::fromLatin1(entry->messageId) : QString();
}

// The returned text is a literal of the table and must not be freed. It is null for a number
// without a row.
const char* retCodeName(int code)
{
    const CodeEntry* entry = findCode(code);
    return entry ? entry->name : nullptr;
}

// Negative codes are listed with their unsigned 8-bit form, because a POSIX exit status keeps only
// the low eight bits: -1 arrives as 255 and -4 as 252.
RetCode convertEngineExitCode(int exitCode)
{
    switch (exitCode) {
    case 0: return RC_ENGINE_SUCCESS;
    case 1: return RC_ENGINE_SUCCESS_REBOOT_REQUIRED;
    case 3: return RC_ENGINE_UP_TO_DATE;
    case -1: case 255: return RC_ENGINE_GENERAL_FAILURE;
    case -2: case 254: return RC_ENGINE_BAD_PARAMETER;
    case -3: case 253: return RC_COMPONENT_FAILED_TO_DEPLOY;
    case -4: case 252: return RC_ENGINE_FAILED_TO_LAUNCH;
    // Unlisted numbers, 2 among them, count as a plain failure, so a new exit code is not mistaken
    // for success.
    default: return RC_FAILURE;
    }
}

// The node's own numbers, 101 to 110, do not overlap the engine's exit codes, so one integer can
// carry either kind.
RetCode convertNodeStatusCode(int statusCode)
{
    switch (statusCode) {
    case 101: return RC_NODE_STAGING;
    case 102: return RC_NODE_STAGE_FAILED;
    case 103: return RC_NODE_INSTALLING;
    case 104: return RC_NODE_STAGED;
    case 105: return RC_NODE_ACTIVATING;
    case 106: return RC_NODE_ACTIVATED;
    case 107: return RC_NODE_SCHEDULED;
    case 108: return RC_NODE_SCHEDULE_DELAYED;
    case 109: return RC_NODE_SCHEDULE_FAILED;
    case 110: return RC_NODE_ACTIVATE_FAILED;
    // A status of 0 thus becomes RC_ENGINE_SUCCESS, 253 becomes RC_COMPONENT_FAILED_TO_DEPLOY and
    // 111 ends as RC_FAILURE.
    default: return convertEngineExitCode(statusCode);
    }
}

// Expects a code as convertEngineExitCode returns it. RC_OK and RC_SUCCESS are not among the
// accepted cases, so passing an already converted result comes back as a failed deployment.
RetCode convertDeploymentOutcome(RetCode engineCode)
{
    switch (engineCode) {
    case RC_ENGINE_SUCCESS:
    case RC_ENGINE_SUCCESS_REBOOT_REQUIRED:
    case RC_ENGINE_UP_TO_DATE:
        // The engine's three good results have no message identifier in the table, while
        // RC_SUCCESS has one. The difference between them, such as a required reboot, is lost here
        // and has to be read from the engine code beforehand.
        return RC_SUCCESS;
    default:
        return RC_DYVJYR_DEPLOYMENT_FAILED;
    }
}

RetCode convertHttpStatus(long httpStatus)
{
    // Decided on the final status code alone: a proxy's "200 Connection established" or an
    // interim answer must never make a later error look like success.
    switch (httpStatus) {
    // Zero is not an HTTP status, so it is kept apart from the unlisted statuses below.
    case 0: return RC_FAILURE;
    case 200: case 201: return RC_OK;
    // The only result of this switch whose table row has a message identifier.
    case 412: return RC_STATE_CHANGED_IN_SERVER_SETTINGS;
    case 500: return RC_HTTP_SERVER_ERROR;
    // Kept apart from 200 and 201 so that a caller expecting a body can tell that none came.
    case 204: return RC_HTTP_NO_CONTENT;
    case 400: return RC_HTTP_BAD_REQUEST;
    case 401: return RC_HTTP_UNAUTHORIZED;
    case 402: case 403: case 404: return RC_FAILURE;
    // Only 500 itself counts as a server error: 503 lands here, and so do 202 and redirects such
    // as 302.
    default: return RC_HTTP_OTHER_STATUS;
    }
}

// GoogleTest looks for a function of this name and signature by argument-dependent lookup when it
// prints a value, so it has to stay in the namespace of RetCode. The number is written in both
// branches, which keeps a code without a row identifiable.
void PrintTo(RetCode code, std::ostream* os)
{
    const char* name = retCodeName(code);
    if (name)
        *os << name << " (" << static_cast<int>(code) << ")";
    else
        *os << "RetCode(" << static_cast<int>(code) << ")";
}
