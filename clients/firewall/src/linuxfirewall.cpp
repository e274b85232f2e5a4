#include "linuxfirewall.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QTimer>

#include <netdb.h>
#include <netinet/in.h>

#include "napilog.h"

namespace {

constexpr int kKillWaitMs = 5000;
constexpr int kLoggedOutputChars = 500;

QString latin1UpToNul(const QByteArray& raw)
{
    const int nul = raw.indexOf('\0');
    return QString::fromLatin1(nul < 0 ? raw : raw.left(nul));
}

QString describeCommand(const QString& program, const QStringList& arguments)
{
    return (QStringList(program) + arguments).join(QLatin1Char(' '));
}

// The "opt" column of the listing: "--", "-f" or "!f". ip6tables may leave it out entirely.
bool isOptColumn(const QString& column)
{
    return column == QLatin1String("--") || column == QLatin1String("-f") || column == QLatin1String("!f");
}

// The name the listing shows for a port: the services database's, as the filter program
// looks it up, with the two names the listing is known to use when the database lacks them.
QStringList serviceNames(unsigned short port, const QString& protocol)
{
    QStringList names;
    struct servent entry;
    struct servent* found = nullptr;
    char buffer[1024];
    const QByteArray proto = protocol.toLatin1();
    if (getservbyport_r(htons(port), proto.constData(), &entry, buffer, sizeof(buffer), &found) == 0 && found
        && found->s_name)
        names << QString::fromLatin1(found->s_name);
    if (port == 80 && !names.contains(QLatin1String("http")))
        names << QStringLiteral("http");
    if (port == 443 && !names.contains(QLatin1String("https")))
        names << QStringLiteral("https");
    return names;
}

} // namespace

LinuxFirewall::LinuxFirewall(QObject* parent)
    : QObject(parent), m_eventLoop(new QEventLoop())
{
}

LinuxFirewall::~LinuxFirewall()
{
    if (m_eventLoop->isRunning()) {
        // Destroyed from inside its own wait: the wait returns as soon as its loop does, sees
        // that the firewall is gone and touches nothing of it; the loop itself goes once it has
        // returned.
        m_eventLoop->exit(0);
        m_eventLoop->deleteLater();
    } else {
        delete m_eventLoop;
    }
    m_eventLoop = nullptr;
}

void LinuxFirewall::ProcessEnded(int exitCode, QProcess::ExitStatus exitStatus)
{
    Q_UNUSED(exitCode);
    Q_UNUSED(exitStatus);
    m_processFinished = true;
}

void LinuxFirewall::TimeExpired()
{
    if (m_eventLoop->isRunning())
        m_eventLoop->exit(0);
    else
        // Fired before the loop started: not lost, it comes again.
        QTimer::singleShot(5, this, &LinuxFirewall::TimeExpired);
}

QString LinuxFirewall::programFor(ipAddressType type)
{
    switch (type) {
    case IPV4: return QStringLiteral("iptables");
    case IPV6: return QStringLiteral("ip6tables");
    }
    return QString();
}

QString LinuxFirewall::protocolName(NET_PROTOCOL protocol)
{
    switch (protocol) {
    case NET_TCP: return QStringLiteral("tcp");
    case NET_UDP: return QStringLiteral("udp");
    }
    return QString();
}

bool LinuxFirewall::runCommand(const QString& program, const QStringList& arguments, QByteArray& output)
{
    const QString command = describeCommand(program, arguments);
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    // A wait entered from inside another one has a flag of its own; the outer one gets its
    // flag back when this one returns.
    const bool outerFinished = m_processFinished;
    m_processFinished = false;
    connect(&process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
            &LinuxFirewall::ProcessEnded);
    process.start();
    if (!process.waitForStarted(COMMAND_START_BOUND_MS)) {
        NAPI_LOG_ERROR(QStringLiteral("Firewall: %1 could not be started: %2").arg(command, process.errorString()));
        m_processFinished = outerFinished;
        return false;
    }
    process.closeWriteChannel();
    QPointer<LinuxFirewall> self(this);
    const QDeadlineTimer deadline(m_runBoundMs);
    while (!m_processFinished && !deadline.hasExpired()) {
        const int slice = int(qBound<qint64>(1, deadline.remainingTime(), WAIT_SLICE_MS));
        if (!m_eventLoop->isRunning()) {
            // The caller's events keep flowing while the command runs.
            QTimer::singleShot(slice, this, &LinuxFirewall::TimeExpired);
            m_eventLoop->exec();
            if (!self) {
                // The firewall went away during the wait: its command is stopped, nothing of the
                // firewall is touched again.
                process.disconnect();
                process.kill();
                process.waitForFinished(kKillWaitMs);
                return false;
            }
        } else {
            // Inside another wait of this firewall its loop is taken: this wait serves no
            // events, but its own command's end still reaches ProcessEnded.
            process.waitForFinished(slice);
            if (process.state() == QProcess::NotRunning)
                m_processFinished = true;
        }
    }
    disconnect(&process, nullptr, this, nullptr);
    const bool ended = m_processFinished;
    m_processFinished = outerFinished;
    if (!ended) {
        process.kill();
        process.waitForFinished(kKillWaitMs);
        NAPI_LOG_ERROR(QStringLiteral("Firewall: %1 did not end within %2 ms; stopped").arg(command).arg(m_runBoundMs));
        return false;
    }
    output = process.readAllStandardOutput();
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        const QString error = QString::fromLocal8Bit(process.readAllStandardError()).trimmed().left(kLoggedOutputChars);
        NAPI_LOG_ERROR(QStringLiteral("Firewall: %1 failed (%2 %3): %4")
                           .arg(command,
                                process.exitStatus() == QProcess::NormalExit ? QStringLiteral("exit code")
                                                                             : QStringLiteral("crashed, code"))
                           .arg(process.exitCode())
                           .arg(error));
        return false;
    }
    return true;
}

