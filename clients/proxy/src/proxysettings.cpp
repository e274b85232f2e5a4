#include "proxysettings.h"

#include <QScriptContext>
#include <QScriptEngine>
#include <QScriptValue>
#include <QTimer>
#include <QUrl>

#include "napilog.h"
#include "proxyutils.h"
#include "urlauthority.h"

namespace {

// Binds every PAC function to the helper as a global of the script. The helper itself never
// becomes a global, so the script reaches nothing but these functions.
const char* const kInstallPacFunctions =
    "(function (helper, names, global) {\n"
    "    for (var i = 0; i < names.length; ++i) {\n"
    "        (function (name) {\n"
    "            var method = helper[name];\n"
    "            global[name] = function () { return method.apply(helper, arguments); };\n"
    "        })(names[i]);\n"
    "    }\n"
    "})";

// Globals the script engine adds beyond the language's own objects: output and engine
// controls that a PAC script has no business with.
const char* const kEngineExtras[] = {"print", "gc", "version", "qsTr", "qsTranslate", "QT_TR_NOOP",
                                     "QT_TRANSLATE_NOOP", "qsTrId", "QT_TRID_NOOP"};

QString describeException(const QScriptEngine& engine)
{
    return QStringLiteral("%1 (line %2)")
        .arg(engine.uncaughtException().toString())
        .arg(engine.uncaughtExceptionLineNumber());
}

QString entryHost(const ProxyDetails& details, Protocol protocol)
{
    switch (protocol) {
    case PROTOCOL_FTP: return details.ftpHost;
    case PROTOCOL_HTTP: return details.httpHost;
    case PROTOCOL_GOPHER: return details.gopherHost;
    case PROTOCOL_HTTPS: return details.sslHost;
    case PROTOCOL_SOCKS: return details.socksHost;
    }
    return QString();
}

int entryPort(const ProxyDetails& details, Protocol protocol)
{
    switch (protocol) {
    case PROTOCOL_FTP: return details.ftpPort;
    case PROTOCOL_HTTP: return details.httpPort;
    case PROTOCOL_GOPHER: return details.gopherPort;
    case PROTOCOL_HTTPS: return details.sslPort;
    case PROTOCOL_SOCKS: return details.socksPort;
    }
    return 0;
}

} // namespace

ProxySettings::ProxySettings(Clock clock, Resolver resolver, QObject* parent)
    : PacFunctions(clock, resolver, parent)
{
}

ProxySettings::~ProxySettings() = default;

void ProxySettings::SetPacScript(QString script)
{
    m_pacScript = script;
}

bool ProxySettings::GetProxyAutoConfigData(QString url, QString host, QString& proxyHost, unsigned int& proxyPort)
{
    // The host argument only has to be present: the script gets the URL's own host.
    if (url.isEmpty() || host.isEmpty())
        return false;
    m_browserProxy.pacScript = m_pacScript;
    QString answer = PacParser(url);
    if (answer.isEmpty())
        return false;
    // Only the first entry of a list counts ("PROXY a:1; PROXY b:2; DIRECT").
    if (answer.contains(QLatin1Char(';')))
        answer = answer.left(answer.indexOf(QLatin1Char(';'))).trimmed();
    if (answer.contains(QLatin1String("PROXY")))
        answer = answer.mid(answer.indexOf(QLatin1String("PROXY")) + 5).trimmed();
    const int colon = answer.indexOf(QLatin1Char(':'));
    if (colon >= 0) {
        proxyHost = answer.left(colon).trimmed();
        bool ok = false;
        const unsigned port = answer.mid(colon + 1).trimmed().toUInt(&ok, 10);
        proxyPort = ok ? port : 0;
    } else {
        proxyHost = answer.trimmed();
        proxyPort = 0;
    }
    return true;
}

bool ProxySettings::GetProxySettings(ProxyDetails& details)
{
    if (!Utils::ParseScript(details))
        return false;
    m_browserProxy = details;
    return true;
}

QString ProxySettings::GetProxyName(Protocol protocol)
{
    ProxyDetails fresh;
    if (!Utils::ParseScript(fresh))
        return QString();
    m_protocolProxy = fresh;
    return entryHost(m_protocolProxy, protocol);
}

int ProxySettings::GetProxyPort(Protocol protocol)
{
    return entryPort(m_protocolProxy, protocol);
}

QString ProxySettings::DetectDefaultBrowser()
{
    return Utils::ReadRegKeyValue(QStringLiteral("Clients"), QStringLiteral("StartMenuInternet"), QStringLiteral("."));
}

QString ProxySettings::PacParser(QString url)
{
    if (url.isEmpty() || m_browserProxy.pacScript.isEmpty())
        return QString();
    // The script runs as written: its PAC calls reach the helper through globals, so nothing
    // in its text needs rewriting.
    m_preparedScript = m_browserProxy.pacScript;
    return ScriptEngine(m_preparedScript, url);
}

void ProxySettings::slotRequestFinished(int requestId, bool error)
{
    Q_UNUSED(requestId)
    Q_UNUSED(error)
}

void ProxySettings::slotDataReadProgress(int bytesRead, int totalBytes)
{
    Q_UNUSED(bytesRead)
    Q_UNUSED(totalBytes)
}

