// Fixed texts of the completion codes and immediate results of the network client library.
#include "napi.h"

#include <QCoreApplication>

#include <curl/curl.h>

#include <algorithm>
#include <iterator>

namespace {

// Pairs a number with its untranslated English text. The texts are string literals, so the tables
// own nothing and a pointer taken from them stays valid for the whole run. QT_TRANSLATE_NOOP only
// marks a literal for the translation tools and leaves it as it is; the translation itself happens
// at lookup, so a translator installed after start-up still takes effect.
struct CodeText {
    // The search key. Within a table the codes must rise without duplicates, because findText()
    // searches by halving. The same code may stand in both tables, as 1801, 1901 and 1902 do,
    // since a search looks at one table only.
    int code;
    // Serves both as the English text and as the key under which a translation is found, so
    // rewording a literal detaches it from its existing translations. Some texts carry %1 or %2,
    // which the lookups here leave in place.
    const char* text;
};

// Sorted by code: looked up by exact code.
const CodeText CODE_TEXTS[] = {
    {1000, QT_TRANSLATE_NOOP("QObject", "Error: Unable to create or write file. Please check logs for detailed error information.")},
    {1001, QT_TRANSLATE_NOOP("QObject", "Error: Unable to read file. Please check logs for detailed error information.")},
    {1002, QT_TRANSLATE_NOOP("QObject", "Error: The specified URL is invalid in current context. Please check logs for detailed error information.")},
    {1004, QT_TRANSLATE_NOOP("QObject", "Error: An already logged in session is detected. Please close any previously logged in connections.")},
    {1005, QT_TRANSLATE_NOOP("QObject", "Error: The connection to remote host is closed. Please check logs for detailed error information.")},
    {1006, QT_TRANSLATE_NOOP("QObject", "Error: The connection to remote host is not established. Please check logs for detailed error information.")},
    {1007, QT_TRANSLATE_NOOP("QObject", "Error: Not logged in, you have to login to proceed with the update.")},
    {1008, QT_TRANSLATE_NOOP("QObject", "Error: The format of host address is invalid. Please check logs for detailed error information.")},
    {1009, QT_TRANSLATE_NOOP("QObject", "Error: Unsupported version of protocol. Please check logs for detailed error information.")},
    {1010, QT_TRANSLATE_NOOP("QObject", "Error: Connection to server failed. Please check logs for detailed error information.")},
    {1011, QT_TRANSLATE_NOOP("QObject", "Error: Unable to connect to server. Please check logs for detailed error information.")},
    {1012, QT_TRANSLATE_NOOP("QObject", "Error: Network API internal error. Please check logs for detailed error information.")},
    {1013, QT_TRANSLATE_NOOP("QObject", "Error: User credentials are invalid or user is denied access. Please check logs for detailed error information.")},
    {1014, QT_TRANSLATE_NOOP("QObject", "Error: Session key is invalid for the current session. Please check logs for detailed error information.")},
    {1015, QT_TRANSLATE_NOOP("QObject", "Error: JYR Server unknown internal error occurred. Please check logs for detailed error information.")},
    {1016, QT_TRANSLATE_NOOP("QObject", "Error: Unable to execute the command. Please check logs for detailed error information.")},
    {1023, QT_TRANSLATE_NOOP("QObject", "Error: Failed to discover and detect the target. Target is either not configured in network or not supported by JYR.")},
    {1024, QT_TRANSLATE_NOOP("QObject", "Error: Discovery failed while discovering any existing scheduled updates information.")},
    {1025, QT_TRANSLATE_NOOP("QObject", "Error: Discovery failed while discovering the hardware devices information.")},
    {1026, QT_TRANSLATE_NOOP("QObject", "Error: Discovery failed while discovering the software information.")},
    {1027, QT_TRANSLATE_NOOP("QObject", "Error: Discovery failed while discovering the services information.")},
    {1028, QT_TRANSLATE_NOOP("QObject", "Error: Discovery failed while discovering the Vyk information.")},
    {1029, QT_TRANSLATE_NOOP("QObject", "Error: Discovery failed. Please check logs for detailed error information.")},
    {1030, QT_TRANSLATE_NOOP("QObject", "Error: Discovery failed due to JYR internal error. Please check logs for detailed error information.")},
    {1031, QT_TRANSLATE_NOOP("QObject", "Error: Username or password is incorrect. Please enter the valid credentials.")},
    {1034, QT_TRANSLATE_NOOP("QObject", "Error: JYR internal memory creation error. Please check logs for detailed error information.")},
    {1035, QT_TRANSLATE_NOOP("QObject", "Error: SSL certificate error occurred while connecting to target.")},
    {1036, QT_TRANSLATE_NOOP("QObject", "Error: Read access error. Please check logs for detailed error information.")},
    {1037, QT_TRANSLATE_NOOP("QObject", "Error: Discovery failed with write access error. Unable to write data to file.")},
    {1038, QT_TRANSLATE_NOOP("QObject", "Error: Discovery failed while discovering the hardware devices information. Unable to start hardware discovery tool %1.")},
    {1039, QT_TRANSLATE_NOOP("QObject", "Error: Discovery failed while discovering the software information. Unable to start software discovery tool %1.")},
    {1040, QT_TRANSLATE_NOOP("QObject", "Error: Discovery failed while discovering the services information. Unable to start services discovery tool %1.")},
    {1041, QT_TRANSLATE_NOOP("QObject", "Error: Unable to download file %1 from URL. Verify no firewalls are blocking HTTP traffic between the system running DYVJYR and the target server.")},
    {1042, QT_TRANSLATE_NOOP("QObject", "Error: Discovery failed with error unable to execute self discovery component %1.")},
    {1043, QT_TRANSLATE_NOOP("QObject", "Error: Orvel Link discovery failed with error status %1.")},
    {1044, QT_TRANSLATE_NOOP("QObject", "Error: Unable to open %1 file. Please check logs for detailed error information.")},
    {1045, QT_TRANSLATE_NOOP("QObject", "Error: Failed to resize the SSH terminal.")},
    {1046, QT_TRANSLATE_NOOP("QObject", "Error: JYR failed to proceed further with the update. LibCurl error is received with error message %1. Please check logs for detailed error information.")},
    {1047, QT_TRANSLATE_NOOP("QObject", "Error: Stream in/out exception occurred. Please check logs for detailed error information.")},
    {1048, QT_TRANSLATE_NOOP("QObject", "Error: Functionality is not supported. Please check logs for detaled error information.")},
    {1049, QT_TRANSLATE_NOOP("QObject", "Error: Unable to resolve DNS name %1 to IP Address.")},
    {1050, QT_TRANSLATE_NOOP("QObject", "Error: Connection error occurred to the primary switch [%1] of the blade storage switch during its discovery. Please check logs for detailed error information.")},
    {1051, QT_TRANSLATE_NOOP("QObject", "Target is not a linux server.")},
    {1052, QT_TRANSLATE_NOOP("QObject", "Error: Cannnot proceed with the update. JYR supports only <http> protocol download requests.")},
    {1053, QT_TRANSLATE_NOOP("QObject", "Error: A firmware update is currently in progress. Please try logging in again later.")},
    {1054, QT_TRANSLATE_NOOP("QObject", "Error: %1.")},
    {1055, QT_TRANSLATE_NOOP("QObject", "Error: Unable to send data to %1. Please check logs for detailed error information.")},
    {1056, QT_TRANSLATE_NOOP("QObject", "Error: Unable to copy file %1 to %2. Please check logs for detailed error information.")},
    {1057, QT_TRANSLATE_NOOP("QObject", "Error: Unable to execute the command. Please check logs for detailed error information.")},
    {1058, QT_TRANSLATE_NOOP("QObject", "Warning: Waiting time out for response is reached. Please check logs for detailed error information.")},
    {1059, QT_TRANSLATE_NOOP("QObject", "Error: Unable to read data from console. Please check logs for detailed error information.")},
    {1060, QT_TRANSLATE_NOOP("QObject", "Error: Unable to set encryption key. Please check logs for detailed error information.")},
    {1061, QT_TRANSLATE_NOOP("QObject", "Error: Internal JYR soap server error. Please check logs for detailed error information.")},
    {1062, QT_TRANSLATE_NOOP("QObject", "Error: Invalid session key identified. Unable to validate the session key to proceed with the discovery and update.")},
    {1063, QT_TRANSLATE_NOOP("QObject", "Error: Invalid filename.")},
    {1064, QT_TRANSLATE_NOOP("QObject", "Error: IO chunking error. Please check logs for detailed error information.")},
    {1065, QT_TRANSLATE_NOOP("QObject", "Error: File or data received is corrupted. Please check logs for detailed error information.")},
    {1068, QT_TRANSLATE_NOOP("QObject", "Error: JYR Server error. Please check logs for detailed error information.")},
    {1069, QT_TRANSLATE_NOOP("QObject", "Error: Number of users exceeded in the current context. Please check logs for detailed error information.")},
    {1070, QT_TRANSLATE_NOOP("QObject", "Error: Unable to set file permissions. Please check logs for detailed error information.")},
    {1071, QT_TRANSLATE_NOOP("QObject", "Error: Self discovery failed for component %1. Please check logs for detailed error information.")},
    {1072, QT_TRANSLATE_NOOP("QObject", "Error: Connection error occurred to target %1. Please check logs for detailed error information.")},
    {1073, QT_TRANSLATE_NOOP("QObject", "Error: JYR failed to proceed further with error failed to write data to queue. Please check logs for detailed error information.")},
    {1074, QT_TRANSLATE_NOOP("QObject", "Error: JYR failed to proceed further with error failed to read data from queue. Please check logs for detailed error information.")},
    {1075, QT_TRANSLATE_NOOP("QObject", "Error: Failed to transform hardware discovery results. Please check logs for detailed error information.")},
    {1076, QT_TRANSLATE_NOOP("QObject", "Error: Target Update Skipped Due To Existing JYR Session.")},
    {1077, QT_TRANSLATE_NOOP("QObject", "Exception: Cannot proceed with update. Local JYR instance is detected. Remote termination of local JYR is not allowed.")},
    {1082, QT_TRANSLATE_NOOP("QObject", "Error: Login to dyvjyrserver failed. Please check logs for detailed error information.")},
    {1083, QT_TRANSLATE_NOOP("QObject", "Error: Teskvane details are required for target [%1] to proceed with the update.")},
    {1084, QT_TRANSLATE_NOOP("QObject", "Error: The SSH server's host key does not match the key recorded for it. The connection was refused. Please check logs for detailed error information.")},
    {1085, QT_TRANSLATE_NOOP("QObject", "Error: The SSH server's host key is not known. Record or pin it to connect. Please check logs for detailed error information.")},
    {1086, QT_TRANSLATE_NOOP("QObject", "Error: The download would leave less free disk space than the reserve. Please free disk space and retry.")},
    {1087, QT_TRANSLATE_NOOP("QObject", "Read stopped at its size bound")},
    {1088, QT_TRANSLATE_NOOP("QObject", "Read stopped at its deadline")},
    {1089, QT_TRANSLATE_NOOP("QObject", "Cut by the service's stop")},
    {1090, QT_TRANSLATE_NOOP("QObject", "No connection taken within the connect limit")},
    {1091, QT_TRANSLATE_NOOP("QObject", "Name not looked up within the connect limit")},
    {1501, QT_TRANSLATE_NOOP("QObject", "Error: Connection error occurred to Ulvane while discovering the Ulvane target information.")},
    {1502, QT_TRANSLATE_NOOP("QObject", "Error: Discovery failed due to empty user response. Please check logs for detailed error information.")},
    {1503, QT_TRANSLATE_NOOP("QObject", "Error: Discovery failed due to capabilities users response document conversion error. Please check logs for detailed error information.")},
    {1504, QT_TRANSLATE_NOOP("QObject", "Error: Discovery failed due to capabilities response document conversion error. Please check logs for detailed error information.")},
    {1505, QT_TRANSLATE_NOOP("QObject", "Error: Discovery failed due to capabilities response status error. Please check logs for detailed error information.")},
    {1506, QT_TRANSLATE_NOOP("QObject", "Error: Discovery failed due to pairing response document conversion error. Please check logs for detailed error information.")},
    {1507, QT_TRANSLATE_NOOP("QObject", "Error: Discovery failed due to pairing response status error. Please check logs for detailed error information.")},
    {1508, QT_TRANSLATE_NOOP("QObject", "Error: Unknown error occurred. Please check logs for detailed error information.")},
    {1601, QT_TRANSLATE_NOOP("QObject", "Error: Connection error occurred to the partner switch [%1] of the blade storage switch during its discovery. Please check logs for detailed error information.")},
    {1701, QT_TRANSLATE_NOOP("QObject", "Error: OL self discovery failed with error Error with the discovery. Please check logs for detailed error information.")},
    {1702, QT_TRANSLATE_NOOP("QObject", "Success.")},
    {1703, QT_TRANSLATE_NOOP("QObject", "Error: OL self discovery failed with error. Update is not required / No modules available for update.")},
    {1704, QT_TRANSLATE_NOOP("QObject", "Error: OL self discovery failed with error. Invalid OL IP address.")},
    {1705, QT_TRANSLATE_NOOP("QObject", "Error: OL self discovery failed with error. Invalid OL username or password.")},
    {1706, QT_TRANSLATE_NOOP("QObject", "Error: OL self discovery failed with error. Invalid TESK IP address.")},
    {1707, QT_TRANSLATE_NOOP("QObject", "Error: OL self discovery failed with error. Invalid TESK username or password.")},
    {1708, QT_TRANSLATE_NOOP("QObject", "Error: OL self discovery failed with error. Unknown error. Please check logs for detailed error information.")},
    {1709, QT_TRANSLATE_NOOP("QObject", "Error: OL discovery failed. Please check JYR logs for detailed error information.")},
    {1710, QT_TRANSLATE_NOOP("QObject", "Error: Standby OL Manager found at this IP address %1. Update this module via the active OL Manager %2.")},
    {1711, QT_TRANSLATE_NOOP("QObject", "ORV domain is not configured.")},
    {1801, QT_TRANSLATE_NOOP("QObject", "TESK is in transition.")},
    {1821, QT_TRANSLATE_NOOP("QObject", "Error: Unable to create SOAP thread. Cannot proceed with TESK discovery.")},
    {1822, QT_TRANSLATE_NOOP("QObject", "Error: Cconnection thread doesn't exist. Cannot proceed with TESK discovery.")},
    {1823, QT_TRANSLATE_NOOP("QObject", "Error: Another connection session already exist. Cannot proceed with TESK discovery.")},
    {1824, QT_TRANSLATE_NOOP("QObject", "Error: Unknown TESK command. Cannot proceed with TESK discovery.")},
    {1825, QT_TRANSLATE_NOOP("QObject", "Error: Not subscribed to receive events. Cannot proceed with TESK discovery.")},
    {1826, QT_TRANSLATE_NOOP("QObject", "Error: Soap thread manually terminated. Cannot proceed with TESK discovery.")},
    {1827, QT_TRANSLATE_NOOP("QObject", "Error: Shared objects have not been initialized correctly. Cannot proceed with TESK discovery.")},
    {1901, QT_TRANSLATE_NOOP("QObject", "This is an Auxiliary blade of a conjoined system. All updates must be done through the Monarch blade Vyk.")},
    {1902, QT_TRANSLATE_NOOP("QObject", "System has a previous firmware update pending activation.")},
    {1903, QT_TRANSLATE_NOOP("QObject", "System firmware activation failed.")},
    {1904, QT_TRANSLATE_NOOP("QObject", "System firmware cancelation failed.")},
    {1905, QT_TRANSLATE_NOOP("QObject", "Unable to retrieve domain information.")},
    {1906, QT_TRANSLATE_NOOP("QObject", "Error: Connection error occurred to Vyk while discovering the Vyk target information. Please check logs for detailed error information.")},
    {2101, QT_TRANSLATE_NOOP("QObject", "Error: JYR cannot proceed with VMWare update. CIM providers are missing.")},
    {2102, QT_TRANSLATE_NOOP("QObject", "Error: VMWare unknown error. Please check logs for detailed error information.")},
    {5501, QT_TRANSLATE_NOOP("QObject", "Error: Update failed. Please check logs for detailed error information.")},
    {5502, QT_TRANSLATE_NOOP("QObject", "Error: Unable to create directory. Cannot proceed with the update. Please check logs for detailed error information.")},
    {5503, QT_TRANSLATE_NOOP("QObject", "Updating components [%1].")},
    {5504, QT_TRANSLATE_NOOP("QObject", "Error: Unable to open log file %1. Please check logs for detailed error information.")},
    {5505, QT_TRANSLATE_NOOP("QObject", "Error: Updated failed. Component %1 exited abnormally.")},
    {5506, QT_TRANSLATE_NOOP("QObject", "Error: Component update log file is not available. Log file is not generated by component.")},
    {5507, QT_TRANSLATE_NOOP("QObject", "Error: Update failed due to JYR internal error. Please check logs for detailed error information.")},
    {5508, QT_TRANSLATE_NOOP("QObject", "Error: Update failed due to JYR internal memory creation error. Please check logs for detailed error information.")},
    {5510, QT_TRANSLATE_NOOP("QObject", "Error: Binary URL %1 contains IPV6. Orvel link does not support IPV6. Bypassing update.")},
    {5511, QT_TRANSLATE_NOOP("QObject", "Error: Update failed due to file %1 open error. Please check logs for detailed error information.")},
    {5512, QT_TRANSLATE_NOOP("QObject", "Error: Update failed. Please check logs for detailed error information.")},
    {5513, QT_TRANSLATE_NOOP("QObject", "Error: Update failed due to connection error to target. Please check logs for detailed error information.")},
    {5514, QT_TRANSLATE_NOOP("QObject", "Error: Target is not an Ulvane. Please check logs for detailed error information.")},
    {5515, QT_TRANSLATE_NOOP("QObject", "Error: Update failed with file upload error to target. Please check logs for detailed error information.")},
    {5516, QT_TRANSLATE_NOOP("QObject", "Error: Update failed with object failure while uploading file. Please check logs for detailed error information.")},
    {5517, QT_TRANSLATE_NOOP("QObject", "Error: Cannot proceed with the update. Update is not required.")},
    {5518, QT_TRANSLATE_NOOP("QObject", "Error: Ulvane update failed. Please check logs for detailed error information.")},
    {5519, QT_TRANSLATE_NOOP("QObject", "Error: User does not have Administrative rights to proceed with the discovery and update.")},
    {5520, QT_TRANSLATE_NOOP("QObject", "Error: Available components list for update is empty. Cannot continue with update.")},
    {5521, QT_TRANSLATE_NOOP("QObject", "Error: Update canceled by user. Please check logs for detailed error information.")},
    {5523, QT_TRANSLATE_NOOP("QObject", "Error: File download error. Please check logs for detailed error information.")},
    {5524, QT_TRANSLATE_NOOP("QObject", "Error: Component [%1] download error. Cannot proceed with the update. Please check logs for detailed error information.")},
    {5525, QT_TRANSLATE_NOOP("QObject", "Error: An invalid http URL request received to download file. Cannot proceed further with the update.")},
    {5526, QT_TRANSLATE_NOOP("QObject", "Error: Login error to webserver. Please check logs for detailed error information.")},
    {5527, QT_TRANSLATE_NOOP("QObject", "Error: Unable to connect to target. Please check logs for detailed error information.")},
    {5528, QT_TRANSLATE_NOOP("QObject", "Error: Exception occurred while updating. Please check logs for detailed error information.")},
    {5529, QT_TRANSLATE_NOOP("QObject", "Error: Unable to write data to file. Please check logs for detailed error information.")},
    {6001, QT_TRANSLATE_NOOP("QObject", "Error: Cannot perform VM check.")},
    {6002, QT_TRANSLATE_NOOP("QObject", "Error: Cannot perform firmware update on DYVE Stavren Virtual Machine and Virtual Partition.")},
};

// Stands in for numbers that neither the curl range nor CODE_TEXTS covers, such as the gaps at
// 1003 and 1017, or a negative value. It needs its own translation mark because translate()
// receives it through a variable, where the translation tools cannot see the literal.
const char* const UNKNOWN_ERROR_TEXT =
    QT_TRANSLATE_NOOP("QObject", "Error: Unknown error. Please check logs for detailed error information.");

// Texts for the immediate results, a numbering separate from the completion codes, although 1801,
// 1901 and 1902 appear in both. Those three have the same wording as in CODE_TEXTS, and since the
// context is the same too, one translation serves both tables. Changing the wording in one place
// only would split them. A new entry must go in at its sorted position, as the search here is the
// same one.
const CodeText NAPI_ERROR_TEXTS[] = {
    {0, QT_TRANSLATE_NOOP("QObject", "No error.")},
    {1, QT_TRANSLATE_NOOP("QObject", "Another connection detected.")},
    {2, QT_TRANSLATE_NOOP("QObject", "Connection has not established.")},
    {3, QT_TRANSLATE_NOOP("QObject", "Unable to create connection thread.")},
    {4, QT_TRANSLATE_NOOP("QObject", "NAPI internal error.")},
    {5, QT_TRANSLATE_NOOP("QObject", "No host specified.")},
    {6, QT_TRANSLATE_NOOP("QObject", "Invalid URL.")},
    {7, QT_TRANSLATE_NOOP("QObject", "Unable to initialize one of the services.")},
    {8, QT_TRANSLATE_NOOP("QObject", "Another command still in progress.")},
    {9, QT_TRANSLATE_NOOP("QObject", "Connection close required.")},
    {1801, QT_TRANSLATE_NOOP("QObject", "TESK is in transition.")},
    {1901, QT_TRANSLATE_NOOP("QObject",
                             "This is an Auxiliary blade of a conjoined system. All updates must be done through the "
                             "Monarch blade Vyk.")},
    {1902, QT_TRANSLATE_NOOP("QObject", "System has a previous firmware update pending activation.")},
};

// Fallback for immediate results without an entry, for example 10, which lies between 9 and 1801.
// Unlike the fallback for completion codes it does not point to the logs.
const char* const UNKNOWN_NAPI_ERROR_TEXT = QT_TRANSLATE_NOOP("QObject", "Unknown error.");

// Finds the text of exactly this code, or gives null so that each caller can choose its own
// fallback. Taking the array by reference lets the compiler deduce N, so one function serves both
// tables and the length cannot drift from the table when entries are added. A plain pointer
// parameter would lose that length. The table must be sorted by code; nothing checks this at run
// time.
template <size_t N>
const char* findText(const CodeText (&table)[N], int code)
{
    // One past the last entry: it bounds the search and is also what the search returns when the
    // code is larger than all entries, so it must not be dereferenced.
    const CodeText* end = table + N;
    // Halves the range until it reaches the first entry whose code is not below the wanted one. In
    // CODE_TEXTS, 1002 lands on its own entry, 1003 lands on 1004, and 7000 runs to the end. The
    // comparison takes the entry first and the number second, which is the order lower_bound()
    // calls it in. An entry out of order could be missed although it is in the table.
    const CodeText* found =
        std::lower_bound(table, end, code, [](const CodeText& entry, int value) { return entry.code < value; });
    // The end test must come first, because reading the code at the end would go past the array.
    // The equality test is what makes the match exact: for 1003 the search stops at 1004, and
    // without the test the caller would get the text of a different error.
    return found != end && found->code == code ? found->text : nullptr;
}

} // namespace

