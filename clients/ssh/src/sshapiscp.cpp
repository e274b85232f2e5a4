// SCP copies of the SSH client.
#include "sshapi.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <libssh2.h>

#include <sys/stat.h>

#include "napienv.h"
#include "napilog.h"

namespace {

// Size of the stack buffers in GetFile and scp_write_file, and so the most bytes one pass asks
// for. It is an upper bound only: a channel read or write may handle fewer, and both loops count
// what was really moved.
constexpr int SCP_PIECE = 32768;

// A remote path goes into the copy program's command and, for a send, into the protocol line
// that names the file: a control character there (a line feed above all) would end that line
// early and let the rest of the name be read as further protocol lines.
bool isUsableRemotePath(const QString& path)
{
    if (path.isEmpty())
        return false;
    // The test runs on UTF-16 units, before the path is turned into UTF-8. It also catches a zero
    // character, which would cut the path short where constData() is read as a C string. Spaces,
    // quotes and letters beyond ASCII pass.
    for (const QChar c : path) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return false;
    }
    return true;
}

} // namespace

// Blocks until the copy ends and answers with a CE_ code. The server announces the size when the
// channel opens; exactly that many bytes are then read into a QSaveFile, which is committed last.
// Needs a session that is already set up.
int SshAPI::GetFile(QString localPath, QString remotePath)
{
    if (!mp_session)
        return CE_COULDNT_CONNECT;
    if (!isUsableRemotePath(remotePath)) {
        NAPI_LOG_ERROR(QStringLiteral("SCP receive from %1:%2 refused: the remote path is empty or holds a control "
                                      "character")
                           .arg(m_host)
                           .arg(m_port));
        return CE_INVALID_URL;
    }
    // One deadline covers both opening the channel and moving the data, so a slow start leaves
    // less time for the rest. stallMs() is handed to each wait anew.
    const QDeadlineTimer deadline(NapiEnv::scaledSeconds(TRANSFER_LIMIT_S) * 1000);
    const QByteArray remote = remotePath.toUtf8();
    libssh2_struct_stat info{};
    LIBSSH2_CHANNEL* channel = nullptr;
    // The session answers without blocking, so a null channel alone is no failure: with
    // LIBSSH2_ERROR_EAGAIN the opening is still under way and the same call must be repeated once
    // the socket is ready. Any other error ends the loop with channel still null.
    for (;;) {
        channel = libssh2_scp_recv2(mp_session, remote.constData(), &info);
        if (channel || libssh2_session_last_errno(mp_session) != LIBSSH2_ERROR_EAGAIN)
            break;
        if (waitSocket(stallMs(), deadline) != Wait::Ready) {
            NAPI_LOG_ERROR(QStringLiteral("SCP receive of %1 from %2:%3 not started in time")
                               .arg(remotePath, m_host)
                               .arg(m_port));
            return CE_TIMED_OUT;
        }
    }
    if (!channel) {
        // A protocol refusal at the start is the far side's copy program turning the path down
        // (missing, unreadable, not a file); anything else is the session failing.
        const bool refused = libssh2_session_last_errno(mp_session) == LIBSSH2_ERROR_SCP_PROTOCOL;
        NAPI_LOG_ERROR(QStringLiteral("SCP receive of %1 from %2:%3 %4: %5")
                           .arg(remotePath, m_host)
                           .arg(m_port)
                           .arg(refused ? QStringLiteral("refused by the server") : QStringLiteral("failed"),
                                lastError()));
        return refused ? CE_REMOTE_FILE_NOT_FOUND : CE_SSH_ERROR;
    }
    // Frees the channel on each return below, early ones included. It is set up only after the
    // null check, so freeChannel gets a real channel here.
    struct ChannelGuard {
        SshAPI* api;
        LIBSSH2_CHANNEL* channel;
        ~ChannelGuard() { api->freeChannel(channel); }
    } guard{this, channel};
    // All four fields must be zero for the file to count as missing. An empty file with mode 0644
    // has size 0 but a nonzero st_mode, so it goes on, skips the read loop and is committed as an
    // empty file.
    if (info.st_mode == 0 && info.st_size == 0 && info.st_atime == 0 && info.st_mtime == 0) {
        NAPI_LOG_ERROR(QStringLiteral("SCP receive of %1 from %2:%3: no such file").arg(remotePath, m_host).arg(m_port));
        return CE_REMOTE_FILE_NOT_FOUND;
    }

    // The copy goes to a file beside the target that takes the target's name only once it is
    // complete; any failure removes it, and an older file under the name stays as it was.
    QSaveFile file(localPath);
    if (!file.open(QIODevice::WriteOnly)) {
        NAPI_LOG_ERROR(QStringLiteral("SCP receive of %1: cannot create %2: %3").arg(remotePath, localPath, file.errorString()));
        return CE_FILE_WRITE;
    }
    const qint64 total = qint64(info.st_size);
    qint64 done = 0;
    emit TransferProgress(done, total);
    char buffer[SCP_PIECE];
    while (done < total) {
        // The request is capped at what is still owed because SCP sends a status byte after the
        // file's data, which must not land in the file. For 70000 bytes the requests are at most
        // 32768, then 32768, then 4464 if each read is filled.
        const ssize_t rc = libssh2_channel_read(channel, buffer, size_t(qMin<qint64>(sizeof(buffer), total - done)));
        if (rc > 0) {
            if (file.write(buffer, rc) != rc) {
                NAPI_LOG_ERROR(QStringLiteral("SCP receive of %1: cannot write %2: %3").arg(remotePath, localPath, file.errorString()));
                file.cancelWriting();
                return CE_WRITE_ERROR;
            }
            done += rc;
            emit TransferProgress(done, total);
            continue;
        }
        if (rc == LIBSSH2_ERROR_EAGAIN) {
            // A wait that does not end in Ready gives up the copy. A cancel and a stall differ
            // only in the log text; the caller gets CE_TIMED_OUT for both.
            const Wait wait = waitSocket(stallMs(), deadline);
            if (wait == Wait::Ready)
                continue;
            NAPI_LOG_ERROR(QStringLiteral("SCP receive of %1 from %2:%3 %4 after %5 of %6 bytes")
                               .arg(remotePath, m_host)
                               .arg(m_port)
                               .arg(wait == Wait::Aborted ? QStringLiteral("cancelled") : QStringLiteral("stalled"))
                               .arg(done)
                               .arg(total));
            file.cancelWriting();
            return CE_TIMED_OUT;
        }
        // The channel ended or failed before the announced size: nothing is kept.
        NAPI_LOG_ERROR(QStringLiteral("SCP receive of %1 from %2:%3 broke off after %4 of %5 bytes: %6")
                           .arg(remotePath, m_host)
                           .arg(m_port)
                           .arg(done)
                           .arg(total)
                           .arg(rc == 0 ? QStringLiteral("end of data") : lastError()));
        file.cancelWriting();
        return CE_SSH_ERROR;
    }
    // Buffered data may be written out only here, so a full disk can still show up after the last
    // successful write. Success is therefore answered only once commit() has given the file its
    // final name.
    if (!file.commit()) {
        NAPI_LOG_ERROR(QStringLiteral("SCP receive of %1: cannot complete %2: %3").arg(remotePath, localPath, file.errorString()));
        return CE_FILE_WRITE;
    }
    return CE_SUCCESS;
}

