#ifndef KYTESXI_FTPTESTUTIL_H
#define KYTESXI_FTPTESTUTIL_H

// What the FTP tests share: local files, and a private server of either kind (pyftpdlib or
// vsftpd, plain or FTPS) reached through the facade and trusted as the service trusts its peers.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QFile>
#include <QRandomGenerator>
#include <QString>

#include <memory>
#include <string>

#include "clients/napitestutil.h"
#include "faketls.h"
#include "ftpserverrunner.h"
#include "scopedenv.h"

inline QByteArray randomBytes(int size)
{
    QByteArray data(size, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(data.data()), size / 4);
    return data;
}

inline bool writeFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

inline QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

inline CFtpServerRunner::Options ftpServer(CFtpServerRunner::Server server,
                                           CFtpServerRunner::Tls tls = CFtpServerRunner::Tls::None,
                                           int bytesPerSecond = 0, bool otherWrite = true)
{
    CFtpServerRunner::Options options;
    options.server = server;
    options.tls = tls;
    options.bytesPerSecond = bytesPerSecond;
    options.otherWrite = otherWrite;
    return options;
}

// gtest names of the server parameters.
inline std::string ftpServerName(const ::testing::TestParamInfo<CFtpServerRunner::Options>& info)
{
    return CFtpServerRunner::describe(info.param).toStdString();
}

// One running server with the test CA trusted for it, and logins to it through the facade.
class CFtpPeer
{
public:
    explicit CFtpPeer(const CFtpServerRunner::Options& options) : m_server(options) {}

    bool start(QString* error)
    {
        clearProxyEnvironment();
        if (m_server.options().tls != CFtpServerRunner::Tls::None) {
            const CFakeTlsFiles& tls = CFakeTls::files();
            if (!tls.valid) {
                *error = tls.error;
                return false;
            }
            m_ca = std::make_unique<CScopedEnv>("KYTESXI_CA_FILE", QFile::encodeName(tls.caCertificate));
        }
        return m_server.start(error);
    }

    CFtpServerRunner& server() { return m_server; }

    // A facade logged in to the server; Login itself sends nothing, so it always succeeds.
    std::unique_ptr<Napi> login(bool requireTls = false)
    {
        auto napi = std::make_unique<Napi>(Napi::FTP, QStringLiteral("127.0.0.1"), m_server.port(), m_server.user(),
                                           m_server.password());
        EXPECT_EQ(napi->SetFtpRequireTls(requireTls), Napi::NAPI_NO_ERROR);
        EXPECT_EQ(napi->Login(), Napi::NAPI_NO_ERROR);
        EXPECT_EQ(waitForCompletion(*napi).code, CE_SUCCESS);
        return napi;
    }

    static void close(Napi& napi)
    {
        ASSERT_EQ(napi.Close(), Napi::NAPI_NO_ERROR);
        EXPECT_EQ(waitForCompletion(napi).code, CE_SUCCESS);
    }

    // Runs one download or upload and returns its completion code.
    static ConnectionError get(Napi& napi, const QString& url, const QString& local, QByteArray* errors = nullptr)
    {
        const Napi::NapiError posted = napi.GetFile(url, local, errors);
        if (posted != Napi::NAPI_NO_ERROR) {
            ADD_FAILURE() << "GetFile not posted: " << posted;
            return CE_INTERNAL_ERROR;
        }
        return waitForCompletion(napi, 60000).code;
    }

    static ConnectionError put(Napi& napi, const QString& url, const QString& local, QByteArray* errors = nullptr)
    {
        const Napi::NapiError posted = napi.PutFile(url, local, errors);
        if (posted != Napi::NAPI_NO_ERROR) {
            ADD_FAILURE() << "PutFile not posted: " << posted;
            return CE_INTERNAL_ERROR;
        }
        return waitForCompletion(napi, 60000).code;
    }

private:
    CFtpServerRunner m_server;
    std::unique_ptr<CScopedEnv> m_ca; // owned
};

#endif
