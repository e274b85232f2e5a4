// gSOAP interface header of the enclosure manager's SOAP interface: the operations and the
// answer elements our client uses, written by hand. soapcpp2 turns it into the C++ namespace
// dyvteskService at build time (client calls soap_call_dyvtesk__*, and the server skeleton that
// the loopback fake of the tests implements). Its sources are compiled with WITH_NOGLOBAL, so
// the SOAP Header (the session-key token) and the Fault detail are those of the shared module
// env.h. Reading stays lenient: elements this header does not declare are skipped.
// Operations without inputs take only their response: a "void* _" input would make soapcpp2
// write no request element at all, and the server could not tell which operation was called.

#include <vector>
// Tells soapcpp2 that std::vector is a container, so a vector member stands for a repeated element
// named after the member. An absent element gives an empty vector.
template <class T> class std::vector;

//gsoap dyvtesk schema namespace: dyvtesk.xsd
//gsoap dyvtesk schema elementForm: qualified
//gsoap dyvtesk schema attributeForm: unqualified

//gsoap dyvtesk service name: dyvtesk
//gsoap dyvtesk service namespace: dyvtesk.xsd
//gsoap dyvtesk service protocol: SOAP1.2
//gsoap dyvtesk service style: document
//gsoap dyvtesk service encoding: literal

// The firmware upload's DIME attachment: data pointer, size, id, type and DIME options.
struct xsd__base64Binary {
    // The bytes are found through this pointer and the size below. With id or type set, gSOAP
    // sends them as an attachment instead of inline base64 text.
    unsigned char* __ptr;
    // Counts bytes, since binary data may contain zeros and cannot be measured like a string. As a
    // 32-bit int it ends at 2147483647.
    int __size;
    char* id;
    char* type;
    char* options;
};

// ---- shared pieces of the answers ----

struct dyvtesk__extraData {
    // The double underscore makes this the text of the element itself instead of a child element.
    char* __item;
    // The at sign makes this an XML attribute, so an entry reads as an extraData element with a
    // name attribute and the value as its text.
    @char* name 0;
};

struct dyvtesk__fwVersionEx {
    // The 0 after a member is its minimum number of occurrences, not a default value. When the
    // element is absent, a number reads as 0, a bool as false and a pointer as null, so a plain
    // number cannot show whether it was sent.
    int versionType 0;
    char* version 0;
    int mismatch 0;
};

// Shared by the status of the enclosure manager, the fans and the power supplies, which hold it by
// pointer. A null pointer means that no checks came at all, while a 0 inside may be reported or
// merely absent.
struct dyvtesk__diagnosticChecks {
    int internalDataError 0;
    int managementProcessorError 0;
    int thermalWarning 0;
    int thermalDanger 0;
    int ioConfigurationError 0;
    int devicePowerRequestError 0;
    int insufficientCooling 0;
    int deviceLocationError 0;
    int deviceFailure 0;
    int deviceDegraded 0;
    int acFailure 0;
    int i2cBuses 0;
    int redundancy 0;
};

// The request argument of the array operations: bays 1 and 2 are sent as two bay elements. The
// values are unsigned bytes, so 0 to 255.
struct dyvtesk__bayArray {
    std::vector<unsigned char> bay 0;
};

// ---- session and the enclosure manager itself ----

struct dyvtesk__sessionKeyToken {
    // The string belongs to the gSOAP context that parsed the answer and goes when that context's
    // data is freed, so a key needed for later calls must be copied first.
    char* teskSessionKey 0;
};

struct dyvtesk__userLogInResponse {
    // Optional, so a caller has to test it for null even when the call itself returned SOAP_OK.
    struct dyvtesk__sessionKeyToken* DyvTeskSessionKeyToken 0;
};
// By the gSOAP convention the last parameter receives the answer and those before it become child
// elements of the request. Their names and order thus decide the XML and cannot be changed freely.
int dyvtesk__userLogIn(char* username, char* password, struct dyvtesk__userLogInResponse* response);

