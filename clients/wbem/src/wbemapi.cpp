/*
 * Runs WBEM actions described by small XML request documents over one CIM client connection. The
 * host and credentials must be set first and ConnectToWBEMServer called next; InvokeAction then
 * resets the options, fills them through ParseInputXML, looks the action name up in ActionsList
 * and lets runAction call the handler. The handlers share m_options, so each request overwrites
 * the last one's settings. EvaluateHostAndCredentials stands apart: it needs an object that is not
 * connected and probes which ports and transports answer. Outcomes are reported as WBEM_ codes.
 */
#include "wbemapi.h"

#include <QDomDocument>
#include <QThread>

#include "cimtrace.h"
#include "napilog.h"

// ---- options and actions ----

WBEMApi::Options::Options()
{
    resultBuffer.reserve(2048);
}

// Puts every option back to its default except the input parameters and the action code, which are
// saved around the assignment. A caller that wants no old parameters has to empty the list itself,
// as InitBeforeAction does.
void WBEMApi::Options::Clear()
{
    QList<CimParamValue> parameters = inputParameters;
    const int code = actionCode;
    *this = Options();
    inputParameters = parameters;
    actionCode = code;
}

// Maps request names to the codes that runAction switches on, so the two have to be changed
// together: a code listed here without a case there ends as not supported. The order is free and
// codes may be skipped, since the lookup compares names.
const QList<WBEMApi::Action>& WBEMApi::ActionsList()
{
    static const QList<Action> actions = {
        {1, "enumerate_instance_names"}, {25, "enum_all_instance_names"}, {2, "enumerate_instances"},
        {10, "enumerate_class_names"},   {9, "enumerate_classes"},        {3, "get_class"},
        {4, "get_instance"},             {5, "create_instance"},          {6, "delete_instance"},
        {7, "create_class"},             {24, "modify_instance"},         {8, "delete_class"},
        {11, "get_property"},            {12, "set_property"},            {13, "get_qualifier"},
        {14, "set_qualifier"},           {15, "enumerate_qualifiers"},    {16, "delete_qualifier"},
        {17, "associators"},             {18, "associator_names"},        {19, "references"},
        {20, "reference_names"},         {21, "invoke_method"},           {22, "exec_query"},
        {26, "enumerate_namespaces"},    {28, "turn_on_statistics"},      {29, "turn_off_statistics"},
    };
    return actions;
}

// ---- construction and connection ----

WBEMApi::WBEMApi(QObject* parent) : QObject(parent)
{
    m_client.setTimeout(m_timeout * 1000);
}

WBEMApi::~WBEMApi()
{
    // Closes the connection first, then overwrites the password's characters before the string's
    // memory is released.
    DisconnectWBEMServer();
    m_password.fill(QChar(0));
}

// Only stored here. The values are used at the next connect or probe, so a connection already open
// keeps its old host and port.
void WBEMApi::SetHost(QString host, unsigned int port)
{
    m_host = host;
    m_port = port;
}

void WBEMApi::SetUserCredentials(QString user, QString password)
{
    m_user = user;
    // The old password is overwritten before the new one takes its place; after the assignment its
    // characters could no longer be reached from here.
    m_password.fill(QChar(0));
    m_password = password;
}

// Checks before it changes anything: a missing host has its own code, while an open connection and
// missing credentials share WBEM_CANNOT_CONNECT. In those cases the stored trust store stays as it
// was, and so does a connection that is already open.
int WBEMApi::ConnectToWBEMServer(QString trustStore, QString randomFile)
{
    if (m_host.isEmpty())
        return WBEM_NO_HOST;
    if (m_connected || m_user.isEmpty() || m_password.isEmpty())
        return WBEM_CANNOT_CONNECT;
    m_trustStore = trustStore;
    m_randomFile = randomFile;
    m_client.setTrustStore(trustStore);
    if (!m_client.connect(m_host, m_port, m_tls, m_user, m_password)) {
        DisconnectWBEMServer();
        return WBEM_CONNECT_FAILED;
    }
    m_connected = true;
    return WBEM_CONNECTED;
}

// Returns true only if a connection was open. A further call does nothing and returns false, so
// error paths and the destructor can call it without asking first.
bool WBEMApi::DisconnectWBEMServer()
{
    if (!m_connected)
        return false;
    m_client.disconnect();
    m_connected = false;
    return true;
}

