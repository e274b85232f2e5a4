/*
 * Plays a vCenter SOAP endpoint for tests on top of a fake HTTP server. Each POST to /sdk reaches
 * CFakeVcenterState::serve(), which parses it into a Node tree, injects a failure or calls
 * dispatch(), then applies namespace style, delay and connection hold and logs the call. A client
 * logs in, creates a container view, reads host properties through it and may patch or reboot
 * hosts. One mutex guards this state: serve() holds it for the whole request, and the test-side
 * methods take it themselves. Restarts need no timer, since uptimes are worked out from stored
 * times at each read.
 */
#include "fakevcenter.h"

#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QRandomGenerator>
#include <QSet>
#include <QXmlStreamReader>

#include <memory>

#include "faketls.h"

namespace {

// These identifiers are handed out by RetrieveServiceContent and the inventory and compared again
// when a request names its target, so both sides must use the same constants. The root folder's
// value is also written out in notAuthenticated().
const char* const ROOT_FOLDER = "group-d1";
const char* const SESSION_MANAGER = "SessionManager";
const char* const VIEW_MANAGER = "ViewManager";
const char* const PROPERTY_COLLECTOR = "propertyCollector";
const char* const SEARCH_INDEX = "SearchIndex";
const char* const DATACENTER = "datacenter-2";
const char* const VM_FOLDER = "group-v3";
const char* const HOST_FOLDER = "group-h4";
// Stands in for the patch result when the test sets no text. It is inserted as ready XML, and the
// response document inside xmlResult is escaped because it travels there as text.
const char* const DEFAULT_PATCH_RESULT =
    "<version>1.40</version><xmlResult>&lt;esxupdate-response&gt;&lt;version&gt;1.40&lt;/version&gt;"
    "&lt;/esxupdate-response&gt;</xmlResult>";

// One element of a request, as far as the fake needs to look into it.
struct Node {
    QString name;
    QString text;
    QHash<QString, QString> attributes;
    QList<Node> children;

    // Gives the first direct child of that name, or null. The pointer leads into the children
    // list, so it holds only while the tree is alive and unchanged.
    const Node* child(const QString& childName) const
    {
        for (const Node& node : children) {
            if (node.name == childName)
                return &node;
        }
        return nullptr;
    }
    // A missing element and an empty one both give an empty string; a caller that must tell them
    // apart has to use child().
    QString childText(const QString& childName) const
    {
        const Node* node = child(childName);
        return node ? node->text : QString();
    }
    // Keeps document order. Like child(), it returns pointers into this node and not copies.
    QList<const Node*> all(const QString& childName) const
    {
        QList<const Node*> found;
        for (const Node& node : children) {
            if (node.name == childName)
                found.append(&node);
        }
        return found;
    }
};

// Expects the reader to stand on the element's start tag and leaves it on the matching end tag.
// Each nested element is consumed, end tag included, by the recursive call, so an end tag seen in
// this loop is the node's own. False means that the input ended or broke off first.
bool readNode(QXmlStreamReader& reader, Node& node)
{
    // name() is the local name, so a request may use any namespace prefix. Attributes lose theirs
    // too: xsi:type is stored as "type". They are read here because the next readNext() replaces
    // them.
    node.name = reader.name().toString();
    for (const QXmlStreamAttribute& attribute : reader.attributes())
        node.attributes.insert(attribute.name().toString(), attribute.value().toString());
    while (!reader.atEnd()) {
        const QXmlStreamReader::TokenType token = reader.readNext();
        if (token == QXmlStreamReader::StartElement) {
            Node child;
            if (!readNode(reader, child))
                return false;
            node.children.append(child);
        } else if (token == QXmlStreamReader::Characters) {
            // Appended, since the text of one element can arrive in several pieces, for instance
            // around its children. White space between children is kept as well.
            node.text += reader.text();
        } else if (token == QXmlStreamReader::EndElement) {
            return true;
        }
    }
    return false;
}

// The first element inside the SOAP Body: the operation and its parameters.
bool readOperation(const QByteArray& body, Node& operation)
{
    QXmlStreamReader reader(body);
    bool inBody = false;
    while (!reader.atEnd()) {
        const QXmlStreamReader::TokenType token = reader.readNext();
        if (token != QXmlStreamReader::StartElement)
            continue;
        // Start tags up to and including Body, such as Envelope and Header, are passed over; the
        // next one is the operation. An empty Body therefore ends the loop and returns false.
        if (!inBody) {
            inBody = reader.name() == QLatin1String("Body");
            continue;
        }
        return readNode(reader, operation) && !reader.hasError();
    }
    return false;
}

QString escaped(const QString& text)
{
    return text.toHtmlEscaped();
}

// When the host booted last, as of `now`: once a restart it is on its way through has ended, the
// moment it came back.
QDateTime bootAt(const CFakeVcenterHost& host, const QDateTime& now)
{
    // A backAt still ahead means that the restart is under way, and the host goes on showing its
    // former boot. With bootTime 08:00 and backAt 10:00, a look at 09:59 gives 08:00 and a look at
    // 10:00 gives 10:00.
    if (host.backAt.isValid() && host.backAt <= now)
        return host.backAt;
    return host.bootTime;
}

// A host's uptime at `now`, as its own counter runs: the whole seconds since it booted. A host
// with no boot time (one not handed to a fake yet) shows the uptime it was given.
qint64 uptimeAt(const CFakeVcenterHost& host, const QDateTime& now)
{
    const QDateTime boot = bootAt(host, now);
    if (!boot.isValid())
        return host.uptimeSeconds;
    // Integer division drops the started second: 12900 ms after the boot is an uptime of 12. A
    // boot time ahead of now gives 0 instead of a negative uptime.
    return qMax<qint64>(0, boot.msecsTo(now) / 1000);
}

// The host, asked to reboot at `askedAt`, goes through its restart: it is back, booted, no sooner
// than a restart takes after that and no sooner than `earliest`.
void restart(CFakeVcenterHost& host, const QDateTime& askedAt, const QDateTime& earliest)
{
    const QDateTime back = askedAt.addMSecs(CFakeVcenter::kRestartMs);
    // The later of the two moments wins. bootTime stays as it is, because bootAt() needs it until
    // backAt has passed.
    host.backAt = back > earliest ? back : earliest;
}

// Takes ready XML and escapes nothing. The DtdReply case in serve() and declaredOnValues() search
// for exact pieces of this text, namely the end of the XML declaration, the Body tag and the xsi
// declaration, so a change of spacing here makes their replacements miss without any error.
QByteArray envelope(const QString& inner)
{
    return QByteArrayLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                             "<soapenv:Envelope xmlns:soapenc=\"http://schemas.xmlsoap.org/soap/encoding/\" "
                             "xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                             "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
                             "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n<soapenv:Body>\n")
        + inner.toUtf8() + QByteArrayLiteral("\n</soapenv:Body>\n</soapenv:Envelope>");
}

// The returnval is inserted as XML, so callers escape the values in it. Both arguments go through
// one arg() call, which fills the placeholders in a single pass; a percent sign inside returnval
// is thus not taken for another placeholder.
CFakeHttpResponse soapAnswer(const QString& operation, const QString& returnval)
{
    const QString inner = QStringLiteral("<%1Response xmlns=\"urn:vim25\">%2</%1Response>").arg(operation, returnval);
    return CFakeHttpResponse::text(200, envelope(inner), "text/xml; charset=utf-8");
}

// SOAP 1.1 over HTTP sends a fault with status 500, which also keeps serve() from restyling it.
// The fault string is escaped here, whereas the detail is XML whose values the caller has escaped.
CFakeHttpResponse soapFault(const QString& faultString, const QString& detail)
{
    const QString inner = QStringLiteral("<soapenv:Fault><faultcode>ServerFaultCode</faultcode><faultstring>%1"
                                         "</faultstring><detail>%2</detail></soapenv:Fault>")
                              .arg(escaped(faultString), detail);
    return CFakeHttpResponse::text(500, envelope(inner), "text/xml; charset=utf-8");
}

CFakeHttpResponse notAuthenticated()
{
    // The object and the privilege are fixed texts and do not depend on the call that was refused.
    return soapFault(QStringLiteral("The session is not authenticated."),
                     QStringLiteral("<NotAuthenticatedFault xmlns=\"urn:vim25\" xsi:type=\"NotAuthenticated\">"
                                    "<object type=\"Folder\">group-d1</object><privilegeId>System.View</privilegeId>"
                                    "</NotAuthenticatedFault>"));
}