bool LinuxFirewall::isOn()
{
    QByteArray output;
    if (!runCommand(QStringLiteral("lsmod"), QStringList(), output))
        return false;
    return latin1UpToNul(output).contains(QLatin1String("iptable"), Qt::CaseInsensitive);
}

QString LinuxFirewall::ruleText(bool insert, unsigned short port, NET_PROTOCOL protocol)
{
    const QString name = protocolName(protocol);
    if (name.isEmpty() || port == 0)
        return QString();
    return QStringLiteral("%1 INPUT -p %2 --dport %3 -j ACCEPT")
        .arg(insert ? QStringLiteral("-I") : QStringLiteral("-D"), name)
        .arg(port);
}

QString LinuxFirewall::ChangeFirewallRule(QString rule, ipAddressType type)
{
    m_lastRuleSucceeded = false;
    const QString program = programFor(type);
    // Exactly one of the texts ruleText builds, the port in decimal without leading zeros.
    static const QRegularExpression accepted(
        QStringLiteral("^-[ID] INPUT -p (tcp|udp) --dport ([1-9][0-9]{0,4}) -j ACCEPT$"));
    const QRegularExpressionMatch match = accepted.match(rule);
    if (program.isEmpty() || !match.hasMatch() || match.captured(2).toInt() > 65535) {
        NAPI_LOG_ERROR(QStringLiteral("Firewall: rule \"%1\" for address type %2 refused")
                           .arg(rule.left(kLoggedOutputChars))
                           .arg(int(type)));
        return QString();
    }
    QByteArray output;
    m_lastRuleSucceeded = runCommand(program, rule.split(QLatin1Char(' ')), output);
    return latin1UpToNul(output);
}

bool LinuxFirewall::addPort(unsigned short port, NET_PROTOCOL protocol, ipAddressType type)
{
    return changePortRule(true, port, protocol, type);
}

bool LinuxFirewall::removePort(unsigned short port, NET_PROTOCOL protocol, ipAddressType type)
{
    return changePortRule(false, port, protocol, type);
}

bool LinuxFirewall::changePortRule(bool insert, unsigned short port, NET_PROTOCOL protocol, ipAddressType type)
{
    const QString rule = ruleText(insert, port, protocol);
    if (rule.isEmpty() || programFor(type).isEmpty()) {
        NAPI_LOG_ERROR(QStringLiteral("Firewall: no rule for port %1, protocol %2, address type %3")
                           .arg(port)
                           .arg(int(protocol))
                           .arg(int(type)));
        return false;
    }
    (void)ChangeFirewallRule(rule, type);
    return m_lastRuleSucceeded;
}

bool LinuxFirewall::isPortEnabled(unsigned short port, NET_PROTOCOL protocol, ipAddressType type)
{
    const QString program = programFor(type);
    if (program.isEmpty() || protocolName(protocol).isEmpty())
        return false;
    QByteArray listing;
    // A listing that cannot be read says nothing about the port: it is not taken as open.
    if (!runCommand(program, QStringList(QStringLiteral("-L")), listing))
        return false;
    return listingAcceptsPort(listing, port, protocol);
}

bool LinuxFirewall::portColumnMatches(const QString& column, unsigned short port, const QString& protocol)
{
    static const QString prefix = QStringLiteral("dpt:");
    if (!column.startsWith(prefix))
        return false;
    const QString value = column.mid(prefix.size());
    if (value == QString::number(port))
        return true;
    return serviceNames(port, protocol).contains(value);
}

bool LinuxFirewall::listingAcceptsPort(const QByteArray& listing, unsigned short port, NET_PROTOCOL protocol)
{
    const QString name = protocolName(protocol);
    if (name.isEmpty())
        return false;
    const QList<QByteArray> lines = listing.split('\n');
    for (const QByteArray& raw : lines) {
        // target, prot, [opt,] source, destination, then the match columns ("tcp dpt:http").
        const QStringList columns = latin1UpToNul(raw).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (columns.size() < 5 || columns.at(0).trimmed() != QLatin1String("ACCEPT")
            || columns.at(1).trimmed() != name)
            continue;
        const int source = isOptColumn(columns.at(2).trimmed()) ? 3 : 2;
        if (columns.size() < source + 4)
            continue;
        if (columns.at(source).trimmed() != QLatin1String("anywhere")
            || columns.at(source + 1).trimmed() != QLatin1String("anywhere"))
            continue;
        for (int i = source + 2; i + 1 < columns.size(); ++i) {
            if (columns.at(i).trimmed() == name && portColumnMatches(columns.at(i + 1).trimmed(), port, name))
                return true;
        }
    }
    return false;
}