// The acknowledgement is a char pointer, so an absent element can be recognised as null.
struct dyvtesk__userLogOutResponse { char* returnCodeOk 0; };
int dyvtesk__userLogOut(struct dyvtesk__userLogOutResponse* response);

// The one member here with a minimum of 1. gSOAP enforces this only in strict mode; in lenient
// reading a missing bay number still arrives as 0.
struct dyvtesk__getTeskIdResponse { unsigned char bayNumber 1; };
int dyvtesk__getTeskId(struct dyvtesk__getTeskIdResponse* response);

struct dyvtesk__teskStatus {
    unsigned char bayNumber 0;
    char* teskName 0;
    int teskRole 0;
    int operationalStatus 0;
    int uid 0;
    int restartCause 0;
    bool teskRedundancy 0;
    struct dyvtesk__diagnosticChecks* diagnosticChecks 0;
};
struct dyvtesk__getTeskStatusResponse { struct dyvtesk__teskStatus* teskStatus 0; };
int dyvtesk__getTeskStatus(unsigned char bayNumber, struct dyvtesk__getTeskStatusResponse* response);

struct dyvtesk__teskInfo {
    unsigned char bayNumber 0;
    bool youAreHere 0;
    char* name 0;
    char* partNumber 0;
    char* sparePartNumber 0;
    char* serialNumber 0;
    char* uuid 0;
    char* assetTag 0;
    char* manufacturer 0;
    // The three sizes are 16-bit signed values, at most 32767.
    short mmHeight 0;
    short mmWidth 0;
    short mmDepth 0;
    char* hwVersion 0;
    char* fwVersion 0;
    struct dyvtesk__fwVersionEx* fwVersionEx 0;
    // Open-ended name and value pairs: a new name from the enclosure manager arrives here without
    // any change to this header.
    std::vector<struct dyvtesk__extraData> extraData 0;
};
struct dyvtesk__getTeskInfoResponse { struct dyvtesk__teskInfo* teskInfo 0; };
int dyvtesk__getTeskInfo(unsigned char bayNumber, struct dyvtesk__getTeskInfoResponse* response);

struct dyvtesk__teskNetworkInfo {
    unsigned char bayNumber 0;
    bool dhcpEnabled 0;
    bool dynDnsEnabled 0;
    char* macAddress 0;
    char* ipAddress 0;
    char* netmask 0;
    char* gateway 0;
    // One dns element per server. These strings own their text, unlike the char pointers around
    // them, which refer to memory of the gSOAP context.
    std::vector<std::string> dns 0;
    char* elinkIpAddress 0;
    bool linkActive 0;
};
struct dyvtesk__getTeskNetworkInfoResponse { struct dyvtesk__teskNetworkInfo* networkInfo 0; };
int dyvtesk__getTeskNetworkInfo(unsigned char bayNumber, struct dyvtesk__getTeskNetworkInfoResponse* response);

struct dyvtesk__resetTeskResponse { char* returnCodeOk 0; };
int dyvtesk__resetTesk(unsigned char bayNumber, int delay, struct dyvtesk__resetTeskResponse* response);

struct dyvtesk__getTeskSyslogResponse {
    char* logContents 0;
    // A separate element sent by the server; gSOAP does not tie it to logContents, so code that
    // walks the text should rely on the string's own end.
    int syslogStrlen 0;
};
int dyvtesk__getTeskSyslog(unsigned char bayNumber, int maxsize, struct dyvtesk__getTeskSyslogResponse* response);

// The answer has no typed fields; everything has to be looked up by name in the pairs.
struct dyvtesk__getEnclosureNetworkInfoResponse { std::vector<struct dyvtesk__extraData> extraData 0; };
int dyvtesk__getEnclosureNetworkInfo(struct dyvtesk__getEnclosureNetworkInfoResponse* response);

struct dyvtesk__getSolutionsIdResponse { char* solutionsID 0; };
int dyvtesk__getSolutionsId(struct dyvtesk__getSolutionsIdResponse* response);