// Announces the local file's size and mode to the server, lets scp_write_file send the content,
// then exchanges end-of-file with the far side. The one deadline spans all three stages.
int SshAPI::PutFile(QString localPath, QString remotePath)
{
    if (!mp_session)
        return CE_COULDNT_CONNECT;
    if (!isUsableRemotePath(remotePath)) {
        NAPI_LOG_ERROR(QStringLiteral("SCP send to %1:%2 refused: the remote path is empty or holds a control character")
                           .arg(m_host)
                           .arg(m_port));
        return CE_INVALID_URL;
    }
    QFile file(localPath);
    if (!file.open(QIODevice::ReadOnly)) {
        NAPI_LOG_ERROR(QStringLiteral("SCP send to %1: cannot open %2: %3").arg(remotePath, localPath, file.errorString()));
        return CE_FILE_READ;
    }
    struct stat info{};
    // Size and mode come from the open handle, not from the path, so they describe the very file
    // that is read below even if another one takes over the name meanwhile.
    if (::fstat(file.handle(), &info) != 0) {
        NAPI_LOG_ERROR(QStringLiteral("SCP send to %1: cannot read %2").arg(remotePath, localPath));
        return CE_FILE_READ;
    }
    const QDeadlineTimer deadline(NapiEnv::scaledSeconds(TRANSFER_LIMIT_S) * 1000);
    const QByteArray remote = remotePath.toUtf8();
    const qint64 total = qint64(info.st_size);
    LIBSSH2_CHANNEL* channel = nullptr;
    for (;;) {
        // The mask keeps the permission bits and drops the file type and set-user-ID bits: 0100644
        // is sent as 0644, 0104755 as 0755. The two zeros are the modification and access times,
        // which are not passed on.
        channel = libssh2_scp_send64(mp_session, remote.constData(), int(info.st_mode & 0777), total, 0, 0);
        if (channel || libssh2_session_last_errno(mp_session) != LIBSSH2_ERROR_EAGAIN)
            break;
        if (waitSocket(stallMs(), deadline) != Wait::Ready) {
            NAPI_LOG_ERROR(QStringLiteral("SCP send of %1 to %2:%3 not started in time").arg(remotePath, m_host).arg(m_port));
            return CE_TIMED_OUT;
        }
    }
    if (!channel) {
        NAPI_LOG_ERROR(QStringLiteral("SCP send of %1 to %2:%3 refused: %4").arg(remotePath, m_host).arg(m_port).arg(lastError()));
        return CE_SSH_ERROR;
    }
    struct ChannelGuard {
        SshAPI* api;
        LIBSSH2_CHANNEL* channel;
        ~ChannelGuard() { api->freeChannel(channel); }
    } guard{this, channel};

    // scp_write_file logs its own failures, so its code is handed on as it is. The guard still
    // frees the channel.
    const int sent = scp_write_file(file, channel, total, remotePath, deadline);
    if (sent != CE_SUCCESS)
        return sent;
    // The copy counts only once the far end has taken all of it.
    int rc;
    // The order matters: our end-of-file tells the far side that nothing more follows, and only
    // then is its own awaited. Each call is repeated while it answers LIBSSH2_ERROR_EAGAIN.
    while ((rc = libssh2_channel_send_eof(channel)) == LIBSSH2_ERROR_EAGAIN)
        if (waitSocket(stallMs(), deadline) != Wait::Ready)
            return CE_TIMED_OUT;
    // If sending end-of-file failed, the wait is skipped and rc keeps that error for the check
    // below.
    if (rc == 0) {
        while ((rc = libssh2_channel_wait_eof(channel)) == LIBSSH2_ERROR_EAGAIN)
            if (waitSocket(stallMs(), deadline) != Wait::Ready)
                return CE_TIMED_OUT;
    }
    if (rc != 0) {
        NAPI_LOG_ERROR(QStringLiteral("SCP send of %1 to %2:%3 not confirmed: %4").arg(remotePath, m_host).arg(m_port).arg(lastError()));
        return CE_WRITE_ERROR;
    }
    return CE_SUCCESS;
}

