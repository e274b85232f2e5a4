// File transfers of HttpApi: downloads into a file or into memory, uploads, the listing, and the
// libcurl data callbacks that move the bytes and report progress.
#include "httpapi.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstdio>

#include "htmlreader.h"
#include "napilog.h"

namespace {

// The start of what a failed transfer delivered: enough to show an error page, never a whole
// partial download.
QByteArray excerpt(QIODevice* device)
{
    if (!device->seek(0))
        return QByteArray();
    return device->read(HttpApi::ERROR_EXCERPT_BYTES);
}

// Whether writing `coming` more bytes still leaves the transfer's reserve free. A free space
// that cannot be read is not held against the download: the write itself then tells.
bool keepsReserve(HttpApi::TransferData* transfer, qint64 coming)
{
    if (transfer->reserveBytes < 0 || !transfer->probe || !*transfer->probe)
        return true;
    quint64 freeBytes = 0;
    if (!(*transfer->probe)(transfer->folder, freeBytes))
        return true;
    if (freeBytes >= quint64(qMax<qint64>(coming, 0)) + quint64(transfer->reserveBytes))
        return true;
    transfer->spaceLow = true;
    transfer->freeSeen = freeBytes;
    return false;
}

// Checks made once a final answer's headers are in, before any byte of its body: the length it
// announces must fit the bound and leave the reserve free.
bool announcedLengthFits(HttpApi::TransferData* transfer)
{
    if (!transfer->device || transfer->status < 200 || transfer->status > 299 || transfer->total <= 0)
        return true;
    if (transfer->maxBytes > 0 && transfer->total > transfer->maxBytes) {
        transfer->tooLarge = true;
        return false;
    }
    return keepsReserve(transfer, transfer->total);
}

} // namespace