struct dyvtesk__orvMode {
    bool isOrvMode 0;
    char* orvUrl 0;
    char* orvDomainId 0;
    char* orvDomainName 0;
};
struct dyvtesk__getTeskOrvModeResponse { struct dyvtesk__orvMode* orvMode 0; };
int dyvtesk__getTeskOrvMode(struct dyvtesk__getTeskOrvModeResponse* response);

// The keys returned here are the kind of argument getVariable takes, one key per call.
struct dyvtesk__getVariableListResponse { std::vector<std::string> variableKey 0; };
int dyvtesk__getVariableList(struct dyvtesk__getVariableListResponse* response);

struct dyvtesk__getVariableResponse { char* variableValue 0; };
int dyvtesk__getVariable(char* variableKey, struct dyvtesk__getVariableResponse* response);

// ---- enclosure inventory ----

struct dyvtesk__getRackNameResponse { char* rackName 0; };
int dyvtesk__getRackName(struct dyvtesk__getRackNameResponse* response);

struct dyvtesk__enclosureInfo {
    // The capital letter is part of the element name, and XML names are case-sensitive. Making it
    // match the other members would leave the value unread.
    unsigned char EnclosureId 0;
    // A byte and not a bool, here as in dyvtesk__encLink2, so it has to be compared with 0.
    unsigned char monarchEncFlag 0;
    char* partNumber 0;
    char* serialNumber 0;
    char* name 0;
    char* enclosureName 0;
};
struct dyvtesk__getEnclosureInfoResponse { struct dyvtesk__enclosureInfo* enclosureInfo 0; };
int dyvtesk__getEnclosureInfo(struct dyvtesk__getEnclosureInfoResponse* response);

struct dyvtesk__interconnectTrayInfo {
    unsigned char bayNumber 0;
    int interconnectTrayType 0;
    char* inBandIpAddress 0;
    char* partNumber 0;
    char* serialNumber 0;
    char* name 0;
    bool ethernetPortRoute 0;
    char* manufacturer 0;
    std::vector<struct dyvtesk__extraData> extraData 0;
};
struct dyvtesk__getInterconnectTrayInfoArrayResponse {
    // Entries keep the order of the answer. Identify a tray by its own bayNumber and not by its
    // index, as nothing here links the index to the requested bays.
    std::vector<struct dyvtesk__interconnectTrayInfo> interconnectTrayInfo 0;
};
int dyvtesk__getInterconnectTrayInfoArray(struct dyvtesk__bayArray* bayArray,
                                          struct dyvtesk__getInterconnectTrayInfoArrayResponse* response);

// ---- blades ----

struct dyvtesk__bladeNicInfo {
    char* port 0;
    char* macAddress 0;
};

// Used for the single answer and for the array answer, so a change to a member affects both
// operations.
struct dyvtesk__bladeInfo {
    unsigned char bayNumber 0;
    int presence 0;
    int bladeType 0;
    unsigned char width 0;
    unsigned char height 0;
    char* name 0;
    char* partNumber 0;
    char* serialNumber 0;
    char* serverName 0;
    char* romVersion 0;
    // The member name is the element name: two network ports arrive as two nics elements, each
    // with its port and macAddress.
    std::vector<struct dyvtesk__bladeNicInfo> nics 0;
    std::vector<struct dyvtesk__fwVersionEx> fwVersionExArray 0;
};
struct dyvtesk__getBladeInfoResponse { struct dyvtesk__bladeInfo* bladeInfo 0; };
int dyvtesk__getBladeInfo(unsigned char bayNumber, struct dyvtesk__getBladeInfoResponse* response);

struct dyvtesk__getBladeInfoArrayResponse { std::vector<struct dyvtesk__bladeInfo> bladeInfo 0; };
int dyvtesk__getBladeInfoArray(struct dyvtesk__bayArray* bayArray, struct dyvtesk__getBladeInfoArrayResponse* response);

struct dyvtesk__bladeStatus {
    unsigned char bayNumber 0;
    int presence 0;
    int operationalStatus 0;
};
struct dyvtesk__getBladeStatusArrayResponse { std::vector<struct dyvtesk__bladeStatus> bladeStatus 0; };
int dyvtesk__getBladeStatusArray(struct dyvtesk__bayArray* bayArray,
                                 struct dyvtesk__getBladeStatusArrayResponse* response);

