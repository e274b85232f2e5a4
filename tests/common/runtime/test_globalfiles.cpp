#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "global.h"
#include "common/logcapture.h"
#include "scopedenv.h"

namespace {

class GlobalFilesTest : public ::testing::Test
{
protected:
    QString path(const QString& relative) const { return m_dir.filePath(relative); }

    void makeFile(const QString& relative, const QByteArray& content = QByteArray("x"))
    {
        const QString full = path(relative);
        QDir().mkpath(QFileInfo(full).absolutePath());
        QFile file(full);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
    }

    QByteArray contentOf(const QString& relative) const
    {
        QFile file(path(relative));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    bool exists(const QString& relative) const
    {
        struct stat st;
        return ::lstat(QFile::encodeName(path(relative)).constData(), &st) == 0;
    }

    QTemporaryDir m_dir;
};

TEST_F(GlobalFilesTest, WholeFiles)
{
    const QString withZero = QStringLiteral("before") + QChar(0) + QStringLiteral("after");
    EXPECT_TRUE(CGlobal::writeToFile(withZero, path(QStringLiteral("a.txt"))));
    EXPECT_EQ(contentOf(QStringLiteral("a.txt")), QByteArray("before"));
    EXPECT_TRUE(CGlobal::writeToFile(QString::fromUtf8("gr\xc3\xbc\xc3\x9f"), path(QStringLiteral("a.txt"))));
    EXPECT_EQ(contentOf(QStringLiteral("a.txt")), QByteArray("gr\xc3\xbc\xc3\x9f"));

    QString content = QStringLiteral("unchanged");
    EXPECT_FALSE(CGlobal::readFromFile(content, path(QStringLiteral("missing.txt"))));
    EXPECT_EQ(content, QStringLiteral("unchanged"));
    EXPECT_FALSE(CGlobal::writeToFile(QStringLiteral("x"), path(QStringLiteral("no/such/folder.txt"))));

    makeFile(QStringLiteral("b.txt"), "line 1\nline 2\n");
    EXPECT_TRUE(CGlobal::readFromFile(content, path(QStringLiteral("b.txt"))));
    EXPECT_EQ(content, QStringLiteral("line 1\nline 2\n"));

    EXPECT_FALSE(CGlobal::copyFile(path(QStringLiteral("a.txt")), path(QStringLiteral("b.txt"))))
        << "an existing destination is never overwritten";
    EXPECT_EQ(contentOf(QStringLiteral("b.txt")), QByteArray("line 1\nline 2\n"));
    EXPECT_TRUE(CGlobal::copyFile(path(QStringLiteral("a.txt")), path(QStringLiteral("c.txt"))));
    EXPECT_TRUE(CGlobal::deleteFile(path(QStringLiteral("c.txt"))));
    EXPECT_FALSE(CGlobal::deleteFile(path(QStringLiteral("c.txt"))));
    EXPECT_FALSE(CGlobal::deleteFile(QString()));
}

TEST_F(GlobalFilesTest, FailedWriteIsReported)
{
    // /dev/full opens but takes no byte: a full disk must not pass for a written file.
    if (!QFileInfo::exists(QStringLiteral("/dev/full")))
        GTEST_SKIP() << "no /dev/full";
    ScopedLogCapture log(ScopedLogCapture::Unwrapped);
    EXPECT_FALSE(CGlobal::writeToFile(QStringLiteral("engine input"), QStringLiteral("/dev/full")));
    EXPECT_TRUE(log.text().contains(QStringLiteral("Failed to write the file /dev/full")));
}

TEST_F(GlobalFilesTest, DeleteFilesByPattern)
{
    makeFile(QStringLiteral("d/one.xml"));
    makeFile(QStringLiteral("d/two.xml"));
    makeFile(QStringLiteral("d/keep.txt"));
    makeFile(QStringLiteral("d/.hidden.xml"));
    makeFile(QStringLiteral("d/sub.xml/inner.xml"));

    EXPECT_TRUE(CGlobal::deleteFiles(path(QStringLiteral("d")), {QStringLiteral("*.xml")}));
    EXPECT_FALSE(exists(QStringLiteral("d/one.xml")));
    EXPECT_FALSE(exists(QStringLiteral("d/two.xml")));
    EXPECT_TRUE(exists(QStringLiteral("d/keep.txt")));
    EXPECT_TRUE(exists(QStringLiteral("d/.hidden.xml")));
    EXPECT_TRUE(exists(QStringLiteral("d/sub.xml/inner.xml")));

    EXPECT_TRUE(CGlobal::deleteFiles(path(QStringLiteral("d")), {QStringLiteral("*.none")}));
    EXPECT_FALSE(CGlobal::deleteFiles(path(QStringLiteral("missing")), {QStringLiteral("*")}));
}

TEST_F(GlobalFilesTest, CopyFolder)
{
    makeFile(QStringLiteral("src/run.sh"));
    QFile(path(QStringLiteral("src/run.sh"))).setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                             QFileDevice::ReadGroup | QFileDevice::ReadOther);
    makeFile(QStringLiteral("src/lib/part.bin"));
    makeFile(QStringLiteral("src/.hidden"));
    makeFile(QStringLiteral("outside/secret.txt"), "outside");
    ASSERT_TRUE(QFile::link(path(QStringLiteral("outside/secret.txt")), path(QStringLiteral("src/link.txt"))));
    ASSERT_TRUE(QFile::link(path(QStringLiteral("outside")), path(QStringLiteral("src/linkdir"))));

