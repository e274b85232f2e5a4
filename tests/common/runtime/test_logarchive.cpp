#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "common/logcapture.h"
#include "global.h"
#include "log.h"
#include "logger.h"

namespace {

const qint64 kThreshold = 4000;

QByteArray readBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeBytes(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// Runs unzip with a bound and returns its standard output.
QByteArray unzip(const QStringList& args)
{
    QProcess process;
    process.start(QStringLiteral("unzip"), args);
    if (!process.waitForFinished(30000))
        return QByteArray("unzip did not finish");
    return process.readAllStandardOutput();
}

// The global logger writes the live log "kytesxi_service.log" in its own temporary folder,
// exactly as in the service, with the archive threshold lowered.
class LogArchiveTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        CGlobal::gp_logger->setArchiveThreshold(kThreshold);
        m_live = CGlobal::g_gLogFilepath;
    }

    QString path(const QString& name) const { return QDir(m_capture.dir()).filePath(name); }

    // Grows the live log to exactly the given size behind the logger's back.
    void growLiveLogTo(qint64 size)
    {
        QFile file(m_live);
        ASSERT_TRUE(file.open(QIODevice::Append));
        const qint64 missing = size - file.size();
        ASSERT_GE(missing, 0);
        file.write(QByteArray(int(missing), 'x'));
    }

    // Every file of the folder except the live log, with its content.
    QMap<QString, QByteArray> archives() const
    {
        QMap<QString, QByteArray> result;
        for (const QString& name : QDir(m_capture.dir()).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot)) {
            if (name != QLatin1String("kytesxi_service.log"))
                result.insert(name, readBytes(path(name)));
        }
        return result;
    }

    ScopedLogCapture m_capture;
    QString m_live;
};

} // namespace

TEST_F(LogArchiveTest, ArchivesFromThresholdOnAndStartsEmptyLiveLog)
{
    QString name = QStringLiteral("untouched");
    growLiveLogTo(kThreshold - 1);
    EXPECT_FALSE(CGlobal::gp_logger->checkLogFileSizeAndArchive(name));
    EXPECT_EQ(name, QStringLiteral("untouched"));
    EXPECT_TRUE(archives().isEmpty());

    growLiveLogTo(kThreshold);
    const QByteArray archived = readBytes(m_live);
    ASSERT_TRUE(CGlobal::gp_logger->checkLogFileSizeAndArchive(name));
    EXPECT_EQ(name, QStringLiteral("kytesxi_service_1.zip"));
    EXPECT_EQ(archives().keys(), QStringList{QStringLiteral("kytesxi_service_1.zip")});
    EXPECT_EQ(unzip({QStringLiteral("-p"), path(name)}), archived) << "the archive holds the whole log";
    EXPECT_EQ(QFileInfo(m_live).size(), 0);
    // Only the service's user reads its logs, archived or not, whatever the umask.
    EXPECT_EQ(QFileInfo(path(name)).permissions(), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);

    // The logger's open file is the emptied live log.
    KYT_LOG_INFO(QStringLiteral("first record after archiving"));
    EXPECT_TRUE(m_capture.text().startsWith(QStringLiteral("[INFO] :: ")));
    EXPECT_TRUE(m_capture.text().contains(QStringLiteral("first record after archiving")));
}

