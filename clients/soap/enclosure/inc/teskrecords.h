/*
 * Carries commands to the enclosure manager and brings its answers back. A caller puts a command
 * code and its inputs into a teskCommonDataRecord, points the result areas at records of the kind
 * that command answers with, and hands it to SoapTeskApi::sendMessage. Both that parameter and the
 * result areas are void pointers, so the compiler cannot notice a record of the wrong type.
 * Firmware-update events take another path: SoapTeskApi::copyEventExResponseData gathers them in
 * an EventExData that lives across many events.
 */
#ifndef KYTESXI_TESKRECORDS_H
#define KYTESXI_TESKRECORDS_H

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>
#include <string>
#include <vector>

// Records of the enclosure-manager client: the command record a caller hands to
// SoapTeskApi::sendMessage (directly or through Napi::SendRawData) and the result areas its
// `result` and `result2` point to. Texts are UTF-8 byte strings as the enclosure manager sends
// them. All of them are plain values owned by the caller.

// Command codes of sendMessage.
enum teskCommand : int {
    // The values are fixed and have gaps (20 is followed by 22, 42 by 51), so a new command needs
    // an explicit number and existing ones must not be renumbered. No command has the value 0,
    // which is what a fresh record's command field holds.
    TESK_GET_RACK_NAME = 3,
    TESK_GET_ENCLOSURE_INFO = 4,
    TESK_GET_TESK_INFO = 7,
    TESK_GET_TESK_STATUS = 8,
    TESK_GET_TESK_NETWORK_INFO = 9,
    TESK_GET_TESK_ID = 10,
    TESK_FLASH_TESK = 11,
    // While this command runs, SoapTeskApi keeps its own byte count, file size and start time for
    // the progress.
    TESK_UPLOAD_FILE = 12,
    TESK_LOGIN = 13,
    TESK_LOGOUT = 14,
    TESK_RESET = 15,
    TESK_GET_SYSLOG = 16,
    TESK_SUBSCRIBE_EVENTS = 17,
    TESK_UNSUBSCRIBE_EVENTS = 18,
    TESK_GET_EVENT = 19,
    TESK_GET_BLADE_INFO = 20,
    TESK_GET_BLADE_INFO_ARRAY = 22,
    TESK_GET_BLADE_STATUS_ARRAY = 23,
    TESK_GET_BLADE_MP_INFO = 24,
    // The answer holds a user name and password; hand the record to SoapTeskApi::wipe as soon as
    // they have been used.
    TESK_GET_BLADE_MP_CREDENTIALS = 25,
    TESK_GET_BLADE_MEZZ_DEV_INFO = 26,
    TESK_GET_FAN_INFO = 30,
    TESK_GET_EVENT_EX = 31,
    TESK_GET_ALL_EVENTS_EX = 32,
    TESK_GET_POWER_SUPPLY_INFO = 41,
    TESK_GET_POWER_SUPPLY_STATUS = 42,
    TESK_GET_RACK_TOPOLOGY = 51,
    TESK_GET_COMPLEX_INVENTORY = 61,
    TESK_GET_COMPLEX_INFO = 62,
    TESK_GET_PARCON_READY = 63,
    TESK_INIT_FIRMWARE_UPDATE = 64,
    TESK_SET_PARCON_COMMAND = 65,
    TESK_GET_XBAR_STATUS_ARRAY = 72,
    TESK_GET_INTERCONNECT_DEVICES = 82,
    TESK_GET_INTERCONNECT_TRAYS = 83,
    TESK_GET_DOMAIN_INFO = 100,
    TESK_GET_FIPS_MODE = 101,
    TESK_GET_SOLUTIONS_ID = 141,
    TESK_GET_ORV_MODE = 151,
    TESK_GET_FIRMWARE_MANAGED = 152
};