// Probes three ways in, then connects with the stored settings and fetches one class to see that
// the credentials and namespace work. The result names the transports that answered. Whatever the
// outcome of that check, the object ends up disconnected, as it was on entry.
int WBEMApi::EvaluateHostAndCredentials(QString nameSpace, QString className)
{
    if (m_connected)
        return WBEM_ALREADY_CONNECTED;
    // Only when all three settings are empty is this reported as no settings. A host without a
    // user falls through to the next test and gives WBEM_NOT_ROOT.
    if (m_host.isEmpty() && m_user.isEmpty() && m_password.isEmpty())
        return WBEM_NO_SETTINGS;
    if (m_user != QLatin1String("root"))
        return WBEM_NOT_ROOT;
    // A client of its own, so the probes leave m_client alone. It gets the same timeout and trust
    // store, so that it waits as long and judges certificates by the same store.
    CimClient probe;
    probe.setTimeout(m_timeout * 1000);
    probe.setTrustStore(m_trustStore);
    const bool tls5989 = probe.probe(m_host, PROBE_TLS_PORT, true, m_user, m_password);
    const bool tls5988 = probe.probe(m_host, PROBE_PLAIN_PORT, true, m_user, m_password);
    // The root password never crosses the network in clear: plain HTTP is probed without it.
    const bool plain5988 = probe.probe(m_host, PROBE_PLAIN_PORT, false, QString(), QString());
    if (!tls5989 && !tls5988 && !plain5988)
        return WBEM_NO_PROBE_REACHED;
    (void)ConnectToWBEMServer(QString(), QString());
    // The class text is fetched only to see whether the call succeeds and is then dropped. The
    // test of m_connected comes first, so nothing is sent when the connect above failed.
    QByteArray classXml;
    if (!m_connected
        || !m_client.getClass(nameSpace, className, true, true, false, CimPropertyList::all(), &classXml)) {
        DisconnectWBEMServer();
        return WBEM_CLASS_CHECK_FAILED;
    }
    DisconnectWBEMServer();
    // Plain HTTP is told apart only if TLS answered on both ports. With TLS on 5989 and plain on
    // 5988, for example, the result is WBEM_PROBE_TLS_5989 and the plain answer is not reported.
    if (tls5989 && tls5988)
        return plain5988 ? WBEM_PROBE_ALL : WBEM_PROBE_TLS_BOTH;
    if (tls5989)
        return WBEM_PROBE_TLS_5989;
    if (tls5988)
        return WBEM_PROBE_TLS_5988;
    // Reached only when neither TLS probe answered. As the case of no answer at all has returned
    // earlier, plain HTTP must have been the one that did.
    return WBEM_PROBE_PLAIN_ONLY;
}

// ---- requests ----

void WBEMApi::InitBeforeAction()
{
    m_options.Clear();
    // Clear keeps the input parameters, and ParseInputXML appends to them. Without this line the
    // parameters of the previous request would be sent along with the new ones.
    m_options.inputParameters.clear();
}

// Returns WBEM_NOT_READY if there is no connection or the request is malformed, WBEM_NOT_SUPPORTED
// for an unknown action, and otherwise the outcome of the last run. Blocks the calling thread for
// the delay and the runs.
int WBEMApi::InvokeAction(QDomDocument& request)
{
    InitBeforeAction();
    const int read = ParseInputXML(request);
    // Applied ahead of the checks below, so a trace level takes effect even if the request is then
    // refused. Level 0 changes nothing and does not switch off a trace set earlier.
    if (m_options.traceLevel != 0) {
        CimTrace::setTraceFile(CimTrace::defaultFilePath());
        CimTrace::setTraceComponents(QStringLiteral("ALL"));
        CimTrace::setTraceLevel(int(m_options.traceLevel));
    }
    // The delay is in seconds and is waited once, before the first run and not between repeats. It
    // is capped before the multiplication, which also keeps the product small.
    if (m_options.delay > 0)
        QThread::msleep(unsigned(qMin(m_options.delay, MAX_DELAY_S)) * 1000U);
    if (!m_connected || read == WBEM_READ_MALFORMED)
        return WBEM_NOT_READY;
    // The codes in the table are positive, so -1 can stand for no match. A request without an
    // action element leaves the name at its default and takes this same path.
    int code = -1;
    for (const Action& action : ActionsList()) {
        if (m_options.actionName.compare(QLatin1String(action.name), Qt::CaseInsensitive) == 0) {
            code = action.code;
            break;
        }
    }
    if (code < 0)
        return WBEM_NOT_SUPPORTED;
    m_options.actionCode = code;
    // The repeat value counts the extra runs; a failure that stops repetition ends them early.
    const int runs = 1 + qBound(0, m_options.repeat, MAX_REPEAT);
    int result = WBEM_NOT_SUPPORTED;
    for (int run = 0; run < runs; ++run) {
        result = runAction(code);
        // Handlers return 0 for success, which becomes the public code here. Other results pass
        // unchanged, and only the two tested below end the loop; after any other one the next run
        // still starts and its result replaces this one.
        if (result == 0)
            result = WBEM_ACTION_DONE;
        if (result == WBEM_VALUE_MISSING || result == WBEM_CIM_FAILED)
            break;
    }
    return result;
}