CFakeHttpResponse notFound(const QString& reference)
{
    // The reference goes in raw here because soapFault() escapes the message; escaping it twice
    // would show entities to the client. The detail gets its own escaped copy.
    return soapFault(QStringLiteral("The object '%1' has already been deleted or has not been completely created")
                         .arg(reference),
                     QStringLiteral("<ManagedObjectNotFoundFault xmlns=\"urn:vim25\" xsi:type=\"ManagedObjectNotFound\">"
                                    "<obj>%1</obj></ManagedObjectNotFoundFault>")
                         .arg(escaped(reference)));
}

CFakeHttpResponse invalidArgument(const QString& what)
{
    return soapFault(QStringLiteral("A specified parameter was not correct: %1").arg(what),
                     QStringLiteral("<InvalidArgumentFault xmlns=\"urn:vim25\" xsi:type=\"InvalidArgument\">"
                                    "<invalidProperty>%1</invalidProperty></InvalidArgumentFault>")
                         .arg(escaped(what)));
}

// The same answer with the schema-instance namespace declared as other vim25 servers do it: not
// on the envelope but on each property value, under another prefix, which the elements inside
// the value then use without declaring it again.
QByteArray declaredOnValues(const QByteArray& body)
{
    const QByteArray uri = "http://www.w3.org/2001/XMLSchema-instance";
    QByteArray styled = body;
    // The order of the three replacements matters. The declaration leaves the envelope first, then
    // each val element that starts with an xsi attribute gets its own, and only then are the
    // remaining xsi prefixes renamed. Renaming earlier would leave nothing for the second step to
    // match, and the new prefix would be used without a declaration.
    styled.replace(" xmlns:xsi=\"" + uri + "\"", QByteArray());
    styled.replace("<val xsi:", "<val xmlns:XMLSchema-instance=\"" + uri + "\" XMLSchema-instance:");
    styled.replace("xsi:", "XMLSchema-instance:");
    return styled;
}

QString reference(const QString& type, const QString& value)
{
    return QStringLiteral("<returnval type=\"%1\">%2</returnval>").arg(type, escaped(value));
}

QByteArray sessionCookie(const QByteArray& header)
{
    // The equals sign belongs to the key, so a cookie whose name merely begins with the session
    // cookie's name does not match. The first match wins, and without one the result is empty,
    // which dispatch() treats as no session.
    const QByteArray key = QByteArray(CFakeVcenter::SESSION_COOKIE) + '=';
    for (QByteArray part : header.split(';')) {
        part = part.trimmed();
        if (!part.startsWith(key))
            continue;
        QByteArray value = part.mid(key.size()).trimmed();
        // Login hands out the id in quotes. A client may return it quoted or bare, and both must
        // give the same key into the sessions. The length check keeps a lone quote from counting
        // as both the opening and the closing one.
        if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"'))
            value = value.mid(1, value.size() - 2);
        return value;
    }
    return QByteArray();
}

} // namespace

struct CFakeVcenterFailure {
    CFakeVcenter::FaultKind kind = CFakeVcenter::SoapFault;
    // Negative fails every call, a positive number counts down with each failed call, and 0 is a
    // used-up entry that stays in the table without effect.
    int remaining = -1;
};

struct CFakeVcenterDelay {
    int delayMs = 0;
    int remaining = -1; // answers still to delay; negative: every one
};

// A hold of new connections set as the fake reads a given call.
struct CFakeVcenterHold {
    QString operation;
    int remaining = 0; // calls of the operation still to read, the last of them sets the hold
    CFakeHttpServer::HeldPhase phase = CFakeHttpServer::HeldInConnect;
    bool set = false;
    std::function<bool()> held; // the server's test, once set; null when it could not be
};

// Sessions are stored under the id in the cookie. The views live inside the session, so logging
// out or expiring it drops them too, and one session cannot use the views of another.
struct CFakeVcenterSession {
    QString user;
    QSet<QString> views;
};

// One object of the fake's inventory: its type and, per traversable path, the objects it leads to.
struct CFakeInventoryObject {
    QString type;
    QHash<QString, QStringList> paths;
};

// Outcome, text and running looks are copied from the settings when the patch is requested, so a
// later setPatchOutcome() changes only tasks created after it. A task advances with each look at
// it and not with time: looks counts those so far, and runningLooks is how many of the first ones
// report it as running.
struct CFakeVcenterTask {
    QString hostMoid;
    QString hostName;
    CFakeVcenter::PatchOutcome outcome = CFakeVcenter::PatchSucceeds;
    QString text;
    int runningLooks = 0;
    int looks = 0;
};

// Only serve() takes the mutex here; the other methods expect it to be held. They must not call a
// CFakeVcenter method that locks, because the mutex is not recursive and the request would block
// on itself.
struct CFakeVcenterState {
    mutable QMutex mutex;
    QString user = QStringLiteral("administrator@vsphere.local");
    QString password = QStringLiteral("vmware");
    QList<CFakeVcenterHost> hosts;
    // Empty means that properties come back in the order in which the request names them.
    QStringList propertyOrder;
    QHash<QString, CFakeVcenterFailure> failures;
    QHash<QByteArray, CFakeVcenterSession> sessions;
    // Every id handed out since the start, kept even after logout, expiry or clearLog().
    QStringList issuedSessions;
    QList<CFakeVcenterCall> calls;
    // Names from accepted reboot requests only, one entry per request, whereas rebootRequests also
    // counts those that were refused or met an injected failure.
    QStringList rebooted;
    QMap<QString, int> rebootRequests; // host name -> RebootHost_Task requests that named it
    CFakeVcenter::PatchOutcome patchOutcome = CFakeVcenter::PatchSucceeds;
    QString patchText;
    int patchRunningLooks = 2;
    QList<CFakeVcenterPatchRequest> patchRequests;
    QHash<QString, CFakeVcenterTask> tasks;
    int taskLooks = 0;
    int nextView = 1;
    int nextTask = 1;
    CFakeVcenter::NamespaceStyle namespaceStyle = CFakeVcenter::XsiOnEnvelope;
    bool rebootsRestartHosts = false;
    // While set, a rebooted host stays down (its uptime goes on) until the hold is released.
    bool rebootsHeld = false;
    QHash<int, QDateTime> heldReboots; // index of a host whose restart waits for the release -> when it was asked
    QHash<QString, QDateTime> lastRebootAsked; // host name -> when RebootHost_Task last named it
    QHash<QString, CFakeVcenterDelay> answerDelays;
    CFakeVcenterHold hold;
    CFakeHttpServer* server = nullptr; // not owned: the server that serves this state
    QList<QPair<QString, QString>> logins;
    std::unique_ptr<QRandomGenerator64> sessionKeys; // null: the global generator

    CFakeHttpResponse serve(const CFakeHttpRequest& request);
    CFakeHttpResponse dispatch(const Node& operation, const QByteArray& cookie, CFakeVcenterCall& call);
    CFakeHttpResponse retrieveProperties(const Node& operation, const CFakeVcenterSession& session);
    CFakeHttpResponse installPatch(const Node& operation, const QString& target);
    CFakeHttpResponse taskInfo(const QString& taskId, const QStringList& paths);
    CFakeHttpResponse inventoryProperties(const Node& objectSpec, const QString& type, const QStringList& paths);
    QHash<QString, CFakeInventoryObject> inventory() const;
    QString hostProperty(int index, const QString& property) const;
    int hostIndex(const QString& moid) const
    {
        // Compares with hostMoid() and not with the stored field, so hosts without an id of their
        // own are found by their derived one. Returns -1 when none matches.
        for (int i = 0; i < hosts.size(); ++i) {
            if (hostMoid(i) == moid)
                return i;
        }
        return -1;
    }
    QString hostMoid(int index) const
    {
        const CFakeVcenterHost& host = hosts.at(index);
        // A derived id follows the position in the list: index 0 is host-10 and index 3 is
        // host-13. Reordering the hosts therefore gives them other ids, unless they carry their
        // own.
        return host.moid.isEmpty() ? QStringLiteral("host-%1").arg(index + 10) : host.moid;
    }
};