// One command. `result`/`result2` point to the caller's areas, which must stay valid until the
// command has completed. The upload counters are 64-bit, so files of 2 GiB and more report
// their progress correctly.
struct teskCommonDataRecord {
    // Inputs, progress and outcome share this one record, and it has no reset of its own. Assign a
    // new teskCommonDataRecord before reusing it for an unrelated command, or values of the
    // earlier one may remain.
    std::string sessionKey;
    bool eventSubscribed = false;
    int eventPid = 0;
    int teskBayNumber = 0;
    int teskRole = 0;
    bool sessionActive = false;
    int percentDone = 0;
    // A 2 GiB file has 2147483648 bytes, one more than a 32-bit int can hold.
    qint64 bytesSent = 0;
    qint64 transferRate = 0;
    qint64 elapsedMs = 0;
    qint64 fileSize = 0;
    // SoapTeskApi::fileCrc32 returns this type, and its 0 stands for a file that is empty or
    // cannot be read.
    quint32 localCrc32 = 0;
    std::string localFilePath;
    bool transferInProgress = false;
    std::string errorText;
    // Set to 1015 (SoapTeskApi::RESULT_CONNECTION_TIMED_OUT) when the enclosure manager stopped
    // answering.
    int resultCode = 0;
    int command = 0;
    int resetDelay = 0;
    // The pointed-to type must be the one the command fills; a wrong type means writes into memory
    // laid out differently.
    void* result = nullptr;
    void* result2 = nullptr;
    std::string fileToken;
    bool enhancedFlash = false;
    // Not owned by the record. Copying the record copies only the pointer, so both copies then
    // refer to the same string.
    std::string* syslogTarget = nullptr;
    int syslogMaxSize = 0;
    int bayNumber = 0;
    int bayCount = 0;
    // Not owned, and a bare pointer carries no length, so bayCount has to agree with the array
    // behind it.
    const unsigned char* bays = nullptr;
    std::string uploadFilePath;
    int uploadFileType = 0;
};

struct teskInfoRecord {
    int bayNumber = 0;
    bool youAreHere = false;
    std::string name, partNumber, sparePartNumber, serialNumber, uuid, assetTag, manufacturer;
    int mmHeight = 0;
    int mmWidth = 0;
    int mmDepth = 0;
    std::string hwVersion, fwVersion;
    int fwVersionType = 0;
    std::string fwVersionEx;
    int fwMismatch = 0;
    std::string build;
};

// The thirteen diagnostic checks of a status answer.
struct teskDiagnosticChecks {
    // The same set is embedded by value in the enclosure manager, fan and power supply status
    // records, so a change here reaches all three. The checks are ints, not bools, which leaves
    // room for more than two states.
    int internalDataError = 0, managementProcessorError = 0, thermalWarning = 0, thermalDanger = 0,
        ioConfigurationError = 0, devicePowerRequestError = 0, insufficientCooling = 0,
        deviceLocationError = 0, deviceFailure = 0, deviceDegraded = 0, acFailure = 0, i2cBuses = 0,
        redundancy = 0;
};

struct teskStatusRecord {
    int bayNumber = 0;
    std::string teskName;
    int teskRole = 0, operationalStatus = 0, uid = 0, restartCause = 0;
    bool teskRedundancy = false;
    teskDiagnosticChecks checks;
};

// `dns` is the first address of the answer's list; empty when the list is empty.
struct teskNetworkInfoRecord {
    // dnsCount is no measure of the texts kept here: however many addresses the answer lists, dns
    // holds just one.
    int bayNumber = 0;
    bool dhcpEnabled = false, dynDnsEnabled = false;
    std::string macAddress, ipAddress, netmask, gateway;
    int dnsCount = 0;
    std::string dns;
    std::string elinkIpAddress;
    bool linkActive = false;
};

struct solutionsIdRecord {
    // Starts false; look at it before using the four texts, which are empty in a fresh record.
    bool valid = false;
    std::string first, second, third, fourth;
};

struct teskOrvModeRecord {
    bool isOrvMode = false;
    std::string orvUrl, orvDomainId, orvDomainName;
};

struct firmwareManagedRecord {
    bool firmwareManaged = false;
    std::string qomVersion;
};

struct enclosureInfoRecord {
    std::string enclosureName, name, partNumber, serialNumber;
    int enclosureId = 0, monarchEncFlag = 0;
};

// Used one per item in the version lists of blades and partitions, and once on its own for the
// whole complex.
struct FWVersionExFullInfo {
    int versionType = 0;
    std::string version;
    int mismatch = 0;
};

struct bladeNicInfo {
    std::string port, macAddress;
};

// NIC ports of one blade: at most kMaxNics; further ports of an answer are dropped (and the
// drop is noted on standard error).
struct bladeNicInfoArray {
    // With 300 ports in an answer, 255 are kept and 45 dropped.
    static constexpr int kMaxNics = 255;
    // Held separately from nics.size(), so code that adds to or trims nics must update it as well.
    int nicCount = 0;
    std::vector<bladeNicInfo> nics;
};