ConnectionError HttpApi::GetFile(const QString& urlText, QString localPath, QByteArray* buffer, QString token,
                                 int* httpCode, bool useToken)
{
    if (!m_loggedIn || !m_handle)
        return finish(CE_LOGIN_DENIED);
    const QUrl url = ParseUrl(urlText);
    if (url.isEmpty() || url.path(QUrl::FullyDecoded).isEmpty())
        return finish(CE_INVALID_URL);
    if (localPath.isEmpty())
        return finish(CE_FILE_WRITE);
    if (buffer)
        buffer->clear();

    // The download goes to "<name>.part" and takes its name only once complete, so a file under
    // the wanted name is always whole.
    const QString target = QFileInfo(localPath).absoluteFilePath();
    const QString folder = QFileInfo(target).absolutePath();
    const qint64 maxBytes = downloadMaxBytes();
    const qint64 reserveBytes = downloadReserveBytes();
    const FreeSpaceProbe probe = m_freeSpaceProbe ? m_freeSpaceProbe : FreeSpaceProbe(&NapiEnv::freeSpaceOf);
    {
        // Nothing is asked of the server while the file system is already down to its reserve.
        TransferData before;
        before.reserveBytes = reserveBytes;
        before.folder = folder;
        before.probe = &probe;
        if (!keepsReserve(&before, 0)) {
            const QString why = QStringLiteral("less than the reserve of %1 bytes is free in %2 (%3 bytes)")
                                    .arg(reserveBytes)
                                    .arg(folder)
                                    .arg(before.freeSeen);
            NAPI_LOG_ERROR(QStringLiteral("GetFile %1 not started: %2").arg(NapiLog::maskUrl(urlText), why));
            if (buffer)
                buffer->append("====> Error (GetFile): " + why.toUtf8());
            m_lastResponseCode = 0;
            QFile::remove(target);
            return finish(CE_DISK_RESERVE);
        }
    }
    QFile partial(target + QLatin1String(PARTIAL_SUFFIX));
    if (!partial.open(QIODevice::ReadWrite | QIODevice::Truncate | QIODevice::Unbuffered)) {
        NAPI_LOG_ERROR(QStringLiteral("GetFile: cannot create %1: %2").arg(partial.fileName(), partial.errorString()));
        return finish(CE_FILE_WRITE);
    }
    mp_targetFile = &partial;

    prepareHandle(url, USER_AGENT_GET);
    CURL* h = m_handle.get();
    applyStallBound();
    curl_slist* rawList = nullptr;
    if (useToken) {
        rawList = curl_slist_append(rawList, "Content-Type: text/xml");
        rawList = curl_slist_append(rawList, "Accept: text/xml");
        rawList = curl_slist_append(rawList, QStringLiteral("Entitlement-Token: %1").arg(token).toUtf8().constData());
    }
    CurlSlistPtr headerList(rawList);
    CURLcode result = CURLE_OK;
    if (headerList)
        result = curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList.get());
    if (result != CURLE_OK) {
        if (buffer) {
            QByteArray text = failureText("GetFile", "Protocol error", result, 0, httpCode != nullptr);
            buffer->append(httpCode ? text : text + ".");
        }
        partial.close();
        partial.remove();
        mp_targetFile = nullptr;
        logFailure("GetFile", urlText, result);
        return finish(ConnectionError(result));
    }

    // The token header would follow a redirect to any host; a download that carries it stays
    // where it was sent.
    prepareDownload(m_redirect && !useToken);
    m_transfer.device = &partial;
    m_transfer.maxBytes = maxBytes;
    m_transfer.reserveBytes = reserveBytes;
    m_transfer.folder = folder;
    m_transfer.probe = &probe;
    // libcurl refuses an announced length past the bound before the body; a body of unannounced
    // length is cut by the write callback.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(maxBytes));
    result = performTransfer();
    m_transfer.device = nullptr;
    m_transfer.probe = nullptr;
    headerList.reset();

    if (result == CURLE_OK) {
        partial.close();
        // rename(2) replaces an older file under the same name in one step.
        if (std::rename(QFile::encodeName(partial.fileName()).constData(), QFile::encodeName(target).constData())
            != 0) {
            NAPI_LOG_ERROR(QStringLiteral("GetFile: cannot rename %1 to %2").arg(partial.fileName(), target));
            partial.remove();
            mp_targetFile = nullptr;
            return finish(CE_FILE_WRITE);
        }
        mp_targetFile = nullptr;
        return finish(CE_SUCCESS);
    }

    // A bound that stopped the transfer is its cause, whatever libcurl made of the refusal; and
    // a transfer the service's stop cut is the stop's, whatever it ended with.
    ConnectionError code = ConnectionError(result);
    QString boundText;
    if (m_cutByStop.load()) {
        code = CE_CUT_BY_STOP;
    } else if (m_transfer.tooLarge || result == CURLE_FILESIZE_EXCEEDED) {
        code = CE_FILE_TOO_LARGE;
        result = CURLE_FILESIZE_EXCEEDED;
        boundText = QStringLiteral("the file passes the download bound of %1 bytes").arg(maxBytes);
    } else if (m_transfer.spaceLow) {
        code = CE_DISK_RESERVE;
        boundText = QStringLiteral("it would leave less than the reserve of %1 bytes free in %2 (%3 bytes free)")
                        .arg(reserveBytes)
                        .arg(folder)
                        .arg(m_transfer.freeSeen);
    }
    if (buffer) {
        if (partial.size() > 0)
            buffer->append(excerpt(&partial));
        if (httpCode)
            *httpCode = int(m_lastResponseCode);
        if (code == CE_DISK_RESERVE)
            buffer->append("====> Error (GetFile): stopped, " + boundText.toUtf8());
        else if (code == CE_CUT_BY_STOP)
            buffer->append("====> Error (GetFile): Cut by the service's stop");
        else
            buffer->append(failureText("GetFile", "Communication finished with error", result, m_lastResponseCode,
                                       httpCode != nullptr));
    }
    const qint64 received = m_transfer.done;
    partial.close();
    partial.remove();
    // A failed download leaves nothing under the wanted name, not even an older copy.
    QFile::remove(target);
    mp_targetFile = nullptr;
    if (code == CE_CUT_BY_STOP)
        NAPI_LOG_INFO(QStringLiteral("GetFile %1: cut by the service's stop after %2 bytes")
                          .arg(NapiLog::maskUrl(urlText))
                          .arg(received));
    else if (!boundText.isEmpty())
        NAPI_LOG_ERROR(QStringLiteral("GetFile %1 stopped after %2 bytes: %3")
                           .arg(NapiLog::maskUrl(urlText))
                           .arg(received)
                           .arg(boundText));
    else
        logFailure("GetFile", urlText, result);
    return finish(code);
}