struct dyvtesk__bladeMpInfo {
    unsigned char bayNumber 0;
    char* ipAddress 0;
    char* macAddress 0;
    char* modelName 0;
    char* fwVersion 0;
    std::vector<struct dyvtesk__extraData> extraData 0;
};
struct dyvtesk__getBladeMpInfoResponse { struct dyvtesk__bladeMpInfo* bladeMpInfo 0; };
int dyvtesk__getBladeMpInfo(unsigned char bayNumber, struct dyvtesk__getBladeMpInfoResponse* response);

struct dyvtesk__getBladeMpCredentialsResponse {
    char* username 0;
    char* password 0;
};
int dyvtesk__getBladeMpCredentials(unsigned char bayNumber, struct dyvtesk__getBladeMpCredentialsResponse* response);

struct dyvtesk__mezzDevInfoEx {
    int mezzNumber 0;
    char* productName 0;
    char* partNumber 0;
    char* serialNumber 0;
};
struct dyvtesk__getBladeMezzDevInfoExResponse {
    unsigned char bayNumber 0;
    int mezzDevCount 0; // the number of devices the enclosure manager declares
    // Loop over this vector and not up to mezzDevCount: the count is a separate element and need
    // not equal the number of entries parsed.
    std::vector<struct dyvtesk__mezzDevInfoEx> mezzDevInfoEx 0;
};
int dyvtesk__getBladeMezzDevInfoEx(unsigned char bayNumber, struct dyvtesk__getBladeMezzDevInfoExResponse* response);

// ---- events ----

struct dyvtesk__subscribeForEventsResponse { int pid 0; };
int dyvtesk__subscribeForEvents(struct dyvtesk__subscribeForEventsResponse* response);

struct dyvtesk__unSubscribeForEventsResponse { char* returnCodeOk 0; };
int dyvtesk__unSubscribeForEvents(int pid, struct dyvtesk__unSubscribeForEventsResponse* response);

struct dyvtesk__getEventResponse {
    int event 0;
    char* eventTimeStamp 0;
    int numValue 0;
};
// Returns type, time stamp and number only; getEventEx is the variant that also carries the
// firmware-update payloads.
int dyvtesk__getEvent(int pid, bool waitTilEventHappens, bool lcdEvents, struct dyvtesk__getEventResponse* response);

// ---- firmware ----

struct dyvtesk__uploadFileResponse {
    char* crc32 0;
    // Names the uploaded file for the flash operations, which take this token and not the data.
    // The upload therefore comes first and its token has to be kept until then.
    char* teskFileToken 0;
};
// The struct is passed by value, but that copies only its pointers, so the file's bytes must stay
// valid until the call returns.
int dyvtesk__uploadFile(int fileType, struct xsd__base64Binary file, struct dyvtesk__uploadFileResponse* response);

struct dyvtesk__flashTeskRomResponse { char* returnCodeOk 0; };
int dyvtesk__flashTeskRom(char* teskFileToken, bool teskReset, struct dyvtesk__flashTeskRomResponse* response);

struct dyvtesk__flashTeskRomEnhancedResponse { char* returnCodeOk 0; };
// Differs from flashTeskRom only by the forceFlash input.
int dyvtesk__flashTeskRomEnhanced(char* teskFileToken, bool teskReset, bool forceFlash,
                                  struct dyvtesk__flashTeskRomEnhancedResponse* response);

