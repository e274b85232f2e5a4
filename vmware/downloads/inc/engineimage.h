#ifndef KYTESXI_ENGINEIMAGE_H
#define KYTESXI_ENGINEIMAGE_H

#include <QByteArray>
#include <QSharedPointer>
#include <QString>

// A sealed in-memory copy of an engine program: taken once from the file on disk, then neither
// the file nor anybody else can change it. The engine check hashes this copy and the run executes
// it, so what runs is exactly what was verified, whatever happens to the file meanwhile. Made and
// used on the engine driver's thread; the descriptor is close-on-exec.
class CEngineImage
{
public:
    ~CEngineImage();

    // The copy of `path` (a plain file, not followed through a link); null, with the cause in
    // `failure`, when it cannot be made.
    static QSharedPointer<CEngineImage> capture(const QString& path, QString& failure);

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
