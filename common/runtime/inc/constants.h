/*
 * Defines the fixed strings from which requests, engine command lines, input files and file checks
 * can be put together. The file lists come in families: lists with folder prefixes name files on
 * the baseline server, lists of bare names cover the local folder, and many exist once with dyvjyr
 * names and once with jyr names. Three of the prefixed lists are computed at start-up from lists
 * defined above them, so the order of definitions matters there. The remaining lists are written
 * out in full, and a file that occurs in several of them has to be changed in each.
 */
#ifndef KYTESXI_CONSTANTS_H
#define KYTESXI_CONSTANTS_H

// The vocabulary the service shares with its peers: namespace names and REST paths on the
// management processors, the files shipped beside the service, and the update engine's command
// words, options and distribution files. Each including file holds its own copy; none is ever
// written after static initialisation.

#include <QString>
#include <QStringList>

// ---- process-wide values ----
static const QString DYVJYR_STDIN_DIR = QStringLiteral("/opt/kytesxi/temp");
// A bare name, and the directory above ends without a slash, so a path made of the two needs a
// separator between them.
static const QString DYVJYR_STDIN_PIPE = QStringLiteral("dyvjyrinputpipe");
static const QString REPLACINGSTRING = QStringLiteral("<********>");
// Matches text with a scheme, then a colon and somewhere after it an at sign, as in name:word@host
// behind the scheme. A plain host:443 without an at sign does not match. The class [ps]+ accepts
// both http and https, and the closing .* stretches the match to the end of the line.
static const QString REGEX_URI_CHECK = QStringLiteral("htt[ps]+://.*:.*@.*");

// ---- namespace documents on the management processor ----
static const QString DYVTOOLS_NS = QStringLiteral("DYVKYT");
static const QString DYVTOOLS_SETTINGS_NS = QStringLiteral("Settings");
static const QString DYVTOOLS_DEPLOY_RESULTS_NS = QStringLiteral("DeployResults");
static const QString DYVTOOLS_SYSTEM_INVENTORY_NS = QStringLiteral("SystemInventory");
// validateTSNameSpace selects its document by this name. The matching URI ending below is all
// lower case, so the two are not interchangeable in a case-sensitive comparison.
static const QString OS_SETTINGS_NS = QStringLiteral("DyvServerSettings");
static const QString OS_FWSETTINGS_NS = QStringLiteral("firmwaredriverbaselinesettings");
// Both URI endings start with a slash, so they can be appended directly to a base that has none at
// its end.
static const QString DYVTOOLS_URI_END = QStringLiteral("/dyvkyt");
static const QString OS_SETTINGS_URI_END = QStringLiteral("/dyvserversettings");
static const QString PROVIDER_URI = QStringLiteral("/rest/v1/Providers");
static const QString MANAGER_URI = QStringLiteral("/rest/v1/Managers");
// The two registry paths differ only in the language part. They and the four schema paths below
// end in the same version, so a change of that version touches all six lines.
static const QString DYVTOOLS_REGISTRY_PATH_EN = QStringLiteral("/rest/v1/registrystore/registries/en/kytreg.2.8.0");
static const QString DYVTOOLS_REGISTRY_PATH_JP = QStringLiteral("/rest/v1/registrystore/registries/jp/kytreg.2.8.0");
static const QString DYVTOOLS_SCHEMA_DYVTOOLS_NS = QStringLiteral("/rest/v1/schemastore/en/kyt.2.8.0");
static const QString DYVTOOLS_SCHEMA_DYVTOOLS_SETTINGS_NS = QStringLiteral("/rest/v1/schemastore/en/kytsettings.2.8.0");
static const QString DYVTOOLS_SCHEMA_DYVTOOLS_DEPLOYRESULTS_NS = QStringLiteral("/rest/v1/schemastore/en/kytdeployresults.2.8.0");
static const QString DYVTOOLS_SCHEMA_DYVTOOLS_INVENTORYRESULTS_NS = QStringLiteral("/rest/v1/schemastore/en/kytsysteminventory.2.8.0");
static const QString DYVKYTESXI_REBOOT_NS = QStringLiteral("/rest/v1/systems/1");
// A complete JSON body, with its inner quotes escaped for C++. In Redfish, ForceRestart is a reset
// without an orderly shutdown of the operating system, so running work is cut off.
static const QString DYVKYTESXI_REBOOT_PAYLOAD = QStringLiteral("{\"Action\":\"Reset\",\"ResetType\":\"ForceRestart\"}");
// HTTP method names are case-sensitive, so these stay in upper case.
static const QString REST_POST = QStringLiteral("POST");
static const QString REST_GET = QStringLiteral("GET");
static const QString REST_PATCH = QStringLiteral("PATCH");
static const QString REST_DELETE = QStringLiteral("DELETE");
static const QString REST_PUT = QStringLiteral("PUT");

