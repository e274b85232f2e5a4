// The sealed copy of an engine program: a sealing the kernel refuses for a moment is tried again
// within its bound, one it refuses for good or for a lasting cause gives the copy up as a fault
// of the copy, and a file that cannot be read is told as the file's fault.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <cerrno>
#include <fcntl.h>

#include "engineimage.h"

namespace {

struct SealCase {
    const char* name;
    int refusals;     // sealings refused before the kernel's own is asked; -1: every one
    int error;        // the refusal's errno
    bool sealed;      // whether a copy comes back
    int attempts;     // sealings asked for in all
};

} // namespace

TEST(EngineImageTest, APassingSealRefusalIsTriedAgainWithinItsBound)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("jyr_bin_x64"));
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("#!/bin/sh\necho engine\n");
    }
    const int bound = CEngineImage::kSealAttempts;
    const SealCase cases[] = {
        {"sealed at once", 0, 0, true, 1},
        {"busy once", 1, EBUSY, true, 2},
        {"busy up to the last attempt", bound - 1, EBUSY, true, bound},
        {"interrupted once", 1, EINTR, true, 2},
        {"busy every time", -1, EBUSY, false, bound},
        {"refused for a lasting cause", -1, EPERM, false, 1},
    };
    for (const SealCase& c : cases) {
        SCOPED_TRACE(c.name);
        int asked = 0;
        const CEngineImage::SealStep seal = [&](int fd, int seals) {
            ++asked;
            if (c.refusals < 0 || asked <= c.refusals) {
                errno = c.error;
                return -1;
            }
            return ::fcntl(fd, F_ADD_SEALS, seals);
        };
        QString failure;
        CEngineImage::Failure kind = CEngineImage::Failure::Source;
        const QSharedPointer<CEngineImage> image = CEngineImage::capture(path, failure, &kind, seal);
        EXPECT_EQ(asked, c.attempts);
        EXPECT_EQ(!image.isNull(), c.sealed) << failure.toStdString();
        if (c.sealed && image) {
            EXPECT_EQ(kind, CEngineImage::Failure::None);
            EXPECT_TRUE(failure.isEmpty());
            // Sealed for good: the copy no longer takes a write.
            EXPECT_EQ(::fcntl(image->fd(), F_GET_SEALS) & F_SEAL_WRITE, F_SEAL_WRITE);
            EXPECT_FALSE(image->sha512Hex().isEmpty());
        } else if (!c.sealed) {
            EXPECT_EQ(kind, CEngineImage::Failure::Copy);
            EXPECT_TRUE(failure.contains(QStringLiteral("cannot be sealed"))) << failure.toStdString();
            EXPECT_TRUE(failure.contains(path)) << failure.toStdString();
        }
    }

    // A file that cannot be read is the file's fault: no copy is made, nothing sealed.
    int asked = 0;
    QString failure;
    CEngineImage::Failure kind = CEngineImage::Failure::None;
    EXPECT_TRUE(CEngineImage::capture(folder.filePath(QStringLiteral("missing")), failure, &kind,
                                      [&](int, int) {
                                          ++asked;
                                          return 0;
                                      })
                    .isNull());
    EXPECT_EQ(kind, CEngineImage::Failure::Source);
    EXPECT_EQ(asked, 0);
}
