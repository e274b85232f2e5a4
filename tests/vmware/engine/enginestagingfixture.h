#ifndef KYTESXI_ENGINESTAGINGFIXTURE_H
#define KYTESXI_ENGINESTAGINGFIXTURE_H

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "dyvjyradapter_esxi.h"
#include "enginetestutil.h"
#include "eventwait.h"
#include "fakebaselineserver.h"
#include "fakesignedhashlist.h"
#include "jobexecutorentry.h"

// The engine driver with everything a stage needs: the baseline server fixture serves the
// engine's files with a hash list signed by a test key, the fake update engine stands in for the
// engine, and every path lies in a temporary root. Shared by the staging and deployment tests.
class CEngineStagingFixture : public ::testing::Test
{
protected:
    static constexpr unsigned long long kPlentyBytes = 8ULL << 30;
    static constexpr int kStageBoundMs = 120000;

    void SetUp() override
    {
        ASSERT_TRUE(m_script.ready());
        ASSERT_TRUE(m_key.create());
        ASSERT_TRUE(publishEngine());
        ASSERT_TRUE(m_server.start());

        m_stagingRoot = m_script.tmpDir() + QStringLiteral("/stagingdirectory");
        m_programFolder = m_script.root() + QStringLiteral("/program");
        ASSERT_TRUE(QDir().mkpath(m_programFolder));
        const QString gatherLogs = m_programFolder + QStringLiteral("/gatherlogs.sh");
        ASSERT_TRUE(CGlobal::writeToFile(QStringLiteral("#!/bin/sh\necho logs > run_JYR_KYT_Logs_1.tar.gz\n"), gatherLogs));
        ASSERT_TRUE(QFile::setPermissions(gatherLogs, QFile::permissions(gatherLogs) | QFileDevice::ExeOwner));

        m_driver.initialize();
        m_driver.setVerifier(QSharedPointer<CSecurityUtility>(new CTestKeySecurityUtility(m_key.publicKeyPem())));
        m_driver.setFreeSpaceSource([this](const QString&, unsigned long long& bytes) {
            bytes = m_freeBytes;
            return true;
        });
        m_driver.setProgramFolder(m_programFolder);
        QObject::connect(&m_driver, &CDYVJYRAdapter_Esxi::signalFinishedDownloadBaseline,
                         [this](QString bundle, QString id, QString engine) {
                             m_answers << QStringList{QStringLiteral("staged"), bundle, id, engine};
                         });
        QObject::connect(&m_driver, &CDYVJYRAdapter_Esxi::signalDownloadFailed,
                         [this](RetCode code) { m_answers << QStringList{QStringLiteral("failed"), QString::number(code)}; });

        m_entry.m_stagingRoot = m_stagingRoot;
        m_entry.m_qomId = QStringLiteral("b1");
        m_entry.m_qomUri = m_server.bundleUrl();
        m_entry.m_jobKind = 1;
        m_script.setScript({QStringLiteral("version=Jyrline 8.10.0"), QStringLiteral("bundleversion=2026.12.0"),
                            QStringLiteral("bundlerevision=1")});
    }

    // The publisher's side: the engine files, the fake engine as its binary, the signed hash
    // list over them, all served under their download paths.
    bool publishEngine()
    {
        return publishSignedFakeEngine(m_script.root() + QStringLiteral("/publisher"), m_server, m_key);
    }

    static QByteArray readAll(const QString& path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Hands the entry to the driver and waits for its one answer: "staged|bundle|id|engine" or
    // "failed|code".
    QString stage()
    {
        m_answers.clear();
        m_driver.slotExecute(&m_entry);
        const bool answered = CEventWait::until(kStageBoundMs, [this] { return !m_answers.isEmpty(); });
        // Anything that arrives late would be a second answer.
        CEventWait::serveFor(50);
        EXPECT_TRUE(answered);
        EXPECT_LE(m_answers.size(), 1);
        return m_answers.value(0).join(QLatin1Char('|'));
    }

    QString engineFolder() const { return m_stagingRoot + QStringLiteral("/b1"); }

    CFakeEngineScript m_script;
    CTestSigningKey m_key;
    CFakeBaselineServer m_server;
    CDYVJYRAdapter_Esxi m_driver;
    CJobExecutorEntry m_entry;
    QString m_stagingRoot;
    QString m_programFolder;
    unsigned long long m_freeBytes = kPlentyBytes;
    QList<QStringList> m_answers;
};

#endif
