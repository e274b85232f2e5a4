#include "linuxfirewall.h"

#include <QProcess>

#include <netdb.h>
#include <netinet/in.h>

#include "eventwait.h"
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
    : QObject(parent)
{
}

LinuxFirewall::~LinuxFirewall() = default;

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

    process.start();
    if (!process.waitForStarted(COMMAND_START_BOUND_MS)) {
        NAPI_LOG_ERROR(QStringLiteral("Firewall: %1 could not be started: %2").arg(command, process.errorString()));
        return false;
    }
    process.closeWriteChannel();
    // The caller's events keep flowing while the command runs, as in any other wait of the
    // library.
    const bool ended = CEventWait::until(m_runBoundMs, [&process] { return process.state() == QProcess::NotRunning; });
    if (!ended) {
        process.kill();
        process.waitForFinished(kKillWaitMs);
        NAPI_LOG_ERROR(QStringLiteral("Firewall: %1 did not end within %2 ms; stopped").arg(command).arg(m_runBoundMs));
        return false;
    }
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
    output = process.readAllStandardOutput();
    return true;
}

bool LinuxFirewall::isOn()
{
    QByteArray output;
    if (!runCommand(QStringLiteral("lsmod"), QStringList(), output))
        return false;
    return latin1UpToNul(output).contains(QLatin1String("iptable"), Qt::CaseInsensitive);
}

bool LinuxFirewall::ChangeFirewallRule(RuleAction action, unsigned short port, NET_PROTOCOL protocol,
                                       ipAddressType type)
{
    const QString program = programFor(type);
    const QString name = protocolName(protocol);
    if (program.isEmpty() || name.isEmpty() || port == 0) {
        NAPI_LOG_ERROR(QStringLiteral("Firewall: no rule for port %1, protocol %2, address type %3")
                           .arg(port)
                           .arg(int(protocol))
                           .arg(int(type)));
        return false;
    }
    const QStringList arguments = {action == RULE_INSERT ? QStringLiteral("-I") : QStringLiteral("-D"),
                                   QStringLiteral("INPUT"),
                                   QStringLiteral("-p"),
                                   name,
                                   QStringLiteral("--dport"),
                                   QString::number(port),
                                   QStringLiteral("-j"),
                                   QStringLiteral("ACCEPT")};
    QByteArray output;
    return runCommand(program, arguments, output);
}

bool LinuxFirewall::addPort(unsigned short port, NET_PROTOCOL protocol, ipAddressType type)
{
    return ChangeFirewallRule(RULE_INSERT, port, protocol, type);
}

bool LinuxFirewall::removePort(unsigned short port, NET_PROTOCOL protocol, ipAddressType type)
{
    return ChangeFirewallRule(RULE_DELETE, port, protocol, type);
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