// Shared start of the transfers to and from memory: a logged-in handle, an accepted URL and a
// buffer; the caller's error text starts empty.
ConnectionError HttpApi::checkMemoryTransfer(const QString& urlText, const QByteArray* data, QByteArray* errorText,
                                             QUrl& url)
{
    if (!m_loggedIn || !m_handle)
        return CE_LOGIN_DENIED;
    url = ParseUrl(urlText);
    if (url.isEmpty())
        return CE_INVALID_URL;
    if (!data)
        return CE_NO_TARGET_BUFFER;
    if (errorText)
        errorText->clear();
    return CE_SUCCESS;
}

ConnectionError HttpApi::ReadHttpData(QString urlText, QByteArray* data, QByteArray* errorText)
{
    QUrl url;
    const ConnectionError refused = checkMemoryTransfer(urlText, data, errorText, url);
    if (refused != CE_SUCCESS)
        return finish(refused);

    prepareHandle(url, USER_AGENT_GET);
    applyStallBound();
    prepareDownload(m_redirect);
    m_transfer.buffer = data;
    m_transfer.limit = m_memoryBodyLimit;
    const CURLcode result = performTransfer();
    m_transfer.buffer = nullptr;
    if (result == CURLE_OK)
        return finish(CE_SUCCESS);
    if (m_cutByStop.load()) {
        NAPI_LOG_INFO(QStringLiteral("ReadHttpData %1: cut by the service's stop").arg(NapiLog::maskUrl(urlText)));
        if (errorText)
            errorText->append(QByteArrayLiteral("====> Cut by the service's stop"));
        return finish(CE_CUT_BY_STOP);
    }
    if (m_transfer.overflow)
        NAPI_LOG_ERROR(QStringLiteral("ReadHttpData %1: the response passed the limit of %2 bytes kept in memory")
                           .arg(NapiLog::maskUrl(urlText))
                           .arg(m_memoryBodyLimit));
    if (errorText) {
        if (!data->isEmpty())
            errorText->append(data->left(ERROR_EXCERPT_BYTES));
        errorText->append(failureText("GetFile", "Comunication finished with error", result, m_lastResponseCode, true));
    }
    logFailure("ReadHttpData", urlText, result);
    return finish(ConnectionError(result));
}

ConnectionError HttpApi::PutFile(QString localPath, QString urlText, QByteArray* errorText)
{
    if (!m_loggedIn || !m_handle)
        return finish(CE_LOGIN_DENIED);
    const QUrl url = ParseUrl(urlText);
    if (url.isEmpty())
        return finish(CE_INVALID_URL);
    if (errorText)
        errorText->clear();
    QFile source(localPath);
    if (localPath.isEmpty() || !source.open(QIODevice::ReadOnly)) {
        NAPI_LOG_ERROR(QStringLiteral("PutFile: cannot read %1").arg(localPath));
        return finish(CE_FILE_READ);
    }

    prepareHandle(url, USER_AGENT_SEND);
    CURL* h = m_handle.get();
    applyStallBound();
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, curl_off_t(source.size()));
    prepareUpload(m_redirect);
    m_transfer.device = &source;
    m_transfer.total = source.size();
    const CURLcode result = performTransfer();
    m_transfer.device = nullptr;
    if (result == CURLE_OK)
        return finish(CE_SUCCESS);
    if (errorText)
        errorText->append(failureText("SendFile", "Comunication finished with error", result, m_lastResponseCode, true));
    logFailure("PutFile", urlText, result);
    return finish(ConnectionError(result));
}