// ---- JSON tags read from management-processor documents ----
static const QString LINKS_TAG = QStringLiteral("links");
// The tags keep the exact letter case of the documents: links and href are lower case, Resources
// and Firmware are not. JSON itself treats names that differ in case as different.
static const QString MEMBER_TAG = QStringLiteral("Member");
static const QString HREF_TAG = QStringLiteral("href");
static const QString RESOURCES_TAG = QStringLiteral("Resources");
static const QString VIRTUAL_MEDIA = QStringLiteral("VirtualMedia");
static const QString MEDIA_TYPES = QStringLiteral("MediaTypes");
static const QString FIRMWARE_TAG = QStringLiteral("Firmware");
static const QString CURRENT_TAG = QStringLiteral("Current");
static const QString VERSIONSTRING_TAG = QStringLiteral("VersionString");
// Group 1 captures the version: one or more digits, a dot and two digits. "Vyk 4 v2.55" gives
// 2.55, while "Vyk 4 v2.5" does not match for want of a second digit. The pattern has no end
// anchor, so text may follow the number. The doubled backslash reaches the regex as one, making
// the dot literal.
static const QString REGEX_VYK_VERSION = QStringLiteral("Vyk 4 v([0-9]+\\.[0-9][0-9])");
static const QString REGSEQ_TAG = QStringLiteral("RegisterSequence");

// ---- files shipped with the service ----
static const QString DYVKYT_JSON = QStringLiteral("../schemas/KYT.json");
// These paths begin with two dots, so the file they reach depends on the directory they are
// resolved against; opened as they stand, that is the working directory of the process.
static const QString DYVKYT_SETTINGS_JSON = QStringLiteral("../schemas/KYTSettings.json");
static const QString REGISTRATION_PAYLOAD_FILENAME = QStringLiteral("../schemas/KYTProvider.json");
// Each language has its registry twice, as a .gz and as a .json file with the same base name.
static const QString REGISTRY_PAYLOAD_EN = QStringLiteral("../schemas/KYTRegistryEN.gz");
static const QString REGISTRY_EN = QStringLiteral("../schemas/KYTRegistryEN.json");
static const QString REGISTRY_PAYLOAD_JP = QStringLiteral("../schemas/KYTRegistryJP.gz");
static const QString REGISTRY_JP = QStringLiteral("../schemas/KYTRegistryJP.json");
static const QString REGISTRY_SEQUENCE = QStringLiteral("../schemas/KYTRegisterSequence.json");
static const QString SCHEMA_FILE_DYVTOOLS_NS = QStringLiteral("../schemas/KYTSchema.gz");
static const QString SCHEMA_FILE_DYVTOOLS_SETTINGS_NS = QStringLiteral("../schemas/KYTSettingsSchema.gz");
static const QString SCHEMA_FILE_DYVTOOLS_SYSTEMINVENTORYRESULTS_NS = QStringLiteral("../schemas/KYTSystemInventorySchema.gz");
static const QString DYVKYTESXI_REBOOT_SETTINGS_FILE = QStringLiteral("../schemas/KYTESXIRebootSettings.json");
// Written without the dot, which is the form QFileInfo::suffix returns for a name such as
// KYTSchema.gz.
static const QString GZIP = QStringLiteral("gz");

// ---- arguments of the external REST program ----
static const QString DYVBLOBEXENAME = QStringLiteral("dyvblob");
// The flags here contain neither a blank nor a value, so each can be one element of an argument
// list with its value as the next element.
static const QString REST_COMMAND_ARG = QStringLiteral("-e");
static const QString PAYLOAD_ARG = QStringLiteral("-f");
static const QString PAYLOAD_FILENAME = QStringLiteral("JsonPayload");
static const QString CONTENT_ARG = QStringLiteral("-c");
static const QString CONTENT_TYPE_VALUE = QStringLiteral("application/json");

