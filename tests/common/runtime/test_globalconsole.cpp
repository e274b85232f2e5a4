#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <unistd.h>

#include "global.h"
#include "common/logcapture.h"

namespace {

// Feeds standard input from a pipe holding the given bytes (then its end) and captures
// standard output, restoring both afterwards.
class CConsoleScript
{
public:
    explicit CConsoleScript(const QByteArray& input)
    {
        int fds[2];
        m_ok = ::pipe(fds) == 0;
        if (!m_ok)
            return;
        m_ok = ::write(fds[1], input.constData(), static_cast<size_t>(input.size())) == input.size();
        ::close(fds[1]);
        m_savedStdin = ::dup(STDIN_FILENO);
        ::dup2(fds[0], STDIN_FILENO);
        ::close(fds[0]);
        fflush(stdout);
        ::testing::internal::CaptureStdout();
    }

    ~CConsoleScript()
    {
        if (!m_ok)
            return;
        if (!m_outputTaken)
            ::testing::internal::GetCapturedStdout();
        ::dup2(m_savedStdin, STDIN_FILENO);
        ::close(m_savedStdin);
    }

    bool ok() const { return m_ok; }

    std::string output()
    {
        m_outputTaken = true;
        return ::testing::internal::GetCapturedStdout();
    }

private:
    Q_DISABLE_COPY(CConsoleScript)
    bool m_ok = false;
    bool m_outputTaken = false;
    int m_savedStdin = -1;
};

TEST(GlobalConsoleTest, LineInputWithAndWithoutEcho)
{
    const struct {
        const char* input;
        bool echo;
        const char* line;
        const char* output;
    } cases[] = {
        {"abx\x7f" "c\nignored", true, "abc", "Prompt\nabx\b \bc\n"},
        {"abx\x7f" "c\n", false, "abc", "Prompt\n\n"},
        {"\x7f\x7fq\n", true, "q", "Prompt\nq\n"},
        // The end of input ends the prompt with what was typed.
        {"no line end", false, "no line end", "Prompt\n\n"},
        {"", true, "", "Prompt\n\n"},
        {"gr\xc3\xbc\xc3\x9f\n", false, "gr\xc3\xbc\xc3\x9f", "Prompt\n\n"},
    };
    for (const auto& c : cases) {
        CConsoleScript script(QByteArray(c.input));
        ASSERT_TRUE(script.ok());
        const QString line = CGlobal::getContentFromConsole(QStringLiteral("Prompt"), c.echo);
        const std::string output = script.output();
        EXPECT_EQ(line, QString::fromUtf8(c.line)) << c.input;
        EXPECT_EQ(output, std::string(c.output)) << c.input;
    }
}

TEST(GlobalConsoleTest, PasswordPromptShowsNothingTyped)
{
    {
        CConsoleScript script("  s3cret pass \n");
        ASSERT_TRUE(script.ok());
        EXPECT_EQ(CGlobal::getPassword(QString()), QStringLiteral("s3cret pass"));
        EXPECT_EQ(script.output(), "Password: \n\n");
    }
    {
        CConsoleScript script("pw");
        ASSERT_TRUE(script.ok());
        EXPECT_EQ(CGlobal::getPassword(QStringLiteral("Appliance password:")), QStringLiteral("pw"));
        EXPECT_EQ(script.output(), "Appliance password:\n\n");
    }
    {
        CConsoleScript script("z");
        ASSERT_TRUE(script.ok());
        EXPECT_EQ(CGlobal::getch(), 'z');
        EXPECT_EQ(CGlobal::getch(), -1);
    }
}

class GlobalDevicesTest : public ::testing::Test
{
protected:
    GlobalDevicesTest() : m_root("KYTESXI_ROOT", QFile::encodeName(m_dir.path()))
    {
        // Keeps the root from being emptied when the mount point and its parents go.
        plant(QStringLiteral("keep"), "");
    }

    void plant(const QString& relative, const QByteArray& content)
    {
        const QString full = m_dir.filePath(relative);
        QDir().mkpath(QFileInfo(full).absolutePath());
        QFile file(full);
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            file.write(content);
    }