struct bladeInfoRecord {
    int bayNumber = 0, presence = 0, bladeType = 0, width = 0, height = 0;
    std::string name, partNumber, serialNumber, serverName, romVersion;
    bladeNicInfoArray nics;
    QList<FWVersionExFullInfo> fwVersions;
};

struct bladeStatusRecord {
    int bayNumber = 0, presence = 0, operationalStatus = 0;
};

struct bladeMpInfoRecord {
    // One byte, unlike the int bay numbers of the other records: values above 255 wrap, and a
    // standard stream prints it as a character unless it is converted to int first.
    quint8 bayNumber = 0;
    std::string ipAddress, macAddress, modelName, fwVersion, picFwVersion;
};

// Secrets of a management processor: never logged; the caller wipes it after use
// (SoapTeskApi::wipe).
struct bladeMpCredentialsRecord {
    // Each copy of the record holds the secrets again, and SoapTeskApi::wipe clears only the one
    // it is given, so avoid copies or wipe each of them.
    std::string username, password;
};

struct mezzDevInfoExRecord {
    int mezzNumber = 0;
    std::string productName, partNumber, serialNumber;
};

struct bladeMezzDevInfoExRecord {
    int bayNumber = 0;
    int deviceCount = 0;
    QList<mezzDevInfoExRecord> devices;
};

struct interconnectDeviceRecord {
    int bayNumber = 0;
    std::string deviceType, inBandIpAddress, partNumber, serialNumber, name;
    bool ethernetPortRoute = false;
    std::string swmFWVersion;
};

struct interconnectDeviceArrayRecord {
    int deviceCount = 0;
    // Fixed room for eight entries with indexes 0 to 7. The array does not grow, so a writer must
    // stop at eight whatever the answer contains, and readers should go by deviceCount because
    // unused slots hold defaults.
    interconnectDeviceRecord devices[8];
};

struct interconnectTrayRecord {
    int bayNumber = 0, trayType = 0;
    std::string inBandIpAddress, partNumber, serialNumber, name;
    bool ethernetPortRoute = false;
    std::string manufacturer, swmFWVersion;
};

struct interconnectTrayArrayRecord {
    int trayCount = 0;
    // The same limit of eight as for the devices; trayCount tells how many slots are in use.
    interconnectTrayRecord trays[8];
};

enum interconnectTrayType : int {
    INTERCONNECT_TRAY_TYPE_NO_CONNECTION = 0,
    INTERCONNECT_TRAY_TYPE_NIC = 1,
    INTERCONNECT_TRAY_TYPE_FC = 2,
    INTERCONNECT_TRAY_TYPE_10GETH = 3,
    INTERCONNECT_TRAY_TYPE_IB = 4,
    INTERCONNECT_TRAY_TYPE_PCIE = 5,
    INTERCONNECT_TRAY_TYPE_SAS = 6,
    // One past the last real type, so valid codes are 0 to 6. A fresh tray record holds 0, which
    // reads as no connection.
    INTERCONNECT_TRAY_TYPE_MAX = 7
};

struct eventStruct {
    std::string eventTimeStamp;
    int event = 0;
    int numValue = 0;
};

// One field-replaceable unit: named by a firmware-update request, or read from an analysis.
struct fwuFruInfo {
    // Serves both directions: units found by an analysis have the type that a request's
    // targetedFrus takes, so they can be passed on unconverted. The texts are QString here, not
    // UTF-8 bytes as in the std::string records.
    int presence = 0;
    QString fruType;
    int fruNumber = 0;
    int enclosureNumber = 0;
    int nParAssignment = 0;
    int hwRevision = 0;
    QString cplxVersion, nparVersion;
};

// One partition of a firmware-update analysis.
struct fwuNparInfo {
    int partitionNumber = 0;
    QString version;
};

// Started and completed updates arrive as separate events in separate lists, so entries at the
// same position need not belong together. Match them by unit type, unit number, enclosure and
// process nonce.
struct fwuFruUpdateStartedInfo {
    int presence = 0;
    QString fruType;
    int fruNumber = 0;
    int enclosureNumber = 0;
    int estimatedMinutes = 0;
    int processNonce = 0;
};