CFakeHttpResponse CFakeVcenterState::serve(const CFakeHttpRequest& request)
{
    Node operation;
    CFakeVcenterCall call;
    // Taken before the lock, so time spent waiting for another request does not shift the moment
    // of arrival.
    call.receivedAtMs = QDateTime::currentMSecsSinceEpoch();
    call.cookie = sessionCookie(request.header("Cookie"));
    // Held to the end of the method, so requests are handled one after another and the log keeps
    // that order.
    QMutexLocker locker(&mutex);
    CFakeHttpResponse response;
    // An unreadable request is still logged, under a name of its own and without a target.
    if (!readOperation(request.body, operation)) {
        call.operation = QStringLiteral("(unreadable)");
        response = soapFault(QStringLiteral("Unable to parse the request"), QString());
    } else {
        call.operation = operation.name;
        call.target = operation.childText(QStringLiteral("_this"));
        // Looked up before dispatch(), because a Logout removes the very session it came with and
        // would otherwise be logged as a call without one.
        call.liveSession = !call.cookie.isEmpty() && sessions.contains(call.cookie);
        // Counted before any fault or check: a request that reached vCenter may have reached
        // the host, whatever came back.
        if (call.operation == QLatin1String("RebootHost_Task")) {
            const int host = hostIndex(call.target);
            if (host >= 0)
                ++rebootRequests[hosts.at(host).name];
        }
        auto failure = failures.find(operation.name);
        // With a count of 2, the first two calls fail and leave 1 and then 0; the third finds 0
        // and is dispatched normally.
        if (failure != failures.end() && failure->remaining != 0) {
            if (failure->remaining > 0)
                --failure->remaining;
            call.faultInjected = true;
            switch (failure->kind) {
            case CFakeVcenter::SoapFault:
                response = soapFault(QStringLiteral("A general system error occurred: injected fault"),
                                     QStringLiteral("<SystemErrorFault xmlns=\"urn:vim25\" xsi:type=\"SystemError\">"
                                                    "<reason>injected fault</reason></SystemErrorFault>"));
                break;
            case CFakeVcenter::HttpError:
                response = CFakeHttpResponse::text(503, "Service Unavailable");
                break;
            case CFakeVcenter::CloseConnection:
                response.closeWithoutAnswer = true;
                break;
            case CFakeVcenter::MalformedReply:
                // The first 180 bytes end inside the Envelope start tag, so the client gets status
                // 200 with XML that cannot be parsed to its end.
                response = CFakeHttpResponse::text(
                    200, envelope(QStringLiteral("<%1Response xmlns=\"urn:vim25\"><returnval>").arg(operation.name)).left(180),
                    "text/xml; charset=utf-8");
                break;
            case CFakeVcenter::DtdReply:
                // The answer as it would be, with a declaration and a use of an entity of its own.
                response = dispatch(operation, call.cookie, call);
                // Unlike the other kinds, this one has carried out the operation, so a session,
                // view or task it made exists afterwards. A parser that expands the entity finds
                // the word "expanded" in the Body before the operation's answer.
                response.body.replace(QByteArrayLiteral("?>\n"),
                                      QByteArrayLiteral("?>\n<!DOCTYPE soapenv:Envelope [<!ENTITY kyt \"expanded\">]>\n"));
                response.body.replace(QByteArrayLiteral("<soapenv:Body>"), QByteArrayLiteral("<soapenv:Body>&kyt;"));
                break;
            case CFakeVcenter::Hang:
                response.hang = true;
                break;
            }
        } else {
            response = dispatch(operation, call.cookie, call);
        }
    }
    // Only plain successful answers are restyled. A fault uses the xsi prefix in its detail,
    // outside any val element, so after the rewrite its new prefix would have no declaration.
    if (namespaceStyle == CFakeVcenter::PrefixOnValue && response.status == 200 && !call.faultInjected)
        response.body = declaredOnValues(response.body);
    // Looked up by the logged name, so a delay applies to injected failures as well as to normal
    // answers.
    auto delay = answerDelays.find(call.operation);
    if (delay != answerDelays.end()) {
        response.delayMs = delay->delayMs;
        // With 2 left, the first answer leaves 1, and the second reaches 0 and removes the entry.
        // A negative count is not touched and delays every answer. The delay has to be read before
        // the erase, which invalidates the iterator.
        if (delay->remaining > 0 && --delay->remaining == 0)
            answerDelays.erase(delay);
    }
    // Status 0 in the log marks a call that got no HTTP answer at all.
    call.status = (response.closeWithoutAnswer || response.hang) ? 0 : response.status;
    call.responseBytes = response.body.size();
    calls.append(call);
    // The name is compared before the decrement, so calls of other operations do not count. With 2
    // remaining, the first matching call leaves 1 and the second sets the hold; after that the
    // count stays 0 and the hold is not set again.
    if (hold.remaining > 0 && call.operation == hold.operation && --hold.remaining == 0) {
        // Before the answer leaves: the client's next connection meets the hold.
        hold.held = server ? server->holdNewConnections(hold.phase) : std::function<bool()>();
        hold.set = true;
    }
    return response;
}

