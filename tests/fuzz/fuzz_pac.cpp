// The PAC evaluator runs a proxy auto-config script, which is outside code, for a URL. Any
// script must give an answer or a refusal within the evaluation limit, and the answer's proxy
// entry is read without trusting its form.
//
// Input: the script, "\n=====\n", then the URL (a fixed one when that part is empty). Names
// resolve through a table and the clock is fixed, so an input always runs the same way and
// nothing leaves the machine.
#include <QDateTime>
#include <QString>

#include "fuzzsetup.h"
#include "proxysettings.h"

namespace {

QString resolve(const QString& name)
{
    if (name == QLatin1String("localhost"))
        return QStringLiteral("127.0.0.1");
    if (name.endsWith(QLatin1String(".example.test")))
        return QStringLiteral("127.0.0.2");
    return QString();
}

QDateTime fixedNow()
{
    return QDateTime(QDate(2026, 12, 13), QTime(10, 30, 15));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QList<QByteArray> parts = fuzzParts(data, size, 2);
    QString url = QString::fromUtf8(parts.at(1));
    if (url.isEmpty())
        url = QStringLiteral("http://www.example.test:8080/path?q=1");

    ProxySettings settings(fixedNow, resolve);
    // Scripts that loop are stopped; a short limit keeps the run moving.
    settings.setEvaluationLimitMs(50);
    settings.SetPacScript(QString::fromUtf8(parts.at(0)));
    QString host;
    unsigned int port = 0;
    (void)settings.GetProxyAutoConfigData(url, QStringLiteral("host"), host, port);
    (void)ProxySettings::urlForScript(url);
    (void)ProxySettings::hostForScript(url);
    return 0;
}
