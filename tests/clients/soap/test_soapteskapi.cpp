/*
 * Checks the SoapTeskApi client at three levels: alone without a peer, against the fake enclosure
 * manager, and behind the Napi facade with its worker. In the middle group a test installs a
 * handler for an operation, sends a record holding a command code and a result pointer, then
 * compares the result area, the record's outcome fields and the fake's request log. The return
 * value and the record's resultCode are separate outcomes and often differ, so both are checked.
 * Handlers and record fields outlive a single call, which makes the order of steps inside a test
 * matter.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstring>
#include <functional>
#include <memory>

#include "clients/napitestutil.h"
#include "clients/soap/soapteskfixture.h"
#include "enclosurebinding.h"
#include "fakeenclosuremanager.h"
#include "faketls.h"
#include "napi.h"
#include "scopedenv.h"
#include "soapteskapi.h"

using namespace dyvteskService;

namespace {

// Both strings are copied into the soap context because gSOAP serialises the answer after the
// handler has returned. The entry itself holds just the two pointers, so returning it by value is
// cheap and leaves ownership with the context.
dyvtesk__extraData extra(struct soap* soap, const char* name, const char* value)
{
    dyvtesk__extraData entry;
    entry.name = dup(soap, name);
    entry.__item = dup(soap, value);
    return entry;
}

// A short write counts as failure. An empty array still creates the file and succeeds, because 0
// bytes written equals a size of 0, and the checksum test relies on that. The file is closed when
// the local QFile goes out of scope.
bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

} // namespace

// ---- frame without a peer ----

TEST(SoapTeskApiFrame, EndpointsOfConstructorAndLaterHostAreBuiltAlike)
{
    // The port picks the scheme: 80 gives http, the others here give https. Ports 80 and 443 are
    // left out of the URL, while 8443 is written as ":8443". An IPv6 literal is put in brackets, a
    // host that brings its own port ("encl.example:444") gets no second one, and an empty host
    // gives an empty endpoint.
    struct Case {
        const char* host;
        int port;
        const char* endpoint;
    } cases[] = {
        {"10.0.0.5", 443, "https://10.0.0.5/dyvtesk"},
        {"10.0.0.5", 80, "http://10.0.0.5/dyvtesk"},
        {"10.0.0.5", 8443, "https://10.0.0.5:8443/dyvtesk"},
        {"fe80::1", 443, "https://[fe80::1]/dyvtesk"},
        {"encl.example:444", 443, "https://encl.example:444/dyvtesk"},
        {"", 443, ""},
    };
    for (const Case& c : cases) {
        SoapTeskApi client(QString::fromLatin1(c.host), c.port);
        EXPECT_EQ(client.getHostName().toStdString(), c.endpoint) << c.host << ":" << c.port;
        // Starts from a different host on purpose, so a matching endpoint afterwards shows that
        // setTempHost rebuilt it by the same rules as the constructor.
        SoapTeskApi later(QStringLiteral("192.0.2.1"), 443);
        const int result = later.setTempHost(QString::fromLatin1(c.host), c.port);
        // An empty host is refused with 1008, and the endpoint is then not compared, since the
        // table's empty string describes the constructor's result.
        EXPECT_EQ(result, *c.host ? 0 : 1008);
        if (*c.host) {
            EXPECT_EQ(later.getHostName().toStdString(), c.endpoint);
        }
    }
}

TEST(SoapTeskApiFrame, RefusalsOfTheSessionFrame)
{
    // Without an endpoint neither way into a session works: the log-in and the handed-over key
    // both return 67 before any session state exists.
    SoapTeskApi noHost(QString(), 443);
    EXPECT_EQ(noHost.login(QStringLiteral("u"), QStringLiteral("p")), 67);
    EXPECT_EQ(noHost.setSessionSecurityKeyToken("k"), 67);

    // Loopback with nothing listening: the log-out at the end reaches no one.
    SoapTeskApi fresh(QStringLiteral("127.0.0.1"), 1);
    // The order of this block is the test. Before a key is set, session calls return 1007; once
    // "key-1" is stored, anything that would replace the session or its host returns 1004, and the
    // stored key has to be given up first.
    EXPECT_EQ(fresh.logout(), 1007);
    EXPECT_EQ(fresh.sendMessages({}), 1007);
    // Storing a key is enough to count as logged in. Nothing listens on port 1, so this success
    // also shows that the key is not checked with the peer at this point.
    EXPECT_EQ(fresh.setSessionSecurityKeyToken("key-1"), 0);
    EXPECT_TRUE(fresh.isLoggedIn());
    EXPECT_EQ(fresh.getCurrentSessionSecurityKeyToken(), QByteArray("key-1"));
    EXPECT_EQ(fresh.setSessionSecurityKeyToken("key-2"), 1004);
    EXPECT_EQ(fresh.login(QStringLiteral("u"), QStringLiteral("p")), 1004);
    EXPECT_EQ(fresh.setTempHost(QStringLiteral("192.0.2.9"), 8443), 1004);
    // The refused host change still shows up in getPortNumber, which now reports 8443, while the
    // endpoint keeps port 1. The endpoint string is therefore the one that tells where requests
    // go.
    EXPECT_EQ(fresh.getPortNumber(), 8443);
    EXPECT_EQ(fresh.getHostName(), QStringLiteral("https://127.0.0.1:1/dyvtesk"));
    // The same empty list returned 1007 above. With a session present there is nothing to send,
    // and that counts as success.
    EXPECT_EQ(fresh.sendMessages({}), 0);
}

TEST(SoapTeskApiFrame, PlainHttpIsRefusedUnlessAllowed)
{
    // Blanks the switch for this test's scope, so a value set in the surrounding environment
    // cannot let the log-in through.
    CScopedEnv allow("KYTESXI_TESK_ALLOW_HTTP", QByteArray());
    // Port 80 makes the endpoint plain http, which is what triggers the refusal with 1009.
    SoapTeskApi client(QStringLiteral("127.0.0.1"), 80);
    EXPECT_EQ(client.login(QStringLiteral("u"), QStringLiteral("p")), 1009);
    EXPECT_FALSE(client.getLastErrorMessage().isEmpty());
}

TEST(SoapTeskApiFrame, ReadSoapDataKnowsItsCodes)
{
    SoapTeskApi client(QStringLiteral("192.0.2.1"), 443);
    // initData hands out the client's own record, the one readSoapData writes its outcome to. The
    // pointer stays usable across the calls below, so the test can reset and reread it.
    teskCommonDataRecord* current = client.initData();
    for (int code : {5, 11}) {
        // Cleared on each pass, otherwise the text and code left by 5 would satisfy the checks for
        // 11.
        current->errorText.clear();
        current->resultCode = 0;
        // The return value is 0 even for an unknown code; the refusal is visible in the record
        // alone, as text and resultCode 1004.
        EXPECT_EQ(client.readSoapData(code, nullptr), 0);
        EXPECT_EQ(current->errorText, "Unknown SOAP Command");
        EXPECT_EQ(current->resultCode, 1004);
    }
    current->errorText = "kept";
    current->resultCode = 7;
    // Code 12 is accepted without doing anything to the outcome, so the values planted above have
    // to survive. This separates a code that is known but empty from the unknown ones in the loop.
    EXPECT_EQ(client.readSoapData(12, nullptr), 0);
    EXPECT_EQ(current->errorText, "kept");
    EXPECT_EQ(current->resultCode, 7);
}

TEST(SoapTeskApiFrame, FileChecksum)
{
    QTemporaryDir dir;
    const QString abc = dir.filePath(QStringLiteral("abc"));
    const QString empty = dir.filePath(QStringLiteral("empty"));
    ASSERT_TRUE(writeFile(abc, "abc"));
    ASSERT_TRUE(writeFile(empty, QByteArray()));
    EXPECT_EQ(SoapTeskApi::fileCrc32(QFile::encodeName(abc).constData()), 3403398717u);
    // An empty file and a missing file both give 0, so the checksum alone cannot tell a caller
    // whether the file could be read.
    EXPECT_EQ(SoapTeskApi::fileCrc32(QFile::encodeName(empty).constData()), 0u);
    EXPECT_EQ(SoapTeskApi::fileCrc32(QFile::encodeName(dir.filePath(QStringLiteral("missing"))).constData()), 0u);
}

TEST(SoapTeskApiFrame, UploadReadCallbackReportsProgressOfTheBlockBefore)
{
    QTemporaryDir dir;
    // Kept as a named, non-const array because the open callback takes the path through gSOAP's
    // untyped, writable handle argument, and data() has to stay valid during the call.
    QByteArray path = QFile::encodeName(dir.filePath(QStringLiteral("fw.bin")));
    ASSERT_TRUE(writeFile(QString::fromLocal8Bit(path), QByteArray(1000, 'x')));
    SoapTeskApi client(QStringLiteral("192.0.2.1"), 443);
    teskCommonDataRecord* record = client.initData();
    // The callbacks are static and receive just the soap context, yet they update this client's
    // record; the context is their way back to the client. What open returns is the handle that
    // read and close expect, no longer the path.
    void* handle = SoapTeskApi::dyvteskReadOpen(client.context(), path.data(), nullptr, nullptr, nullptr);
    ASSERT_NE(handle, nullptr);
    char buffer[4096];
    // The buffer is larger than the file, so one call returns all 1000 bytes and there is no
    // second block.
    EXPECT_EQ(SoapTeskApi::dyvteskRead(client.context(), handle, buffer, sizeof buffer), 1000u);
    SoapTeskApi::dyvteskReadClose(client.context(), handle);
    // The 1000 bytes just returned are not yet in bytesSent, which counts what went before this
    // block, while percentDone already stands at 100. A progress display should not derive one
    // from the other.
    EXPECT_EQ(record->bytesSent, 0);
    EXPECT_EQ(record->percentDone, 100);
}

TEST(SoapTeskApiFrame, AttachmentNamesFromThePeerStayInTheDownloadFolder)
{
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("downloads"));
    ASSERT_TRUE(QDir().mkpath(folder));
    SoapTeskApi client(QStringLiteral("192.0.2.1"), 443);
    struct soap* soap = client.context();

    // No folder given: nothing is written anywhere.
    EXPECT_EQ(SoapTeskApi::dyvteskWriteOpen(soap, nullptr, nullptr, soap_dime_option(soap, 0, "../evil")), nullptr);
    // From here on a target folder exists, so the null results that follow come from the names and
    // no longer from a missing folder.
    client.setDownloadFolder(folder);
    // Without DIME options there is no name to use, and the attachment is refused instead of being
    // given an invented one.
    EXPECT_EQ(SoapTeskApi::dyvteskWriteOpen(soap, nullptr, nullptr, nullptr), nullptr);
    // The name is reduced to its last path component. ".." is no file name, and "a/" has nothing
    // after the slash, so both are refused.
    EXPECT_EQ(SoapTeskApi::dyvteskWriteOpen(soap, nullptr, nullptr, soap_dime_option(soap, 0, "..")), nullptr);
    EXPECT_EQ(SoapTeskApi::dyvteskWriteOpen(soap, nullptr, nullptr, soap_dime_option(soap, 0, "a/")), nullptr);

    // The same reduction turns "../evil" into "evil", which is acceptable and lands inside the
    // folder. The checks below look in both places: absent from the parent directory, present in
    // downloads.
    void* handle = SoapTeskApi::dyvteskWriteOpen(soap, nullptr, nullptr, soap_dime_option(soap, 0, "../evil"));
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(SoapTeskApi::dyvteskWrite(soap, handle, "data", 4), 0);
    // Closed before the file is read back, so that the content check sees the complete data.
    SoapTeskApi::dyvteskWriteClose(soap, handle);
    EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("evil"))));
    QFile written(QDir(folder).filePath(QStringLiteral("evil")));
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_EQ(written.readAll(), QByteArray("data"));
    // The downloaded file must be readable neither by its group nor by others, whatever the umask
    // of the process running the tests.
    EXPECT_EQ(written.permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
    // A second attachment of the same name never replaces the first.
    EXPECT_EQ(SoapTeskApi::dyvteskWriteOpen(soap, nullptr, nullptr, soap_dime_option(soap, 0, "/etc/evil")), nullptr);
}

TEST(SoapTeskApiFrame, CredentialsAreWiped)
{
    bladeMpCredentialsRecord credentials{"root", "hunter2"};
    SoapTeskApi::wipe(credentials);
    // Clearing both fields is the part that can be observed here; the test makes no statement
    // about the memory the strings used before.
    EXPECT_TRUE(credentials.username.empty());
    EXPECT_TRUE(credentials.password.empty());
}

// ---- against the fake enclosure manager ----

TEST_F(SoapTeskApiTest, LogInStoresTheKeyAndLaterCallsCarryIt)
{
    // Fetched before the log-in because the client's own record is where the error text of a
    // failed log-in ends up.
    teskCommonDataRecord* own = m_client->initData();
    ASSERT_EQ(m_client->login(QStringLiteral("admin"), QStringLiteral("secret")), 0) << own->errorText;
    EXPECT_TRUE(m_client->isLoggedIn());
    EXPECT_EQ(m_client->getCurrentSessionSecurityKeyToken(), QByteArray(CFakeEnclosureManager::kSessionKey));

    std::vector<CFakeEnclosureManager::Request> requests = m_fake.requests();
    // A log-in takes three requests: userLogIn, which cannot carry a header because no key exists
    // yet, and two follow-ups that already use the key from its answer.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].operation, "userLogIn");
    EXPECT_FALSE(requests[0].hasSessionHeader);
    for (size_t i : {1u, 2u}) {
        EXPECT_TRUE(requests[i].hasSessionHeader) << requests[i].operation;
        EXPECT_EQ(requests[i].sessionKey, CFakeEnclosureManager::kSessionKey);
    }
    // The last follow-up asks about bay 2, the same number that TESK_GET_TESK_ID reports further
    // down.
    EXPECT_EQ(requests[2].detail, "bay=2");

    // Every later command names the session, also after answers without a header; the
    // identity reads never do.
    m_fake.clearRequests();
    std::string rack;
    EXPECT_EQ(send(TESK_GET_RACK_NAME, &rack), 0);
    // Sent twice on purpose: the first answer brings no session header, and the second request
    // must still carry the stored key instead of an emptied one.
    EXPECT_EQ(send(TESK_GET_RACK_NAME, &rack), 0);
    teskInfoRecord info;
    EXPECT_EQ(send(TESK_GET_TESK_INFO, &info), 0);
    int bay = 0;
    EXPECT_EQ(send(TESK_GET_TESK_ID, &bay), 0);
    EXPECT_EQ(bay, 2);
    requests = m_fake.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_TRUE(requests[0].hasSessionHeader);
    EXPECT_TRUE(requests[1].hasSessionHeader);
    EXPECT_EQ(requests[1].sessionKey, CFakeEnclosureManager::kSessionKey);
    EXPECT_FALSE(requests[2].hasSessionHeader);
    EXPECT_FALSE(requests[3].hasSessionHeader);

    // A second log-in is refused without a request.
    m_fake.clearRequests();
    // Refused locally with 1004, as the empty request log shows. The existing session stays
    // usable, and the log-out below still succeeds with it.
    EXPECT_EQ(m_client->login(QStringLiteral("admin"), QStringLiteral("secret")), 1004);
    EXPECT_TRUE(m_fake.requests().empty());

    EXPECT_EQ(m_client->logout(), 0);
    EXPECT_FALSE(m_client->isLoggedIn());
    EXPECT_TRUE(m_client->getCurrentSessionSecurityKeyToken().isEmpty());
    // The key is gone locally, and the peer has been told as well: the log-out is the last
    // operation it saw.
    EXPECT_EQ(m_fake.operations().back(), "userLogOut");
}

TEST_F(SoapTeskApiTest, NotLoggedInCommandsUseTheRecordsKey)
{
    teskStatusRecord status;
    // With no log-in, the key comes from the record. An empty key still produces a session header
    // with empty content, so the peer sees a header in both cases and only its value changes.
    m_record.sessionKey.clear();
    EXPECT_EQ(send(TESK_GET_TESK_STATUS, &status), 0);
    m_record.sessionKey = "caller-key";
    EXPECT_EQ(send(TESK_GET_TESK_STATUS, &status), 0);
    const std::vector<CFakeEnclosureManager::Request> requests = m_fake.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[0].hasSessionHeader);
    EXPECT_EQ(requests[0].sessionKey, "");
    EXPECT_EQ(requests[1].sessionKey, "caller-key");
    // No handler is set here, so this is the fake's built-in status answer; it shows that the
    // result area was filled, not just that the call returned 0.
    EXPECT_EQ(status.teskRole, 1);
}

TEST_F(SoapTeskApiTest, FailedLogInLeavesNoSessionOnEitherSide)
{
    // Lets userLogIn succeed and fails a follow-up request, so the log-in breaks off when the peer
    // already holds an open session.
    m_fake.setHandler("getTeskStatus", [](struct soap* soap, void*) {
        soap_sender_fault(soap, "busy", nullptr);
        // Makes gSOAP create the fault's detail element. It has to come before the assignment
        // below, which dereferences that element to attach the typed fault.
        soap_faultdetail(soap);
        _dyvtesk__teskFault* fault = soap_new__dyvtesk__teskFault(soap);
        // This number, 2001, is what login returns. The "17" in errorCodeText is a decoy that must
        // not be taken for the code.
        fault->errorCode = 2001;
        fault->errorText = soap_strdup(soap, "status unavailable");
        fault->errorCodeText = soap_strdup(soap, "17");
        soap->fault->SOAP_ENV__Detail->dyvtesk__teskFault = fault;
        return SOAP_FAULT;
    });
    EXPECT_EQ(m_client->login(QStringLiteral("admin"), QStringLiteral("secret")), 2001)
        << m_client->getLastErrorMessage().toStdString();
    EXPECT_FALSE(m_client->isLoggedIn());
    EXPECT_TRUE(m_client->getCurrentSessionSecurityKeyToken().isEmpty());
    // The session the log-in opened is closed again.
    EXPECT_EQ(m_fake.operations().back(), "userLogOut");

    SoapTeskApi denied(QStringLiteral("127.0.0.1"), m_fake.port());
    EXPECT_NE(denied.login(QStringLiteral("admin"), QStringLiteral("wrong")), 0);
    EXPECT_FALSE(denied.isLoggedIn());
}

TEST_F(SoapTeskApiTest, FaultsMapToTheirCodes)
{
    logIn();
    std::string rack = "before";
    m_fake.failWithEmptyDetail("getRackName");
    // Three outcomes are at work: the call returns 1010, the record gets 1007 with its text, and
    // the caller's result area keeps "before". A failed command must not write to the result.
    EXPECT_EQ(send(TESK_GET_RACK_NAME, &rack), 1010);
    EXPECT_EQ(m_record.errorText, "SOAP Connection Failed");
    EXPECT_EQ(m_record.resultCode, 1007);
    EXPECT_EQ(rack, "before");

    // Here the fault does carry a detail, but not one of the service's own type. It maps to 1011
    // with resultCode 1013, unlike the empty detail above.
    m_fake.setHandler("getRackName", [](struct soap* soap, void*) {
        soap_sender_fault(soap, "raw", "<other>text</other>");
        return SOAP_FAULT;
    });
    EXPECT_EQ(send(TESK_GET_RACK_NAME, &rack), 1011);
    EXPECT_EQ(m_record.resultCode, 1013);

    // An outcome-untouched command after a failure leaves the failure in the record.
    m_fake.failWithEmptyDetail("getRackName");
    (void)send(TESK_GET_RACK_NAME, &rack);
    bladeMpInfoRecord mp;
    // Success does not imply an empty errorText: this command returns 0 and leaves the earlier
    // failure text, whereas the rack name command clears it. Callers have to go by the return
    // value.
    EXPECT_EQ(send(TESK_GET_BLADE_MP_INFO, &mp), 0);
    EXPECT_EQ(m_record.errorText, "SOAP Connection Failed");
}

TEST_F(SoapTeskApiTest, UploadChecksTheChecksum)
{
    logIn();
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("fw.bin"));
    QByteArray bytes;
    // Fills the file with a repeating pattern of differing bytes; the conversion to char keeps the
    // low eight bits, so i = 37 gives 259 and is stored as 3. The size makes it more than a
    // trivial transfer.
    for (int i = 0; i < 50000; ++i)
        bytes.append(char(i * 7));
    ASSERT_TRUE(writeFile(path, bytes));
    m_record.uploadFilePath = path.toStdString();
    m_record.uploadFileType = 0;
    // The upload takes no result pointer. Its input path and all its outputs, namely token, size,
    // checksum and progress flag, live in the record itself.
    EXPECT_EQ(send(TESK_UPLOAD_FILE), 0);
    EXPECT_EQ(m_record.fileToken, "token-7");
    EXPECT_FALSE(m_record.transferInProgress);
    EXPECT_EQ(m_record.fileSize, 50000);
    // The local checksum has to be the one fileCrc32 gives for the same file, since it is compared
    // with the value in the peer's answer.
    EXPECT_EQ(m_record.localCrc32, SoapTeskApi::fileCrc32(QFile::encodeName(path).constData()));
    EXPECT_EQ(m_fake.requests().back().detail, "type=0 size=50000");

    // The peer reports success but a checksum that does not belong to this file, so the client has
    // to detect the mismatch itself.
    m_fake.setHandler("uploadFile", [](struct soap* soap, void* response) {
        static_cast<dyvtesk__uploadFileResponse*>(response)->crc32 = soap_strdup(soap, "12345");
        static_cast<dyvtesk__uploadFileResponse*>(response)->teskFileToken = soap_strdup(soap, "token-8");
        return SOAP_OK;
    });
    // A marker: the answer offers "token-8", and after the mismatch the record must still say
    // "kept", so that a token for a damaged upload is never handed on.
    m_record.fileToken = "kept";
    EXPECT_EQ(send(TESK_UPLOAD_FILE), 1011);
    EXPECT_EQ(m_record.errorText, "File Transferred with CRC error");
    EXPECT_EQ(m_record.resultCode, 1011);
    // After a checksum error the flag stays set, in contrast to the successful upload. It is
    // therefore no sign that bytes are still moving.
    EXPECT_TRUE(m_record.transferInProgress);
    EXPECT_EQ(m_record.fileToken, "kept");

    m_record.uploadFilePath = dir.filePath(QStringLiteral("missing")).toStdString();
    // The handler with the wrong checksum is still installed, yet the code is 1010 and not 1011: a
    // missing file is noticed before any checksum can be compared. The text ends with the path as
    // the record gave it.
    EXPECT_EQ(send(TESK_UPLOAD_FILE), 1010);
    EXPECT_EQ(m_record.errorText, "Unable to get firmware file info : " + m_record.uploadFilePath);
}

// One command against a canned answer: set the answer, run the code, check the result area.
struct CommandCase {
    const char* name;
    // Runs first and prepares the fake. It may do nothing when the fake's built-in answers are
    // enough.
    std::function<void(CFakeEnclosureManager&)> answer;
    // Gets the fake as well, so that a case can read the request log or swap a handler between two
    // sends.
    std::function<void(SoapTeskApi&, teskCommonDataRecord&, CFakeEnclosureManager&)> runAndCheck;
};

// Runs the table in order against one logged-in client and one fake. The record is renewed for
// each case, but handlers are not removed, so an answer installed by one case stays in force for
// the later ones unless they replace it. A case that needs a built-in answer has to come before
// any case that overrides the same operation.
TEST_F(SoapTeskApiTest, CommandsWithCannedAnswers)
{
    logIn();
    const CommandCase cases[] = {
        {"rack name",
         [](CFakeEnclosureManager& f) {
             f.setHandler("getRackName", [](struct soap* s, void* r) {
                 static_cast<dyvtesk__getRackNameResponse*>(r)->rackName = dup(s, "Rack-1");
                 return SOAP_OK;
             });
         },
         [](SoapTeskApi& c, teskCommonDataRecord& rec, CFakeEnclosureManager&) {
             std::string rack;
             rec.command = TESK_GET_RACK_NAME;
             rec.result = &rack;
             // Planted to show that a successful rack name call clears old error text instead of
             // leaving it.
             rec.errorText = "old";
             EXPECT_EQ(c.sendMessage(&rec), 0);
             EXPECT_EQ(rack, "Rack-1");
             EXPECT_EQ(rec.errorText, "");
         }},
        {"fips off sets false, on sets true, absent gives 4172",
         [](CFakeEnclosureManager& f) {
             static int round = 0;
             // A static is initialised just once per process, so it is set back here for the case
             // where the test is repeated. Being static, it can be used by the handler without a
             // capture.
             round = 0;
             f.setHandler("getEnclosureNetworkInfo", [](struct soap* s, void* r) {
                 auto* out = static_cast<dyvtesk__getEnclosureNetworkInfoResponse*>(r);
                 // Three answers in turn. The first lists FIPS-OFF and then FIPS-ON and must end
                 // as false, so the later entry does not override the earlier one. The second has
                 // FIPS-ON alone, and the third has no extra data at all.
                 if (round == 0)
                     out->extraData = {extra(s, "Other", "x"), extra(s, "FipsMode", "FIPS-OFF"),
                                       extra(s, "FipsMode", "FIPS-ON")};
                 else if (round == 1)
                     out->extraData = {extra(s, "FipsMode", "FIPS-ON")};
                 ++round;
                 return SOAP_OK;
             });
         },
         [](SoapTeskApi& c, teskCommonDataRecord& rec, CFakeEnclosureManager&) {
             // Starts as true so that the first answer has to change it; a call that wrote nothing
             // would fail the check.
             bool fips = true;
             rec.command = TESK_GET_FIPS_MODE;
             rec.result = &fips;
             EXPECT_EQ(c.sendMessage(&rec), 0);
             EXPECT_FALSE(fips);
             EXPECT_EQ(rec.resultCode, 0);
             EXPECT_EQ(c.sendMessage(&rec), 0);
             EXPECT_TRUE(fips);
             // The missing entry is not a failed call: sendMessage returns 0 and only resultCode,
             // 4172, tells that the mode is unknown.
             EXPECT_EQ(c.sendMessage(&rec), 0);
             EXPECT_EQ(rec.resultCode, 4172);
         }},
        {"solutions identifier",
         [](CFakeEnclosureManager& f) {
             static const char* ids[] = {"10010A0Cff", "20010A0C05", "0F01020304"};
             static int round = 0;
             round = 0;
             f.setHandler("getSolutionsId", [](struct soap* s, void* r) {
                 // The index moves on with each request and wraps at three, so it stays inside the
                 // array however often the operation is called.
                 static_cast<dyvtesk__getSolutionsIdResponse*>(r)->solutionsID = dup(s, ids[round++ % 3]);
                 return SOAP_OK;
             });
         },
         [](SoapTeskApi& c, teskCommonDataRecord& rec, CFakeEnclosureManager&) {
             solutionsIdRecord id;
             rec.command = TESK_GET_SOLUTIONS_ID;
             rec.result = &id;
             EXPECT_EQ(c.sendMessage(&rec), 0);
             EXPECT_TRUE(id.valid);
             EXPECT_EQ(id.first + "," + id.second + "," + id.third + "," + id.fourth, "1,a,c,0");
             EXPECT_EQ(c.sendMessage(&rec), 0);
             EXPECT_EQ(id.fourth, "5");
             // Filled beforehand to show what a rejected identifier does: valid turns false while
             // the old text, "p", stays. The text fields therefore mean something only when valid
             // is true.
             solutionsIdRecord untouched{true, "p", "q", "r", "s"};
             rec.result = &untouched;
             EXPECT_EQ(c.sendMessage(&rec), 0);
             EXPECT_FALSE(untouched.valid);
             EXPECT_EQ(untouched.first, "p");
         }},
        {"firmware managed, key in capitals, value in lower case",
         [](CFakeEnclosureManager& f) {
             f.setHandler("getVariableList", [](struct soap*, void* r) {
                 // The wanted variable is second in the list and in capitals, so the search has to
                 // go past the first entry and ignore case.
                 static_cast<dyvtesk__getVariableListResponse*>(r)->variableKey = {"other", "FIRMWAREMANAGED"};
                 return SOAP_OK;
             });
             f.setHandler("getVariable", [](struct soap* s, void* r) {
                 static_cast<dyvtesk__getVariableResponse*>(r)->variableValue = dup(s, "true");
                 return SOAP_OK;
             });
         },
         [](SoapTeskApi& c, teskCommonDataRecord& rec, CFakeEnclosureManager& f) {
             firmwareManagedRecord managed;
             rec.command = TESK_GET_FIRMWARE_MANAGED;
             rec.result = &managed;
             EXPECT_EQ(c.sendMessage(&rec), 0);
             EXPECT_TRUE(managed.firmwareManaged);
             // The handler answers "true" whatever variable is asked for, so the version reads
             // "true" as well. The request log confirms that the last question was really for
             // qomVersion.
             EXPECT_EQ(managed.qomVersion, "true");
             EXPECT_EQ(f.requests().back().detail, "qomVersion");
             // An answer without entries, sent with the same record. It is an error of its own,
             // 1017 with a text, and not simply "not managed".
             f.setHandler("getVariableList", [](struct soap*, void*) { return SOAP_OK; });
             EXPECT_EQ(c.sendMessage(&rec), 1017);
             EXPECT_EQ(rec.errorText, "Variable list is empty");
         }},
        {"blade NIC filter and firmware versions kept",
         [](CFakeEnclosureManager& f) {
             f.setHandler("getBladeInfo", [](struct soap* s, void* r) {
                 auto* out = static_cast<dyvtesk__getBladeInfoResponse*>(r);
                 out->bladeInfo = soap_new_dyvtesk__bladeInfo(s);
                 // Differs from the requested bay 5, which shows that the record takes the bay
                 // from the answer. A value of 200 would also turn negative if it passed through a
                 // signed byte.
                 out->bladeInfo->bayNumber = 200;
                 out->bladeInfo->name = dup(s, "blade");
                 dyvtesk__bladeNicInfo a, b, c, d;
                 a.port = dup(s, "NIC 1");
                 a.macAddress = dup(s, "aa");
                 b.port = dup(s, "iLO");
                 c.port = dup(s, "NIC 2");
                 c.macAddress = dup(s, "cc");
                 d.port = dup(s, "nic 3");
                 // Four ports go in and two come out. "iLO" and the lower-case "nic 3" are
                 // dropped, so the filter is case-sensitive, and "NIC 2" moves up to index 1
                 // without leaving a gap.
                 out->bladeInfo->nics = {a, b, c, d};
                 return SOAP_OK;
             });
         },
         [](SoapTeskApi& c, teskCommonDataRecord& rec, CFakeEnclosureManager& f) {
             bladeInfoRecord blade;
             // Put there before the call. The blade answer has no firmware list, and the one
             // existing entry must survive.
             blade.fwVersions.append({1, "v", 0});
             rec.command = TESK_GET_BLADE_INFO;
             rec.bayNumber = 5;
             rec.result = &blade;
             EXPECT_EQ(c.sendMessage(&rec), 0);
             EXPECT_EQ(f.requests().back().detail, "bay=5");
             EXPECT_EQ(blade.bayNumber, 200);
             ASSERT_EQ(blade.nics.nicCount, 2);
             EXPECT_EQ(blade.nics.nics[0].port, "NIC 1");
             EXPECT_EQ(blade.nics.nics[1].macAddress, "cc");
             EXPECT_EQ(blade.fwVersions.size(), 1);
         }},
        {"blade array appends",
         [](CFakeEnclosureManager& f) {
             f.setHandler("getBladeInfoArray", [](struct soap* s, void* r) {
                 auto* out = static_cast<dyvtesk__getBladeInfoArrayResponse*>(r);
                 dyvtesk__bladeInfo one;
                 one.bayNumber = 1;
                 one.width = 2;
                 dyvtesk__fwVersionEx v;
                 v.version = dup(s, "2.1");
                 v.mismatch = 1;
                 one.fwVersionExArray = {v};
                 dyvtesk__bladeInfo two;
                 two.bayNumber = 3;
                 out->bladeInfo = {one, two};
                 return SOAP_OK;
             });
         },
         [](SoapTeskApi& c, teskCommonDataRecord& rec, CFakeEnclosureManager& f) {
             // The three entries already present must stay, as results are appended: 3 + 2 gives
             // 5, with the new blades at indexes 3 and 4. A caller who wants just the new blades
             // has to pass an empty list.
             QList<bladeInfoRecord> list{bladeInfoRecord(), bladeInfoRecord(), bladeInfoRecord()};
             const unsigned char bays[] = {1, 3};
             rec.command = TESK_GET_BLADE_INFO_ARRAY;
             rec.bays = bays;
             // The count goes along separately because the array does not carry its own length;
             // the request log shows both bays being sent.
             rec.bayCount = 2;
             rec.result = &list;
             EXPECT_EQ(c.sendMessage(&rec), 0);
             EXPECT_EQ(f.requests().back().detail, "bays=1,3,");
             ASSERT_EQ(list.size(), 5);
             EXPECT_EQ(list[3].width, 2);
             // value(0) gives a default entry when the list is empty, so a missing version fails
             // the comparison instead of stopping the program.
             EXPECT_EQ(list[3].fwVersions.value(0).version, "2.1");
             EXPECT_EQ(list[4].bayNumber, 3);
         }},
        {"management processor version skips ERROR",
         [](CFakeEnclosureManager& f) {
             f.setHandler("getBladeMpInfo", [](struct soap* s, void* r) {
                 auto* out = static_cast<dyvtesk__getBladeMpInfoResponse*>(r);
                 out->bladeMpInfo = soap_new_dyvtesk__bladeMpInfo(s);
                 out->bladeMpInfo->ipAddress = dup(s, "10.1.1.1");
                 // The usable version sits between two ERROR entries. Taking either the first or
                 // the last entry would give "ERROR"; skipping that word gives "1.7".
                 out->bladeMpInfo->extraData = {extra(s, "picFwVersion", "ERROR"), extra(s, "picFwVersion", "1.7"),
                                                extra(s, "picFwVersion", "ERROR")};
                 return SOAP_OK;
             });
         },
         [](SoapTeskApi& c, teskCommonDataRecord& rec, CFakeEnclosureManager&) {
             bladeMpInfoRecord mp;
             rec.command = TESK_GET_BLADE_MP_INFO;
             rec.result = &mp;
             EXPECT_EQ(c.sendMessage(&rec), 0);
             EXPECT_EQ(mp.ipAddress, "10.1.1.1");
             EXPECT_EQ(mp.picFwVersion, "1.7");
         }},
        {"mezzanine devices declared without a list",
         [](CFakeEnclosureManager& f) {
             f.setHandler("getBladeMezzDevInfoEx", [](struct soap*, void* r) {
                 // Announces two devices but supplies no list. The record repeats the count and
                 // has no devices, so deviceCount must not be used as the bound for a loop over
                 // devices.
                 static_cast<dyvtesk__getBladeMezzDevInfoExResponse*>(r)->mezzDevCount = 2;
                 return SOAP_OK;
             });
         },
         [](SoapTeskApi& c, teskCommonDataRecord& rec, CFakeEnclosureManager&) {
             bladeMezzDevInfoExRecord mezz;
             rec.command = TESK_GET_BLADE_MEZZ_DEV_INFO;
             rec.result = &mezz;
             EXPECT_EQ(c.sendMessage(&rec), 0);
             EXPECT_EQ(mezz.deviceCount, 2);
             EXPECT_TRUE(mezz.devices.isEmpty());
         }},
        {"interconnect devices: empty bays skipped, types from names",
         [](CFakeEnclosureManager& f) {
             f.setHandler("getInterconnectTrayInfoArray", [](struct soap* s, void* r) {
                 auto* out = static_cast<dyvtesk__getInterconnectTrayInfoArrayResponse*>(r);
                 // Five bays numbered from 1, of which bays 2 and 4 have type 0 and count as
                 // empty. That leaves bays 1, 3 and 5 as devices 0, 1 and 2.
                 const struct {
                     int type;
                     const char* name;
                 } trays[] = {{1, "x fabric switch"}, {0, ""}, {6, "Disk box"}, {0, ""}, {1, "OL SAN Switch"}};
                 unsigned char bay = 1;
                 for (const auto& t : trays) {
                     dyvtesk__interconnectTrayInfo info;
                     info.bayNumber = bay++;
                     info.interconnectTrayType = t.type;
                     info.name = dup(s, t.name);
                     info.extraData = {extra(s, "swmFWVersion", "1"), extra(s, "swmFWVersion", "2")};
                     out->interconnectTrayInfo.push_back(info);
                 }
                 return SOAP_OK;
             });
         },
         [](SoapTeskApi& c, teskCommonDataRecord& rec, CFakeEnclosureManager& f) {
             interconnectDeviceArrayRecord devices;
             rec.command = TESK_GET_INTERCONNECT_DEVICES;
             rec.result = &devices;
             EXPECT_EQ(c.sendMessage(&rec), 0);
             // The record names no bays, so the client itself asks for all of 1 to 8.
             EXPECT_EQ(f.requests().back().detail, "bays=1,2,3,4,5,6,7,8,");
             ASSERT_EQ(devices.deviceCount, 3);
             // Trays of the same type 1 end up with different device types because of their names:
             // "x fabric switch" becomes FCSWITCH and "OL SAN Switch" becomes OLDEV. Type 6
             // becomes SAS.
             EXPECT_EQ(devices.devices[0].deviceType, "FCSWITCH");
             EXPECT_EQ(devices.devices[1].bayNumber, 3);
             EXPECT_EQ(devices.devices[1].deviceType, "SAS");
             EXPECT_EQ(devices.devices[2].deviceType, "OLDEV");
             // With two swmFWVersion entries, the later one wins.
             EXPECT_EQ(devices.devices[2].swmFWVersion, "2");
             interconnectTrayArrayRecord trays;
             // Reuses the same canned answer. This command also drops the empty bays, but it keeps
             // the peer's numeric type, 6, instead of turning it into a name.
             rec.command = TESK_GET_INTERCONNECT_TRAYS;
             rec.result = &trays;
             EXPECT_EQ(c.sendMessage(&rec), 0);
             EXPECT_EQ(trays.trayCount, 3);
             EXPECT_EQ(trays.trays[1].trayType, 6);
         }},
        {"system log never reads past the contents",
         [](CFakeEnclosureManager& f) {
             f.setHandler("getTeskSyslog", [](struct soap* s, void* r) {
                 auto* out = static_cast<dyvtesk__getTeskSyslogResponse*>(r);
                 out->logContents = dup(s, "boot ok");
                 // The stated length of 5000 is far beyond the 7 characters of the contents. The
                 // copy must be bounded by the real text, otherwise it would run past the string.
                 out->syslogStrlen = 5000;
                 return SOAP_OK;
             });
         },
         [](SoapTeskApi& c, teskCommonDataRecord& rec, CFakeEnclosureManager&) {
             std::string log;
             rec.command = TESK_GET_SYSLOG;
             // This command delivers through syslogTarget; result stays null.
             rec.syslogTarget = &log;
             EXPECT_EQ(c.sendMessage(&rec), 0);
             EXPECT_EQ(log, "boot ok");
         }},
        {"enclosure-manager info keeps the last Build",
         [](CFakeEnclosureManager& f) {
             f.setHandler("getTeskInfo", [](struct soap* s, void* r) {
                 auto* out = static_cast<dyvtesk__getTeskInfoResponse*>(r);
                 out->teskInfo = soap_new_dyvtesk__teskInfo(s);
                 out->teskInfo->mmHeight = -3;
                 out->teskInfo->extraData = {extra(s, "Build", "b1"), extra(s, "Build", "b2")};
                 return SOAP_OK;
             });
         },
         [](SoapTeskApi& c, teskCommonDataRecord& rec, CFakeEnclosureManager&) {
             teskInfoRecord info;
             // The answer does not mention this field, so a value from before the call has to
             // survive.
             info.fwVersionEx = "kept";
             rec.command = TESK_GET_TESK_INFO;
             rec.result = &info;
             EXPECT_EQ(c.sendMessage(&rec), 0);
             // Of two Build entries the later one wins, as with swmFWVersion and unlike FipsMode.
             EXPECT_EQ(info.build, "b2");
             // The height has to stay signed on its way through; an unsigned field would turn -3
             // into a large positive number.
             EXPECT_EQ(info.mmHeight, -3);
             EXPECT_EQ(info.fwVersionEx, "kept");
         }},
        {"unknown and empty codes",
         [](CFakeEnclosureManager&) {},
         [](SoapTeskApi& c, teskCommonDataRecord& rec, CFakeEnclosureManager& f) {
             // Remembered so that the check at the end can show that none of the three codes
             // reached the peer.
             const size_t before = f.requests().size();
             for (int code : {153, 6}) {
                 rec.command = code;
                 rec.errorText.clear();
                 EXPECT_EQ(c.sendMessage(&rec), 0);
                 EXPECT_EQ(rec.errorText, "Unknown SOAP Command");
                 EXPECT_EQ(rec.resultCode, 1004);
             }
             // Unlike 153 and 6, this code is recognised but has no action: it returns 0 and
             // leaves both planted values as they were.
             rec.command = 21;
             rec.errorText = "earlier";
             rec.resultCode = 9;
             EXPECT_EQ(c.sendMessage(&rec), 0);
             EXPECT_EQ(rec.errorText, "earlier");
             EXPECT_EQ(rec.resultCode, 9);
             EXPECT_EQ(f.requests().size(), before);
         }},
        {"firmware update lists and flash forms",
         [](CFakeEnclosureManager&) {},
         [](SoapTeskApi& c, teskCommonDataRecord& rec, CFakeEnclosureManager& f) {
             firmwareUpdateRequestRecord request;
             request.processNonce = 9;
             request.transportPath = "/fw/bundle";
             rec.command = TESK_INIT_FIRMWARE_UPDATE;
             rec.result = &request;
             EXPECT_EQ(c.sendMessage(&rec), 0);
             // Empty target lists are valid and arrive as counts of 0, with the path still sent.
             // The next send reuses the request with three partitions and one unit filled in.
             EXPECT_EQ(f.requests().back().detail, "nonce=9 npars=0 frus=0 path=/fw/bundle");
             // The length is given explicitly because the content is binary and must not depend on
             // a terminating zero.
             request.targetedNpars = QByteArray("\x01\x02\x03", 3);
             request.targetedFrus.append(fwuFruInfo());
             EXPECT_EQ(c.sendMessage(&rec), 0);
             EXPECT_EQ(f.requests().back().detail, "nonce=9 npars=3 frus=1 path=/fw/bundle");
             f.setHandler("initFirmwareUpdate", [](struct soap* s, void* r) {
                 // The SOAP call itself succeeds, and the refusal is just a text in the answer.
                 // The client has to read that field and turn "false" into 1017.
                 static_cast<dyvtesk__initFirmwareUpdateResponse*>(r)->returnCodeOk = dup(s, "false");
                 return SOAP_OK;
             });
             EXPECT_EQ(c.sendMessage(&rec), 1017);
         }},
        {"management-processor credentials",
         [](CFakeEnclosureManager& f) {
             f.setHandler("getBladeMpCredentials", [](struct soap* s, void* r) {
                 static_cast<dyvtesk__getBladeMpCredentialsResponse*>(r)->username = dup(s, "Administrator");
                 static_cast<dyvtesk__getBladeMpCredentialsResponse*>(r)->password = dup(s, "pw-1");
                 return SOAP_OK;
             });
         },
         [](SoapTeskApi& c, teskCommonDataRecord& rec, CFakeEnclosureManager&) {
             bladeMpCredentialsRecord credentials;
             rec.command = TESK_GET_BLADE_MP_CREDENTIALS;
             rec.result = &credentials;
             EXPECT_EQ(c.sendMessage(&rec), 0);
             EXPECT_EQ(credentials.username, "Administrator");
             EXPECT_EQ(credentials.password, "pw-1");
             // The caller owns the credentials once they are delivered, so clearing them after use
             // is its job too.
             SoapTeskApi::wipe(credentials);
         }},
        {"events: subscribe, one event, unsubscribe",
         [](CFakeEnclosureManager& f) {
             f.setHandler("subscribeForEvents", [](struct soap*, void* r) {
                 static_cast<dyvtesk__subscribeForEventsResponse*>(r)->pid = 77;
                 return SOAP_OK;
             });
             f.setHandler("getEvent", [](struct soap* s, void* r) {
                 auto* out = static_cast<dyvtesk__getEventResponse*>(r);
                 out->event = 9630;
                 out->eventTimeStamp = dup(s, "t1");
                 out->numValue = 40;
                 return SOAP_OK;
             });
         },
         [](SoapTeskApi& c, teskCommonDataRecord& rec, CFakeEnclosureManager& f) {
             rec.command = TESK_SUBSCRIBE_EVENTS;
             EXPECT_EQ(c.sendMessage(&rec), 0);
             // The process number from the subscription is kept in the record, and the next
             // command reads it from there. The same record must therefore be used for
             // subscribing, fetching and unsubscribing.
             EXPECT_EQ(rec.eventPid, 77);
             EXPECT_TRUE(rec.eventSubscribed);
             eventStruct event;
             rec.command = TESK_GET_EVENT;
             rec.result = &event;
             EXPECT_EQ(c.sendMessage(&rec), 0);
             EXPECT_EQ(f.requests().back().detail, "pid=77 wait=1 lcd=0");
             EXPECT_EQ(event.event, 9630);
             EXPECT_EQ(event.numValue, 40);
             // Lets the unsubscribe fail at the peer. The record must still forget the
             // subscription, so that no later call uses process 77 again.
             f.failWithEmptyDetail("unSubscribeForEvents");
             rec.command = TESK_UNSUBSCRIBE_EVENTS;
             EXPECT_NE(c.sendMessage(&rec), 0);
             EXPECT_EQ(rec.eventPid, 0);
             EXPECT_FALSE(rec.eventSubscribed);
         }},
        {"flash without enhanced sends no force and ends the record's session",
         [](CFakeEnclosureManager&) {},
         [](SoapTeskApi& c, teskCommonDataRecord& rec, CFakeEnclosureManager& f) {
             rec.command = TESK_FLASH_TESK;
             rec.fileToken = "token-7";
             // Without this flag the request has just a token and a reset; the exact comparison of
             // the detail below would show any force field.
             rec.enhancedFlash = false;
             // Planted to be cleared: after the flash with its reset the record must no longer
             // present a session, so both the key and the active flag are dropped.
             rec.sessionKey = "k";
             rec.sessionActive = true;
             EXPECT_EQ(c.sendMessage(&rec), 0);
             EXPECT_EQ(f.requests().back().operation, "flashTeskRom");
             EXPECT_EQ(f.requests().back().detail, "token=token-7 reset=1");
             EXPECT_TRUE(rec.sessionKey.empty());
             EXPECT_FALSE(rec.sessionActive);
         }},
    };
    for (const CommandCase& c : cases) {
        // Adds the case name to any failure reported in this pass. A fatal check inside a case
        // only leaves that case's function, so the following cases still run.
        SCOPED_TRACE(c.name);
        // The previous case's result areas were locals that no longer exist. A new record removes
        // those pointers along with old error text, event and session fields.
        m_record = teskCommonDataRecord();
        c.answer(m_fake);
        c.runAndCheck(*m_client, m_record, m_fake);
    }
}

// ---- through the facade ----

TEST_F(SoapTeskApiTest, FacadeReachesTheClientWithTheRecord)
{
    clearProxyEnvironment();
    m_fake.setHandler("getRackName", [](struct soap* s, void* r) {
        static_cast<dyvtesk__getRackNameResponse*>(r)->rackName = dup(s, "Rack-9");
        return SOAP_OK;
    });
    {
        Napi napi(Napi::SOAP_ENCLOSURE, QStringLiteral("127.0.0.1"), m_fake.port(), QStringLiteral("admin"),
                  QStringLiteral("secret"));
        // The facade only accepts the request here; the outcome of the log-in arrives with the
        // completion below.
        ASSERT_EQ(napi.Login(), Napi::NAPI_NO_ERROR);
        Napi::NapiStatusStruct status = waitForCompletion(napi);
        ASSERT_TRUE(status.completed);
        ASSERT_EQ(status.code, CE_SUCCESS);
        EXPECT_EQ(napi.GetSessionKey(), QByteArray(CFakeEnclosureManager::kSessionKey));

        std::string rack;
        teskCommonDataRecord record;
        record.command = TESK_GET_RACK_NAME;
        record.result = &rack;
        // The record and the string it points to are filled by the worker, so both have to stay
        // alive until the completion has been seen. The result is read after that and not right
        // after the call.
        ASSERT_EQ(napi.SendRawData(static_cast<void*>(&record)), Napi::NAPI_NO_ERROR);
        status = waitForCompletion(napi);
        ASSERT_TRUE(status.completed);
        EXPECT_EQ(status.code, CE_SUCCESS);
        EXPECT_EQ(rack, "Rack-9");
        EXPECT_TRUE(m_fake.requests().back().hasSessionHeader);
        EXPECT_EQ(napi.Close(), Napi::NAPI_NO_ERROR);
        (void)waitForCompletion(napi);
    }
    // The worker's client closed the session when it went.
    EXPECT_TRUE(waitForNoWorkers());
    // Reading the log any earlier could miss the log-out, since it is sent while the worker is
    // ending.
    EXPECT_EQ(m_fake.operations().back(), "userLogOut");

    // A session key handed over instead of a log-in.
    Napi byKey(Napi::SOAP_ENCLOSURE, QStringLiteral("127.0.0.1"), m_fake.port(), QString(), QString());
    ASSERT_EQ(byKey.LoginSessionKey("given-key"), Napi::NAPI_NO_ERROR);
    Napi::NapiStatusStruct status = waitForCompletion(byKey);
    ASSERT_TRUE(status.completed);
    EXPECT_EQ(status.code, CE_SUCCESS);
    std::string rack;
    teskCommonDataRecord record;
    record.command = TESK_GET_RACK_NAME;
    record.result = &rack;
    ASSERT_EQ(byKey.SendRawData(static_cast<void*>(&record)), Napi::NAPI_NO_ERROR);
    status = waitForCompletion(byKey);
    EXPECT_EQ(status.code, CE_SUCCESS);
    EXPECT_EQ(m_fake.requests().back().sessionKey, "given-key");
}

// ---- bounds and peers ----

TEST_F(SoapTeskApiTest, LongNicListsAreCutToTheTable)
{
    m_fake.setHandler("getBladeInfo", [](struct soap* s, void* r) {
        auto* out = static_cast<dyvtesk__getBladeInfoResponse*>(r);
        out->bladeInfo = soap_new_dyvtesk__bladeInfo(s);
        // Sends 45 more adapters than the table holds. The names count from 0, so the last one
        // kept shows where the list was cut.
        for (int i = 0; i < bladeNicInfoArray::kMaxNics + 45; ++i) {
            dyvtesk__bladeNicInfo nic;
            nic.port = dup(s, ("NIC " + std::to_string(i)).c_str());
            out->bladeInfo->nics.push_back(nic);
        }
        return SOAP_OK;
    });
    bladeInfoRecord blade;
    EXPECT_EQ(send(TESK_GET_BLADE_INFO, &blade), 0);
    EXPECT_EQ(blade.nics.nicCount, bladeNicInfoArray::kMaxNics);
    // Has to be a fatal check, because calling back() on an empty list would be undefined.
    ASSERT_EQ(blade.nics.nics.size(), size_t(bladeNicInfoArray::kMaxNics));
    // Index 254 is the last of 255 entries, so the surplus is cut from the end and the first
    // adapters keep their places.
    EXPECT_EQ(blade.nics.nics.back().port, "NIC 254");
}

TEST_F(SoapTeskApiTest, AServerThatCannotBeVerifiedGetsNoPassword)
{
    // Overrides the fixture's CA setting before the client is built; the fake's certificate then
    // has nothing to vouch for it.
    CScopedEnv noCa("KYTESXI_CA_FILE", QByteArray());
    SoapTeskApi untrusting(QStringLiteral("127.0.0.1"), m_fake.port());
    EXPECT_NE(untrusting.login(QStringLiteral("admin"), QStringLiteral("secret")), 0);
    EXPECT_FALSE(untrusting.isLoggedIn());
    // The decisive check: the connection fails before any SOAP request is received, so the
    // password has not been sent.
    EXPECT_TRUE(m_fake.requests().empty());

    // Only an explicit switch turns the check off.
    CScopedEnv insecure("KYTESXI_TLS_INSECURE", "1");
    SoapTeskApi trusting(QStringLiteral("127.0.0.1"), m_fake.port());
    // The CA setting is still blank, so the switch alone explains why this log-in succeeds.
    EXPECT_EQ(trusting.login(QStringLiteral("admin"), QStringLiteral("secret")), 0);
    EXPECT_EQ(m_fake.operations().front(), "userLogIn");
}