    ASSERT_TRUE(CGlobal::copyFolder(path(QStringLiteral("src")), path(QStringLiteral("dst")), {QStringLiteral("*")},
                                    true, true));
    struct stat st;
    ASSERT_EQ(::stat(QFile::encodeName(path(QStringLiteral("dst/run.sh"))).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0744u);
    EXPECT_TRUE(exists(QStringLiteral("dst/lib/part.bin")));
    EXPECT_FALSE(exists(QStringLiteral("dst/.hidden")));
    EXPECT_FALSE(exists(QStringLiteral("dst/link.txt"))) << "link targets are not copied";
    EXPECT_FALSE(exists(QStringLiteral("dst/linkdir")));

    // A second copy stops at the first file that is already there.
    EXPECT_FALSE(CGlobal::copyFolder(path(QStringLiteral("src")), path(QStringLiteral("dst")), {QStringLiteral("*")},
                                     true, false));
    EXPECT_FALSE(CGlobal::copyFolder(path(QStringLiteral("missing")), path(QStringLiteral("dst2")),
                                     {QStringLiteral("*")}, true, false));
}

TEST_F(GlobalFilesTest, RemoveFolderTakesHiddenEntriesAndLeavesLinkTargets)
{
    makeFile(QStringLiteral("outside/keep.txt"), "keep");
    makeFile(QStringLiteral("outside/sub/deep.txt"), "deep");
    makeFile(QStringLiteral("tree/file.txt"));
    makeFile(QStringLiteral("tree/.dotfile"));
    makeFile(QStringLiteral("tree/.hiddendir/inner"));
    makeFile(QStringLiteral("tree/sub/sub2/leaf"));
    QFile(path(QStringLiteral("tree/sub/sub2/leaf"))).setPermissions(QFileDevice::ReadOwner);
    ASSERT_TRUE(QFile::link(path(QStringLiteral("outside")), path(QStringLiteral("tree/sub/dirlink"))));
    ASSERT_TRUE(QFile::link(path(QStringLiteral("outside/keep.txt")), path(QStringLiteral("tree/filelink"))));
    ASSERT_TRUE(QFile::link(path(QStringLiteral("nowhere")), path(QStringLiteral("tree/broken"))));
    ASSERT_EQ(::mkfifo(QFile::encodeName(path(QStringLiteral("tree/fifo"))).constData(), 0600), 0);

    EXPECT_TRUE(CGlobal::removeFolder(path(QStringLiteral("tree"))));
    EXPECT_FALSE(exists(QStringLiteral("tree")));
    EXPECT_EQ(contentOf(QStringLiteral("outside/keep.txt")), QByteArray("keep"));
    EXPECT_EQ(contentOf(QStringLiteral("outside/sub/deep.txt")), QByteArray("deep"));

    EXPECT_FALSE(CGlobal::removeFolder(path(QStringLiteral("tree"))));

    // A link given in place of the folder goes itself; its target stays whole.
    ASSERT_TRUE(QFile::link(path(QStringLiteral("outside")), path(QStringLiteral("folderlink"))));
    EXPECT_TRUE(CGlobal::removeFolder(path(QStringLiteral("folderlink"))));
    EXPECT_FALSE(exists(QStringLiteral("folderlink")));
    EXPECT_EQ(contentOf(QStringLiteral("outside/sub/deep.txt")), QByteArray("deep"));
}

TEST_F(GlobalFilesTest, ClearFolderKeepsTheFolder)
{
    makeFile(QStringLiteral("outside/keep.txt"), "keep");
    makeFile(QStringLiteral("engine/a.txt"));
    makeFile(QStringLiteral("engine/.state"));
    makeFile(QStringLiteral("engine/logs/x.log"));
    ASSERT_TRUE(QFile::link(path(QStringLiteral("outside")), path(QStringLiteral("engine/logs/out"))));

    EXPECT_TRUE(CGlobal::clearFolder(path(QStringLiteral("engine"))));
    EXPECT_TRUE(exists(QStringLiteral("engine")));
    EXPECT_TRUE(QDir(path(QStringLiteral("engine")))
                    .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)
                    .isEmpty());
    EXPECT_EQ(contentOf(QStringLiteral("outside/keep.txt")), QByteArray("keep"));