// A component's place as an enclosure and slot pair; slot numbers alone would not tell two
// enclosures apart.
struct dyvtesk__encSlot {
    int encNum 0;
    int slotNum 0;
};
struct dyvtesk__nparList { std::vector<int> nparNumber 0; };
struct dyvtesk__fruList { std::vector<struct dyvtesk__encSlot> encSlot 0; };
struct dyvtesk__updateData {
    int updateType 0;
    int targetType 0;
    // A null list is left out of the request, so a caller sets only the target lists it needs. The
    // lists must stay alive during the call, as only their addresses are stored here.
    struct dyvtesk__nparList* targetedNparList 0;
    struct dyvtesk__fruList* targetedFruList 0;
    // Members that are not pointers have no absent state when sent: a false or 0 is written as
    // such. Every flag and number should therefore be set before the call.
    bool allowDownrev 0;
    bool noExecute 0;
    bool forceReinstall 0;
    int updateTimeout 0;
    int defaultAction 0;
    int transportMethod 0;
    char* transportPath 0;
};
struct dyvtesk__initFirmwareUpdateResponse {
    char* returnCodeOk 0;
    char* scriptLog 0;
};
// The payloads of the firmware-update events carry a field of the same name, by which events can
// be matched to the request.
int dyvtesk__initFirmwareUpdate(struct dyvtesk__updateData* updateData, int processNonce,
                                struct dyvtesk__initFirmwareUpdateResponse* response);

// ---- partition controller ----

struct dyvtesk__getParconReadyResponse { bool ready 0; };
int dyvtesk__getParconReady(struct dyvtesk__getParconReadyResponse* response);

struct dyvtesk__setParconCommandResponse { char* returnCodeOk 0; };
// The answer is only an acknowledgement; it has no member for any output of the command.
int dyvtesk__setParconCommand(char* command, struct dyvtesk__setParconCommandResponse* response);

// ---- enclosure infrastructure ----

struct dyvtesk__fanInfo {
    unsigned char bayNumber 0;
    int presence 0;
    char* name 0;
    char* partNumber 0;
    char* sparePartNumber 0;
    char* serialNumber 0;
    int powerConsumed 0;
    int fanSpeed 0;
    int maxFanSpeed 0;
    int lowLimitFanSpeed 0;
    int operationalStatus 0;
    struct dyvtesk__diagnosticChecks* diagnosticChecks 0;
};
struct dyvtesk__getFanInfoResponse { struct dyvtesk__fanInfo* fanInfo 0; };
int dyvtesk__getFanInfo(unsigned char bayNumber, struct dyvtesk__getFanInfoResponse* response);

// Holds identity and output figures, while the operational state comes from getPowerSupplyStatus.
// A full picture needs both calls, joined by bayNumber.
struct dyvtesk__powerSupplyInfo {
    unsigned char bayNumber 0;
    int presence 0;
    char* modelNumber 0;
    char* sparePartNumber 0;
    char* serialNumber 0;
    int capacity 0;
    int actualOutput 0;
};
struct dyvtesk__getPowerSupplyInfoResponse { struct dyvtesk__powerSupplyInfo* powerSupplyInfo 0; };
int dyvtesk__getPowerSupplyInfo(unsigned char bayNumber, struct dyvtesk__getPowerSupplyInfoResponse* response);

struct dyvtesk__powerSupplyStatus {
    unsigned char bayNumber 0;
    int presence 0;
    int operationalStatus 0;
    int inputStatus 0;
    struct dyvtesk__diagnosticChecks* diagnosticChecks 0;
};
struct dyvtesk__getPowerSupplyStatusResponse { struct dyvtesk__powerSupplyStatus* powerSupplyStatus 0; };
int dyvtesk__getPowerSupplyStatus(unsigned char bayNumber, struct dyvtesk__getPowerSupplyStatusResponse* response);

struct dyvtesk__xbarStatus {
    unsigned char bayNumber 0;
    // A number and not a bool, like the flags in the event payloads.
    int powered 0;
};
struct dyvtesk__getXbarStatusArrayResponse { std::vector<struct dyvtesk__xbarStatus> xbarStatus 0; };
int dyvtesk__getXbarStatusArray(struct dyvtesk__bayArray* bayArray, struct dyvtesk__getXbarStatusArrayResponse* response);