// ---- update-engine names, commands and options ----
static const QString DYVJYRNAME = QStringLiteral("dyvjyr");
// The launcher name that goes with the lists ending in _debranded; DYVJYRNAME goes with their
// counterparts. dyvjyrFilesList_Linux holds both names.
static const QString DYVJYRNAME_DEBRANDED = QStringLiteral("jyrlaunch");
static const QString DYVJYRNAME_CREATED = QStringLiteral("jyrlaunch_new");
static const QString GATHERLOGSNAME = QStringLiteral("gatherlogs.sh");
static const QString DYVJYR_DESC = QStringLiteral("Jyrline");
static const QString DYVJYR_VERSION = QStringLiteral("-v");
static const QString DYVJYR_LOGIN_COMMAND = QStringLiteral("login");
static const QString DYVJYR_OPEN_FIREWALL_OPTION = QStringLiteral("--open_firewall");
static const QString DYVJYR_DEBUGLOGDIR_COMMAND = QStringLiteral("--debuglogdir");
static const QString DYVJYR_ADD_CMD = QStringLiteral("add");
// The same text as DYVJYR_BASELINES_OPTION below; if the engine's option changes, both constants
// have to follow.
static const QString DYVJYR_BASELINE = QStringLiteral("--baselines");
static const QString DYVJYR_BASELINE_TYPE = QStringLiteral("type=http");
// The markers are numbered across two constants: this one holds %1 and the save location holds %2,
// so in a joined string the bundle is filled first. QString::arg replaces the lowest marker
// present, so the save location used alone is filled by its first arg call.
static const QString DYVJYR_ADD_BASELINE_BUNDLE_INFO = QStringLiteral("bundle=%1");
static const QString DYVJYR_ADD_BASELINE_SAVE_LOC = QStringLiteral("save_location=%2");
static const QString DYVJYR_ADD_BASELINE_FILTER = QStringLiteral("filter_os=vmware");
static const QString DYVJYR_VALIDATE_COMMAND = QStringLiteral("validate");
static const QString DYVJYR_DELETE_COMMAND = QStringLiteral("delete");
static const QString DYVJYR_BASELINES_OPTION = QStringLiteral("--baselines");
static const QString DYVJYR_SHUT_DOWN = QStringLiteral("shutdownengine");
// The plain option --inputfile is a prefix of this one, so a startsWith or contains test for the
// plain form is also true for the encrypted form. Telling them apart takes a comparison of the
// whole argument.
static const QString DYVJYR_INPUT_FILE_ENCRYPTED = QStringLiteral("--inputfileenc");
static const QString DYVJYR_INPUT_FILENAME = QStringLiteral("inputfile.txt");
static const QString DYVJYR_INPUT_DEBUG_FILENAME = QStringLiteral("inputfiledebug.txt");
static const QString DYVJYR_INPUT_FILE = QStringLiteral("--inputfile");
static const QString DYVJYR_GENERATE_REPORTS = QStringLiteral("generatereports");
// Option and value are separate constants, here and for --output, so a command line takes them in
// pairs: --type combined, then --output xml.
static const QString DYVJYR_GENERATE_REPORTS_TYPE = QStringLiteral("--type");
static const QString DYVJYR_GENERATE_REPORTS_TYPE_VALUE = QStringLiteral("combined");
static const QString DYVJYR_GENERATE_REPORTS_OUTPUT = QStringLiteral("--output");
static const QString DYVJYR_GENERATE_REPORTS_OUTPUT_VALUE = QStringLiteral("xml");
static const QString DYVJYR_IGNORE_WARN = QStringLiteral("--ignore_warnings");
// Dashes and underscores vary from option to option: this one has a single dash, --ignore_warnings
// has two. They are literal text for the engine and cannot be made uniform on this side alone.
static const QString DYVJYR_OPTIONAL_SNMP = QStringLiteral("-use_snmp");
static const QString DYVJYR_BINARY_SILENT = QStringLiteral("-s");
static const QString DYVJYR_OVERRIDE_DB = QStringLiteral("-overridedb");
static const QString DYVJYR_HIDE_CONSOLE = QStringLiteral("-hideconsole");