// Two operations work without a session and stand before the session check: asking for the service
// content and logging in. An unknown operation reaches the fault at the end only inside a session;
// without one the client hears first that it is not authenticated.
CFakeHttpResponse CFakeVcenterState::dispatch(const Node& operation, const QByteArray& cookie, CFakeVcenterCall& call)
{
    const QString& name = operation.name;
    // This answer tells the client the ids of the managers, and the later branches refuse a call
    // whose target is not the matching one.
    if (name == QLatin1String("RetrieveServiceContent")) {
        if (call.target != QLatin1String("ServiceInstance"))
            return notFound(call.target);
        const QString content =
            QStringLiteral("<returnval><rootFolder type=\"Folder\">%1</rootFolder>"
                           "<propertyCollector type=\"PropertyCollector\">%2</propertyCollector>"
                           "<viewManager type=\"ViewManager\">%3</viewManager>"
                           "<about><name>VMware vCenter Server</name><fullName>VMware vCenter Server 6.7.0 "
                           "build-8170087</fullName><vendor>VMware, Inc.</vendor><version>6.7.0</version>"
                           "<build>8170087</build><apiType>VirtualCenter</apiType><apiVersion>6.7</apiVersion>"
                           "</about><setting type=\"OptionManager\">VpxSettings</setting>"
                           "<userDirectory type=\"UserDirectory\">UserDirectory</userDirectory>"
                           "<sessionManager type=\"SessionManager\">%4</sessionManager>"
                           "<searchIndex type=\"SearchIndex\">%5</searchIndex></returnval>")
                .arg(QLatin1String(ROOT_FOLDER), QLatin1String(PROPERTY_COLLECTOR), QLatin1String(VIEW_MANAGER),
                     QLatin1String(SESSION_MANAGER), QLatin1String(SEARCH_INDEX));
        return soapAnswer(name, content);
    }
    if (name == QLatin1String("Login")) {
        if (call.target != QLatin1String(SESSION_MANAGER))
            return notFound(call.target);
        // Recorded before the check, so refused attempts are listed as well. A Login that fails by
        // injection does not get here, except with DtdReply.
        logins.append(qMakePair(operation.childText(QStringLiteral("userName")),
                                operation.childText(QStringLiteral("password"))));
        if (operation.childText(QStringLiteral("userName")) != user
            || operation.childText(QStringLiteral("password")) != password)
            return soapFault(QStringLiteral("Cannot complete login due to an incorrect user name or password."),
                             QStringLiteral("<InvalidLoginFault xmlns=\"urn:vim25\" xsi:type=\"InvalidLogin\">"
                                            "</InvalidLoginFault>"));
        // With a seed set, the ids follow the same sequence in each run; otherwise they come from
        // the global generator.
        QRandomGenerator* keys = sessionKeys ? sessionKeys.get() : QRandomGenerator::global();
        // Two 64-bit numbers in hexadecimal, so at most 32 digits. Leading zeros are not written,
        // and the length can therefore vary; nothing here may rely on a fixed one.
        QByteArray id = QByteArray::number(keys->generate64(), 16) + QByteArray::number(keys->generate64(), 16);
        sessions.insert(id, CFakeVcenterSession{user, {}});
        issuedSessions.append(QString::fromLatin1(id));
        const QString session = QStringLiteral("<returnval><key>%1</key><userName>%2</userName><fullName>%2</fullName>"
                                               "<loginTime>%3</loginTime><lastActiveTime>%3</lastActiveTime>"
                                               "<locale>en</locale><messageLocale>en</messageLocale>"
                                               "<extensionSession>false</extensionSession></returnval>")
                                    .arg(QString::fromLatin1(id), escaped(user),
                                         QDateTime::currentDateTimeUtc().toString(Qt::ISODate));
        // The cookie carries the same id as the key in the body, but in quotes, which
        // sessionCookie() takes off again when it comes back.
        return soapAnswer(name, session)
            .withHeader("Set-Cookie", QByteArray(CFakeVcenter::SESSION_COOKIE) + "=\"" + id
                                          + "\"; Path=/; HttpOnly; Secure;");
    }

    // Everything else happens inside a session.
    auto session = sessions.find(cookie);
    if (cookie.isEmpty() || session == sessions.end())
        return notAuthenticated();

    if (name == QLatin1String("Logout")) {
        if (call.target != QLatin1String(SESSION_MANAGER))
            return notFound(call.target);
        sessions.erase(session);
        return soapAnswer(name, QString());
    }
    if (name == QLatin1String("CreateContainerView")) {
        if (call.target != QLatin1String(VIEW_MANAGER))
            return notFound(call.target);
        if (operation.childText(QStringLiteral("container")) != QLatin1String(ROOT_FOLDER))
            return notFound(operation.childText(QStringLiteral("container")));
        // The name joins the first eight characters of the session id with a counter shared by all
        // sessions, as in session[1a2b3c4d]1, so no two views get the same name.
        const QString view = QStringLiteral("session[%1]%2")
                                 .arg(QString::fromLatin1(cookie.left(8)))
                                 .arg(nextView++);
        session->views.insert(view);
        return soapAnswer(name, reference(QStringLiteral("ContainerView"), view));
    }
    if (name == QLatin1String("DestroyView")) {
        // remove() reports whether this session had the view, so destroying one twice, or one of
        // another session, answers not found.
        if (!session->views.remove(call.target))
            return notFound(call.target);
        return soapAnswer(name, QString());
    }
    if (name == QLatin1String("RetrieveProperties")) {
        if (call.target != QLatin1String(PROPERTY_COLLECTOR))
            return notFound(call.target);
        return retrieveProperties(operation, *session);
    }
    if (name == QLatin1String("FindByIp")) {
        if (call.target != QLatin1String(SEARCH_INDEX))
            return notFound(call.target);
        const QString ip = operation.childText(QStringLiteral("ip"));
        // Only an explicit "true" makes this a search for virtual machines, which finds nothing.
        // FindByUuid works the other way round: there only an explicit "false" searches the hosts,
        // and a missing element finds none.
        const bool vmSearch = operation.childText(QStringLiteral("vmSearch")) == QLatin1String("true");
        for (int i = 0; i < hosts.size() && !vmSearch; ++i) {
            if (hosts.at(i).ipAddress == ip)
                return soapAnswer(name, reference(QStringLiteral("HostSystem"), hostMoid(i)));
        }
        // An answer without a returnval is how a search says that nothing matched; it is not a
        // fault.
        return soapAnswer(name, QString());
    }
    if (name == QLatin1String("FindByUuid")) {
        if (call.target != QLatin1String(SEARCH_INDEX))
            return notFound(call.target);
        const QString uuid = operation.childText(QStringLiteral("uuid"));
        // Only hosts are served: a search for virtual machines (or by instance UUID) finds none.
        const bool vmSearch = operation.childText(QStringLiteral("vmSearch")) != QLatin1String("false");
        // The check for an empty UUID matters, since an empty search text would otherwise match
        // the first host that has no UUID.
        for (int i = 0; i < hosts.size() && !vmSearch && !uuid.isEmpty(); ++i) {
            if (hosts.at(i).uuid.compare(uuid, Qt::CaseInsensitive) == 0)
                return soapAnswer(name, reference(QStringLiteral("HostSystem"), hostMoid(i)));
        }
        return soapAnswer(name, QString());
    }
    if (name == QLatin1String("InstallHostPatchV2_Task"))
        return installPatch(operation, call.target);
    if (name == QLatin1String("RebootHost_Task")) {
        for (int i = 0; i < hosts.size(); ++i) {
            if (hostMoid(i) == call.target) {
                // The element has to be there with some text, but either value is accepted. A
                // request refused here has already been counted in rebootRequests by serve(), yet
                // does not appear in rebooted.
                if (operation.childText(QStringLiteral("force")).isEmpty())
                    return invalidArgument(QStringLiteral("force"));
                rebooted.append(hosts.at(i).name);
                const QDateTime now = QDateTime::currentDateTimeUtc();
                // Remembered even when reboots do not restart hosts by themselves, because
                // setHosts() uses it to judge a boot time that the test hands in later.
                lastRebootAsked.insert(hosts.at(i).name, now);
                // There are three modes: a held reboot waits for setRebootsHeld(false), a free one
                // starts its restart now, and with restarts switched off the client gets its task
                // while the host's uptime just runs on. Asking again while held replaces the
                // earlier time.
                if (rebootsRestartHosts && rebootsHeld)
                    heldReboots.insert(i, now);
                else if (rebootsRestartHosts)
                    restart(hosts[i], now, now);
                return soapAnswer(name, reference(QStringLiteral("Task"), QStringLiteral("task-%1").arg(nextTask++)));
            }
        }
        return notFound(call.target);
    }
    return soapFault(QStringLiteral("Unable to resolve WSDL method name %1").arg(name), QString());
}

CFakeHttpResponse CFakeVcenterState::retrieveProperties(const Node& operation, const CFakeVcenterSession& session)
{
    // Only the first specSet, and within it the first propSet and objectSet, are looked at.
    const Node* specSet = operation.child(QStringLiteral("specSet"));
    const Node* propertySpec = specSet ? specSet->child(QStringLiteral("propSet")) : nullptr;
    const Node* objectSpec = specSet ? specSet->child(QStringLiteral("objectSet")) : nullptr;
    if (!propertySpec || !objectSpec)
        return invalidArgument(QStringLiteral("specSet"));
    const QString start = objectSpec->childText(QStringLiteral("obj"));
    const QString type = propertySpec->childText(QStringLiteral("type"));
    QStringList paths;
    for (const Node* path : propertySpec->all(QStringLiteral("pathSet")))
        paths << path->text;
    // Comes before the view check, because a task id is neither a view nor part of the inventory
    // and would be answered as not found.
    if (type == QLatin1String("Task"))
        return taskInfo(start, paths);
    // A start that is not a view of this session is taken for an inventory object. The id of a
    // destroyed view also goes that way and ends as not found, since the inventory does not
    // contain it.
    if (!session.views.contains(start))
        return inventoryProperties(*objectSpec, type, paths);
    if (type != QLatin1String("HostSystem"))
        return invalidArgument(QStringLiteral("type"));
    // The view's contents come into the result only through the traversal of its "view" path.
    const Node* traversal = objectSpec->child(QStringLiteral("selectSet"));
    // Without that traversal the request is still valid, so the answer is a success with no
    // objects and not a fault.
    if (!traversal || traversal->childText(QStringLiteral("path")) != QLatin1String("view"))
        return soapAnswer(QStringLiteral("RetrieveProperties"), QString());
    QStringList order = paths;
    // The configured order also filters. If the request names name and summary and the order is
    // summary, configManager, name, the answer has summary and then name. A requested property
    // that the order lacks is left out.
    if (!propertyOrder.isEmpty()) {
        order.clear();
        for (const QString& property : propertyOrder) {
            if (paths.contains(property))
                order << property;
        }
    }

    QString result;
    // Only an estimate of the size per host, to save reallocations while the text grows; the
    // result does not depend on it.
    result.reserve(hosts.size() * 3600);
    for (int i = 0; i < hosts.size(); ++i) {
        result += QStringLiteral("<returnval><obj type=\"HostSystem\">%1</obj>").arg(hostMoid(i));
        for (const QString& property : order)
            result += hostProperty(i, property);
        result += QStringLiteral("</returnval>");
    }
    return soapAnswer(QStringLiteral("RetrieveProperties"), result);
}