    QTemporaryDir m_dir;
    CScopedEnv m_root;
};

TEST_F(GlobalDevicesTest, ReadLinuxFile)
{
    plant(QStringLiteral("blank.txt"), "  \n\t\n\n");
    plant(QStringLiteral("text.txt"), "  drive   name:\t sr0 \n\n second line\n");
    QStringList lines = {QStringLiteral("kept")};
    EXPECT_TRUE(CGlobal::readLinuxFile(m_dir.filePath(QStringLiteral("blank.txt")), lines));
    EXPECT_EQ(lines, QStringList{QStringLiteral("kept")});
    EXPECT_TRUE(CGlobal::readLinuxFile(m_dir.filePath(QStringLiteral("missing.txt")), lines));
    EXPECT_FALSE(CGlobal::readLinuxFile(m_dir.filePath(QStringLiteral("text.txt")), lines));
    EXPECT_EQ(lines, (QStringList{QStringLiteral("kept"), QStringLiteral("drive name: sr0"),
                                  QStringLiteral("second line")}));
}

TEST_F(GlobalDevicesTest, FindsTheVirtualDvdDrive)
{
    QStringList names = {QStringLiteral("unchanged")};
    CGlobal::getCDROMDevicesOnLinux(names);
    EXPECT_EQ(names, QStringList{QStringLiteral("unchanged")}) << "no drive table";

    plant(QStringLiteral("proc/sys/dev/cdrom/info"),
          "CD-ROM information, Id: cdrom.c 3.20 2003/12/17\n\nDrive Name:\t\tsr1\tsr0\ndrive speed:\t\t24\t1\n");
    plant(QStringLiteral("sys/block/sr0/device/vendor"), "DYV     \n");
    plant(QStringLiteral("sys/block/sr0/device/model"), "Virtual   DVD-ROM \n");
    plant(QStringLiteral("sys/block/sr1/device/vendor"), "ACME\n");
    plant(QStringLiteral("sys/block/sr1/device/model"), "Virtual DVD-ROM\n");
    CGlobal::getCDROMDevicesOnLinux(names);
    EXPECT_EQ(names, (QStringList{QStringLiteral("sr1"), QStringLiteral("sr0")}));

    QString device = QStringLiteral("sr0");
    EXPECT_FALSE(CGlobal::isVMediaDevice(device));
    EXPECT_EQ(device, QStringLiteral("/dev/sr0"));
    for (const QString& other : {QStringLiteral("sr1"), QStringLiteral("sr9"), QStringLiteral("../sr0"),
                                 QStringLiteral("-o"), QString()}) {
        device = other;
        EXPECT_TRUE(CGlobal::isVMediaDevice(device)) << other.toStdString();
        EXPECT_EQ(device, other);
    }
}

TEST_F(GlobalDevicesTest, FailedMountRemovesTheMountPoint)
{
    const QString mountPoint = m_dir.filePath(QStringLiteral("media/dyvkytvmediaiso"));
    ScopedLogCapture log(ScopedLogCapture::Unwrapped);
    EXPECT_TRUE(CGlobal::mountNewDeviceOnLinux(m_dir.filePath(QStringLiteral("no-such-device"))));
    EXPECT_TRUE(log.text().contains(QStringLiteral("Mount command failed with status")));
    EXPECT_FALSE(QFileInfo::exists(mountPoint));
    EXPECT_TRUE(QFileInfo::exists(m_dir.filePath(QStringLiteral("keep"))));

    EXPECT_TRUE(CGlobal::mountNewDeviceOnLinux(QStringLiteral("-oremount")));
    EXPECT_FALSE(QFileInfo::exists(mountPoint));

    QDir().mkpath(mountPoint);
    CGlobal::unMountNewDeviceOnLinux(mountPoint);
    EXPECT_TRUE(log.text().contains(QStringLiteral("Unmount command failed with status")));
    EXPECT_FALSE(QFileInfo::exists(mountPoint));
}

TEST(GlobalConsoleTest, TimeStampedPrint)
{
    ::testing::internal::CaptureStdout();
    CGlobal::printOnConsoleT(QStringLiteral("hello"));
    const std::string output = ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(output.size(), std::string("12:34:56:789::hello\n").size());
    EXPECT_EQ(output.substr(12), "::hello\n");
}

} // namespace
