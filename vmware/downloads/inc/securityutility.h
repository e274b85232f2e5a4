#ifndef KYTESXI_SECURITYUTILITY_H
#define KYTESXI_SECURITYUTILITY_H

#include <QString>

class CEngineImage;

// The checks that stand between a download and running it. Results are plain ints: 0 verified,
// 1 not verified. Held by callers as QSharedPointer<CSecurityUtility>.
class CSecurityUtility
{
public:
    virtual ~CSecurityUtility() = default;

    // The component packages of a staging directory.
    [[nodiscard]] virtual int verifyComponents(const QString& stagingDirectory) = 0;
    // The update engine's files in its folder, against their signed hash list.
    [[nodiscard]] virtual int verifyDYVJYRFiles(const QString& engineFolder) = 0;
    // The same check with the bytes of the engine file `imageName` (relative to the folder) read
    // from `image`, the sealed copy that the caller then runs, instead of from the folder.
    [[nodiscard]] virtual int verifyDYVJYRFiles(const QString& engineFolder, const QString& imageName,
                                                const CEngineImage& image) = 0;
};

#endif