struct fwuFruUpdateCompleteInfo {
    int presence = 0;
    QString fruType;
    int fruNumber = 0;
    int enclosureNumber = 0;
    int result = 0;
    int actualMinutes = 0;
    int processNonce = 0;
};

// Event types of a firmware update.
enum teskFirmwareEvent : int {
    // The codes 9732 and 9734 have no name here, so compare with single values instead of testing
    // a range such as 9728 to 9735.
    EVENT_FW_UPLOAD_PROGRESS = 9629,
    EVENT_FW_UPDATE_PROGRESS = 9630,
    EVENT_FW_UPDATE_CANCELED = 9631,
    EVENT_FW_UPDATE_PENDING = 9728,
    EVENT_FW_UPDATE_STARTED = 9729,
    EVENT_FW_UPDATE_COMPLETE = 9730,
    EVENT_FW_UPDATE_CONFLICT = 9731,
    EVENT_FRU_UPDATE_STARTED = 9733,
    EVENT_FRU_UPDATE_COMPLETE = 9735
};

// The caller's firmware-update state, filled from events (SoapTeskApi::copyEventExResponseData):
// one slot per payload kind, each event fills its own. Analysis lists and the component-update
// lists grow with every event; nothing here is ever cleared by the client.
struct EventExData {
    // pending and conflict (the analysis)
    QString targetBundleVersion;
    // Pending and conflict events both write this group. A second analysis replaces the single
    // values but adds to the lists: two entries followed by three leave five. Start with a new
    // EventExData when only the latest analysis is wanted.
    int analysisResult = 0;
    int updateType = 0;
    int estimatedMinutes = 0;
    // Each payload kind keeps its own nonce because its slot is filled by its own event. Compare
    // nonces before combining numbers from two slots, as they may come from different update runs.
    int analysisProcessNonce = 0;
    bool noExecute = false;
    bool nothingToUpdate = false;
    bool parFwCplxFwCompatWarning = false;
    bool forceReinstallErr = false;
    bool fwDowngradeWarning = false;
    bool reinstallPowerOffErr = false;
    bool parFwCplxFwCompatErr = false;
    QList<fwuFruInfo> hwCompatibilityErr;
    QList<fwuFruInfo> cplxFwInstParFwWarn;
    QList<fwuFruInfo> cplxFwInstParFwErr;
    QList<fwuFruInfo> cplxFwBladeIoxFpgaWarn;
    QList<fwuFruInfo> cplxFwBladeIoxFpgaErr;
    QList<fwuFruInfo> cplxFwXfmFpgaWarn;
    QList<fwuFruInfo> cplxFwXfmFpgaErr;
    QList<fwuFruInfo> bladeCpuRevisionErr;
    QList<fwuFruInfo> parFwInstCplxFwWarn;
    QList<fwuFruInfo> parFwInstCplxFwErr;
    // This list, the next one and nparUpdateList hold partitions; the other analysis lists hold
    // units.
    QList<fwuNparInfo> cplxFwActiveParFwErr;
    QList<fwuNparInfo> cplxFwConfigParFwWarn;
    QList<fwuFruInfo> cplxFwUpdateList;
    QList<fwuFruInfo> parFwUpdateList;
    QList<fwuNparInfo> nparUpdateList;
    // canceled
    int cancelResult = 0;
    int cancelReason = 0;
    int cancelProcessNonce = 0;
    // upload progress
    int bytesUploaded = 0;
    // Stays 0 until an upload event arrives, so check it before dividing to get a percentage.
    int totalBytes = 0;
    int uploadProcessNonce = 0;
    // started
    int startedFruCount = 0;
    int startedNparCount = 0;
    int startedEstimatedMinutes = 0;
    int startedProcessNonce = 0;
    // complete
    int completedResult = 0;
    bool teskRebooting = false;
    int completedFrusSuccess = 0;
    int completedFrusFailed = 0;
    int completedActualMinutes = 0;
    int completedProcessNonce = 0;
    // update progress
    int progressTotalFrus = 0;
    int progressFrusSuccess = 0;
    int progressFrusFailed = 0;
    int progressMinutesRemaining = 0;
    int progressProcessNonce = 0;
    // component updates, one entry per event
    QList<fwuFruUpdateStartedInfo> fruUpdatesStarted;
    QList<fwuFruUpdateCompleteInfo> fruUpdatesCompleted;
};