// Returns a complete propSet element, or an empty string for a property that is unknown here or
// that the host is set to lack. The callers append the string as it is, so such a property is
// missing from the answer without a fault.
QString CFakeVcenterState::hostProperty(int index, const QString& property) const
{
    const CFakeVcenterHost& host = hosts.at(index);
    if (property == QLatin1String("name")) {
        if (host.withoutName)
            return QString();
        return QStringLiteral("<propSet><name>name</name><val xsi:type=\"xsd:string\">%1</val></propSet>")
            .arg(escaped(host.name));
    }
    if (property == QLatin1String("summary")) {
        // A summary given by the test is inserted as raw XML. The generated one is built at each
        // read, so its uptime and boot time are current.
        return QStringLiteral("<propSet><name>summary</name><val xsi:type=\"HostListSummary\">")
            + (host.summaryXml.isEmpty() ? CFakeVcenter::summaryXml(host) : host.summaryXml)
            + QStringLiteral("</val></propSet>");
    }
    if (property == QLatin1String("configManager")) {
        const QString moid = hostMoid(index);
        // Takes what follows the last dash: host-12 gives 12. An id without a dash is used whole.
        const QString number = moid.section(QLatin1Char('-'), -1);
        QString managers = QStringLiteral("<cpuScheduler type=\"HostCpuSchedulerSystem\">cpuSchedulerSystem-%1"
                                          "</cpuScheduler><datastoreSystem type=\"HostDatastoreSystem\">"
                                          "datastoreSystem-%1</datastoreSystem><firmwareSystem "
                                          "type=\"HostFirmwareSystem\">firmwareSystem-%1</firmwareSystem>")
                               .arg(escaped(number));
        // Without a patch manager the element is missing from the answer, and installPatch()
        // refuses every target in the same setting, so the two agree.
        if (patchOutcome != CFakeVcenter::NoPatchManager)
            managers += QStringLiteral("<patchManager type=\"HostPatchManager\">%1</patchManager>")
                            .arg(escaped(CFakeVcenter::patchManagerOf(moid)));
        managers += QStringLiteral("<serviceSystem type=\"HostServiceSystem\">serviceSystem-%1</serviceSystem>")
                        .arg(escaped(number));
        return QStringLiteral("<propSet><name>configManager</name><val xsi:type=\"HostConfigManager\">%1</val>"
                              "</propSet>")
            .arg(managers);
    }
    return QString();
}

// Built anew for each request, so it follows the current host list. The way down to the first
// host, if it has no id of its own, is group-d1, datacenter-2, group-h4, domain-s10, host-10. Host
// entries have no paths, so a walk ends there.
QHash<QString, CFakeInventoryObject> CFakeVcenterState::inventory() const
{
    QHash<QString, CFakeInventoryObject> objects;
    objects.insert(QLatin1String(ROOT_FOLDER),
                   CFakeInventoryObject{QStringLiteral("Folder"),
                                        {{QStringLiteral("childEntity"), {QLatin1String(DATACENTER)}}}});
    objects.insert(QLatin1String(DATACENTER),
                   CFakeInventoryObject{QStringLiteral("Datacenter"),
                                        {{QStringLiteral("hostFolder"), {QLatin1String(HOST_FOLDER)}},
                                         {QStringLiteral("vmFolder"), {QLatin1String(VM_FOLDER)}}}});
    objects.insert(QLatin1String(VM_FOLDER), CFakeInventoryObject{QStringLiteral("Folder"), {}});
    QStringList computeResources;
    for (int i = 0; i < hosts.size(); ++i) {
        // Each host gets a compute resource of its own, numbered like the derived host ids: index
        // 0 gives domain-s10.
        const QString compute = QStringLiteral("domain-s%1").arg(i + 10);
        computeResources << compute;
        objects.insert(compute, CFakeInventoryObject{QStringLiteral("ComputeResource"),
                                                     {{QStringLiteral("host"), {hostMoid(i)}}}});
        objects.insert(hostMoid(i), CFakeInventoryObject{QStringLiteral("HostSystem"), {}});
    }
    // Inserted after the loop, as the folder's children are the compute resources gathered in it.
    objects.insert(QLatin1String(HOST_FOLDER),
                   CFakeInventoryObject{QStringLiteral("Folder"), {{QStringLiteral("childEntity"), computeResources}}});
    return objects;
}

namespace {

// Every named TraversalSpec of a selectSet tree, by name.
void collectNamedSpecs(const Node& node, QHash<QString, const Node*>& named)
{
    // An entry with a type and a name is a full TraversalSpec and is recorded; one without a type
    // only refers to another and is passed over. The search goes down into nested entries too,
    // since a reference may point to a spec at any depth. If a name occurs twice, the one visited
    // later replaces the earlier.
    for (const Node* traversal : node.all(QStringLiteral("selectSet"))) {
        if (traversal->child(QStringLiteral("type")) && !traversal->childText(QStringLiteral("name")).isEmpty())
            named.insert(traversal->childText(QStringLiteral("name")), traversal);
        collectNamedSpecs(*traversal, named);
    }
}

// Walks the inventory from `object` as the property collector does: each TraversalSpec of
// `selectSet` that applies to the object's type leads along its path; a SelectionSpec stands for
// the TraversalSpec of its name. Objects of `wanted` type that are reached and not skipped are
// collected.
void traverse(const QHash<QString, CFakeInventoryObject>& objects, const QString& object,
              const QList<const Node*>& selectSet, const QHash<QString, const Node*>& named, const QString& wanted,
              QStringList& found, int depth)
{
    const auto current = objects.find(object);
    // Folder specs often refer to themselves by name, so the specs alone would not end the walk.
    // Each step goes one inventory level down, and a host lies only four below the root folder;
    // the limit of 16 bounds the recursion whatever ids the hosts carry.
    if (current == objects.end() || depth > 16)
        return;
    for (const Node* select : selectSet) {
        // The type element tells a full spec from a reference. A reference to an unknown name
        // gives null and is ignored.
        const Node* traversal = select->child(QStringLiteral("type"))
            ? select
            : named.value(select->childText(QStringLiteral("name")), nullptr);
        // Types are compared exactly, without regard to inheritance: a spec for ManagedEntity
        // leads nowhere from a Folder.
        if (!traversal || traversal->childText(QStringLiteral("type")) != current->type)
            continue;
        // Skipping only keeps the reached object out of the result; the walk still goes on through
        // it.
        const bool skip = traversal->childText(QStringLiteral("skip")) == QLatin1String("true");
        for (const QString& next : current->paths.value(traversal->childText(QStringLiteral("path")))) {
            // Two specs can lead to the same object, which must be listed only once.
            if (!skip && objects.value(next).type == wanted && !found.contains(next))
                found << next;
            // Continues with the selectSet of the resolved spec and not with that of the
            // reference, which is what makes recursion by name work.
            traverse(objects, next, traversal->all(QStringLiteral("selectSet")), named, wanted, found, depth + 1);
        }
    }
}

} // namespace

CFakeHttpResponse CFakeVcenterState::inventoryProperties(const Node& objectSpec, const QString& type,
                                                          const QStringList& paths)
{
    const QHash<QString, CFakeInventoryObject> objects = inventory();
    const QString start = objectSpec.childText(QStringLiteral("obj"));
    if (!objects.contains(start))
        return notFound(start);
    QStringList found;
    // The start object belongs to the result too if it has the wanted type, so a request that
    // names a host directly gets its properties without any traversal.
    if (objectSpec.childText(QStringLiteral("skip")) != QLatin1String("true") && objects.value(start).type == type)
        found << start;
    // The names must be collected from the whole tree before the walk, which may meet a reference
    // before the spec it stands for.
    QHash<QString, const Node*> named;
    collectNamedSpecs(objectSpec, named);
    traverse(objects, start, objectSpec.all(QStringLiteral("selectSet")), named, type, found, 0);

    QString result;
    for (const QString& moid : qAsConst(found)) {
        const int index = hostIndex(moid);
        // Only hosts have properties here. A folder or datacenter of the wanted type may be found,
        // but it is dropped from the answer.
        if (index < 0)
            continue;
        result += QStringLiteral("<returnval><obj type=\"HostSystem\">%1</obj>").arg(escaped(moid));
        // Properties come in the order requested; the order set by setPropertyOrder() applies to
        // views only.
        for (const QString& property : paths)
            result += hostProperty(index, property);
        result += QStringLiteral("</returnval>");
    }
    return soapAnswer(QStringLiteral("RetrieveProperties"), result);
}