    EXPECT_TRUE(CGlobal::clearFolder(path(QStringLiteral("engine"))));
    EXPECT_FALSE(CGlobal::clearFolder(path(QStringLiteral("missing"))));
    ASSERT_TRUE(QFile::link(path(QStringLiteral("outside")), path(QStringLiteral("link"))));
    EXPECT_FALSE(CGlobal::clearFolder(path(QStringLiteral("link"))));
    EXPECT_EQ(contentOf(QStringLiteral("outside/keep.txt")), QByteArray("keep"));
}

// Another user, for the cases that need a file or folder of someone else: root can hand one
// over with chown; others cannot, and those cases are left out.
const uid_t kOtherUser = 65534;

TEST_F(GlobalFilesTest, PrivateFolderIsCreatedOwnerOnlyAndRefusedWhenOthersCouldChangeIt)
{
    makeFile(QStringLiteral("plain"));
    ASSERT_TRUE(QDir().mkpath(path(QStringLiteral("elsewhere"))));
    ASSERT_TRUE(QFile::link(path(QStringLiteral("elsewhere")), path(QStringLiteral("link"))));
    struct Case {
        const char* name;
        mode_t mode;     // of the folder made beforehand; 0: not made
        bool foreign;    // handed to another user
        const char* refusal; // empty: accepted
    };
    const Case cases[] = {
        {"missing", 0, false, ""},
        {"kept0755", 0755, false, ""},
        {"open0777", 0777, false, " is writable by group or others (mode 0777)"},
        {"group0770", 0770, false, " is writable by group or others (mode 0770)"},
        {"sticky1777", 01777, false, " is writable by group or others (mode 01777)"},
        {"foreign0700", 0700, true, " is owned by another user (uid 65534)"},
        {"link", 0, false, " is a symbolic link"},
        {"plain", 0, false, " is not a folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString folder = path(QStringLiteral("base/%1").arg(QLatin1String(c.name)));
        const QString name = QString::fromLatin1(c.name);
        const QString target = name == QLatin1String("link") || name == QLatin1String("plain") ? path(name) : folder;
        if (c.mode != 0) {
            ASSERT_TRUE(QDir().mkpath(folder));
            ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), c.mode), 0);
        }
        if (c.foreign) {
            if (::geteuid() != 0)
                continue;
            ASSERT_EQ(::chown(QFile::encodeName(folder).constData(), kOtherUser, kOtherUser), 0);
        }
        QString failure;
        const bool accepted = CGlobal::makePrivateFolder(target, failure);
        EXPECT_EQ(accepted, *c.refusal == '\0') << failure.toStdString();
        if (!accepted) {
            EXPECT_EQ(failure, target + QLatin1String(c.refusal));
            continue;
        }
        struct stat st;
        ASSERT_EQ(::lstat(QFile::encodeName(target).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode == 0 ? 0700u : c.mode) << "created owner-only, an accepted one left as it is";
    }
    EXPECT_TRUE(QDir(path(QStringLiteral("elsewhere"))).isEmpty());
}