struct fanInfoRecord {
    int bayNumber = 0, presence = 0;
    std::string name, partNumber, sparePartNumber, serialNumber;
    int powerConsumed = 0, fanSpeed = 0, maxFanSpeed = 0, lowLimitFanSpeed = 0, operationalStatus = 0;
    teskDiagnosticChecks checks;
};

struct powerSupplyInfoRecord {
    int bayNumber = 0, presence = 0;
    std::string modelNumber, sparePartNumber;
    int capacity = 0, actualOutput = 0;
};

struct powerSupplyStatusRecord {
    int bayNumber = 0, presence = 0, operationalStatus = 0, inputStatus = 0;
    teskDiagnosticChecks checks;
};

struct xbarStatusRecord {
    int bayNumber = 0, powered = 0;
};

struct encLinkTeskRecord {
    bool activeTesk = false;
    int bayNumber = 0;
    std::string teskName, ipAddress, macAddress, fwVersion;
    bool monarchTeskFlag = false;
    std::string instComplexVersion;
};
using encLinkTeskArrayRecord = QList<encLinkTeskRecord>;

struct encLink2Record {
    std::string complexName;
    int enclosureId = 0, monarchEncFlag = 0;
    encLinkTeskArrayRecord teskList;
};
using encLinkArray2Record = QList<encLink2Record>;

// The whole tree of enclosures and their managers is held by value. QList shares its data until
// one side writes, so copying the record is cheap.
struct rackTopologyRecord {
    encLinkArray2Record enclosures;
};

struct vParFullInfo {
    std::string vparName;
    int vparNum = 0, vparStatus = 0, runState = 0;
};

// `blade` is -1 when the enclosure manager's path names no blade.
struct bladeFullInfo {
    // The default is -1 because 0 could be taken for a real number; test for a negative value
    // before using it as an index.
    int enclosure = 0, blade = -1, nparNumber = 0;
};

struct nParFullInfo {
    std::string name;
    int number = 0, status = 0, runState = 0;
    QList<FWVersionExFullInfo> fwVersions;
    QList<vParFullInfo> vpars;
    QList<bladeFullInfo> blades;
    // A numeric code in spite of its name, not a text.
    int osName = 0;
};

struct ComplexFWMismatchRecord {
    int deviceType = 0, enclosureNumber = 0, bayNumber = 0, mismatchType = 0;
    std::string version;
    int mismatch = 0;
};

enum teskFwMismatch : int {
    // Compare with FW_MISMATCH rather than testing for nonzero, since -1 and 99 are nonzero too.
    // Members named mismatch are plain ints that start at 0, the value of FW_NO_MISMATCH, so that
    // value alone does not show that a record was filled.
    FW_MISMATCH_DATA_IRRELEVANT = -1,
    FW_NO_MISMATCH = 0,
    FW_MISMATCH = 1,
    FW_MISMATCH_UNKNOWN = 99
};

struct complexInfoRecord {
    std::string complexName, complexType, serialNumber;
    QList<nParFullInfo> npars;
    FWVersionExFullInfo complexFwVersion;
    QList<ComplexFWMismatchRecord> fwMismatches;
};

struct partitionInfoRecord {
    int number = 0;
    QString name;
    int enclosureNumber = 0, size = 0, mmpBlade = 0;
    QString mmpIpAddress;
    // Bays are texts here, while other records number them with ints. Convert before comparing or
    // sorting, as text order puts "10" before "2".
    QList<QString> bays;
};

struct domainInfoRecord {
    int number = 0;
    QString name;
    int type = 0, size = 0, monarchBlade = 0;
    QString monarchIpAddress;
    QList<QString> bays;
    // Partitions are nested by value and carry bay lists of their own, separate from the domain's
    // list above.
    QList<partitionInfoRecord> partitions;
};

struct firmwareUpdateRequestRecord {
    int updateType = 0;
    int targetType = 0;
    QByteArray targetedNpars;
    QList<fwuFruInfo> targetedFrus;
    // This flag and noExecute start false, so a caller who wants either must set it explicitly.
    bool allowDownrev = false;
    bool noExecute = false;
    int updateTimeout = 0;
    int defaultAction = 0;
    int transportMethod = 0;
    int processNonce = 0;
    QByteArray transportPath;
};

#endif