// ---- keys of the update engine's input file ----
static const QString DYVJYR_USE_LOC = QStringLiteral("SOURCEPATH=");
// Entries ending in YES are complete settings. This one, REBOOTMESSAGE= and REBOOTDELAY= stop at
// the equals sign and need their value appended directly, without a blank.
static const QString DYVJYR_INSTALL_REP = QStringLiteral("INSTALLED_REPORT=YES");
static const QString DYVJYR_COMBINED_REP = QStringLiteral("COMBINED_REPORT=YES");
static const QString DYVJYR_SILENT = QStringLiteral("SILENT=YES");
static const QString DYVJYR_REWRITE = QStringLiteral("REWRITE=YES");
static const QString DYVJYR_DOWNGRADE = QStringLiteral("DOWNGRADE=YES");
// The key in the file can differ from the constant's name: DYVJYR_FORCE_FW writes FORCEROM and
// DYVJYR_REBOOT_ALWAYS writes REBOOTALLOWED. When reading an input file, search by the key.
static const QString DYVJYR_FORCE_FW = QStringLiteral("FORCEROM=YES");
static const QString DYVJYR_FORCE_SW = QStringLiteral("FORCESOFTWARE=YES");
static const QString DYVJYR_FORCE_ALL = QStringLiteral("FORCEALL=YES");
static const QString DYVJYR_OPTIONAL_WMI = QStringLiteral("USEWMI=YES");
static const QString DYVJYR_OPTIONAL_AMS = QStringLiteral("USEAMS=YES");
static const QString DYVJYR_OPTIONAL_NOMGMT = QStringLiteral("NOMGMT=YES");
static const QString DYVJYR_REBOOT_ALWAYS = QStringLiteral("REBOOTALLOWED=YES");
static const QString DYVJYR_REBOOT_MSG = QStringLiteral("REBOOTMESSAGE=");
static const QString DYVJYR_REBOOT_DELAY = QStringLiteral("REBOOTDELAY=");

// ---- the update engine's distribution files ----
// Paths are relative to the engine's location on the baseline server; bare names are entries
// of the local engine folder.
static const QStringList dyvjyrFilesList_Linux = {
    QStringLiteral("gatherlogs.sh"), QStringLiteral("dyvapi_en.qm"), QStringLiteral("dyvapi_cn.qm"),
    QStringLiteral("dyvapi_ja.qm"), QStringLiteral("assets/JYRRegistryEN.json"),
    QStringLiteral("masterdependency.xml"), QStringLiteral("jyrlaunch"), QStringLiteral("dyvjyr")};
// Holds the jyr_ and the dyvjyr_ programs together, with their folder prefixes. The two signature
// files lie under assets and not under x64, so one common prefix would not fit this list.
static const QStringList dyvjyrFilesList_Linux_X64 = {
    QStringLiteral("x64/dyvoncfg"), QStringLiteral("x64/libdyvoncfg64.so"),
    QStringLiteral("assets/signature/jyr_linux64.compsig"), QStringLiteral("assets/signature/jyr_linux64.hash"),
    QStringLiteral("x64/DYVAuditLog.dll"), QStringLiteral("x64/jyr_service_x64"),
    QStringLiteral("x64/jyr_migration_x64"), QStringLiteral("x64/jyr_drop_table_x64"),
    QStringLiteral("x64/jyr_bin_x64"), QStringLiteral("x64/dyvjyr_service_x64"),
    QStringLiteral("x64/dyvjyr_migration_x64"), QStringLiteral("x64/dyvjyr_drop_table_x64"),
    QStringLiteral("x64/dyvjyr_bin_x64")};
static const QStringList dyvrestFilesList_X64 = {
    QStringLiteral("x64/rest/vykrest.conf"), QStringLiteral("x64/rest/vykrest_tarv.so"),
    QStringLiteral("x64/rest/redfish.conf"), QStringLiteral("x64/rest/vykrest")};
static const QStringList dyvrestFilesList_X64_validate = {
    QStringLiteral("vykrest_tarv.so"), QStringLiteral("redfish.conf"), QStringLiteral("vykrest")};
