#include "fakecimserver.h"

#include <QDomDocument>
#include <QFile>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QTextStream>

#include "faketls.h"

struct CFakeCimState {
    mutable QMutex mutex;
    QDomDocument model;
    QString user;
    QString password;
    QHash<QString, QPair<int, QString>> failures; // method (lower case) -> code, description
    bool ignoreModifications = false;
    QByteArray rawAnswer;
    QList<CFakeCimCall> calls;
};

namespace {

QByteArray text(const QDomNode& node)
{
    QString out;
    QTextStream stream(&out);
    node.save(stream, -1);
    return out.toUtf8();
}

QList<QDomElement> children(const QDomElement& parent, const QString& tag = QString())
{
    QList<QDomElement> list;
    for (QDomElement e = parent.firstChildElement(); !e.isNull(); e = e.nextSiblingElement())
        if (tag.isEmpty() || e.tagName() == tag)
            list.append(e);
    return list;
}

QString nameSpaceOf(const QDomElement& localNameSpacePath)
{
    QStringList parts;
    for (const QDomElement& part : children(localNameSpacePath, QStringLiteral("NAMESPACE")))
        parts << part.attribute(QStringLiteral("NAME"));
    return parts.join(QLatin1Char('/'));
}

// The parameter of an intrinsic call.
QDomElement parameter(const QDomElement& call, const QString& name)
{
    for (const QDomElement& p : children(call, QStringLiteral("IPARAMVALUE")))
        if (p.attribute(QStringLiteral("NAME")).compare(name, Qt::CaseInsensitive) == 0)
            return p;
    return QDomElement();
}

bool same(const QString& a, const QString& b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// Key bindings as a comparable set: name (lower case) -> value.
QMap<QString, QString> keysOf(const QDomElement& instanceName)
{
    QMap<QString, QString> keys;
    for (const QDomElement& binding : children(instanceName, QStringLiteral("KEYBINDING")))
        keys.insert(binding.attribute(QStringLiteral("NAME")).toLower(), binding.text());
    return keys;
}

QByteArray envelope(const QByteArray& inner)
{
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?><CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\">"
           "<MESSAGE ID=\"1\" PROTOCOLVERSION=\"1.0\"><SIMPLERSP>"
        + inner + "</SIMPLERSP></MESSAGE></CIM>";
}

CFakeHttpResponse answer(const QByteArray& body)
{
    return CFakeHttpResponse::text(200, body, "application/xml; charset=\"utf-8\"")
        .withHeader("CIMOperation", "MethodResponse");
}

QByteArray intrinsicAnswer(const QString& method, const QByteArray& returnValue, bool withReturn = true)
{
    return envelope("<IMETHODRESPONSE NAME=\"" + method.toUtf8() + "\">"
                    + (withReturn ? "<IRETURNVALUE>" + returnValue + "</IRETURNVALUE>" : QByteArray())
                    + "</IMETHODRESPONSE>");
}

QByteArray errorAnswer(const QString& method, bool intrinsic, int code, const QString& description)
{
    const QByteArray tag = intrinsic ? "IMETHODRESPONSE" : "METHODRESPONSE";
    return envelope("<" + tag + " NAME=\"" + method.toUtf8() + "\"><ERROR CODE=\"" + QByteArray::number(code)
                    + "\" DESCRIPTION=\"" + description.toHtmlEscaped().toUtf8() + "\"/></" + tag + ">");
}

// The instance copy with only the listed properties (all when `list` is null).
QDomElement filtered(const QDomElement& instance, const QDomElement& list)
{
    QDomElement copy = instance.cloneNode(true).toElement();
    if (list.isNull())
        return copy;
    QStringList names;
    for (const QDomElement& value : children(list.firstChildElement(QStringLiteral("VALUE.ARRAY")), QStringLiteral("VALUE")))
        names << value.text().toLower();
    for (const QDomElement& property : children(copy)) {
        if (property.tagName().startsWith(QLatin1String("PROPERTY"))
            && !names.contains(property.attribute(QStringLiteral("NAME")).toLower()))
            copy.removeChild(property);
    }
    return copy;
}

class Handler
{
public:
    Handler(CFakeCimState& state, QDomElement nameSpace) : m_state(state), m_ns(nameSpace) {}

    QByteArray intrinsic(const QString& method, const QDomElement& call)
    {
        const QString className =
            parameter(call, QStringLiteral("ClassName")).firstChildElement(QStringLiteral("CLASSNAME")).attribute(QStringLiteral("NAME"));
        const QDomElement list = parameter(call, QStringLiteral("PropertyList"));
        QByteArray out;
        if (same(method, QStringLiteral("EnumerateClassNames")) || same(method, QStringLiteral("EnumerateClasses"))) {
            const bool names = same(method, QStringLiteral("EnumerateClassNames"));
            for (const QDomElement& c : children(m_ns, QStringLiteral("CLASS"))) {
                if (!className.isEmpty() && !same(c.attribute(QStringLiteral("SUPERCLASS")), className))
                    continue;
                out += names ? "<CLASSNAME NAME=\"" + c.attribute(QStringLiteral("NAME")).toUtf8() + "\"/>" : text(c);
            }
            return intrinsicAnswer(method, out);
        }
        if (same(method, QStringLiteral("GetClass"))) {
            for (const QDomElement& c : children(m_ns, QStringLiteral("CLASS")))
                if (same(c.attribute(QStringLiteral("NAME")), className))
                    return intrinsicAnswer(method, text(c));
            return errorAnswer(method, true, CFakeCimServer::CIM_ERR_NOT_FOUND, QStringLiteral("no such class"));
        }
        if (same(method, QStringLiteral("EnumerateInstanceNames")) || same(method, QStringLiteral("EnumerateInstances"))) {
            if (!knownClass(className))
                return errorAnswer(method, true, CFakeCimServer::CIM_ERR_INVALID_CLASS, className);
            const bool names = same(method, QStringLiteral("EnumerateInstanceNames"));
            for (const QDomElement& named : instancesOf(className)) {
                const QDomElement name = named.firstChildElement(QStringLiteral("INSTANCENAME"));
                const QDomElement instance = named.firstChildElement(QStringLiteral("INSTANCE"));
                out += names ? text(name)
                             : "<VALUE.NAMEDINSTANCE>" + text(name) + text(filtered(instance, list)) + "</VALUE.NAMEDINSTANCE>";
            }
            return intrinsicAnswer(method, out);
        }
        if (same(method, QStringLiteral("GetInstance"))) {
            const QDomElement wanted = parameter(call, QStringLiteral("InstanceName")).firstChildElement();
            const QDomElement named = find(wanted);
            if (named.isNull())
                return errorAnswer(method, true, CFakeCimServer::CIM_ERR_NOT_FOUND, QStringLiteral("no such instance"));
            return intrinsicAnswer(method, text(filtered(named.firstChildElement(QStringLiteral("INSTANCE")), list)));
        }
        if (same(method, QStringLiteral("ModifyInstance"))) {
            const QDomElement modified = parameter(call, QStringLiteral("ModifiedInstance"))
                                             .firstChildElement(QStringLiteral("VALUE.NAMEDINSTANCE"));
            const QDomElement named = find(modified.firstChildElement(QStringLiteral("INSTANCENAME")));
            if (named.isNull())
                return errorAnswer(method, true, CFakeCimServer::CIM_ERR_NOT_FOUND, QStringLiteral("no such instance"));
            if (!m_state.ignoreModifications)
                apply(named.firstChildElement(QStringLiteral("INSTANCE")),
                      filtered(modified.firstChildElement(QStringLiteral("INSTANCE")), list));
            return intrinsicAnswer(method, QByteArray(), false);
        }
        if (same(method, QStringLiteral("GetQualifier")) || same(method, QStringLiteral("EnumerateQualifiers"))) {
            const QString name = parameter(call, QStringLiteral("QualifierName")).text();
            const bool all = same(method, QStringLiteral("EnumerateQualifiers"));
            if (m_ns.attribute(QStringLiteral("QUALIFIERS")) == QLatin1String("invalid-namespace"))
                return errorAnswer(method, true, CFakeCimServer::CIM_ERR_INVALID_NAMESPACE, QStringLiteral("no repository"));
            for (const QDomElement& q : children(m_ns, QStringLiteral("QUALIFIER.DECLARATION")))
                if (all || same(q.attribute(QStringLiteral("NAME")), name))
                    out += text(q);
            if (!all && out.isEmpty())
                return errorAnswer(method, true, CFakeCimServer::CIM_ERR_NOT_FOUND, name);
            return intrinsicAnswer(method, out);
        }
        return errorAnswer(method, true, CFakeCimServer::CIM_ERR_NOT_SUPPORTED, method);
    }

    QByteArray extrinsic(const QString& method, const QDomElement& call)
    {
        const QDomElement name =
            call.firstChildElement(QStringLiteral("LOCALINSTANCEPATH")).firstChildElement(QStringLiteral("INSTANCENAME"));
        if (find(name).isNull())
            return errorAnswer(method, false, CFakeCimServer::CIM_ERR_NOT_FOUND, QStringLiteral("no such instance"));
        for (const QDomElement& m : children(m_ns, QStringLiteral("METHOD"))) {
            if (same(m.attribute(QStringLiteral("CLASS")), name.attribute(QStringLiteral("CLASSNAME")))
                && same(m.attribute(QStringLiteral("NAME")), method)) {
                QByteArray inner;
                for (const QDomElement& child : children(m))
                    inner += text(child);
                return envelope("<METHODRESPONSE NAME=\"" + method.toUtf8() + "\">" + inner + "</METHODRESPONSE>");
            }
        }
        return errorAnswer(method, false, CFakeCimServer::CIM_ERR_METHOD_NOT_FOUND, method);
    }

private:
    bool knownClass(const QString& className) const
    {
        // Every namespace answers for its child namespaces, none or some.
        if (same(className, QStringLiteral("__Namespace")))
            return true;
        for (const QDomElement& c : children(m_ns, QStringLiteral("CLASS")))
            if (same(c.attribute(QStringLiteral("NAME")), className))
                return true;
        return !instancesOf(className).isEmpty();
    }

    QList<QDomElement> instancesOf(const QString& className) const
    {
        QList<QDomElement> list;
        for (const QDomElement& named : children(m_ns, QStringLiteral("VALUE.NAMEDINSTANCE")))
            if (same(named.firstChildElement(QStringLiteral("INSTANCE")).attribute(QStringLiteral("CLASSNAME")), className))
                list.append(named);
        return list;
    }

    QDomElement find(const QDomElement& instanceName) const
    {
        const QString className = instanceName.attribute(QStringLiteral("CLASSNAME"));
        for (const QDomElement& named : instancesOf(className))
            if (keysOf(named.firstChildElement(QStringLiteral("INSTANCENAME"))) == keysOf(instanceName))
                return named;
        return QDomElement();
    }

    static void apply(QDomElement target, const QDomElement& changes)
    {
        for (const QDomElement& property : children(changes)) {
            for (QDomElement old : children(target)) {
                if (old.tagName() == property.tagName() && same(old.attribute(QStringLiteral("NAME")), property.attribute(QStringLiteral("NAME")))) {
                    target.replaceChild(target.ownerDocument().importNode(property, true), old);
                    break;
                }
            }
        }
    }

    CFakeCimState& m_state;
    QDomElement m_ns;
};

CFakeHttpResponse serve(CFakeCimState& state, const CFakeHttpRequest& request)
{
    QMutexLocker locker(&state.mutex);
    CFakeCimCall call;
    call.method = QString::fromLatin1(request.header("CIMMethod"));
    call.body = request.body;
    call.authorization = request.header("Authorization");
    call.tls = request.tls;
    const QByteArray expected =
        "Basic " + (state.user.toUtf8() + ':' + state.password.toUtf8()).toBase64();
    call.authorized = state.user.isEmpty() || call.authorization == expected;
    QDomDocument document;
    const bool readable = document.setContent(request.body);
    const QDomElement simple = document.documentElement()
                                   .firstChildElement(QStringLiteral("MESSAGE"))
                                   .firstChildElement(QStringLiteral("SIMPLEREQ"));
    QDomElement methodCall = simple.firstChildElement(QStringLiteral("IMETHODCALL"));
    const bool intrinsic = !methodCall.isNull();
    QString nameSpace;
    if (intrinsic) {
        nameSpace = nameSpaceOf(methodCall.firstChildElement(QStringLiteral("LOCALNAMESPACEPATH")));
    } else {
        methodCall = simple.firstChildElement(QStringLiteral("METHODCALL"));
        nameSpace = nameSpaceOf(methodCall.firstChildElement(QStringLiteral("LOCALINSTANCEPATH"))
                                    .firstChildElement(QStringLiteral("LOCALNAMESPACEPATH")));
    }
    call.nameSpace = nameSpace;
    state.calls.append(call);
    if (!call.authorized)
        return CFakeHttpResponse::text(401, "").withHeader("WWW-Authenticate", "Basic realm=\"cimom\"");
    if (!state.rawAnswer.isEmpty())
        return answer(state.rawAnswer);
    if (!readable || methodCall.isNull())
        return CFakeHttpResponse::text(400, "").withHeader("CIMError", "request-not-well-formed");
    const QString method = methodCall.attribute(QStringLiteral("NAME"));
    const auto failure = state.failures.value(method.toLower());
    if (failure.first != 0)
        return answer(errorAnswer(method, intrinsic, failure.first, failure.second));
    QDomElement ns;
    for (const QDomElement& candidate : children(state.model.documentElement(), QStringLiteral("NAMESPACE")))
        if (same(candidate.attribute(QStringLiteral("NAME")), nameSpace))
            ns = candidate;
    if (ns.isNull())
        return answer(errorAnswer(method, intrinsic, CFakeCimServer::CIM_ERR_INVALID_NAMESPACE, nameSpace));
    Handler handler(state, ns);
    return answer(intrinsic ? handler.intrinsic(method, methodCall) : handler.extrinsic(method, methodCall));
}

} // namespace

CFakeCimServer::CFakeCimServer(CFakeHttpServer::ThreadMode mode) : m_server(mode), m_state(new CFakeCimState)
{
    QSharedPointer<CFakeCimState> state = m_state;
    m_server.route("POST", QStringLiteral("/cimom"),
                   [state](const CFakeHttpRequest& request) { return serve(*state, request); });
}

CFakeCimServer::~CFakeCimServer() = default;

bool CFakeCimServer::start(const QHostAddress& address, quint16 port, bool tls)
{
    if (tls && !m_server.setTls(CFakeTls::files()))
        return false;
    return m_server.listen(address, port);
}

bool CFakeCimServer::loadModel(const QString& path, QString* error)
{
    QFile file(path);
    QDomDocument model;
    QString why;
    if (!file.open(QIODevice::ReadOnly) || !model.setContent(&file, &why)) {
        if (error)
            *error = QStringLiteral("%1: %2").arg(path, why.isEmpty() ? file.errorString() : why);
        return false;
    }
    QMutexLocker locker(&m_state->mutex);
    m_state->model = model;
    return true;
}

void CFakeCimServer::setCredentials(const QString& user, const QString& password)
{
    QMutexLocker locker(&m_state->mutex);
    m_state->user = user;
    m_state->password = password;
}

void CFakeCimServer::failMethod(const QString& method, int code, const QString& description)
{
    QMutexLocker locker(&m_state->mutex);
    if (code == 0)
        m_state->failures.remove(method.toLower());
    else
        m_state->failures.insert(method.toLower(), qMakePair(code, description));
}

void CFakeCimServer::ignoreModifications(bool ignore)
{
    QMutexLocker locker(&m_state->mutex);
    m_state->ignoreModifications = ignore;
}

void CFakeCimServer::setRawAnswer(const QByteArray& body)
{
    QMutexLocker locker(&m_state->mutex);
    m_state->rawAnswer = body;
}

QList<CFakeCimCall> CFakeCimServer::calls() const
{
    QMutexLocker locker(&m_state->mutex);
    return m_state->calls;
}

QStringList CFakeCimServer::methods() const
{
    QStringList list;
    // A const copy: iterating the temporary would detach it from the list the server thread
    // keeps appending to.
    const QList<CFakeCimCall> all = calls();
    for (const CFakeCimCall& call : all)
        list << call.method;
    return list;
}

void CFakeCimServer::clearCalls()
{
    QMutexLocker locker(&m_state->mutex);
    m_state->calls.clear();
}

QString CFakeCimServer::propertyValue(const QString& nameSpace, const QString& className, const QString& property) const
{
    QMutexLocker locker(&m_state->mutex);
    for (const QDomElement& ns : children(m_state->model.documentElement(), QStringLiteral("NAMESPACE"))) {
        if (!same(ns.attribute(QStringLiteral("NAME")), nameSpace))
            continue;
        for (const QDomElement& named : children(ns, QStringLiteral("VALUE.NAMEDINSTANCE"))) {
            const QDomElement instance = named.firstChildElement(QStringLiteral("INSTANCE"));
            if (!same(instance.attribute(QStringLiteral("CLASSNAME")), className))
                continue;
            for (const QDomElement& p : children(instance))
                if (same(p.attribute(QStringLiteral("NAME")), property))
                    return p.firstChildElement(QStringLiteral("VALUE")).text();
        }
    }
    return QString();
}
