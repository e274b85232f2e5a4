/*
 * Copies a program file into an anonymous memory file, seals the copy against change and hashes it
 * on request. capture() works in a fixed order: check the source, copy it, set the mode, seal it,
 * and only then pass the descriptor to a new object, which closes it on destruction. On an earlier
 * exit the guards close what is open and the caller gets a null pointer. sha512Hex() reads through
 * the same descriptor, so it digests the sealed bytes and not the file on disk.
 */
#include "engineimage.h"

#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "global.h"
#include "log.h"

namespace {

const size_t kCopyChunk = 1 << 20;

struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Closes a descriptor unless it is handed on.
struct FdGuard {
    int fd = -1;
    ~FdGuard()
    {
        if (fd >= 0)
            ::close(fd);
    }
    int release()
    {
        const int kept = fd;
        fd = -1;
        return kept;
    }
};

// write() may take fewer bytes than asked, so the loop moves on by what was taken: of 1000 bytes
// with 600 written, 400 go in the next round. A result of 0 counts as failure, since retrying it
// could loop for ever.
bool writeAll(int fd, const char* data, ssize_t size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size_t(size));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        size -= written;
    }
    return true;
}

// Reads errno as it stands, so it has to run before another call can replace the value; capture()
// builds its messages before the guards close anything.
QString errnoText()
{
    return QString::fromLocal8Bit(::strerror(errno));
}

// A refusal that says the moment is wrong, not the copy.
bool passes(int error)
{
    return error == EBUSY || error == EINTR || error == EAGAIN;
}

// Seals the copy against any change, trying again while the refusal is a passing one; the
// last answer (0, or -1 with errno set) and the attempts made.
int sealCopy(int fd, const CEngineImage::SealStep& seal, int& attempts)
{
    const int seals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;
    attempts = 0;
    for (;;) {
        ++attempts;
        const int result = seal ? seal(fd, seals) : ::fcntl(fd, F_ADD_SEALS, seals);
        // The loop ends on success, on a lasting error or at the attempt limit, so a limit of 3
        // means at most two sleeps.
        if (result == 0 || !passes(errno) || attempts >= CEngineImage::kSealAttempts)
            return result;
        // The sleep may change errno, which carries the reason for the refusal.
        const int error = errno;
        QThread::msleep(static_cast<unsigned long>(CGlobal::scaledMs(CEngineImage::kSealRetryMs)));
        errno = error;
    }
}

} // namespace

CEngineImage::CEngineImage(int fd, const QString& sourcePath) : m_fd(fd), m_sourcePath(sourcePath) {}

CEngineImage::~CEngineImage()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

QSharedPointer<CEngineImage> CEngineImage::capture(const QString& path, QString& failure, Failure* kind,
                                                    const SealStep& seal)
{
    const auto fail = [&](Failure what, const QString& why) {
        failure = why;
        if (kind)
            *kind = what;
        return QSharedPointer<CEngineImage>();
    };
    if (kind)
        *kind = Failure::None;
    FdGuard source;
    source.fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (source.fd < 0 || ::fstat(source.fd, &st) != 0)
        return fail(Failure::Source, QStringLiteral("%1 cannot be opened: %2").arg(path, errnoText()));
    // The type is taken from the open descriptor, so it belongs to the very file that is read
    // below, even if the path is replaced meanwhile.
    if (!S_ISREG(st.st_mode))
        return fail(Failure::Source, QStringLiteral("%1 is not a plain file").arg(path));
    FdGuard image;
    // Named after the file, so the running copy shows as "/memfd:<name>" in /proc/<pid>/exe.
    const QByteArray name = QFile::encodeName(QFileInfo(path).fileName());
    // Without MFD_ALLOW_SEALING the later F_ADD_SEALS would be refused. The fallback name covers a
    // path that ends in a slash and so has no file name.
    image.fd = ::memfd_create(name.isEmpty() ? "engine" : name.constData(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (image.fd < 0)
        return fail(Failure::Copy, QStringLiteral("no sealed copy of %1 can be made: %2").arg(path, errnoText()));
    std::unique_ptr<char[]> chunk(new char[kCopyChunk]);
    for (;;) {
        const ssize_t n = ::read(source.fd, chunk.get(), kCopyChunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail(Failure::Source, QStringLiteral("%1 cannot be read: %2").arg(path, errnoText()));
        if (n == 0)
            break;
        if (!writeAll(image.fd, chunk.get(), n))
            return fail(Failure::Copy, QStringLiteral("the copy of %1 cannot be written: %2").arg(path, errnoText()));
    }
    // Owner-only and executable; then nothing may change it any more.
    if (::fchmod(image.fd, 0500) != 0)
        return fail(Failure::Copy, QStringLiteral("the copy of %1 cannot be made executable: %2").arg(path, errnoText()));
    int attempts = 0;
    if (sealCopy(image.fd, seal, attempts) != 0) {
        return fail(Failure::Copy, QStringLiteral("the copy of %1 cannot be sealed: %2 (%3 attempts)")
                                       .arg(path, errnoText(), QString::number(attempts)));
    }
    if (attempts > 1)
        KYT_LOG_WARN(QStringLiteral("The copy of %1 was sealed at attempt %2").arg(path, QString::number(attempts)));
    // release() must empty the guard, or its destructor would close the descriptor that the new
    // object now owns.
    return QSharedPointer<CEngineImage>(new CEngineImage(image.release(), path));
}

// Returns 128 lower-case hex digits, or an empty array on any failure; a digest is never empty, so
// callers can test for that.
QByteArray CEngineImage::sha512Hex() const
{
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha512(), nullptr) != 1)
        return QByteArray();
    std::unique_ptr<char[]> chunk(new char[kCopyChunk]);
    off_t at = 0;
    for (;;) {
        // pread() takes its own offset: after capture() the descriptor's position stands at the
        // end of the copy, where a plain read() would find nothing.
        const ssize_t n = ::pread(m_fd, chunk.get(), kCopyChunk, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return QByteArray();
        if (n == 0)
            break;
        if (EVP_DigestUpdate(ctx.get(), chunk.get(), size_t(n)) != 1)
            return QByteArray();
        at += n;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1)
        return QByteArray();
    return QByteArray(reinterpret_cast<const char*>(digest), int(length)).toHex();
}