namespace {

// An attribute that must not be empty.
bool requiredAttribute(const QDomElement& element, const char* attribute, QString* value)
{
    *value = element.attribute(QLatin1String(attribute));
    return !value->isEmpty();
}

} // namespace

// Copies the request's elements into m_options one by one and stops at the first bad one. Options
// set before that stay set, so after WBEM_READ_MALFORMED they must not be used to send anything;
// InvokeAction sees to that. Elements with unknown tags are ignored, and for a repeated element
// the later one wins, except that parameters add up.
int WBEMApi::ParseInputXML(QDomDocument& request)
{
    const QDomNode rootNode = request.firstChild();
    // Anything ahead of the root element (a processing instruction, a comment) leaves the
    // defaults in place.
    if (!rootNode.isElement())
        return WBEM_READ_COMPLETE;
    Options& o = m_options;
    for (QDomElement e = rootNode.toElement().firstChildElement(); !e.isNull(); e = e.nextSiblingElement()) {
        const QString tag = e.tagName();
        QString value;
        bool good = true;
        // Every text that goes to the server must be one XML 1.0 can carry: a control character
        // (which the request document may bring as a character reference) would make the
        // request unreadable for the server, so the element is refused and nothing is sent.
        // Names are CIM names, which hold none.
        bool unsendable = false;
        // Once a text has failed, the flag stays set for the rest of this element. It also picks
        // the log message at the end, which tells an unsendable character from other faults.
        const auto sendable = [&unsendable](const QString& text) {
            unsendable = unsendable || !CimXmlWriter::isXmlText(text);
            return !unsendable;
        };
        if (tag == QLatin1String("action")) {
            good = requiredAttribute(e, "name", &value);
            if (good)
                o.actionName = value;
        } else if (tag == QLatin1String("namespace")) {
            value = e.attribute(QStringLiteral("name"));
            good = sendable(value);
            if (good)
                o.nameSpace = value;
        } else if (tag == QLatin1String("class")) {
            value = e.attribute(QStringLiteral("name"));
            good = isLegalCimName(value);
            if (good)
                o.className = value;
        } else if (tag == QLatin1String("instanceid")) {
            // Text that is not a number gives 0 and does not make the request malformed.
            o.instanceId = e.attribute(QStringLiteral("value")).toUInt(nullptr, 10);
        } else if (tag == QLatin1String("parameters")) {
            for (QDomElement p = e.firstChildElement(QStringLiteral("param")); good && !p.isNull();
                 p = p.nextSiblingElement(QStringLiteral("param"))) {
                const QString text = p.text();
                // The text is checked before it is split, so CreateParamValuePair only sees text
                // that is not empty and can be sent. It can then withdraw usable itself, and the
                // parameter is not appended.
                bool usable = !text.isEmpty() && sendable(text);
                const CimParamValue parameter = usable ? CreateParamValuePair(text, &usable) : CimParamValue();
                if (usable)
                    o.inputParameters.append(parameter);
                else
                    good = false;
            }
        } else if (tag == QLatin1String("properties")) {
            // Names are gathered here and stored only after all have passed, so one illegal name
            // leaves the property list as it was.
            QStringList names;
            for (QDomElement p = e.firstChildElement(QStringLiteral("property")); good && !p.isNull();
                 p = p.nextSiblingElement(QStringLiteral("property"))) {
                good = p.hasAttribute(QStringLiteral("name")) && isLegalCimName(p.attribute(QStringLiteral("name")));
                names << p.attribute(QStringLiteral("name"));
            }
            if (good)
                o.propertyList = CimPropertyList::of(names);
        } else if (tag == QLatin1String("method") || tag == QLatin1String("assoc_class")
                   || tag == QLatin1String("result_class")) {
            good = requiredAttribute(e, "name", &value) && isLegalCimName(value);
            // Binds to the field that belongs to the tag before the value is known to be good.
            // Nothing is written through it unless the check above passed.
            QString& field = tag == QLatin1String("method")        ? o.methodName
                             : tag == QLatin1String("assoc_class") ? o.assocClass
                                                                   : o.resultClass;
            if (good)
                field = value;
        } else if (tag == QLatin1String("role") || tag == QLatin1String("result_role")) {
            good = requiredAttribute(e, "name", &value) && sendable(value);
            if (good)
                (tag == QLatin1String("role") ? o.role : o.resultRole) = value;
        } else if (tag == QLatin1String("delay") || tag == QLatin1String("trace") || tag == QLatin1String("repeat")
                   || tag == QLatin1String("count") || tag == QLatin1String("instance_number")) {
            const QString text = e.text();
            good = !text.isEmpty();
            // Only empty text is malformed. A word such as abc gives 0 and is stored as that
            // number.
            const int number = text.toInt(nullptr, 10);
            // Empty on purpose: it keeps bad input out of the branches that store the number, and
            // the common check after the chain reports it.
            if (!good) {
            } else if (tag == QLatin1String("delay")) {
                o.delay = number;
            } else if (tag == QLatin1String("trace")) {
                // Levels 1 to 4 are kept and everything else turns tracing off for this request: 5
                // and -1 both become 0, not the nearest level.
                o.traceLevel = number >= 1 && number <= 4 ? unsigned(number) : 0U;
            } else if (tag == QLatin1String("repeat")) {
                o.repeat = number;
            } else if (tag == QLatin1String("count")) {
                o.count = number;
            } else {
                o.instanceNumber = number;
            }
        } else if (tag == QLatin1String("interactive")) {
            o.interactive = true;
        } else if (tag == QLatin1String("deep_inheritance")) {
            o.deepInheritance = true;
        } else if (tag == QLatin1String("not_include_qualifiers")) {
            o.includeQualifiers = false;
        } else if (tag == QLatin1String("include_class_origin")) {
            o.includeClassOrigin = true;
        } else if (tag == QLatin1String("time")) {
            o.time = true;
        } else if (tag == QLatin1String("summary")) {
            o.summary = true;
        }
        if (!good) {
            NAPI_LOG_ERROR(unsendable ? QStringLiteral("WBEM request: element <%1> holds a character that XML 1.0 "
                                                       "cannot carry")
                                            .arg(tag)
                                      : QStringLiteral("WBEM request: element <%1> is malformed").arg(tag));
            return WBEM_READ_MALFORMED;
        }
    }
    return WBEM_READ_COMPLETE;
}