ConnectionError HttpApi::WriteHttpData(QString urlText, QByteArray* data, QByteArray* errorText)
{
    QUrl url;
    const ConnectionError refused = checkMemoryTransfer(urlText, data, errorText, url);
    if (refused != CE_SUCCESS)
        return finish(refused);

    prepareHandle(url, USER_AGENT_SEND);
    CURL* h = m_handle.get();
    applyStallBound();
    curl_slist* rawList = nullptr;
    rawList = curl_slist_append(rawList, "Transfer-Encoding: chunked");
    rawList = curl_slist_append(rawList, "Expect:");
    CurlSlistPtr headerList(rawList);
    CURLcode result = curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList.get());
    if (result != CURLE_OK) {
        if (errorText)
            errorText->append(failureText("WriteHttpData", "Protocol error", result, 0, false) + ".");
        logFailure("WriteHttpData", urlText, result);
        return finish(ConnectionError(result));
    }
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(data->size()));
    prepareUpload(false);
    m_transfer.buffer = data;
    m_transfer.total = data->size();
    result = performTransfer();
    m_transfer.buffer = nullptr;
    if (result == CURLE_OK)
        return finish(CE_SUCCESS);
    if (errorText) {
        if (m_lastResponseCode != 0)
            errorText->append(failureText("WriteHttpData", "Protocol error", result, m_lastResponseCode, true));
        else
            errorText->append(
                failureText("WriteHttpData", "Comunication finished with error", result, m_lastResponseCode, true));
    }
    logFailure("WriteHttpData", urlText, result);
    return finish(ConnectionError(result));
}

// ---- shared transfer set-up ----

void HttpApi::prepareTransfer(bool followRedirects)
{
    CURL* h = m_handle.get();
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, long(followRedirects));
    if (m_chunkSize != 0)
        curl_easy_setopt(h, CURLOPT_BUFFERSIZE, long(m_chunkSize));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, long(m_connectTimeout));
    curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
    m_transfer = TransferData();
    m_transfer.owner = this;
}

void HttpApi::prepareDownload(bool followRedirects)
{
    prepareTransfer(followRedirects);
    CURL* h = m_handle.get();
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &HttpApi::GetContentLength);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &m_transfer);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &HttpApi::ReceiveDataHandler);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &m_transfer);
    curl_easy_setopt(h, CURLOPT_TRANSFERTEXT, 0L);
}

void HttpApi::prepareUpload(bool followRedirects)
{
    prepareTransfer(followRedirects);
    CURL* h = m_handle.get();
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &HttpApi::SendDataHandler);
    curl_easy_setopt(h, CURLOPT_READDATA, &m_transfer);
    // A streamed body cannot be sent a second time: libcurl must never have to repeat it on a
    // kept-alive connection that turns out closed.
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &HttpApi::ReceiveRestDataHandler);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
}

CURLcode HttpApi::performTransfer()
{
    applyProxyOptions();
    CURL* h = m_handle.get();
    const CURLcode result = performCuttable();
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &m_lastResponseCode);
    return result;
}

ConnectionError HttpApi::ListDir(const QString& urlText, QList<QUrlInfo>* entries)
{
    QString url = urlText;
    if (!url.endsWith(QLatin1Char('/')))
        url += QLatin1Char('/');
    // The page goes to a folder of its own, which goes with it, whatever the working folder.
    QTemporaryDir folder;
    if (!folder.isValid()) {
        NAPI_LOG_ERROR(QStringLiteral("ListDir: no temporary folder for the listing: %1").arg(folder.errorString()));
        return finish(CE_FILE_WRITE);
    }
    const QString listFile = folder.filePath(QStringLiteral("list.htm"));
    const ConnectionError result = GetFile(url, listFile, nullptr, QStringLiteral("no_token_id"), nullptr, false);
    if (result != CE_SUCCESS)
        return result;
    QFile file(listFile);
    if (!file.open(QIODevice::ReadOnly)) {
        NAPI_LOG_ERROR(QStringLiteral("ListDir %1: cannot read the listing: %2")
                           .arg(NapiLog::maskUrl(url), file.errorString()));
        return finish(CE_FILE_READ);
    }
    HtmlReader reader(&file);
    QStringList names;
    if (!reader.readListing(&names)) {
        NAPI_LOG_ERROR(QStringLiteral("ListDir %1: the page is no directory index").arg(NapiLog::maskUrl(url)));
        return finish(CE_NOTHING_RETURNED);
    }
    if (entries) {
        for (QString name : qAsConst(names)) {
            const bool directory = name.endsWith(QLatin1Char('/'));
            if (directory)
                name.chop(1);
            QUrlInfo entry;
            entry.setName(name);
            entry.setDir(directory);
            entry.setFile(!directory);
            entries->append(entry);
        }
    }
    return result;
}

// ---- callbacks ----