// The dyvjyr_ programs of the x64 list by bare name, plus the audit library, which the next list
// names as well.
static const QStringList dyvjyr_X64_Linux = {
    QStringLiteral("DYVAuditLog.dll"), QStringLiteral("dyvjyr_service_x64"), QStringLiteral("dyvjyr_migration_x64"),
    QStringLiteral("dyvjyr_drop_table_x64"), QStringLiteral("dyvjyr_bin_x64")};
// The jyr_ counterpart. It also names dyvoncfg and its library, which the list above does not.
static const QStringList dyvjyr_X64_Linux_debranded = {
    QStringLiteral("dyvoncfg"), QStringLiteral("libdyvoncfg64.so"), QStringLiteral("DYVAuditLog.dll"),
    QStringLiteral("jyr_service_x64"), QStringLiteral("jyr_migration_x64"), QStringLiteral("jyr_drop_table_x64"),
    QStringLiteral("jyr_bin_x64")};
// The x86 pair has the same shape as the x64 pair, but neither of its lists contains dyvoncfg or a
// library for it.
static const QStringList dyvjyr_X86_Linux = {
    QStringLiteral("DYVAuditLog.dll"), QStringLiteral("dyvjyr_service_x86"), QStringLiteral("dyvjyr_migration_x86"),
    QStringLiteral("dyvjyr_drop_table_x86"), QStringLiteral("dyvjyr_bin_x86")};
static const QStringList dyvjyr_X86_Linux_debranded = {
    QStringLiteral("DYVAuditLog.dll"), QStringLiteral("jyr_service_x86"), QStringLiteral("jyr_migration_x86"),
    QStringLiteral("jyr_drop_table_x86"), QStringLiteral("jyr_bin_x86")};
// The Windows counterpart of dyvjyrFiles_Linux, with .bat scripts for the engine's parts. The
// debranded list below keeps the same order and differs in the first four names only.
static const QStringList dyvjyrFiles = {
    QStringLiteral("dyvjyr.bat"), QStringLiteral("dyvjyr_service.bat"), QStringLiteral("dyvjyr_migration.bat"),
    QStringLiteral("dyvjyr_drop_table.bat"), QStringLiteral("gatherlogs.bat"), QStringLiteral("masterdependency.xml"),
    QStringLiteral("dyvapi_en.qm"), QStringLiteral("dyvapi_cn.qm"), QStringLiteral("dyvapi_ja.qm"),
    QStringLiteral("swpackages"), QStringLiteral("cygwin")};
static const QStringList dyvjyrFiles_debranded = {
    QStringLiteral("jyrlaunch.bat"), QStringLiteral("jyr_service.bat"), QStringLiteral("jyr_migration.bat"),
    QStringLiteral("jyr_drop_table.bat"), QStringLiteral("gatherlogs.bat"), QStringLiteral("masterdependency.xml"),
    QStringLiteral("dyvapi_en.qm"), QStringLiteral("dyvapi_cn.qm"), QStringLiteral("dyvapi_ja.qm"),
    QStringLiteral("swpackages"), QStringLiteral("cygwin")};
// Shorter than dyvjyrFilesList_Linux: the registry under assets and the jyrlaunch name are left
// out, so their absence does not show in a check against this list.
static const QStringList dyvjyrFilesList_Linux_bin_validation = {
    QStringLiteral("gatherlogs.sh"), QStringLiteral("dyvapi_en.qm"), QStringLiteral("dyvapi_cn.qm"),
    QStringLiteral("dyvapi_ja.qm"), QStringLiteral("masterdependency.xml"), QStringLiteral("dyvjyr")};
// Same as the list above except for the last entry, where jyrlaunch takes the place of dyvjyr.
static const QStringList dyvjyrFilesList_Linux_bin_validation_debranded = {
    QStringLiteral("gatherlogs.sh"), QStringLiteral("dyvapi_en.qm"), QStringLiteral("dyvapi_cn.qm"),
    QStringLiteral("dyvapi_ja.qm"), QStringLiteral("masterdependency.xml"), QStringLiteral("jyrlaunch")};