// Checks that the option an action cannot do without is present, then calls its handler, so
// handlers started from here can rely on it. A missing one gives WBEM_VALUE_MISSING before
// anything is sent. Actions 9 and 10 have no such check, as they may run without a class name.
int WBEMApi::runAction(int code)
{
    const Options& o = m_options;
    switch (code) {
    case 1: return o.className.isEmpty() ? WBEM_VALUE_MISSING : EnumerateInstanceNames();
    case 25: return EnumerateAllInstanceNames();
    case 2: return o.className.isEmpty() ? WBEM_VALUE_MISSING : EnumerateInstances();
    case 10: return EnumerateClassNames();
    case 9: return EnumerateClasses();
    case 3: return o.className.isEmpty() ? WBEM_VALUE_MISSING : GetClass();
    case 4: return o.objectName.isEmpty() ? WBEM_VALUE_MISSING : GetInstance();
    case 5:
        // Instance and class changes are not offered: nothing is sent.
        return o.objectName.isEmpty() ? WBEM_VALUE_MISSING : WBEM_NOT_SUPPORTED;
    case 6:
    case 7:
    case 24: return WBEM_NOT_SUPPORTED;
    case 8: return o.className.isEmpty() ? WBEM_VALUE_MISSING : DeleteClass();
    case 11: return o.propertyName.isEmpty() ? WBEM_VALUE_MISSING : GetProperty();
    case 12: return o.propertyName.isEmpty() ? WBEM_VALUE_MISSING : SetProperty();
    case 13: return o.qualifierName.isEmpty() ? WBEM_VALUE_MISSING : GetQualifier();
    case 14: return SetQualifier();
    case 15: return EnumerateQualifiers();
    case 16: return o.qualifierName.isEmpty() ? WBEM_VALUE_MISSING : DeleteQualifier();
    case 17:
    case 18:
    case 19:
    // The four association calls all need an object to start from, so they share one check and are
    // told apart in runAssociation.
    case 20: return o.objectName.isEmpty() ? WBEM_VALUE_MISSING : runAssociation(code);
    case 21: return o.methodName.isEmpty() || o.objectName.isEmpty() ? WBEM_VALUE_MISSING : InvokeMethod();
    case 22: return o.query.isEmpty() ? WBEM_VALUE_MISSING : ExecuteQuery();
    case 26:
        // Replaces any namespace the request gave, because this listing is always asked of the
        // interop namespace. The change stays in m_options until the next request resets it.
        m_options.nameSpace = QLatin1String(CimClient::INTEROP_NAMESPACE);
        return EnumerateNamespaces_Namespace();
    case 28: return SetObjectManagerStatistics(true);
    case 29: return SetObjectManagerStatistics(false);
    default: return WBEM_NOT_SUPPORTED;
    }
}

// Expects one of the codes 17 to 20, which is all that runAction passes. The default therefore
// stands for 20, and a new code would end up there unless it gets its own case.
int WBEMApi::runAssociation(int code)
{
    switch (code) {
    case 17: return Associators();
    case 18: return AssociatorNames();
    case 19: return References();
    default: return ReferenceNames();
    }
}
