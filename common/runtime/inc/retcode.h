#ifndef KYTESXI_RETCODE_H
#define KYTESXI_RETCODE_H

#include <QMetaType>
#include <QString>

#include <iosfwd>

// Outcome codes exchanged by every component and carried in queued signals. The numbers are
// published (message identifiers, stored rows, the front end's answers), so they never move.
// The underlying type is fixed, so that a number that is no code (a peer's status, -1) cast to
// it is still a value of the type, which the conversions answer as unknown.
enum RetCode : int {
    RC_OK = 0,
    RC_FAILURE = 1,
    RC_ENGINE_SUCCESS = 2,
    RC_ENGINE_SUCCESS_REBOOT_REQUIRED = 3,
    RC_ENGINE_UP_TO_DATE = 4,
    RC_ENGINE_GENERAL_FAILURE = 5,
    RC_ENGINE_BAD_PARAMETER = 6,
    RC_COMPONENT_FAILED_TO_DEPLOY = 7,
    RC_ENGINE_FAILED_TO_LAUNCH = 8,
    RC_STATE_CHANGED_IN_SERVER_SETTINGS = 15,
    RC_HTTP_SERVER_ERROR = 16,
    RC_HTTP_OTHER_STATUS = 17,
    RC_HTTP_NO_CONTENT = 18,
    RC_HTTP_BAD_REQUEST = 19,
    RC_HTTP_UNAUTHORIZED = 20,
    RC_VYK_VERSION_TOO_LOW = 21,
    RC_VYK_SESSION_REJECTED = 22,
    RC_SUCCESS = 24,
    RC_CLEAR_STAGING_FAILED = 25,
    RC_INVALID_BASELINE_URI = 26,
    RC_INVALID_BASELINE_URI_DETAIL = 27,
    RC_VIRTUAL_MEDIA_MOUNTING_FAILED = 28,
    RC_VIRTUAL_MEDIA_BUSY = 29,
    RC_BASELINE_URI_IS_NOT_AN_QOM = 31,
    RC_BASELINE_URI_IS_NOT_AN_QOM_DETAIL = 32,
    RC_FILE_COPY_ERROR = 33,
    RC_DYVJYR_EXECUTION_ERROR = 34,
    RC_DYVJYR_INVENTORY_FAILED = 35,
    RC_DYVJYR_DEPLOYMENT_FAILED = 36,
    RC_DYVJYR_VERSION_MISMATCH = 37,
    RC_STAGING_DIRECTORY_VALIDATION_FAILED = 38,
    RC_STAGING_DIRECTORY_VALIDATION_FAILED_DETAIL = 39,
    RC_REBOOT_ERROR = 40,
    RC_DYVJYR_BASE_LINE_VALIDATION_FAILED = 41,
    RC_DYVJYR_BINARY_DOWNLOAD_FAILED = 42,
    RC_QOM_FOLDER_CREATION_FAILED = 43,
    RC_REBOOT_COMMAND_EXECUTION_FAILED = 44,
    RC_ACTIVATION_FAILED_DETAIL = 45,
    RC_VYK_VERSION_MISMATCH = 46,
    // The processor refused the read of the server settings the force flag is in: a new order
    // waits for a poll that reads it instead of running with a flag nobody sent.
    RC_FORCE_FLAG_UNREAD = 47,
    // A downloaded file announced or brought more bytes than the download bound allows.
    RC_DOWNLOAD_SIZE_EXCEEDED = 50,
    // A download would have left less free space than the reserve on its file system.
    RC_DOWNLOAD_DISK_RESERVE = 51,
    RC_VCENTER_CLIENT_ALLOCATION_FAILED = 54,
    RC_VCENTER_CONNECTION_FAILED = 55,
    RC_VCENTER_AUTHENTICATION_FAILED = 56,
    RC_VCENTER_QUERY_FAILED = 57,
    RC_VCENTER_ERROR = 58,
    RC_COMBINED_REPORT_NOT_FOUND = 60,
    RC_ENGINE_FOLDER_CREATION_FAILED = 66,
    RC_NODE_STAGING = 67,
    RC_NODE_STAGE_FAILED = 68,
    RC_NODE_INSTALLING = 69,
    RC_NODE_STAGED = 70,
    RC_NODE_ACTIVATING = 71,
    RC_NODE_ACTIVATED = 72,
    RC_APPLIANCE_CONNECTION_FAILED = 73,
    RC_APPLIANCE_AUTHENTICATION_FAILED = 74,
    RC_RECOVERY_STAGE_FAILED = 75,
    RC_RECOVERY_DEPLOY_FAILED = 76,
    RC_VYK_NOT_REACHABLE = 77,
    RC_PROVIDER_VERSION_MODE_MISMATCH = 78,
    RC_NODE_SCHEDULED = 79,
    RC_NODE_SCHEDULE_DELAYED = 80,
    RC_NODE_SCHEDULE_FAILED = 81,
    RC_SCHEDULE_MISSED = 82,
    RC_SCHEDULE_DELAYED = 83,
    RC_DEPLOYED_IN_AUTO_MODE = 84,
    RC_ENGINE_VERIFICATION_FAILED = 85,
    RC_UNSUPPORTED_MODE_FOR_SCHEDULE = 86,
    RC_INVALID_SCHEDULE_TIME = 87,
    RC_INVALID_SCHEDULE_TIME_DETAIL = 88,
    RC_INSUFFICIENT_DISK_SPACE = 89,
    RC_INSUFFICIENT_DISK_SPACE_DETAIL = 90,
    RC_LINUX_COMMAND_EXECUTION_FAILED = 91,
    RC_DYVJYR_LAUNCH_FAILED = 92,
    RC_NODE_ACTIVATE_FAILED = 94,
    RC_FAILED_DEPENDENCY_COMPONENT = 95,
    // The appliance's TLS certificate was refused: no trusted authority signed it, or it does not
    // name the address asked for. Told apart from an unreachable appliance, so the operator
    // hears what to change.
    RC_APPLIANCE_CERTIFICATE_UNTRUSTED = 96,
    // vCenter was reached but its answer refused (it did not decode or lacked what the call
    // needs): not to be reported as an unreachable vCenter.
    RC_VCENTER_ANSWER_REFUSED = 97,
    // vCenter's TLS certificate was refused: no trusted authority signed it, or it does not name
    // the address asked for. Told apart from an unreachable vCenter, as the appliance's is, so
    // the operator hears to trust its authority instead of checking the network.
    RC_VCENTER_CERTIFICATE_UNTRUSTED = 98,
    // The service's stop cut the request while it waited: no answer of the peer's, neither a
    // refusal nor a silence.
    RC_CUT_BY_STOP = 99,
    // vCenter took no connection for a call (the connect or TLS handshake timed out), or the stop
    // cut a host's reboot before its reboot call began: nothing of the request reached vCenter, so
    // no answer of vCenter's, neither a refusal nor a silence; the request can be made again as if
    // it had never been tried.
    RC_VCENTER_NOT_TAKEN = 100
};
Q_DECLARE_METATYPE(RetCode)

// Message identifier under which an outcome is published; empty for codes that have none.
QString convertRetCodeToMessageID(RetCode code);

// Symbolic name of a code ("RC_OK"), or null for a number that names no code.
const char* retCodeName(int code);

// Raw exit code of the update engine (also as an 8-bit process status) to its outcome.
RetCode convertEngineExitCode(int exitCode);

// Status code that a management processor reports for a node (101..110), or an engine exit
// code, to its outcome.
RetCode convertNodeStatusCode(int statusCode);

// A node's deployment outcome: engine success codes become RC_SUCCESS, all else a failure.
RetCode convertDeploymentOutcome(RetCode engineCode);

// Outcome of an HTTP exchange with a management processor, from the final status code of the
// response (0 when there was no response at all).
RetCode convertHttpStatus(long httpStatus);

// GoogleTest and qDebug show codes by name.
void PrintTo(RetCode code, std::ostream* os);

#endif