size_t HttpApi::ReceiveDataHandler(void* data, size_t size, size_t count, void* transferData)
{
    TransferData* transfer = static_cast<TransferData*>(transferData);
    const size_t bytes = size * count;
    // Any other value than the piece size makes libcurl abort the transfer.
    if (transfer->cancel || (transfer->owner && transfer->owner->abortRequested()))
        return bytes + 1;
    if (bytes == 0)
        return 0;
    if (transfer->device) {
        // A body without an announced length (chunked, or up to the end of the connection) is
        // held to the bounds here, piece by piece; the free space is read once a MiB.
        if (transfer->maxBytes > 0 && transfer->done + qint64(bytes) > transfer->maxBytes) {
            transfer->tooLarge = true;
            return 0;
        }
        if (transfer->done >= transfer->nextSpaceCheck) {
            const qint64 announcedRest = transfer->total > 0 ? transfer->total - transfer->done : 0;
            if (!keepsReserve(transfer, qMax(qint64(bytes), announcedRest)))
                return 0;
            transfer->nextSpaceCheck = transfer->done + qint64(bytes) + HttpApi::FREE_SPACE_CHECK_BYTES;
        }
        if (transfer->device->write(static_cast<const char*>(data), qint64(bytes)) != qint64(bytes))
            return 0;
    } else if (transfer->buffer) {
        if (!appendWithinLimit(transfer->buffer, data, bytes, transfer->done, transfer->limit)) {
            transfer->overflow = true;
            return 0;
        }
    } else {
        return 0;
    }
    transfer->done += qint64(bytes);
    if (transfer->owner)
        transfer->owner->applyProgress(transfer);
    return bytes;
}

size_t HttpApi::SendDataHandler(char* data, size_t size, size_t count, void* transferData)
{
    TransferData* transfer = static_cast<TransferData*>(transferData);
    if (transfer->cancel || (transfer->owner && transfer->owner->abortRequested()))
        return CURL_READFUNC_ABORT;
    const qint64 room = qint64(size * count);
    qint64 delivered = 0;
    if (transfer->device) {
        delivered = transfer->device->read(data, room);
        if (delivered < 0)
            return CURL_READFUNC_ABORT;
    } else if (transfer->buffer) {
        delivered = qMin(room, qint64(transfer->buffer->size()) - transfer->offset);
        if (delivered > 0) {
            memcpy(data, transfer->buffer->constData() + transfer->offset, size_t(delivered));
            transfer->offset += delivered;
        } else {
            delivered = 0;
        }
    }
    if (delivered == 0)
        return 0;
    transfer->done += delivered;
    if (transfer->owner)
        transfer->owner->applyProgress(transfer);
    return size_t(delivered);
}

size_t HttpApi::GetContentLength(char* data, size_t size, size_t count, void* transferData)
{
    TransferData* transfer = static_cast<TransferData*>(transferData);
    const size_t bytes = size * count;
    const QByteArray text(data, int(bytes));
    // libcurl hands over one header line per call; the blank line ends a response's headers.
    if (text == "\r\n" || text == "\n")
        return announcedLengthFits(transfer) ? bytes : 0;
    for (const QByteArray& rawLine : text.split('\n')) {
        const QByteArray line = rawLine.trimmed();
        // Each response of a redirect chain announces its own length; only the last one counts.
        if (line.startsWith("HTTP/")) {
            transfer->total = 0;
            transfer->status = line.split(' ').value(1).toInt();
            continue;
        }
        if (line.size() < 15 || qstrnicmp(line.constData(), "content-length:", 15) != 0)
            continue;
        bool ok = false;
        const qint64 value = line.mid(15).trimmed().toLongLong(&ok);
        if (ok && value >= 0)
            transfer->total = value;
    }
    return bytes;
}

void HttpApi::applyProgress(TransferData* transfer)
{
    if (transfer->total != 0 && transfer->total >= 100 && transfer->done > transfer->total / 100) {
        const qint64 k = transfer->done / (transfer->total / 100) / transfer->divisor;
        if (transfer->steps < k) {
            ++transfer->steps;
            emit TransferProgress(transfer->done, transfer->total);
        }
    } else if (transfer->done == transfer->total) {
        emit TransferProgress(transfer->done, transfer->done);
    } else if (transfer->total == 0) {
        emit TransferProgress(transfer->done, 0);
    }
}