// Unlike the validation lists, this one names cygwin and swpackages and leaves out gatherlogs.sh.
static const QStringList dyvjyrFiles_Linux = {
    QStringLiteral("cygwin"), QStringLiteral("swpackages"), QStringLiteral("dyvapi_en.qm"),
    QStringLiteral("dyvapi_cn.qm"), QStringLiteral("dyvapi_ja.qm"), QStringLiteral("masterdependency.xml"),
    QStringLiteral("dyvjyr")};
static const QStringList dyvjyrFiles_Linux_debranded = {
    QStringLiteral("cygwin"), QStringLiteral("swpackages"), QStringLiteral("dyvapi_en.qm"),
    QStringLiteral("dyvapi_cn.qm"), QStringLiteral("dyvapi_ja.qm"), QStringLiteral("masterdependency.xml"),
    QStringLiteral("jyrlaunch")};
// Bare names, to which dyvjyrFilesList adds the folder. Several libraries carry their own version
// in the file name, such as cygcrypto-1.0.0.dll, so replacing the Cygwin files can mean changing
// entries here.
static const QStringList cygwinBin = {
    QStringLiteral("bash.exe"), QStringLiteral("cat.exe"), QStringLiteral("cp.exe"), QStringLiteral("cpio.exe"),
    QStringLiteral("cygwin1.dll"), QStringLiteral("cygintl-8.dll"), QStringLiteral("cygiconv-2.dll"),
    QStringLiteral("cyggcc_s-1.dll"), QStringLiteral("cygz.dll"), QStringLiteral("cygbz2-1.dll"),
    QStringLiteral("cyglzma-5.dll"), QStringLiteral("cygpopt-0.dll"), QStringLiteral("cygmagic-1.dll"),
    QStringLiteral("cygcrypto-1.0.0.dll"), QStringLiteral("cygnss3.dll"), QStringLiteral("cygnspr4.dll"),
    QStringLiteral("cygsqlite3-0.dll"), QStringLiteral("cyglua-5.3.dll"), QStringLiteral("gzip.exe"),
    QStringLiteral("mkdir.exe"), QStringLiteral("rm.exe"), QStringLiteral("rpm.exe"),
    QStringLiteral("rpm2cpio.exe")};
static const QStringList cygwinLib = {
    QStringLiteral("macros"), QStringLiteral("rpmrc"), QStringLiteral("rpmpopt")};
// Built by a lambda that is called on the spot, so the list can be const and still be filled in
// loops. Statics in one source file are initialised from top to bottom: cygwinBin and cygwinLib
// have to stay above this definition, or the loops would read lists that are not yet constructed.
static const QStringList dyvjyrFilesList = [] {
    QStringList files = {
        QStringLiteral("dyvjyr.bat"), QStringLiteral("dyvjyr_service.bat"), QStringLiteral("dyvjyr_migration.bat"),
        QStringLiteral("dyvjyr_drop_table.bat"), QStringLiteral("gatherlogs.bat"),
        QStringLiteral("jyrlaunch.bat"), QStringLiteral("jyr_service.bat"), QStringLiteral("jyr_migration.bat"),
        QStringLiteral("jyr_drop_table.bat"), QStringLiteral("masterdependency.xml"),
        QStringLiteral("dyvapi_en.qm"), QStringLiteral("dyvapi_cn.qm"), QStringLiteral("dyvapi_ja.qm"),
        QStringLiteral("assets/JYRRegistryEN.json")};
    // bash.exe becomes cygwin/bin/bash.exe. With 14 names written out, 23 from cygwinBin and 3
    // from cygwinLib, the finished list has 40 entries.
    for (const QString& name : cygwinBin)
        files << QStringLiteral("cygwin/bin/") + name;
    // The rpm support files go to a folder of their own, so macros becomes cygwin/lib/rpm/macros.
    for (const QString& name : cygwinLib)
        files << QStringLiteral("cygwin/lib/rpm/") + name;
    return files;
}();
// Also the source for dyvjyrFilesList_X64 below: a name added here appears there with its prefix
// as well.
static const QStringList dyvjyr_X64 = {
    QStringLiteral("DYVAuditLog.dll"), QStringLiteral("dyvjyr_service_x64.exe"), QStringLiteral("dyvjyr_migration_x64.exe"),
    QStringLiteral("dyvjyr_drop_table_x64.exe"), QStringLiteral("dyvjyr_bin_x64.exe"), QStringLiteral("dyvoncfg.exe"),
    QStringLiteral("dyvoncfg64.dll")};
