// gSOAP interface header of the enclosure manager's SOAP interface: the operations and the
// answer elements our client uses, written by hand. soapcpp2 turns it into the C++ namespace
// dyvteskService at build time (client calls soap_call_dyvtesk__*, and the server skeleton that
// the loopback fake of the tests implements). Its sources are compiled with WITH_NOGLOBAL, so
// the SOAP Header (the session-key token) and the Fault detail are those of the shared module
// env.h. Reading stays lenient: elements this header does not declare are skipped.
// Operations without inputs take only their response: a "void* _" input would make soapcpp2
// write no request element at all, and the server could not tell which operation was called.

#include <vector>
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
    unsigned char* __ptr;
    int __size;
    char* id;
    char* type;
    char* options;
};

// ---- shared pieces of the answers ----

struct dyvtesk__extraData {
    char* __item;
    @char* name 0;
};

struct dyvtesk__fwVersionEx {
    int versionType 0;
    char* version 0;
    int mismatch 0;
};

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

struct dyvtesk__bayArray {
    std::vector<unsigned char> bay 0;
};

// ---- session and the enclosure manager itself ----

struct dyvtesk__sessionKeyToken {
    char* teskSessionKey 0;
};

struct dyvtesk__userLogInResponse {
    struct dyvtesk__sessionKeyToken* DyvTeskSessionKeyToken 0;
};
int dyvtesk__userLogIn(char* username, char* password, struct dyvtesk__userLogInResponse* response);

struct dyvtesk__userLogOutResponse { char* returnCodeOk 0; };
int dyvtesk__userLogOut(struct dyvtesk__userLogOutResponse* response);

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
    short mmHeight 0;
    short mmWidth 0;
    short mmDepth 0;
    char* hwVersion 0;
    char* fwVersion 0;
    struct dyvtesk__fwVersionEx* fwVersionEx 0;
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
    int syslogStrlen 0;
};
int dyvtesk__getTeskSyslog(unsigned char bayNumber, int maxsize, struct dyvtesk__getTeskSyslogResponse* response);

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

struct dyvtesk__getVariableListResponse { std::vector<std::string> variableKey 0; };
int dyvtesk__getVariableList(struct dyvtesk__getVariableListResponse* response);

struct dyvtesk__getVariableResponse { char* variableValue 0; };
int dyvtesk__getVariable(char* variableKey, struct dyvtesk__getVariableResponse* response);

// ---- enclosure inventory ----

struct dyvtesk__getRackNameResponse { char* rackName 0; };
int dyvtesk__getRackName(struct dyvtesk__getRackNameResponse* response);

struct dyvtesk__enclosureInfo {
    unsigned char EnclosureId 0;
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
    std::vector<struct dyvtesk__interconnectTrayInfo> interconnectTrayInfo 0;
};
int dyvtesk__getInterconnectTrayInfoArray(struct dyvtesk__bayArray* bayArray,
                                          struct dyvtesk__getInterconnectTrayInfoArrayResponse* response);

// ---- blades ----

struct dyvtesk__bladeNicInfo {
    char* port 0;
    char* macAddress 0;
};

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
int dyvtesk__getEvent(int pid, bool waitTilEventHappens, bool lcdEvents, struct dyvtesk__getEventResponse* response);

// ---- firmware ----

struct dyvtesk__uploadFileResponse {
    char* crc32 0;
    char* teskFileToken 0;
};
int dyvtesk__uploadFile(int fileType, struct xsd__base64Binary file, struct dyvtesk__uploadFileResponse* response);

struct dyvtesk__flashTeskRomResponse { char* returnCodeOk 0; };
int dyvtesk__flashTeskRom(char* teskFileToken, bool teskReset, struct dyvtesk__flashTeskRomResponse* response);

struct dyvtesk__flashTeskRomEnhancedResponse { char* returnCodeOk 0; };
int dyvtesk__flashTeskRomEnhanced(char* teskFileToken, bool teskReset, bool forceFlash,
                                  struct dyvtesk__flashTeskRomEnhancedResponse* response);

struct dyvtesk__encSlot {
    int encNum 0;
    int slotNum 0;
};
struct dyvtesk__nparList { std::vector<int> nparNumber 0; };
struct dyvtesk__fruList { std::vector<struct dyvtesk__encSlot> encSlot 0; };
struct dyvtesk__updateData {
    int updateType 0;
    int targetType 0;
    struct dyvtesk__nparList* targetedNparList 0;
    struct dyvtesk__fruList* targetedFruList 0;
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
int dyvtesk__initFirmwareUpdate(struct dyvtesk__updateData* updateData, int processNonce,
                                struct dyvtesk__initFirmwareUpdateResponse* response);

// ---- partition controller ----

struct dyvtesk__getParconReadyResponse { bool ready 0; };
int dyvtesk__getParconReady(struct dyvtesk__getParconReadyResponse* response);

struct dyvtesk__setParconCommandResponse { char* returnCodeOk 0; };
int dyvtesk__setParconCommand(char* command, struct dyvtesk__setParconCommandResponse* response);
