// Runs of the external REST tool, with a small shell script in its place: what it is given and
// where the session key travels, and the outcome of a tool that fails, hangs or is missing.
#include <QFile>
#include <QTemporaryDir>

#include "constants.h"
#include "common/rest/ristestutil.h"

namespace {

// Records what the tool receives beside itself: its arguments one per line, its command line as
// the system shows it to every user, its URL variable and the first line of its input.
const char kRecordingTool[] = R"(#!/bin/sh
dir=$(dirname "$0")
for a in "$@"; do printf '%s\n' "$a"; done > "$dir/args.txt"
tr '\000' '\n' < /proc/$$/cmdline > "$dir/cmdline.txt"
printf '%s' "$DYVBLOB_URL" > "$dir/url.txt"
IFS= read -r key
printf '%s' "$key" > "$dir/key.txt"
printf '{"status":"done"}\n'
)";

} // namespace

class RisToolTest : public RisTest
{
protected:
    void SetUp() override
    {
        RisTest::SetUp();
        ASSERT_TRUE(m_toolDir.isValid());
        m_toolDirVariable.reset(new CScopedEnv(CRISAdapter::kToolDirVariable, m_toolDir.path().toLocal8Bit()));
    }

    void writeTool(const QByteArray& script)
    {
        QFile tool(m_toolDir.filePath(DYVBLOBEXENAME));
        ASSERT_TRUE(tool.open(QIODevice::WriteOnly | QIODevice::Truncate));
        tool.write(script);
        tool.close();
        ASSERT_TRUE(tool.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    }

    QString recorded(const char* name) const
    {
        QFile file(m_toolDir.filePath(QLatin1String(name)));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QStringLiteral("<missing>");
    }

    QTemporaryDir m_toolDir;
    std::unique_ptr<CScopedEnv> m_toolDirVariable;
};

TEST_F(RisToolTest, ToolGetsItsArgumentsAndTheKeyOnlyOnItsInput)
{
    writeTool(kRecordingTool);
    const QString token = QString::fromLatin1(CFakeManagementProcessor::kDefaultToken);
    const std::unique_ptr<CRISAdapter> ris = adapter();
    const QString payload = m_toolDir.filePath(QStringLiteral("JsonPayload_test.txt"));
    QStringList args;
    CRISAdapter::createArgsList(args, CFakeManagementProcessor::kSystemPath, REST_POST, payload);
    EXPECT_EQ(args, (QStringList{QStringLiteral("-e"), QStringLiteral("POST"), CFakeManagementProcessor::kSystemPath,
                                 QStringLiteral("-f"), payload, QStringLiteral("-c"),
                                 QStringLiteral("application/json")}));

    QByteArray output;
    EXPECT_EQ(ris->runDYVBLOB(args, output), RC_OK);
    EXPECT_EQ(output, QByteArray("{\"status\":\"done\"}\n"));
    EXPECT_EQ(recorded("args.txt"), args.join(QLatin1Char('\n')) + QLatin1Char('\n'));
    EXPECT_EQ(recorded("key.txt"), token);
    EXPECT_EQ(recorded("url.txt"), m_processor.baseUrl());
    const QString commandLine = recorded("cmdline.txt");
    EXPECT_TRUE(commandLine.contains(CFakeManagementProcessor::kSystemPath)) << commandLine.toStdString();
    EXPECT_FALSE(commandLine.contains(token)) << commandLine.toStdString();
    EXPECT_FALSE(m_log.text().contains(token));

    // Arguments that would put the key on the command line are refused before anything runs.
    QFile::remove(m_toolDir.filePath(QStringLiteral("args.txt")));
    output = "untouched";
    EXPECT_EQ(ris->runDYVBLOB(QStringList{QStringLiteral("--session=") + token}, output), RC_FAILURE);
    EXPECT_EQ(output, QByteArray("untouched"));
    EXPECT_EQ(recorded("args.txt"), QStringLiteral("<missing>"));

    // Without a processor and a session the tool gets neither, whatever the service inherited.
    CScopedEnv inherited(CRISAdapter::kToolUrlVariable, "https://elsewhere.example");
    CRISAdapter local(m_toolDir.path());
    EXPECT_EQ(local.runDYVBLOB(QStringList{QStringLiteral("-e"), QStringLiteral("GET")}, output), RC_OK);
    EXPECT_EQ(recorded("url.txt"), QString());
    EXPECT_EQ(recorded("key.txt"), QString());
}

TEST_F(RisToolTest, FailedHungOrMissingToolIsAFailure)
{
    struct Case {
        const char* name;
        QByteArray script; // empty: no tool at all
        QString logged;
    };
    const QList<Case> cases = {
        {"tool that fails", "#!/bin/sh\nread -r key\necho \"refused $key\" >&2\nexit 3\n",
         QStringLiteral("exit code 3): refused <********>")},
        // exec: the bound's kill reaches the sleeping program itself. It sleeps far past the
        // bound, which a slowed build's time scale stretches.
        {"tool that hangs", "#!/bin/sh\nexec sleep 3600\n", QStringLiteral("did not end within")},
        {"no tool", QByteArray(), QStringLiteral("is missing or not executable")},
    };
    const std::unique_ptr<CRISAdapter> ris = adapter();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(m_toolDir.filePath(DYVBLOBEXENAME));
        if (!c.script.isEmpty())
            writeTool(c.script);
        QByteArray output = "untouched";
        EXPECT_EQ(ris->runDYVBLOB(QStringList{QStringLiteral("-e"), QStringLiteral("GET")}, output), RC_FAILURE);
        EXPECT_EQ(output, QByteArray("untouched"));
        EXPECT_TRUE(m_log.text().contains(c.logged)) << m_log.text().right(600).toStdString();
    }
    EXPECT_FALSE(m_log.text().contains(QString::fromLatin1(CFakeManagementProcessor::kDefaultToken)));
}