CFakeHttpResponse CFakeVcenterState::installPatch(const Node& operation, const QString& target)
{
    // Recorded on each way out below, refusals included, so a test sees every request that got
    // this far. The host name and the task id stay unset where the refusal comes before they are
    // known.
    CFakeVcenterPatchRequest request;
    request.patchManager = target;
    for (const Node* url : operation.all(QStringLiteral("vibUrls")))
        request.vibUrls << url->text;
    // Past the target and the three URL lists, the one element left is the options element.
    const QStringList known{QStringLiteral("_this"), QStringLiteral("metaUrls"), QStringLiteral("bundleUrls"),
                            QStringLiteral("vibUrls")};
    for (const Node& options : operation.children) {
        if (known.contains(options.name))
            continue;
        request.withOptions = true;
        request.cmdOption = options.childText(QStringLiteral("cmdOption"));
    }
    int index = -1;
    // With no patch manager the loop does not run, the index stays -1 and the target is answered
    // as not found.
    for (int i = 0; i < hosts.size() && patchOutcome != CFakeVcenter::NoPatchManager; ++i) {
        if (CFakeVcenter::patchManagerOf(hostMoid(i)) == target)
            index = i;
    }
    if (index >= 0)
        request.host = hosts.at(index).name;
    if (index < 0) {
        patchRequests.append(request);
        return notFound(target);
    }
    // One URL element in any of the three lists is enough, though only the VIB URLs are kept in
    // the record.
    if (request.vibUrls.isEmpty() && operation.all(QStringLiteral("metaUrls")).isEmpty()
        && operation.all(QStringLiteral("bundleUrls")).isEmpty()) {
        patchRequests.append(request);
        return invalidArgument(QStringLiteral("vibUrls"));
    }
    CFakeVcenterTask task;
    task.hostMoid = hostMoid(index);
    task.hostName = hosts.at(index).name;
    task.outcome = patchOutcome;
    task.text = patchText;
    task.runningLooks = patchRunningLooks;
    request.task = QStringLiteral("task-%1").arg(nextTask++);
    tasks.insert(request.task, task);
    patchRequests.append(request);
    return soapAnswer(QStringLiteral("InstallHostPatchV2_Task"), reference(QStringLiteral("Task"), request.task));
}

// Each look at a known task moves it on by one and then reports. With two running looks, the first
// shows progress 10, the second 20, and the third shows the end, whatever time has passed between
// them.
CFakeHttpResponse CFakeVcenterState::taskInfo(const QString& taskId, const QStringList& paths)
{
    auto task = tasks.find(taskId);
    if (task == tasks.end())
        return notFound(taskId);
    ++taskLooks;
    ++task->looks;
    QString state = QStringLiteral("running");
    // The comparison is strict, so with 0 running looks the very first look already shows the end.
    // PatchNeverEnds stays running for good.
    if (task->looks > task->runningLooks && task->outcome != CFakeVcenter::PatchNeverEnds)
        state = task->outcome == CFakeVcenter::PatchFails ? QStringLiteral("error") : QStringLiteral("success");
    // Capped, so a task that keeps running stops at 90 from its ninth look on and does not appear
    // complete.
    const int progress = state == QLatin1String("running") ? qMin(90, 10 * task->looks) : 100;
    // The one text of the task serves two ends: as an error message it is escaped, but as a result
    // it is inserted as XML. A text for a successful patch must therefore be well formed.
    const QString message = task->text.isEmpty() ? QStringLiteral("The installation of the bundle failed.") : task->text;
    const QString error = QStringLiteral("<fault xsi:type=\"PlatformConfigFault\"><text>%1</text></fault>"
                                         "<localizedMessage>%1</localizedMessage>")
                              .arg(escaped(message));
    const QString result = task->text.isEmpty() ? QLatin1String(DEFAULT_PATCH_RESULT) : task->text;
    const QString now = QDateTime::currentDateTimeUtc().toString(Qt::ISODate);

    QString info = QStringLiteral("<key>%1</key><task type=\"Task\">%1</task><name>InstallHostPatchV2_Task</name>"
                                  "<descriptionId>HostPatchManager.installV2</descriptionId>"
                                  "<entity type=\"HostSystem\">%2</entity><entityName>%3</entityName>"
                                  "<state>%4</state><cancelled>false</cancelled><cancelable>false</cancelable>")
                       .arg(escaped(taskId), escaped(task->hostMoid), escaped(task->hostName), state);
    if (state == QLatin1String("error"))
        info += QStringLiteral("<error>%1</error>").arg(error);
    if (state == QLatin1String("success"))
        info += QStringLiteral("<result xsi:type=\"HostPatchManagerResult\">%1</result>").arg(result);
    if (state == QLatin1String("running"))
        info += QStringLiteral("<progress>%1</progress>").arg(progress);
    // The chain id is the number of looks, so two answers for the same state still differ. Both
    // times are the moment of the look and not of the request.
    info += QStringLiteral("<reason xsi:type=\"TaskReasonUser\"><userName>%1</userName></reason>"
                           "<queueTime>%2</queueTime><startTime>%2</startTime><eventChainId>%3</eventChainId>")
                .arg(escaped(user), now)
                .arg(task->looks);

    QString properties;
    // A path that is unknown or does not fit the state, such as info.error while the task runs, is
    // left out, and the task object is still returned.
    for (const QString& path : paths) {
        QString value;
        if (path == QLatin1String("info"))
            value = QStringLiteral("<val xsi:type=\"TaskInfo\">%1</val>").arg(info);
        else if (path == QLatin1String("info.state"))
            value = QStringLiteral("<val xsi:type=\"TaskInfoState\">%1</val>").arg(state);
        else if (path == QLatin1String("info.descriptionId"))
            value = QStringLiteral("<val xsi:type=\"xsd:string\">HostPatchManager.installV2</val>");
        else if (path == QLatin1String("info.progress") && state == QLatin1String("running"))
            value = QStringLiteral("<val xsi:type=\"xsd:int\">%1</val>").arg(progress);
        else if (path == QLatin1String("info.error") && state == QLatin1String("error"))
            value = QStringLiteral("<val xsi:type=\"LocalizedMethodFault\">%1</val>").arg(error);
        if (!value.isEmpty())
            properties += QStringLiteral("<propSet><name>%1</name>%2</propSet>").arg(escaped(path), value);
    }
    return soapAnswer(QStringLiteral("RetrieveProperties"),
                      QStringLiteral("<returnval><obj type=\"Task\">%1</obj>%2</returnval>").arg(escaped(taskId), properties));
}

// ---- CFakeVcenterHost ----

CFakeVcenterHost CFakeVcenterHost::numbered(int index)
{
    CFakeVcenterHost host;
    host.name = QStringLiteral("esx%1.lab.local").arg(index);
    host.ipAddress = QStringLiteral("10.20.%1.%2").arg(index / 250).arg(index % 250 + 1);
    // The index is padded with zeros to twelve digits, so 7 ends in 000000000007 and every
    // numbered host has its own UUID.
    host.uuid = QStringLiteral("4c4c4544-0030-4a10-8048-%1").arg(index, 12, 10, QLatin1Char('0'));
    // Differs from host to host, so a value shown for the wrong host can be noticed: host 7 starts
    // at 1007.
    host.uptimeSeconds = 1000 + index;
    return host;
}

// ---- CFakeVcenter ----

CFakeVcenter::CFakeVcenter(CFakeHttpServer::ThreadMode mode)
    : m_server(mode), m_state(new CFakeVcenterState)
{
    // The route captures the shared pointer and not this object, so the state lives as long as the
    // handler does.
    QSharedPointer<CFakeVcenterState> state = m_state;
    m_state->server = &m_server;
    m_server.route("POST", QStringLiteral("/sdk"), [state](const CFakeHttpRequest& request) {
        return state->serve(request);
    });
}

CFakeVcenter::~CFakeVcenter()
{
    m_server.close();
}

bool CFakeVcenter::start(const QHostAddress& address, quint16 port, bool tls)
{
    // The certificate has to be in place before the server listens; if it cannot be set, nothing
    // is opened.
    if (tls && !m_server.setTls(CFakeTls::files()))
        return false;
    return m_server.listen(address, port);
}

