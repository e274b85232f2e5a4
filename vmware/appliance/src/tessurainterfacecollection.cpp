// The appliance's server profiles and server hardware, read page by page through the poll's own
// client of the appliance and joined into one tree per collection.
#include "tessurainterface.h"

#include <memory>

#include "eventwait.h"
#include "global.h"
#include "hintent.h"
#include "log.h"
#include "napi.h"
#include "napienv.h"
#include "servicestop.h"
#include "tessuratext.h"

using namespace TessuraText;

namespace {

const QString kMembers = QStringLiteral("members");

// What one request reads and writes. The client hands its results into these on completion,
// which may come after a client whose request never ended was given up, so they must outlive
// any such client.
struct CRequestBuffers {
    // Nothing here fills it, yet its address goes to the client with the other two, so it has to
    // live as long as they do.
    QByteArray body;
    QByteArray responseBody;
    QByteArray responseHeaders;
};

} // namespace

// The two collections differ only in path, target and wording.
struct CTessuraInterface::CCollection {
    QString path;
    QString noun; // "Server Profiles", "Server Hardware"
    // Names the tree of the interface that collect() fills; it is bound to an instance only there,
    // so one static description serves each call.
    HSharedPtr CTessuraInterface::*target;
};

// Must succeed before either collection is read: collect() creates no client itself and fails when
// none is open for its address. Pages and both collections then go through this one client.
int CTessuraInterface::openApplianceClient(const TessuraAppliancePtr& appliance)
{
    // Closed before anything can fail, so a failed opening leaves no client at all rather than one
    // still bound to the previous appliance.
    closeApplianceClient();
    if (!appliance)
        return RC_FAILURE;
    const QString address = viewOf(appliance).address;
    if (!isUsableAddress(address)) {
        KYT_LOG_ERROR(QStringLiteral("Tessura Appliance \"%1\" is no appliance address; not polled").arg(address));
        return RC_FAILURE;
    }
    // Held locally until its creation has succeeded; the members never show a half-made client.
    NapiClientPtr client;
    if (createNapiObject(address, client) != RC_OK)
        return RC_FAILURE;
    m_pollClient = std::move(client);
    m_pollClientAddress = address;
    return RC_OK;
}

// Client and address go together, since collect() compares both. Besides a new opening,
// clientGet() calls this when a request does not end.
void CTessuraInterface::closeApplianceClient()
{
    m_pollClient.reset();
    m_pollClientAddress.clear();
}

// Runs one request and waits for it. True means only that the transfer ended with CE_SUCCESS; what
// the appliance answered, an HTTP error included, is for the caller to judge from the headers and
// body in the outcome.
bool CTessuraInterface::clientGet(const QString& url, const QString& headers, CRestOutcome& outcome)
{
    // collect() passes the same outcome for each page and attempt; without the reset, a request
    // that fails early would leave the previous answer's body to be logged as its own.
    outcome = CRestOutcome();
    if (!m_pollClient)
        return false;
    // Freed when this method returns, so on each path the client must be done with them by then:
    // either the operation has completed, or the client is closed first.
    auto buffers = std::make_unique<CRequestBuffers>();
    const Napi::NapiError posted = m_pollClient->GetRestDataExt(url, headers, &buffers->body, &buffers->responseBody,
                                                                &buffers->responseHeaders);
    if (posted != Napi::NAPI_NO_ERROR) {
        KYT_LOG_ERROR(QStringLiteral("Tessura Appliance request not started: %1").arg(Napi::ErrorToStringNapi(posted)));
        outcome.connectionCode = CE_INTERNAL_ERROR;
        return false;
    }
    if (!m_pollClient->WaitCurrentOperationCompleted(NapiEnv::scaledSeconds(CNapiObjectThread::kRequestBoundSeconds))) {
        // The transfer never ended: neither the client nor its buffers can be used again.
        if (CServiceStop::hasBegun())
            KYT_LOG_WARN(QStringLiteral("Tessura Appliance request cut by the service's stop; the appliance's client is "
                                        "given up for this poll"));
        else
            KYT_LOG_ERROR(QStringLiteral("Tessura Appliance request did not end within its bound; the appliance's "
                                         "client is given up for this poll"));
        // Its clean-up detaches the buffers, which then go with this request.
        closeApplianceClient();
        // The client is gone by now; collect() tells this case from an ordinary connection error
        // by the null m_pollClient and does not try again.
        outcome.connectionCode = CE_TIMED_OUT;
        return false;
    }
    const Napi::NapiStatusStruct status = m_pollClient->GetCurrentStatus();
    outcome.connectionCode = status.code;
    outcome.httpStatus = status.httpStatus;
    // Copied out whatever the status, before the buffers go; a failed transfer may still have
    // brought something worth logging.
    outcome.body = buffers->responseBody;
    outcome.headers = buffers->responseHeaders;
    outcome.code = status.code == CE_SUCCESS ? RC_OK : RC_FAILURE;
    return status.code == CE_SUCCESS;
}