TEST_F(LogArchiveTest, OlderArchivesMoveUpOneNumberAndNoneBeyondTwenty)
{
    struct Case
    {
        const char* name;
        QStringList present;
        QMap<QString, QString> expected; // name after the run -> name whose content it holds
    };
    QStringList twenty;
    QMap<QString, QString> twentyShifted;
    for (int n = 1; n <= 20; ++n) {
        twenty << QStringLiteral("kytesxi_service_%1.zip").arg(n);
        if (n < 20)
            twentyShifted.insert(QStringLiteral("kytesxi_service_%1.zip").arg(n + 1), QStringLiteral("kytesxi_service_%1.zip").arg(n));
    }
    const Case cases[] = {
        {"gaps stay",
         {QStringLiteral("kytesxi_service_1.zip"), QStringLiteral("kytesxi_service_2.zip"), QStringLiteral("kytesxi_service_5.zip")},
         {{QStringLiteral("kytesxi_service_2.zip"), QStringLiteral("kytesxi_service_1.zip")},
          {QStringLiteral("kytesxi_service_3.zip"), QStringLiteral("kytesxi_service_2.zip")},
          {QStringLiteral("kytesxi_service_6.zip"), QStringLiteral("kytesxi_service_5.zip")}}},
        {"twenty archives stay twenty", twenty, twentyShifted},
        {"upper-case extension is listed and written in lower case",
         {QStringLiteral("kytesxi_service_3.LOG")},
         {{QStringLiteral("kytesxi_service_4.log"), QStringLiteral("kytesxi_service_3.LOG")}}},
        {"upper-case base name is not numbered",
         {QStringLiteral("KYTESXI_SERVICE_3.zip")},
         {{QStringLiteral("KYTESXI_SERVICE_3.zip"), QStringLiteral("KYTESXI_SERVICE_3.zip")}}},
        {"a zip and a log of one number both move",
         {QStringLiteral("kytesxi_service_2.zip"), QStringLiteral("kytesxi_service_2.log")},
         {{QStringLiteral("kytesxi_service_3.zip"), QStringLiteral("kytesxi_service_2.zip")},
          {QStringLiteral("kytesxi_service_3.log"), QStringLiteral("kytesxi_service_2.log")}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const QString& name : archives().keys())
            QFile::remove(path(name));
        for (const QString& name : c.present)
            writeBytes(path(name), name.toUtf8());
        growLiveLogTo(kThreshold);

        QString name;
        ASSERT_TRUE(CGlobal::gp_logger->checkLogFileSizeAndArchive(name));
        QMap<QString, QByteArray> after = archives();
        ASSERT_TRUE(after.contains(QStringLiteral("kytesxi_service_1.zip")));
        after.remove(QStringLiteral("kytesxi_service_1.zip"));
        QMap<QString, QByteArray> expected;
        for (auto it = c.expected.constBegin(); it != c.expected.constEnd(); ++it)
            expected.insert(it.key(), it.value().toUtf8());
        EXPECT_EQ(after, expected);
    }
}

TEST_F(LogArchiveTest, FailingZipRotatesUncompressedAndRemovesPartialArchive)
{
    // A zip that leaves a partial archive behind and fails.
    QTemporaryDir bin;
    ASSERT_TRUE(bin.isValid());
    const QString fakeZip = QDir(bin.path()).filePath(QStringLiteral("zip"));
    writeBytes(fakeZip, "#!/bin/sh\nprintf partial > \"$2\"\necho 'zip I/O error' >&2\nexit 12\n");
    ASSERT_TRUE(QFile::setPermissions(fakeZip, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    {
        CScopedEnv searchPath("PATH", (bin.path() + QLatin1Char(':')).toUtf8() + qgetenv("PATH"));

        growLiveLogTo(kThreshold);
        const QByteArray live = readBytes(m_live);
        QString name = QStringLiteral("untouched");
        EXPECT_FALSE(CGlobal::gp_logger->checkLogFileSizeAndArchive(name));
        EXPECT_EQ(name, QStringLiteral("untouched"));
        EXPECT_EQ(archives().keys(), QStringList{QStringLiteral("kytesxi_service_1.log")});
        EXPECT_EQ(readBytes(path(QStringLiteral("kytesxi_service_1.log"))), live);

        // The logger writes a fresh live log, which says what happened.
        const QString text = m_capture.text();
        EXPECT_TRUE(text.startsWith(QStringLiteral("[WARN] :: "))) << text.toStdString();
        EXPECT_TRUE(text.contains(QStringLiteral("zip I/O error")));
        EXPECT_TRUE(text.contains(QStringLiteral("kept uncompressed")));
    }

    // With a working zip the uncompressed log takes its turn in the numbering.
    growLiveLogTo(kThreshold);
    QString name;
    ASSERT_TRUE(CGlobal::gp_logger->checkLogFileSizeAndArchive(name));
    EXPECT_EQ(archives().keys(), (QStringList{QStringLiteral("kytesxi_service_1.zip"), QStringLiteral("kytesxi_service_2.log")}));
}

TEST_F(LogArchiveTest, ArchiveThatCannotMoveUpNeverReceivesNewLog)
{
    // Number 2 is taken by a folder, so the old number 1 cannot move up.
    ASSERT_TRUE(QDir(m_capture.dir()).mkpath(QStringLiteral("kytesxi_service_2.zip/inside")));
    writeBytes(path(QStringLiteral("kytesxi_service_1.zip")), "old archive");
    growLiveLogTo(kThreshold);

    QString name;
    ASSERT_TRUE(CGlobal::gp_logger->checkLogFileSizeAndArchive(name));
    const QStringList entries = QString::fromUtf8(unzip({QStringLiteral("-Z1"), path(name)})).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(entries.size(), 1);
    EXPECT_TRUE(entries.at(0).endsWith(QStringLiteral("kytesxi_service_1.log")));
    // Logged before the live log was archived, so it went into the archive.
    // The log cuts long records into lines, wherever the temporary folder's path puts the cut.
    EXPECT_TRUE(QString::fromUtf8(unzip({QStringLiteral("-p"), path(name)}))
                    .remove(QRegularExpression(QStringLiteral("\\s")))
                    .contains(QStringLiteral("couldnotbemovedup")));
}