void CFakeVcenter::setCredentials(const QString& user, const QString& password)
{
    QMutexLocker locker(&m_state->mutex);
    m_state->user = user;
    m_state->password = password;
}

void CFakeVcenter::setHosts(const QList<CFakeVcenterHost>& hosts)
{
    // A host given by its uptime booted that long before now, and its uptime runs on from here.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Works on a copy, so that the loop below can still tell from the original list which boot
    // times the test gave itself.
    QList<CFakeVcenterHost> booted = hosts;
    for (CFakeVcenterHost& host : booted) {
        // For example, an uptime of 600 handed in at 12:00:00 becomes a boot at 11:50:00.
        if (!host.bootTime.isValid())
            host.bootTime = now.addMSecs(-host.uptimeSeconds * 1000);
    }
    QMutexLocker locker(&m_state->mutex);
    // A host given a boot time sooner after its reboot request than a restart takes is back when
    // that restart ends; until then it shows the boot it had.
    for (int i = 0; i < booted.size(); ++i) {
        CFakeVcenterHost& host = booted[i];
        const QDateTime asked = m_state->lastRebootAsked.value(host.name);
        // The given boot time stands if the test supplied only an uptime, if the host was not
        // asked to reboot, if it has a backAt of its own, or if the boot lies before the request
        // or at least a full restart after it. What remains is a boot too soon after the request.
        // The original list is consulted because the copy has its boot times filled in already.
        if (!hosts.at(i).bootTime.isValid() || !asked.isValid() || host.backAt.isValid() || host.bootTime < asked
            || host.bootTime >= asked.addMSecs(CFakeVcenter::kRestartMs))
            continue;
        // Matched by name, since positions may have changed. A host that was not in the former
        // list keeps the boot time it was given.
        for (const CFakeVcenterHost& before : qAsConst(m_state->hosts)) {
            if (before.name == host.name) {
                host.bootTime = bootAt(before, now);
                break;
            }
        }
        restart(host, asked, now);
    }
    m_state->hosts = booted;
}

void CFakeVcenter::setHostCount(int count)
{
    QList<CFakeVcenterHost> hosts;
    hosts.reserve(count);
    for (int i = 1; i <= count; ++i)
        hosts.append(CFakeVcenterHost::numbered(i));
    // setHosts() takes the mutex itself, so it must not be held here.
    setHosts(hosts);
}

QList<CFakeVcenterHost> CFakeVcenter::hosts() const
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QMutexLocker locker(&m_state->mutex);
    QList<CFakeVcenterHost> listed = m_state->hosts;
    for (CFakeVcenterHost& host : listed) {
        host.uptimeSeconds = uptimeAt(host, now);
        // A finished restart is folded into the returned copy as an ordinary boot time, so a
        // caller does not have to know about backAt. The stored host keeps both values, and
        // bootAt() gives the same result from them.
        if (host.backAt.isValid() && host.backAt <= now) {
            host.bootTime = host.backAt;
            host.backAt = QDateTime();
        }
    }
    return listed;
}

qint64 CFakeVcenter::uptimeOf(const QString& hostName) const
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QMutexLocker locker(&m_state->mutex);
    // The first host of that name counts; an unknown name gives -1, which no real uptime can be.
    for (const CFakeVcenterHost& host : qAsConst(m_state->hosts)) {
        if (host.name == hostName)
            return uptimeAt(host, now);
    }
    return -1;
}

bool CFakeVcenter::showedUptime(const QString& hostName, qint64 givenSeconds, const QString& read) const
{
    bool ok = false;
    const qint64 value = read.toLongLong(&ok);
    // The value must lie between the uptime first given and the one reached now. Given 1000 and
    // now at 1003, "1002" passes, while "999", "1004" and a text that is no number do not.
    // uptimeOf() locks for itself, so the mutex must not be held here.
    return ok && value >= givenSeconds && value <= uptimeOf(hostName);
}

void CFakeVcenter::setPropertyOrder(const QStringList& names)
{
    QMutexLocker locker(&m_state->mutex);
    m_state->propertyOrder = names;
}

// Runs while serve() holds the mutex and must not lock. The position in the list is unknown here,
// so a host without an id of its own appears as plain "host" and not under its derived id.
QString CFakeVcenter::summaryXml(const CFakeVcenterHost& host)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QDateTime booted = bootAt(host, now);
    // A host that never went through setHosts() has no boot time; one is derived from its uptime,
    // so that the two values in the summary agree.
    const QDateTime boot = booted.isValid() ? booted : now.addSecs(-host.uptimeSeconds);
    const qint64 uptime = uptimeAt(host, now);
    // As vCenter sends a HostListSummary, with enough of its members to give it a real size.
    return QStringLiteral(
               "<host type=\"HostSystem\">%1</host>"
               "<hardware><vendor>Kyt Enterprise</vendor><model>ProLiant DL380 Gen10</model><uuid>%2</uuid>"
               "<otherIdentifyingInfo><identifierValue> unknown</identifierValue><identifierType><label>Asset Tag"
               "</label><summary>Asset tag of the system</summary><key>AssetTag</key></identifierType>"
               "</otherIdentifyingInfo><otherIdentifyingInfo><identifierValue>CZJ7%3</identifierValue>"
               "<identifierType><label>Service tag</label><summary>Service tag of the system</summary>"
               "<key>ServiceTag</key></identifierType></otherIdentifyingInfo>"
               "<memorySize>412202287104</memorySize><cpuModel>Intel(R) Xeon(R) Gold 6140 CPU @ 2.30GHz</cpuModel>"
               "<cpuMhz>2294</cpuMhz><numCpuPkgs>2</numCpuPkgs><numCpuCores>36</numCpuCores>"
               "<numCpuThreads>72</numCpuThreads><numNics>4</numNics><numHBAs>3</numHBAs></hardware>"
               "<runtime><connectionState>connected</connectionState><powerState>poweredOn</powerState>"
               "<standbyMode>none</standbyMode><inMaintenanceMode>false</inMaintenanceMode>"
               "<inQuarantineMode>false</inQuarantineMode><bootTime>%4</bootTime>"
               "<healthSystemRuntime><systemHealthInfo><numericSensorInfo><name>System Board 1 Inlet Temp</name>"
               "<healthState><label>Green</label><summary>Sensor is operating under normal conditions</summary>"
               "<key>green</key></healthState><currentReading>2100</currentReading><unitModifier>-2</unitModifier>"
               "<baseUnits>Degrees C</baseUnits><sensorType>temperature</sensorType></numericSensorInfo>"
               "</systemHealthInfo></healthSystemRuntime>"
               "<dasHostState><state>connectedToMaster</state></dasHostState>"
               "<cryptoState>incapable</cryptoState></runtime>"
               "<config><name>%5</name><port>443</port>"
               "<sslThumbprint>3C:1A:9E:0B:77:52:C4:0D:6F:21:9A:3B:E8:4D:90:11:72:AB:CD:%6</sslThumbprint>"
               "<product><name>VMware ESXi</name><fullName>VMware ESXi %7 build-%8</fullName>"
               "<vendor>VMware, Inc.</vendor><version>%7</version><build>%8</build><localeVersion>INTL"
               "</localeVersion><localeBuild>000</localeBuild><osType>vmnix-x86</osType>"
               "<productLineId>embeddedEsx</productLineId><apiType>HostAgent</apiType><apiVersion>%9</apiVersion>"
               "<licenseProductName>VMware ESX Server</licenseProductName><licenseProductVersion>6.0"
               "</licenseProductVersion></product><vmotionEnabled>true</vmotionEnabled>"
               "<faultToleranceEnabled>true</faultToleranceEnabled><agentVmDatastore xsi:nil=\"true\"/></config>"
               "<quickStats><overallCpuUsage>1375</overallCpuUsage><overallMemoryUsage>41250</overallMemoryUsage>"
               "<distributedCpuFairness>1000</distributedCpuFairness><distributedMemoryFairness>1000"
               "</distributedMemoryFairness><availablePMemCapacity>0</availablePMemCapacity><uptime>%10</uptime>"
               "</quickStats><overallStatus>green</overallStatus><rebootRequired>false</rebootRequired>"
               "<managementServerIp>10.20.0.1</managementServerIp><maxEVCModeKey>intel-skylake</maxEVCModeKey>"
               "<currentEVCModeKey>intel-broadwell</currentEVCModeKey>")
        .arg(escaped(host.moid.isEmpty() ? QStringLiteral("host") : host.moid), escaped(host.uuid),
             escaped(host.uuid.right(4)), boot.toString(Qt::ISODate), escaped(host.name), escaped(host.uuid.right(2)),
             escaped(host.version), escaped(host.build), escaped(host.apiVersion), QString::number(uptime));
}