// Sends exactly total bytes, which must be the size announced when the channel was opened. The
// file must be open for reading and at its start; the file and channel stay the caller's to close
// and free.
int SshAPI::scp_write_file(QFile& file, LIBSSH2_CHANNEL* channel, qint64 total, const QString& remotePath,
                           const QDeadlineTimer& deadline)
{
    const QString localPath = file.fileName();
    qint64 done = 0;
    emit TransferProgress(done, total);
    char buffer[SCP_PIECE];
    while (done < total) {
        // Bytes appended to the file after its size was taken are left out by the cap. If it has
        // shrunk instead, read() gives 0 before total is reached and the send fails, since the far
        // side was promised more.
        const qint64 got = file.read(buffer, qMin<qint64>(sizeof(buffer), total - done));
        if (got <= 0) {
            NAPI_LOG_ERROR(QStringLiteral("SCP send to %1: cannot read %2 after %3 of %4 bytes")
                               .arg(remotePath, localPath)
                               .arg(done)
                               .arg(total));
            return CE_WRITE_ERROR;
        }
        qint64 sent = 0;
        // One write may take only part of the piece. If 20000 of 32768 bytes are accepted, the
        // next call starts at buffer + 20000 with 12768 left; new data is read only when the piece
        // is used up.
        while (sent < got) {
            const ssize_t rc = libssh2_channel_write(channel, buffer + sent, size_t(got - sent));
            // LIBSSH2_ERROR_EAGAIN is itself negative, so it must be tested before the general rc
            // < 0. As sent has not moved, the retry passes the same pointer and length, as libssh2
            // requires.
            if (rc == LIBSSH2_ERROR_EAGAIN) {
                const Wait wait = waitSocket(stallMs(), deadline);
                if (wait == Wait::Ready)
                    continue;
                NAPI_LOG_ERROR(QStringLiteral("SCP send of %1 to %2:%3 %4 after %5 of %6 bytes")
                                   .arg(remotePath, m_host)
                                   .arg(m_port)
                                   .arg(wait == Wait::Aborted ? QStringLiteral("cancelled") : QStringLiteral("stalled"))
                                   .arg(done + sent)
                                   .arg(total));
                return CE_TIMED_OUT;
            }
            if (rc < 0) {
                NAPI_LOG_ERROR(QStringLiteral("SCP send of %1 to %2:%3 failed after %4 of %5 bytes: %6")
                                   .arg(remotePath, m_host)
                                   .arg(m_port)
                                   .arg(done + sent)
                                   .arg(total)
                                   .arg(lastError()));
                return CE_WRITE_ERROR;
            }
            sent += rc;
        }
        // done moves on by whole pieces, which is why the messages above add sent to it. Progress
        // counts bytes handed to libssh2, so reaching total does not yet mean the far end has
        // them; PutFile's end-of-file exchange follows.
        done += got;
        emit TransferProgress(done, total);
    }
    return CE_SUCCESS;
}
