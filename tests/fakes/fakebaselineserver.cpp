/*
 * Serves a set of in-memory files over HTTP below one folder and can spoil the delivery of chosen
 * ones, so that a download meets missing, cut, stalled or endless transfers. The request handler
 * and the setters meet in one Shared block guarded by a mutex: files, faults and redirects go in
 * by relative path, and the handler looks them up anew for each request. A change therefore takes
 * effect with the next request, also while the server runs. The URL helpers build on the same
 * folder prefix under which the route is registered.
 */
#include "fakebaselineserver.h"

#include <QMutexLocker>

#include <limits>

#include "constants.h"
#include "faketls.h"

const char* const CFakeBaselineServer::BUNDLE_FILE = "bundle.xml";

CFakeBaselineServer::CFakeBaselineServer(const QString& folder) : m_folder(folder), m_shared(new Shared)
{
    // The handler captures this pointer and not `this`, so the state it reads lives as long as the
    // route does.
    const QSharedPointer<Shared> shared = m_shared;
    const QString prefix = m_folder + QLatin1Char('/');
    m_http.route("GET", prefix + QLatin1Char('*'), [shared, prefix](const CFakeHttpRequest& request) {
        // The prefix ends in a slash, so "/baselines/b1/bundle.xml" gives "bundle.xml", the form
        // in which addFile() stores its keys.
        const QString relative = request.path.mid(prefix.size());
        QMutexLocker locker(&shared->mutex);
        // A fault or redirect for a path that was never added has no effect, as this 404 comes
        // first.
        if (!shared->files.contains(relative))
            return CFakeHttpResponse::text(404, "not found");
        const QString location = shared->redirects.value(relative);
        // A request with a query is not redirected, so a location that leads back to the same path
        // with a query gets the content instead of a loop.
        if (!location.isEmpty() && request.query.isEmpty())
            return CFakeHttpResponse::redirect(302, location.toUtf8());
        const QByteArray body = shared->files.value(relative);
        CFakeHttpResponse response = CFakeHttpResponse::text(200, body, "application/octet-stream");
        switch (shared->faults.value(relative, NoFault)) {
        case NoFault:
            break;
        case NotFound:
            return CFakeHttpResponse::text(404, "not found");
        case Truncate:
            // Integer half: a body of 1037 bytes is cut after 518.
            response.truncateAfter = body.size() / 2;
            break;
        case Stall:
            response.stallAfter = body.size() / 2;
            break;
        case Slow:
            response.delayMs = shared->slowDelayMs;
            break;
        case Endless:
            // Generated as the client reads, so it costs the server nothing however long it runs.
            response = CFakeHttpResponse::stream(std::numeric_limits<qint64>::max() / 2);
            // Chunked transfer coding announces no total length, so the client cannot refuse the
            // body by its size beforehand.
            response.chunked = true;
            break;
        case Oversized:
            response = CFakeHttpResponse::stream(shared->oversizedBytes);
            break;
        case Trickle:
            // 2 KiB every 100 ms: well above the clients' stall floor, so it ends only with the
            // file or the transfer's own bound.
            response.trickleBytes = 2048;
            response.trickleIntervalMs = 100;
            break;
        }
        return response;
    });
}

CFakeBaselineServer::~CFakeBaselineServer() = default;

bool CFakeBaselineServer::start(bool tls)
{
    // TLS is set up before the server listens; if that fails, listen() is not called.
    if (tls && !m_http.setTls(CFakeTls::files()))
        return false;
    return m_http.listen();
}

QString CFakeBaselineServer::baseUrl() const
{
    return m_http.url(m_folder + QLatin1Char('/'));
}

QString CFakeBaselineServer::bundleUrl() const
{
    return urlOf(QLatin1String(BUNDLE_FILE));
}

QString CFakeBaselineServer::urlOf(const QString& relativePath) const
{
    return baseUrl() + relativePath;
}

QStringList CFakeBaselineServer::urlsOf(const QStringList& relativePaths) const
{
    QStringList urls;
    for (const QString& path : relativePaths)
        urls << urlOf(path);
    return urls;
}

void CFakeBaselineServer::addFile(const QString& relativePath, const QByteArray& content)
{
    QMutexLocker locker(&m_shared->mutex);
    m_shared->files.insert(relativePath, content);
}

QStringList CFakeBaselineServer::engineDownloadList()
{
    return dyvjyrFilesList_Linux + dyvjyrFilesList_Linux_X64 + dyvrestFilesList_X64;
}

void CFakeBaselineServer::addEngineFiles()
{
    for (const QString& path : engineDownloadList()) {
        // Content of some length that differs per file, so a swapped or cut file shows.
        QByteArray content = "engine file " + path.toUtf8() + '\n';
        // Length and fill byte follow from the path's length: 10 characters give 1370 bytes of
        // 'k'. Paths of equal length still differ in the first line, which names the path.
        content += QByteArray(1000 + 37 * path.size(), char('a' + path.size() % 26));
        addFile(path, content);
    }
    addFile(QLatin1String(BUNDLE_FILE), "<bundle version=\"2026.12.0\"/>\n");
}

// Returns the stored content whatever fault is set, and an empty array for an unknown path.
QByteArray CFakeBaselineServer::contentOf(const QString& relativePath) const
{
    QMutexLocker locker(&m_shared->mutex);
    return m_shared->files.value(relativePath);
}

void CFakeBaselineServer::setFault(const QString& relativePath, Fault fault)
{
    QMutexLocker locker(&m_shared->mutex);
    m_shared->faults.insert(relativePath, fault);
}

void CFakeBaselineServer::setRedirect(const QString& relativePath, const QString& location)
{
    // An empty location switches the redirect off again, as the handler tests for that.
    QMutexLocker locker(&m_shared->mutex);
    m_shared->redirects.insert(relativePath, location);
}

void CFakeBaselineServer::setSlowDelayMs(int ms)
{
    QMutexLocker locker(&m_shared->mutex);
    m_shared->slowDelayMs = ms;
}

void CFakeBaselineServer::setOversizedBytes(qint64 bytes)
{
    QMutexLocker locker(&m_shared->mutex);
    m_shared->oversizedBytes = bytes;
}

int CFakeBaselineServer::requestCount(const QString& relativePath) const
{
    return m_http.requestCount(m_folder + QLatin1Char('/') + relativePath);
}