void ProxySettings::slotDone(bool error)
{
    Q_UNUSED(error)
    m_fetchedScript = m_pacScript.toLatin1();
}

QString ProxySettings::ScriptEngine(QString& script, QString url)
{
    if (script.isEmpty() || url.isEmpty())
        return QString();
    const QString maskedUrl = NapiLog::maskUrl(url);

    // Declared before the engine, so it outlives every script value that refers to it.
    PacFunctions helper(clock(), resolver());
    QScriptEngine engine;
    QScriptValue global = engine.globalObject();
    for (const char* name : kEngineExtras)
        global.setProperty(QLatin1String(name), QScriptValue());

    const QScriptValue wrapped = engine.newQObject(
        &helper, QScriptEngine::QtOwnership,
        QScriptEngine::ExcludeChildObjects | QScriptEngine::ExcludeSuperClassContents
            | QScriptEngine::ExcludeDeleteLater);
    QScriptValue install = engine.evaluate(QLatin1String(kInstallPacFunctions));
    install.call(QScriptValue(), QScriptValueList()
                                     << wrapped << qScriptValueFromSequence(&engine, scriptFunctionNames())
                                     << global);
    if (engine.hasUncaughtException()) {
        NAPI_LOG_ERROR(QStringLiteral("Proxy auto-config: PAC functions could not be set up: %1")
                           .arg(describeException(engine)));
        return QString();
    }

    // The limit's timer fires while the engine lets the thread's events in, and stops the
    // script wherever it is.
    bool limitReached = false;
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &limit, [&engine, &limitReached] {
        limitReached = true;
        engine.abortEvaluation();
    });
    engine.setProcessEventsInterval(PAC_EVENTS_INTERVAL_MS);
    limit.start(m_evaluationLimitMs);

    engine.evaluate(script, QString(), 1);
    if (limitReached) {
        NAPI_LOG_ERROR(QStringLiteral("Proxy auto-config for %1: loading the script took longer than %2 ms; stopped")
                           .arg(maskedUrl)
                           .arg(m_evaluationLimitMs));
        return QString();
    }
    if (engine.hasUncaughtException()) {
        // What the script defined before the error may still answer.
        NAPI_LOG_WARN(QStringLiteral("Proxy auto-config for %1: error while loading the script: %2")
                          .arg(maskedUrl, describeException(engine)));
        engine.clearExceptions();
    }

    if (!global.property(QStringLiteral("FindProxyForURL")).isFunction()) {
        NAPI_LOG_ERROR(QStringLiteral("Proxy auto-config for %1: the script defines no FindProxyForURL").arg(maskedUrl));
        return QString();
    }
    // Called through evaluate, not QScriptValue::call: only an evaluation can be aborted. The
    // arguments live in a context of their own, out of the script's sight.
    QScriptContext* context = engine.pushContext();
    context->activationObject().setProperty(QStringLiteral("url"), urlForScript(url));
    context->activationObject().setProperty(QStringLiteral("host"), hostForScript(url));
    const QScriptValue result = engine.evaluate(QStringLiteral("FindProxyForURL(url, host)"));
    engine.popContext();
    limit.stop();
    if (limitReached) {
        NAPI_LOG_ERROR(QStringLiteral("Proxy auto-config for %1: FindProxyForURL took longer than %2 ms; stopped")
                           .arg(maskedUrl)
                           .arg(m_evaluationLimitMs));
        return QString();
    }
    if (engine.hasUncaughtException()) {
        NAPI_LOG_ERROR(QStringLiteral("Proxy auto-config for %1: FindProxyForURL failed: %2")
                           .arg(maskedUrl, describeException(engine)));
        return QString();
    }
    if (!result.isString()) {
        NAPI_LOG_ERROR(QStringLiteral("Proxy auto-config for %1: FindProxyForURL answered no text but %2")
                           .arg(maskedUrl, result.toString()));
        return QString();
    }
    return result.toString();
}

bool ProxySettings::DownloadPacScript(QString url)
{
    // Nothing is fetched here; the facade's HTTP connection reads the script.
    return !url.isEmpty();
}

QString ProxySettings::urlForScript(const QString& url)
{
    const UrlAuthority span = UrlAuthority::of(url);
    const QString authority = url.mid(span.start, span.end - span.start);
    const int colon = authority.lastIndexOf(QLatin1Char(':'));
    if (colon < 0 || colon < authority.lastIndexOf(QLatin1Char(']')) || colon < authority.lastIndexOf(QLatin1Char('@')))
        return url;
    // Only a whole port of 80 or 21 goes: ":8080" and ":2121" stay as they are.
    const QStringRef port = authority.midRef(colon + 1);
    if (port != QLatin1String("80") && port != QLatin1String("21"))
        return url;
    return url.left(span.start + colon) + url.mid(span.end);
}

QString ProxySettings::hostForScript(const QString& url)
{
    QString text = url;
    if (!url.contains(QLatin1String("://"))) {
        text = url.contains(QLatin1String("ftp.")) ? QStringLiteral("ftp://") + url : QStringLiteral("http://") + url;
    }
    return QUrl(text, QUrl::TolerantMode).host(QUrl::FullyDecoded);
}