int CTessuraInterface::getTessuraServerProfiles(const TessuraAppliancePtr& appliance)
{
    static const CCollection profiles{QStringLiteral("/rest/server-profiles"), QStringLiteral("Server Profiles"),
                                      &CTessuraInterface::m_tessuraServerProfileData};
    return collect(appliance, profiles);
}

// The completeness flag is shared with the profiles read and speaks of the latest collection only.
// findOwedProcessors() takes it as the hardware's, so this read has to be the last one before it.
int CTessuraInterface::getTessuraServerHardwares(const TessuraAppliancePtr& appliance)
{
    static const CCollection hardware{QStringLiteral("/rest/server-hardware"), QStringLiteral("Server Hardware"),
                                      &CTessuraInterface::m_tessuraServerHardwareData};
    return collect(appliance, hardware);
}

// Reads the first page into the target tree, appends the members of the later pages to it, and
// records the connection status on the way out. The target is written directly: a first request
// that fails leaves the earlier tree in place, while a later page that fails leaves the pages
// joined so far.
int CTessuraInterface::collect(const TessuraAppliancePtr& appliance, const CCollection& kind)
{
    // Cleared first, so that each early return and each failed page leaves the collection marked
    // as partial; only the check at the end can set it.
    m_lastCollectionComplete = false;
    if (!appliance)
        return RC_FAILURE;
    const CApplianceView view = viewOf(appliance);
    const QString& address = view.address;
    KYT_LOG_INFO(QStringLiteral("Collecting first %1 %2 from Tessura Appliance IP %3")
                     .arg(kPageSize)
                     .arg(kind.noun, address));
    const QString baseUrl = applianceUrl(address, kind.path);
    // "start" counts members, not pages: 0 for the first page, then the number already received.
    const auto pageUrl = [&](int start) {
        return QStringLiteral("%1?start=%2&count=%3").arg(baseUrl).arg(start).arg(kPageSize);
    };
    QString headers;
    // Also met after clientGet() gave the client up: a collection read after that fails here at
    // once, until openApplianceClient() is called again.
    if (!m_pollClient || m_pollClientAddress != address) {
        KYT_LOG_INFO(QStringLiteral("Collecting %1 from Tessura Appliance IP %2 : NAPI Object is NULL")
                         .arg(kind.noun, address));
        setConnectionStatus(appliance, RC_FAILURE);
        return RC_FAILURE;
    }
    if (!sessionHeaders(view, headers)) {
        setConnectionStatus(appliance, RC_FAILURE);
        return RC_FAILURE;
    }
    KYT_LOG_DEBUG(QStringLiteral("URL Path        : %1").arg(baseUrl));
    KYT_LOG_DEBUG(QStringLiteral("Custom Header   : %1").arg(maskedHeaders(headers)));

    CRestOutcome outcome;
    int result = RC_OK;
    HSharedPtr& joined = this->*kind.target;
    if (!clientGet(pageUrl(0), headers, outcome)) {
        KYT_LOG_INFO(QStringLiteral("Collecting %1 from Tessura Appliance IP %2 : NAPI Connection Error")
                         .arg(kind.noun, address));
        logResponseError(address, outcome);
        setConnectionStatus(appliance, RC_APPLIANCE_CONNECTION_FAILED);
        return RC_APPLIANCE_CONNECTION_FAILED;
    }
    // Only the unspecific RC_FAILURE is looked into further, through the error code in the body;
    // any other result from the headers stands.
    result = validateHttpResponseCode(outcome.headers);
    if (result == RC_FAILURE)
        result = validateTessuraRestResponseCode(outcome.body);
    if (result == RC_OK) {
        bool ok = false;
        joined = CHIntent::toHIntentFromJsonUtf8(outcome.body, ok);
        if (!joined) {
            // The reader has logged why (no JSON, or a document past its limits); a body that
            // could not be read holds no error code either, so it is not read a second time.
            KYT_LOG_ERROR(QStringLiteral("Collecting %1 from Tessura Appliance IP %2 : Failed to convert JSON to "
                                         "Hintent")
                              .arg(kind.noun, address));
            result = RC_FAILURE;
        } else if (!joined->hasMember(QStringLiteral("uri"))) {
            // A document without "uri" is not taken for a collection unseen: the code in its body
            // decides. If that finds no error, reading goes on with whatever members there are.
            result = validateTessuraRestResponseCode(outcome.body);
        }
    }
    if (result != RC_OK) {
        logResponseError(address, outcome);
        setConnectionStatus(appliance, result);
        return result;
    }

    // A single member counts as a list of one; a page without members as an empty list, so
    // later pages have a list to join into.
    if (joined->hasMember(kMembers))
        (void)joined->changeBasicToList(kMembers);
    else
        (void)joined->amm(kMembers, HIntentList(), false);
    bool ok = false;
    bool totalKnown = false;
    // Taken from the first page alone; later pages do not change it. When it is missing, only
    // "nextPageUri" can tell the end.
    const int total = joined->gi(QStringLiteral("total"), totalKnown);
    int received = joined->ghl(kMembers, ok).size();
    bool hasNext = false;
    QString next = joined->gs(QStringLiteral("nextPageUri"), hasNext);
    int pages = 1;
    // The appliance says when there is no further page (no, a null or an empty "nextPageUri");
    // a page without members, or as many members as "total", also ends it: nothing can follow.
    bool endedByAppliance = !hasNext || next.isEmpty();
    // With a total of 5 and pages of 2, the requests start at 0, 2 and 4, and the loop ends once 5
    // are received, even if the last page still names a next one.
    while (!endedByAppliance && received > 0 && (!totalKnown || received < total)) {
        // Bounds an appliance that names a next page without end. The members joined so far stay
        // in the tree, but the result is a failure.
        if (pages >= kMaxPages) {
            KYT_LOG_ERROR(QStringLiteral("Collecting %1 from Tessura Appliance IP %2 : more than %3 pages; the "
                                         "collection is not believed")
                              .arg(kind.noun, address)
                              .arg(kMaxPages));
            result = RC_FAILURE;
            break;
        }
        KYT_LOG_INFO(QStringLiteral("Collecting all %1 %2 from Tessura Appliance IP %3")
                         .arg(total)
                         .arg(kind.noun, address));
        // The next page starts after what has arrived, whatever page size the appliance uses.
        const QString url = pageUrl(received);
        KYT_LOG_INFO(QStringLiteral("Fetching data from urlPathCurrentIter %1").arg(url));
        HSharedPtr page;
        int pageResult = RC_FAILURE;
        for (int attempt = 1; attempt <= kPageAttempts; ++attempt) {
            // The pause doubles with each retry: none before attempt 1, kPageRetryPauseMs before
            // attempt 2, twice that before attempt 3.
            if (attempt > 1)
                CEventWait::serveFor(CGlobal::scaledMs(kPageRetryPauseMs << (attempt - 2)));
            if (!clientGet(url, headers, outcome)) {
                KYT_LOG_ERROR(QStringLiteral("Napi connection error=%1").arg(int(outcome.connectionCode)));
                pageResult = RC_FAILURE;
                if (!m_pollClient)
                    break;
                continue;
            }
            pageResult = validateHttpResponseCode(outcome.headers);
            if (pageResult != RC_OK) {
                KYT_LOG_ERROR(QStringLiteral("Validation for header failed with error=%1").arg(pageResult));
                if (pageResult == RC_FAILURE)
                    pageResult = validateTessuraRestResponseCode(outcome.body);
                // A session the appliance no longer accepts is not renewed by asking again.
                if (pageResult == RC_APPLIANCE_AUTHENTICATION_FAILED)
                    break;
                continue;
            }
            page = CHIntent::toHIntentFromJsonUtf8(outcome.body, ok);
            if (!page) {
                KYT_LOG_ERROR(
                    QStringLiteral("Page %1 of the %2 is no JSON or was refused").arg(pages + 1).arg(kind.noun));
                pageResult = RC_FAILURE;
                continue;
            }
            // Stricter than for the first page: here a missing "uri" is a failed attempt and the
            // page is asked for again.
            if (!page->hasMember(QStringLiteral("uri"))) {
                KYT_LOG_ERROR(QStringLiteral("uri tag not available in response. Last page no processed successfully "
                                             "is %1")
                                  .arg(pages));
                page.reset();
                pageResult = RC_FAILURE;
                continue;
            }
            pageResult = RC_OK;
            break;
        }
        if (pageResult != RC_OK) {
            KYT_LOG_ERROR(QStringLiteral("Collecting %1 from Tessura Appliance IP %2 : page %3 failed; the collection "
                                         "ends without it")
                              .arg(kind.noun, address)
                              .arg(pages + 1));
            logResponseError(address, outcome);
            // The page's own result is returned, so a refused session stays distinguishable from a
            // connection error.
            result = pageResult;
            break;
        }
        ++pages;
        next = page->gs(QStringLiteral("nextPageUri"), hasNext);
        KYT_LOG_INFO(QStringLiteral("Success in getting the page no %1 of %2 data").arg(pages).arg(kind.noun));
        KYT_LOG_INFO(QStringLiteral("nextPageUri is %1").arg(next));
        endedByAppliance = !hasNext || next.isEmpty();
        // Only members the tree took are counted, as "received" is later compared with "total" to
        // tell whether the tree is whole.
        int added = 0;
        if (page->hasMember(kMembers)) {
            (void)page->changeBasicToList(kMembers);
            const HIntentList members = page->ghl(kMembers, ok);
            for (const HSharedPtr& member : members) {
                KYT_LOG_DEBUG(QStringLiteral("Data read from %1 for members non-zero").arg(pages));
                if (joined->append(kMembers, member, false))
                    ++added;
            }
        }
        received += added;
        if (added == 0) {
            KYT_LOG_INFO(QStringLiteral("Page %1 of the %2 holds no member; the collection ends there")
                             .arg(pages)
                             .arg(kind.noun));
            // An empty page proves no end. If it named no next page, the flag would be true, and
            // with an unknown total the check below would call the collection whole.
            endedByAppliance = false;
            break;
        }
    }
    if (result == RC_OK) {
        // With a known total the counts must match exactly: 120 of 120 is whole, 119 or 121 is
        // not. Without one, the appliance must have ended the list itself. An empty collection
        // never counts as whole, even with a total of 0.
        m_lastCollectionComplete = received > 0 && (totalKnown ? received == total : endedByAppliance);
        if (!m_lastCollectionComplete) {
            KYT_LOG_WARN(QStringLiteral("Collecting %1 from Tessura Appliance IP %2 : %3 of %4 members read; "
                                        "nothing is taken as gone on this collection")
                             .arg(kind.noun, address)
                             .arg(received)
                             .arg(totalKnown ? QString::number(total) : QStringLiteral("?")));
        }
    }
    setConnectionStatus(appliance, result);
    // RC_OK does not mean that everything was read: a collection that ended short without an error
    // returns it too, so whoever treats an absent member as gone must look at
    // m_lastCollectionComplete as well.
    return result;
}