// One enclosure manager of a linked enclosure (soapcpp2 writes "_" in a name as "-").
struct dyvtesk__encLinkTesk {
    bool activeTesk 0;
    unsigned char bayNumber 0;
    char* teskName 0;
    char* ipAddress 0;
    char* macAddress 0;
    char* fwVersion 0;
    // Because of the underscore rule this is read from the element monarch-tesk-flag. Written
    // without underscores, the member would no longer match that element and would stay false.
    bool monarch_tesk_flag 0;
    char* inst_complex_version 0;
};
struct dyvtesk__encLink2 {
    unsigned char enclosureNumber 0;
    unsigned char enclosureId 0;
    unsigned char monarchEncFlag 0;
    char* complexName 0;
    char* enclosureName 0;
    // One teskList element for each enclosure manager, repeated directly inside the enclosure
    // without a wrapper.
    std::vector<struct dyvtesk__encLinkTesk> teskList 0;
};
struct dyvtesk__getRackTopology2Response { std::vector<struct dyvtesk__encLink2> enclosures 0; };
int dyvtesk__getRackTopology2(struct dyvtesk__getRackTopology2Response* response);

// ---- complex, partitions, domains ----

struct dyvtesk__complexInfo {
    char* complexName 0;
    char* complexType 0;
    char* serialNumber 0;
    struct dyvtesk__fwVersionEx* fwVersionEx 0;
};
struct dyvtesk__getComplexInfoResponse { struct dyvtesk__complexInfo* complexInfo 0; };
int dyvtesk__getComplexInfo(struct dyvtesk__getComplexInfoResponse* response);

struct dyvtesk__nparInfo {
    char* name 0;
    int number 0;
    int status 0;
    int runState 0;
    // A number despite its name, so it cannot be shown as text directly.
    int OSName 0;
};
struct dyvtesk__vparInfo {
    char* vparName 0;
    int vparNum 0;
    int vparStatus 0;
    int runState 0;
};
// A blade's place; a path without a blade number leaves `blade` absent.
struct dyvtesk__bladePath {
    int enclosure 0;
    // A pointer so that an absent number (null) differs from blade 0; test it before reading.
    int* blade 0;
};
struct dyvtesk__nparDetailedInfo {
    // Optional even though the lists beside it may be filled, so blades can arrive without the
    // partition's name and number.
    struct dyvtesk__nparInfo* nparInfo 0;
    std::vector<struct dyvtesk__vparInfo> vparInfoArray 0;
    std::vector<struct dyvtesk__bladePath> assignedBlades 0;
};
struct dyvtesk__getComplexInventoryResponse {
    struct dyvtesk__complexInfo* complexInfo 0;
    // One element per partition, each with its own blades and virtual partitions: two partitions
    // with three blades each give 2 entries holding 3 assignedBlades each.
    std::vector<struct dyvtesk__nparDetailedInfo> nparDetailedInfoArray 0;
};
int dyvtesk__getComplexInventory(struct dyvtesk__getComplexInventoryResponse* response);

struct dyvtesk__npartition {
    int nparNumber 0;
    std::vector<struct dyvtesk__fwVersionEx> fwVersionExArray 0;
};
struct dyvtesk__getNparListResponse { std::vector<struct dyvtesk__npartition> npartition 0; };
int dyvtesk__getNparList(struct dyvtesk__getNparListResponse* response);

// The same entry serves the lists per partition and the list for the whole complex. Only the
// former gives a partition number, in the surrounding struct.
struct dyvtesk__fwMismatchDetail {
    int deviceType 0;
    unsigned char enclosureNumber 0;
    unsigned char bayNumber 0;
    int mismatchType 0;
    char* version 0;
    int mismatch 0;
};
struct dyvtesk__nparFwMismatchArray {
    int nparNumber 0;
    std::vector<struct dyvtesk__fwMismatchDetail> fwMismatchDetail 0;
};
struct dyvtesk__getNparFwMismatchArraysResponse { std::vector<struct dyvtesk__nparFwMismatchArray> mismatchArrays 0; };
int dyvtesk__getNparFwMismatchArrays(struct dyvtesk__getNparFwMismatchArraysResponse* response);

