#ifndef KYTESXI_ENGINEIMAGE_H
#define KYTESXI_ENGINEIMAGE_H

#include <QByteArray>
#include <QSharedPointer>
#include <QString>

#include <functional>

// A sealed in-memory copy of an engine program: taken once from the file on disk, then neither
// the file nor anybody else can change it. The engine check hashes this copy and the run executes
// it, so what runs is exactly what was verified, whatever happens to the file meanwhile. Made and
// used on the engine driver's thread; the descriptor is close-on-exec.
class CEngineImage
{
public:
    // Why a copy could not be made: the file on disk cannot be read as a plain file (the engine
    // folder is at fault), or our own sealed copy of it cannot be made (memory for it, its
    // writing, its mode, its seals: a fault of this machine, not of the engine).
    enum class Failure { None, Source, Copy };

    // The step that seals the copy: fcntl(fd, F_ADD_SEALS, seals), answering as fcntl does (0,
    // or -1 with errno set). Tests put a seam in its place.
    using SealStep = std::function<int(int fd, int seals)>;

    // Sealing can be refused for a moment (EBUSY while the kernel still holds a page of the
    // fresh copy, or an interruption): it is tried this often in all, kSealRetryMs apart (read
    // through the time scale), before the copy is given up.
    static constexpr int kSealAttempts = 5;
    static constexpr int kSealRetryMs = 20;

    ~CEngineImage();

    // The copy of `path` (a plain file, not followed through a link); null, with the cause in
    // `failure` and its kind in `kind` (when given), when it cannot be made. `seal` replaces the
    // sealing step when set.
    static QSharedPointer<CEngineImage> capture(const QString& path, QString& failure, Failure* kind = nullptr,
                                                const SealStep& seal = SealStep());

    // The descriptor the run executes (fexecve) and the check reads.
    int fd() const { return m_fd; }
    // Where the copy was taken from: the name the run shows as its program.
    QString sourcePath() const { return m_sourcePath; }
    // SHA-512 of the copy in lower-case hexadecimal; empty when it cannot be read.
    QByteArray sha512Hex() const;

private:
    CEngineImage(int fd, const QString& sourcePath);
    Q_DISABLE_COPY(CEngineImage)

    int m_fd = -1; // owned
    QString m_sourcePath;
};

#endif