// This list feeds no other. The jyr_ names are written again in dyvjyrFilesList_X64, so a new one
// has to be added in both places.
static const QStringList dyvjyr_X64_debranded = {
    QStringLiteral("DYVAuditLog.dll"), QStringLiteral("jyr_service_x64.exe"), QStringLiteral("jyr_migration_x64.exe"),
    QStringLiteral("jyr_drop_table_x64.exe"), QStringLiteral("jyr_bin_x64.exe"), QStringLiteral("dyvoncfg.exe"),
    QStringLiteral("dyvoncfg64.dll")};
static const QStringList dyvjyr_X86 = {
    QStringLiteral("DYVAuditLog.dll"), QStringLiteral("dyvjyr_service_x86.exe"), QStringLiteral("dyvjyr_migration_x86.exe"),
    QStringLiteral("dyvjyr_drop_table_x86.exe"), QStringLiteral("dyvjyr_bin_x86.exe"), QStringLiteral("dyvoncfg.exe"),
    QStringLiteral("dyvoncfg32.dll")};
static const QStringList dyvjyr_X86_debranded = {
    QStringLiteral("DYVAuditLog.dll"), QStringLiteral("jyr_service_x86.exe"), QStringLiteral("jyr_migration_x86.exe"),
    QStringLiteral("jyr_drop_table_x86.exe"), QStringLiteral("jyr_bin_x86.exe"), QStringLiteral("dyvoncfg.exe"),
    QStringLiteral("dyvoncfg32.dll")};
// Seven names come from dyvjyr_X64 and four are added, giving 11 entries, for example
// x64/dyvoncfg.exe. dyvjyr_X64 has to be defined before this point.
static const QStringList dyvjyrFilesList_X64 = [] {
    QStringList files;
    for (const QString& name : dyvjyr_X64)
        files << QStringLiteral("x64/") + name;
    // Only the four jyr_ programs are added. Looping over dyvjyr_X64_debranded would list the
    // audit library and the two dyvoncfg files a second time.
    for (const QString& name : {QStringLiteral("jyr_bin_x64.exe"), QStringLiteral("jyr_service_x64.exe"),
                                QStringLiteral("jyr_migration_x64.exe"), QStringLiteral("jyr_drop_table_x64.exe")})
        files << QStringLiteral("x64/") + name;
    return files;
}();
// Built in the same way for x86, again with 11 entries; dyvoncfg32.dll comes in through
// dyvjyr_X86.
static const QStringList dyvjyrFilesList_X86 = [] {
    QStringList files;
    for (const QString& name : dyvjyr_X86)
        files << QStringLiteral("x86/") + name;
    for (const QString& name : {QStringLiteral("jyr_bin_x86.exe"), QStringLiteral("jyr_service_x86.exe"),
                                QStringLiteral("jyr_migration_x86.exe"), QStringLiteral("jyr_drop_table_x86.exe")})
        files << QStringLiteral("x86/") + name;
    return files;
}();
// Written out by hand: the four jyr_ and four dyvjyr_ programs of the two bare x86 Linux lists,
// with the shared audit library once, make nine entries. A change to those lists does not reach
// this one.
static const QStringList dyvjyrFilesList_Linux_X86 = {
    QStringLiteral("x86/DYVAuditLog.dll"), QStringLiteral("x86/jyr_service_x86"), QStringLiteral("x86/jyr_migration_x86"),
    QStringLiteral("x86/jyr_drop_table_x86"), QStringLiteral("x86/jyr_bin_x86"), QStringLiteral("x86/dyvjyr_service_x86"),
    QStringLiteral("x86/dyvjyr_migration_x86"), QStringLiteral("x86/dyvjyr_drop_table_x86"),
    QStringLiteral("x86/dyvjyr_bin_x86")};

// ---- the command layer ----
static const QString HELP_FILE_NAME = QStringLiteral("../doc/OnDemandHelp.txt");
// A base name without folder or extension.
static const QString EXPORT_CONFIG_DEFAULT_FILE_NAME = QStringLiteral("DYVKytlineConfiguration");

#endif