// The folders above the service's own are looked at up to the root prefix, as a login program's
// strict modes do: one that another user owns, or that others may write into without the sticky
// bit, lets them swap the service's folder, so it is refused.
TEST_F(GlobalFilesTest, FoldersAboveTheServicesOwnAreRefusedWhenOthersCouldSwapThem)
{
    struct Case {
        const char* name;
        const char* changed; // under the root prefix; "" is the prefix itself, nullptr nothing
        mode_t mode;         // given to it; 0 leaves the mode
        bool foreign;        // handed to another user
        const char* refusal; // empty: accepted
    };
    const Case cases[] = {
        {"as made", nullptr, 0, false, ""},
        {"parent open to all", "opt", 0777, false, " is writable by group or others (mode 0777)"},
        {"parent open to its group", "opt/kytesxi", 0775, false, " is writable by group or others (mode 0775)"},
        {"sticky parent open to all", "opt", 01777, false, ""},
        {"parent of another user", "opt/kytesxi", 0, true, " is owned by another user (uid 65534)"},
        {"root prefix open to all", "", 0777, false, " is writable by group or others (mode 0777)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.foreign && ::geteuid() != 0)
            continue;
        // Above the prefix nothing is looked at: it lies in a folder open to all.
        const QString above = path(QStringLiteral("open-%1").arg(&c - cases));
        const QString root = above + QStringLiteral("/root");
        ASSERT_TRUE(QDir().mkpath(root + QStringLiteral("/opt/kytesxi")));
        ASSERT_EQ(::chmod(QFile::encodeName(above).constData(), 0777), 0);
        CScopedEnv prefix("KYTESXI_ROOT", QFile::encodeName(root));
        const QString changed = c.changed ? QDir::cleanPath(root + QLatin1Char('/') + QLatin1String(c.changed)) : QString();
        if (c.changed && c.mode != 0) {
            ASSERT_EQ(::chmod(QFile::encodeName(changed).constData(), c.mode), 0);
        }
        if (c.changed && c.foreign) {
            ASSERT_EQ(::chown(QFile::encodeName(changed).constData(), kOtherUser, kOtherUser), 0);
        }

        const QString folder = CGlobal::rootPath(QStringLiteral("/opt/kytesxi/temp"));
        QString failure;
        const bool accepted = CGlobal::makePrivateFolder(folder, failure);
        EXPECT_EQ(accepted, *c.refusal == '\0') << failure.toStdString();
        if (!accepted) {
            EXPECT_EQ(failure, changed + QLatin1String(c.refusal));
        }
        // The shared system folder of the pid file is held to the same rule for its parents.
        const QString system = CGlobal::rootPath(QStringLiteral("/opt/kytesxi/run"));
        EXPECT_EQ(CGlobal::checkSystemFolder(system, failure), accepted) << failure.toStdString();
    }
}

TEST_F(GlobalFilesTest, MissingParentsAreMadeClosedToOthersWhateverTheCreationMask)
{
    const mode_t previous = ::umask(0);
    QString failure;
    const bool made = CGlobal::makePrivateFolder(path(QStringLiteral("new/parents/folder")), failure);
    ::umask(previous);
    ASSERT_TRUE(made) << failure.toStdString();
    for (const char* parent : {"new", "new/parents"}) {
        struct stat st;
        ASSERT_EQ(::stat(QFile::encodeName(path(QLatin1String(parent))).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u) << parent;
    }
}

TEST_F(GlobalFilesTest, SystemFolderFollowsLinksButMayNotBeOpenToOthersWithoutTheStickyBit)
{
    ASSERT_TRUE(QDir().mkpath(path(QStringLiteral("run"))));
    ASSERT_TRUE(QFile::link(path(QStringLiteral("run")), path(QStringLiteral("varrun"))));
    QString failure;
    EXPECT_TRUE(CGlobal::checkSystemFolder(path(QStringLiteral("varrun")), failure)) << failure.toStdString();
    ASSERT_EQ(::chmod(QFile::encodeName(path(QStringLiteral("run"))).constData(), 01777), 0);
    EXPECT_TRUE(CGlobal::checkSystemFolder(path(QStringLiteral("varrun")), failure)) << failure.toStdString();
    ASSERT_EQ(::chmod(QFile::encodeName(path(QStringLiteral("run"))).constData(), 0777), 0);
    EXPECT_FALSE(CGlobal::checkSystemFolder(path(QStringLiteral("varrun")), failure));
    EXPECT_TRUE(failure.endsWith(QStringLiteral(" is writable by group or others (mode 0777)"))) << failure.toStdString();

    EXPECT_TRUE(CGlobal::checkSystemFolder(path(QStringLiteral("new/run")), failure));
    struct stat st;
    ASSERT_EQ(::stat(QFile::encodeName(path(QStringLiteral("new/run"))).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(GlobalFilesTest, OwnFileIsNeverOpenedThroughALinkOrWhenAnotherUserOwnsIt)
{
    makeFile(QStringLiteral("target"), "untouched");
    ASSERT_TRUE(QFile::link(path(QStringLiteral("target")), path(QStringLiteral("link"))));
    QString failure;
    EXPECT_EQ(CGlobal::openOwnFile(path(QStringLiteral("link")), O_WRONLY | O_APPEND | O_CREAT, 0600, failure), -1);
    EXPECT_EQ(failure, path(QStringLiteral("link")) + QStringLiteral(" is a symbolic link"));

    // Created with the mode given; an existing own file is narrowed to it.
    int fd = CGlobal::openOwnFile(path(QStringLiteral("new")), O_WRONLY | O_CREAT, 0600, failure);
    ASSERT_GE(fd, 0) << failure.toStdString();
    ::close(fd);
    makeFile(QStringLiteral("wide"));
    ASSERT_EQ(::chmod(QFile::encodeName(path(QStringLiteral("wide"))).constData(), 0666), 0);
    fd = CGlobal::openOwnFile(path(QStringLiteral("wide")), O_RDONLY, 0644, failure);
    ASSERT_GE(fd, 0) << failure.toStdString();
    ::close(fd);
    for (const char* name : {"new", "wide"}) {
        struct stat st;
        ASSERT_EQ(::stat(QFile::encodeName(path(QLatin1String(name))).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, qstrcmp(name, "new") == 0 ? 0600u : 0644u) << name;
    }

    if (::geteuid() != 0)
        GTEST_SKIP() << "handing a file to another user needs root";
    makeFile(QStringLiteral("foreign"));
    const QByteArray foreign = QFile::encodeName(path(QStringLiteral("foreign")));
    ASSERT_EQ(::chown(foreign.constData(), kOtherUser, kOtherUser), 0);
    ASSERT_EQ(::chmod(foreign.constData(), 0666), 0);
    EXPECT_EQ(CGlobal::openOwnFile(path(QStringLiteral("foreign")), O_RDWR, 0600, failure), -1);
    EXPECT_EQ(failure, path(QStringLiteral("foreign")) + QStringLiteral(" is owned by another user (uid 65534)"));
    struct stat st;
    ASSERT_EQ(::stat(foreign.constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u) << "another user's file keeps its mode";
}

TEST(GlobalStringsTest, NodeDirectory)
{
    const std::pair<const char*, const char*> cases[] = {
        {"fe80::1:2", "fe80..1.2"},
        {"2001:db8::ff00:42:8329", "2001.db8..ff00.42.8329"},
        {"10.0.0.1", "10.0.0.1"},
        {"host.example.com", "host.example.com"},
        {"not:an:address", "not:an:address"},
    };
    for (const auto& c : cases) {
        QString name;
        CGlobal::getNodeDirectory(QString::fromLatin1(c.first), name);
        EXPECT_EQ(name, QString::fromLatin1(c.second)) << c.first;
    }
}

TEST(GlobalStringsTest, MaskUsernameAndPassword)
{
    const std::pair<const char*, const char*> cases[] = {
        {"https://user:pass@host.example.com/path/file.zip", "https://<********>host.example.com/path/file.zip"},
        {"http://user:pass@10.0.0.1:8080/x", "http://<********>10.0.0.1:8080/x"},
        {"https://user:p@ss@host/path", "https://<********>host/path"},
        {"https://user:p@ss@word@host", "https://<********>host"},
        {"https://user:pass@host/a@b", "https://<********>host/a@b"},
        {"https://user:pass@host?next=a@b", "https://<********>host?next=a@b"},
        // A raw "/" in the password: better to lose the host than to show the password.
        {"https://user:pa/ss@host/path", "https://<********>host/path"},
        {"Location https://u:p@host/x", "Location https://<********>host/x"},
        {"http://a:b@one/x and https://c:d@two/y", "http://<********>one/x and https://<********>two/y"},
        // Nothing to mask: left exactly as it is.
        {"https://host.example.com/path", "https://host.example.com/path"},
        {"https://host:443/a@b", "https://host:443/a@b"},
        {"https://user@host/x", "https://user@host/x"},
        {"ftp://user:pass@host/", "ftp://user:pass@host/"},
    };
    ScopedLogCapture log(ScopedLogCapture::Unwrapped);
    for (const auto& c : cases) {
        QString uri = QString::fromLatin1(c.first);
        CGlobal::maskUsernameAndPassword(uri);
        EXPECT_EQ(uri, QString::fromLatin1(c.second)) << c.first;
    }
    const QString logged = log.text();
    EXPECT_TRUE(logged.contains(QStringLiteral("the masked uri is : https://<********>host/path")));
    for (const char* secret : {"pass@", "p@ss", "pa/ss", "u:p@"})
        EXPECT_FALSE(logged.contains(QString::fromLatin1(secret))) << secret;
    EXPECT_EQ(logged.count(QStringLiteral("the masked uri is : ")), 9) << "an unchanged text is not logged";
}

TEST(GlobalStringsTest, MarkersAndStagingPath)
{
    EXPECT_EQ(CGlobal::extractStringWithinSubstrings(QStringLiteral("  <a> value </a> tail "), QStringLiteral("<a>"),
                                                     QStringLiteral("</a>")),
              QStringLiteral("value  tail"));
    EXPECT_FALSE(CGlobal::checkStringWithinSubstrings(QStringLiteral("<a> </a>"), QStringLiteral("<a>"),
                                                      QStringLiteral("</a>")));
    QString staging = QStringLiteral("as before");
    EXPECT_FALSE(CGlobal::getAppDataStagingDirPath(staging));
    EXPECT_EQ(staging, QStringLiteral("as before"));
}

// Reads a pipe without ever blocking for long: the reader opens without waiting for a writer
// and gives up at its deadline.
QByteArray readPipe(const QByteArray& name, int deadlineMs)
{
    const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK);
    if (fd < 0)
        return QByteArray("open failed");
    QByteArray data;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < deadlineMs) {
        struct pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0)
            continue;
        char buffer[256];
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n > 0)
            data.append(buffer, static_cast<int>(n));
        else if (n == 0 && !data.isEmpty())
            break;
        else if (n == 0 && (p.revents & POLLHUP))
            break;
    }
    ::close(fd);
    return data;
}

class GlobalPipeTest : public ::testing::Test
{
protected:
    GlobalPipeTest() : m_root("KYTESXI_ROOT", QFile::encodeName(m_dir.path())) {}

    QString pipePath() const { return CGlobal::getPipeDevicePath(); }

    QTemporaryDir m_dir;
    CScopedEnv m_root;
};

TEST_F(GlobalPipeTest, PathLivesUnderTheRoot)
{
    EXPECT_EQ(CGlobal::getPipeDeviceFolder(), m_dir.path() + QStringLiteral("/opt/kytesxi/temp"));
    EXPECT_EQ(pipePath(), m_dir.path() + QStringLiteral("/opt/kytesxi/temp/dyvjyrinputpipe"));
}

TEST_F(GlobalPipeTest, DeliversTheKeyToAReader)
{
    ASSERT_TRUE(QDir().mkpath(CGlobal::getPipeDeviceFolder()));
    ASSERT_FALSE(CGlobal::createPipeDevice(pipePath()));
    struct stat st;
    ASSERT_EQ(::lstat(QFile::encodeName(pipePath()).constData(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    {
        ScopedLogCapture log(ScopedLogCapture::Unwrapped);
        EXPECT_FALSE(CGlobal::createPipeDevice(pipePath())) << "our own pipe is taken again";
        EXPECT_TRUE(log.text().contains(QStringLiteral("pipe device %1 already exists").arg(pipePath())));
    }

    const QString key = QStringLiteral("00112233445566778899aabbccddeeff");
    QByteArray received;
    std::thread reader([&received, name = QFile::encodeName(pipePath())] { received = readPipe(name, 10000); });
    const bool failed = CGlobal::writeToPipeDevice(pipePath(), key, 10000);
    reader.join();
    EXPECT_FALSE(failed);
    EXPECT_EQ(received, key.toLatin1());

    EXPECT_FALSE(CGlobal::deletePipeDevice(pipePath()));
    EXPECT_TRUE(CGlobal::deletePipeDevice(pipePath()));
}

TEST_F(GlobalPipeTest, FailsByItsDeadlineWithoutAReader)
{
    ASSERT_TRUE(QDir().mkpath(CGlobal::getPipeDeviceFolder()));
    ASSERT_FALSE(CGlobal::createPipeDevice(pipePath()));
    ScopedLogCapture log(ScopedLogCapture::Unwrapped);
    EXPECT_TRUE(CGlobal::writeToPipeDevice(pipePath(), QStringLiteral("key"), 200));
    EXPECT_TRUE(log.text().contains(QStringLiteral("Failed to open the pipe device")));

    // No pipe and no file: nothing is created.
    ASSERT_FALSE(CGlobal::deletePipeDevice(pipePath()));
    EXPECT_TRUE(CGlobal::writeToPipeDevice(pipePath(), QStringLiteral("key"), 200));
    EXPECT_FALSE(QFileInfo::exists(pipePath()));
}

TEST_F(GlobalPipeTest, RefusesWhatIsNotItsPipe)
{
    ASSERT_TRUE(QDir().mkpath(CGlobal::getPipeDeviceFolder()));
    const QString planted = m_dir.filePath(QStringLiteral("planted.txt"));
    {
        QFile file(pipePath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    ScopedLogCapture log(ScopedLogCapture::Unwrapped);
    EXPECT_TRUE(CGlobal::createPipeDevice(pipePath()));
    EXPECT_TRUE(CGlobal::writeToPipeDevice(pipePath(), QStringLiteral("key"), 200));
    EXPECT_EQ(QFileInfo(pipePath()).size(), 0) << "the key never reaches a regular file";
    EXPECT_TRUE(log.text().contains(QStringLiteral("is not a pipe of this service")));

    // A link at the pipe path is neither taken as the pipe nor followed.
    ASSERT_TRUE(QFile::remove(pipePath()));
    {
        QFile file(planted);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    ASSERT_TRUE(QFile::link(planted, pipePath()));
    EXPECT_TRUE(CGlobal::createPipeDevice(pipePath()));
    EXPECT_TRUE(CGlobal::writeToPipeDevice(pipePath(), QStringLiteral("key"), 200));
    EXPECT_EQ(QFileInfo(planted).size(), 0);
}

TEST_F(GlobalPipeTest, WidelyOpenPipeIsRecreated)
{
    ASSERT_TRUE(QDir().mkpath(CGlobal::getPipeDeviceFolder()));
    const QByteArray name = QFile::encodeName(pipePath());
    ASSERT_EQ(::mkfifo(name.constData(), 0600), 0);
    ASSERT_EQ(::chmod(name.constData(), 0666), 0);
    EXPECT_FALSE(CGlobal::createPipeDevice(pipePath()));
    struct stat st;
    ASSERT_EQ(::lstat(name.constData(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

} // namespace