struct dyvtesk__getComplexFwMismatchArrayResponse {
    std::vector<struct dyvtesk__fwMismatchDetail> fwMismatchDetail 0;
};
int dyvtesk__getComplexFwMismatchArray(struct dyvtesk__getComplexFwMismatchArrayResponse* response);

struct dyvtesk__partition {
    int number 0;
    char* name 0;
    int enclosureNumber 0;
    int size 0;
    int mmpBlade 0;
    // A partition has its own bays besides those of the domain that contains it, so the two lists
    // should not be added together.
    std::vector<unsigned char> bays 0;
};
struct dyvtesk__domain {
    int number 0;
    char* name 0;
    int type 0;
    int size 0;
    int monarchBlade 0;
    std::vector<unsigned char> bays 0;
    // Partitions are nested by value, so copying a domain copies its partitions too, though their
    // char pointers still refer to the same text.
    std::vector<struct dyvtesk__partition> partition 0;
};
struct dyvtesk__getDomainInfoResponse { std::vector<struct dyvtesk__domain> domains 0; };
int dyvtesk__getDomainInfo(struct dyvtesk__getDomainInfoResponse* response);

// ---- firmware-update events ----

struct dyvtesk__fwuLocation {
    int presence 0;
    char* fruType 0;
    int fruNumber 0;
    int enclosureNumber 0;
};
struct dyvtesk__fwuFruInfo {
    struct dyvtesk__fwuLocation* location 0;
    int nParAssignment 0;
    // A number from 0 to 255 in a character type: without a conversion to int, C++ streams would
    // print it as a character.
    unsigned char hwRevision 0;
    char* cplxVersion 0;
    char* nparVersion 0;
};
struct dyvtesk__fwuNparInfo {
    int partitionNumber 0;
    char* version 0;
};
// The wrapper gives the XML its two levels, a named list element with fwuFruInfo children. A null
// wrapper pointer means that the list element is absent; an empty vector means it came without
// entries.
struct dyvtesk__fwuFruInfoArray { std::vector<struct dyvtesk__fwuFruInfo> fwuFruInfo 0; };
struct dyvtesk__fwuNparInfoArray { std::vector<struct dyvtesk__fwuNparInfo> fwuNparInfo 0; };