void CFakeVcenter::setNamespaceStyle(NamespaceStyle style)
{
    QMutexLocker locker(&m_state->mutex);
    m_state->namespaceStyle = style;
}

QList<QPair<QString, QString>> CFakeVcenter::logins() const
{
    QMutexLocker locker(&m_state->mutex);
    return m_state->logins;
}

// Replaces an earlier setting for the same operation. A negative count fails every call and 0
// none. The name has to be the operation's element name as the client sends it.
void CFakeVcenter::failStep(const QString& operation, FaultKind kind, int times)
{
    QMutexLocker locker(&m_state->mutex);
    m_state->failures.insert(operation, CFakeVcenterFailure{kind, times});
}

// Acts on the connections of the server and not on the shared state, so it needs no lock, and
// clearFailures() does not undo it.
void CFakeVcenter::setFrozen(bool frozen)
{
    m_server.setSilentConnections(frozen);
}

void CFakeVcenter::clearFailures()
{
    QMutexLocker locker(&m_state->mutex);
    // Delays and a connection hold are kept separately and stay in force.
    m_state->failures.clear();
}

void CFakeVcenter::setAnswerDelay(const QString& operation, int delayMs, int times)
{
    QMutexLocker locker(&m_state->mutex);
    // A delay or a count of 0 removes the setting; a negative count delays every answer.
    if (delayMs > 0 && times != 0)
        m_state->answerDelays.insert(operation, CFakeVcenterDelay{delayMs, times});
    else
        m_state->answerDelays.remove(operation);
}

std::function<bool()> CFakeVcenter::holdConnectionsAfter(const QString& operation, CFakeHttpServer::HeldPhase phase,
                                                        int nth)
{
    QMutexLocker locker(&m_state->mutex);
    // There is one hold at a time, so a new one discards the former. The function returned for the
    // former then reports on the new one, since it reads the shared state.
    m_state->hold = CFakeVcenterHold();
    m_state->hold.operation = operation;
    // Counts matching calls from now on: 1 means the next one.
    m_state->hold.remaining = nth;
    m_state->hold.phase = phase;
    QSharedPointer<CFakeVcenterState> state = m_state;
    // The function answers false until the chosen call has been read and also if the server could
    // not set the hold; after that it passes on the server's own test.
    return [state] {
        QMutexLocker locker(&state->mutex);
        return state->hold.set && state->hold.held && state->hold.held();
    };
}

int CFakeVcenter::rebootRequests(const QString& hostName) const
{
    QMutexLocker locker(&m_state->mutex);
    // value() gives 0 for a host that no request has named and does not add an entry.
    return m_state->rebootRequests.value(hostName);
}

QList<CFakeVcenterCall> CFakeVcenter::calls() const
{
    QMutexLocker locker(&m_state->mutex);
    return m_state->calls;
}

QStringList CFakeVcenter::operations() const
{
    QStringList names;
    // A const copy: iterating the temporary would detach it from the list the server thread
    // keeps appending to.
    const QList<CFakeVcenterCall> all = calls();
    for (const CFakeVcenterCall& call : all)
        names << call.operation;
    return names;
}

QStringList CFakeVcenter::callsWithoutSession() const
{
    QStringList names;
    const QList<CFakeVcenterCall> all = calls();
    for (const CFakeVcenterCall& call : all) {
        // Uses what was noted when each call arrived, so a later logout or expiry does not change
        // the answer. Unreadable requests are listed too.
        if (call.operation != QLatin1String("RetrieveServiceContent") && call.operation != QLatin1String("Login")
            && !call.liveSession)
            names << call.operation;
    }
    return names;
}

int CFakeVcenter::openSessions() const
{
    QMutexLocker locker(&m_state->mutex);
    return m_state->sessions.size();
}

void CFakeVcenter::expireSessions()
{
    QMutexLocker locker(&m_state->mutex);
    // The ids are simply forgotten: the next call with an old cookie is answered as not
    // authenticated, and the views of those sessions are gone with them.
    m_state->sessions.clear();
}

int CFakeVcenter::openViews() const
{
    QMutexLocker locker(&m_state->mutex);
    int views = 0;
    // Counts only views of sessions still open, so logging out brings the number down even without
    // a DestroyView.
    for (const CFakeVcenterSession& session : qAsConst(m_state->sessions))
        views += session.views.size();
    return views;
}

void CFakeVcenter::setPatchOutcome(PatchOutcome outcome, const QString& text, int runningLooks)
{
    QMutexLocker locker(&m_state->mutex);
    // Tasks that exist already keep the outcome they were created with, whereas NoPatchManager
    // takes effect at once on the host properties and on new requests.
    m_state->patchOutcome = outcome;
    m_state->patchText = text;
    m_state->patchRunningLooks = qMax(0, runningLooks);
}

QString CFakeVcenter::patchManagerOf(const QString& hostMoid)
{
    // Both the configManager property and installPatch() go through here, so the id a client reads
    // is the one its request is matched against: host-10 gives patchManager-host-10.
    return QStringLiteral("patchManager-%1").arg(hostMoid);
}

QList<CFakeVcenterPatchRequest> CFakeVcenter::patchRequests() const
{
    QMutexLocker locker(&m_state->mutex);
    return m_state->patchRequests;
}

int CFakeVcenter::taskLooks() const
{
    QMutexLocker locker(&m_state->mutex);
    // The sum over all tasks; a look at an unknown task is not counted.
    return m_state->taskLooks;
}

void CFakeVcenter::setRebootsRestartHosts(bool restart)
{
    QMutexLocker locker(&m_state->mutex);
    m_state->rebootsRestartHosts = restart;
}

void CFakeVcenter::setRebootsHeld(bool held)
{
    QMutexLocker locker(&m_state->mutex);
    // A hold affects only reboots requested while it is on, and only if reboots restart hosts at
    // all.
    m_state->rebootsHeld = held;
    if (held)
        return;
    // The held hosts come back now, as from a reboot that took this long.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // A host asked longer ago than a restart takes is back at this very moment; one asked just
    // before the release still needs the rest of its restart. The index is checked because
    // setHosts() may have put in a shorter list meanwhile.
    for (auto it = m_state->heldReboots.cbegin(); it != m_state->heldReboots.cend(); ++it) {
        if (it.key() < m_state->hosts.size())
            restart(m_state->hosts[it.key()], it.value(), now);
    }
    // Emptied, so that releasing a second time does not restart the same hosts again.
    m_state->heldReboots.clear();
}

int CFakeVcenter::heldReboots() const
{
    QMutexLocker locker(&m_state->mutex);
    return m_state->heldReboots.size();
}

void CFakeVcenter::setSessionSeed(quint64 seed)
{
    QMutexLocker locker(&m_state->mutex);
    // Starts the sequence anew; each login draws two numbers from it, so the same seed and the
    // same number of logins give the same ids.
    m_state->sessionKeys.reset(new QRandomGenerator64(seed));
}

QStringList CFakeVcenter::issuedSessions() const
{
    QMutexLocker locker(&m_state->mutex);
    return m_state->issuedSessions;
}

QStringList CFakeVcenter::rebootedHosts() const
{
    QMutexLocker locker(&m_state->mutex);
    return m_state->rebooted;
}

QMap<QString, int> CFakeVcenter::rebootRequestCounts() const
{
    QMutexLocker locker(&m_state->mutex);
    return m_state->rebootRequests;
}

void CFakeVcenter::clearLog()
{
    QMutexLocker locker(&m_state->mutex);
    // Only the records go. Hosts, sessions, issued ids, tasks, held reboots and injected failures
    // remain, and the counters for view and task ids run on, so no id is given out twice.
    m_state->calls.clear();
    m_state->rebooted.clear();
    m_state->rebootRequests.clear();
    m_state->logins.clear();
    m_state->patchRequests.clear();
    m_state->taskLooks = 0;
}