// Turns a completion code into a text for the user from one of three sources: libcurl for 1 to
// 999, CODE_TEXTS for the codes listed there, and the unknown-error text for the rest.
// Placeholders stay in the result, so 1054 comes back with its %1 still open and 1056 with both %1
// and %2. Nothing here tells the caller that a fallback was used.
QString Napi::ErrorToString(NapiConnectionErrorCode code)
{
    // Works on the plain number, because the code can hold a curl result as well as one of the
    // table's codes, and the range test and the search both compare integers.
    const int value = int(code);
    // These numbers are passed on as curl's own result codes, so 28 gives curl's text for a
    // timeout. The range ends below 1000, where CODE_TEXTS begins, so the two cannot collide. A
    // number in the range that curl does not define gets curl's own generic text and not the
    // fallback below. Curl's texts skip translate() and stay in English. 0 is left out of the
    // range and has no entry in CODE_TEXTS, so it ends at the unknown-error text.
    if (value >= 1 && value <= 999)
        return QString::fromUtf8(curl_easy_strerror(CURLcode(value)));
    // Null here means that the code has no entry: 1010 finds its text, while 1017 stops at the
    // entry for 1023, fails the exact match and gives null.
    const char* text = findText(CODE_TEXTS, value);
    // The context must be the same "QObject" that the literals are marked with, or no translation
    // would be found. With no matching translation installed, translate() returns the English
    // source text, so the result is not empty in either case.
    return QCoreApplication::translate("QObject", text ? text : UNKNOWN_ERROR_TEXT);
}

// Gives the text of an immediate result, the kind of code that has its own small numbering. The
// two functions are not interchangeable: 7 means here that a service could not be initialized,
// while ErrorToString() reads 7 as a curl code. Likewise 0 is "No error." here but falls to the
// unknown-error text there. There is no curl range in this function, so every number goes through
// the table.
QString Napi::ErrorToStringNapi(NapiError error)
{
    // For 8 the search lands on the entry itself. For 10 it lands on 1801, which does not match,
    // so the result is null and the fallback is used.
    const char* text = findText(NAPI_ERROR_TEXTS, int(error));
    // The choice between the found text and the fallback is made before translating, so both are
    // looked up in the same context and appear in the user's language when a translation exists.
    return QCoreApplication::translate("QObject", text ? text : UNKNOWN_NAPI_ERROR_TEXT);
}