// The analysis of a pending or conflicting update; flags are numbers, true when not 0.
struct dyvtesk__fwuAnalysis {
    char* targetBundleVersion 0;
    int analysisResult 0;
    int updateType 0;
    int estimatedMinutes 0;
    int processNonce 0;
    int noExecute 0;
    int nothingToUpdate 0;
    int parFwCplxFwCompatWarning 0;
    int forceReinstallErr 0;
    int fwDowngradeWarning 0;
    int reinstallPowerOffErr 0;
    int parFwCplxFwCompatErr 0;
    // From here on the members are lists, all optional. Some hold components and others
    // partitions, so the type of each pointer must match the child elements the server sends.
    struct dyvtesk__fwuFruInfoArray* hwCompatibilityErr 0;
    struct dyvtesk__fwuFruInfoArray* cplxFwInstParFwWarn 0;
    struct dyvtesk__fwuFruInfoArray* cplxFwInstParFwErr 0;
    struct dyvtesk__fwuFruInfoArray* cplxFwBladeIoxFpgaWarn 0;
    struct dyvtesk__fwuFruInfoArray* cplxFwBladeIoxFpgaErr 0;
    struct dyvtesk__fwuFruInfoArray* cplxFwXfmFpgaWarn 0;
    struct dyvtesk__fwuFruInfoArray* cplxFwXfmFpgaErr 0;
    struct dyvtesk__fwuFruInfoArray* bladeCpuRevisionErr 0;
    struct dyvtesk__fwuFruInfoArray* parFwInstCplxFwWarn 0;
    struct dyvtesk__fwuFruInfoArray* parFwInstCplxFwErr 0;
    struct dyvtesk__fwuNparInfoArray* cplxFwActiveParFwErr 0;
    struct dyvtesk__fwuNparInfoArray* cplxFwConfigParFwWarn 0;
    struct dyvtesk__fwuFruInfoArray* cplxFwUpdateList 0;
    struct dyvtesk__fwuFruInfoArray* parFwUpdateList 0;
    struct dyvtesk__fwuNparInfoArray* nparUpdateList 0;
    struct dyvtesk__fwuFruInfoArray* forceReinstallNotice 0;
    struct dyvtesk__fwuFruInfoArray* fwCheckHwNotice 0;
    struct dyvtesk__fwuFruInfoArray* unassignedBladeErr 0;
};
struct dyvtesk__fwuCanceled {
    int result 0;
    int reason 0;
    int processNonce 0;
};
struct dyvtesk__fwuUploadProgress {
    // Both byte counts are 32-bit signed values, up to 2147483647.
    int bytesUploaded 0;
    int totalBytes 0;
    int processNonce 0;
};
struct dyvtesk__fwuStarted {
    int fruCount 0;
    int nparCount 0;
    int estimatedMinutes 0;
    int processNonce 0;
};
struct dyvtesk__fwuComplete {
    int result 0;
    // An integer flag; the client compares it with 0 when it copies the event.
    int teskRebooting 0;
    int frusCompletedSuccess 0;
    int frusCompletedFailed 0;
    int actualMinutes 0;
    int processNonce 0;
};
struct dyvtesk__fwuProgress {
    int totalNumFrus 0;
    int frusCompletedSuccess 0;
    int frusCompletedFailed 0;
    int minutesRemaining 0;
    int processNonce 0;
};
struct dyvtesk__fwuFruUpdateStartedInfo {
    // May be null, in which case the copied entry has no place but still its minutes and nonce.
    struct dyvtesk__fwuLocation* fru 0;
    int estimatedMinutes 0;
    int processNonce 0;
};
struct dyvtesk__fwuFruUpdateCompleteInfo {
    struct dyvtesk__fwuLocation* fru 0;
    int result 0;
    int actualMinutes 0;
    int processNonce 0;
};

// One event: the payload is a choice, written as optional elements of which the event's type
// names the one that counts.
struct dyvtesk__eventInfo {
    // Reads as 0 when absent, and commandEventEx treats 0 as no event.
    int event 0;
    char* eventTimeStamp 0;
    int numValue 0;
    // Pending and conflict events both use this payload, while a started event uses fwuStarted.
    // The pointers are independent in C++, so nothing enforces the choice: select by event, then
    // test the pointer.
    struct dyvtesk__fwuAnalysis* fwuAnalysis 0;
    struct dyvtesk__fwuCanceled* fwuCanceled 0;
    struct dyvtesk__fwuUploadProgress* fwuUploadProgress 0;
    struct dyvtesk__fwuStarted* fwuStarted 0;
    struct dyvtesk__fwuComplete* fwuComplete 0;
    struct dyvtesk__fwuProgress* fwuProgress 0;
    struct dyvtesk__fwuFruUpdateStartedInfo* fwuFruUpdateStartedInfo 0;
    struct dyvtesk__fwuFruUpdateCompleteInfo* fwuFruUpdateCompleteInfo 0;
};
struct dyvtesk__getEventExResponse { struct dyvtesk__eventInfo* eventInfo 0; };
// With waitTilEventHappens set, the request asks the server to hold its answer until there is an
// event. The version parameter is a non-const char pointer, so a string literal does not fit in
// standard C++.
int dyvtesk__getEventEx(int pid, bool waitTilEventHappens, bool lcdEvents, char* teskFwVersion,
                        struct dyvtesk__getEventExResponse* response);

struct dyvtesk__eventInfoArray { std::vector<struct dyvtesk__eventInfo> eventInfo 0; };
// There are two ways to have no events, a null array and an empty vector, and a reader has to test
// both before using the first entry.
struct dyvtesk__getAllEventsExResponse { struct dyvtesk__eventInfoArray* eventInfoArray 0; };
int dyvtesk__getAllEventsEx(int pid, bool waitTilEventHappens, bool lcdEvents, char* teskFwVersion,
                            struct dyvtesk__getAllEventsExResponse* response);
