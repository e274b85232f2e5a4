#ifndef KYTESXI_LINUXFIREWALL_H
#define KYTESXI_LINUXFIREWALL_H

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

// Opens, closes and inspects ports of the local packet filter through the iptables and
// ip6tables programs (found on PATH), and tells whether the filter module is loaded. Used
// synchronously on the caller's thread, whose events are served while a command runs.
//
// Commands are built only from typed port and protocol values and run without a shell; no
// rule text from outside ever reaches the filter.
class LinuxFirewall : public QObject
{
    Q_OBJECT
public:
    // Fixed underlying types: a number outside the list, cast in, is refused as a value rather
    // than read as an invalid enumerator.
    enum NET_PROTOCOL : int { NET_TCP = 0, NET_UDP = 1 };
    enum ipAddressType : int { IPV4 = 0, IPV6 = 1 };

    // How long a command may take to start, and to run to its end (then it is killed).
    static constexpr int COMMAND_START_BOUND_MS = 30000;
    static constexpr int COMMAND_RUN_BOUND_MS = 60000;

    explicit LinuxFirewall(QObject* parent = nullptr);
    ~LinuxFirewall() override;

    // The packet filter module is loaded ("lsmod" lists an "iptable" module).
    bool isOn();
    // An accepting input rule for the port exists. False whenever the listing cannot be read.
    bool isPortEnabled(unsigned short port, NET_PROTOCOL protocol, ipAddressType type);
    // Insert or delete the accepting input rule; true when the filter program succeeded.
    bool addPort(unsigned short port, NET_PROTOCOL protocol, ipAddressType type);
    bool removePort(unsigned short port, NET_PROTOCOL protocol, ipAddressType type);

    // Whether the output of "iptables -L" (or "ip6tables -L") holds a rule that accepts the
    // port for the protocol from anywhere to anywhere.
    static bool listingAcceptsPort(const QByteArray& listing, unsigned short port, NET_PROTOCOL protocol);

    void setRunBoundMs(int ms) { m_runBoundMs = ms; }

private:
    enum RuleAction { RULE_INSERT, RULE_DELETE };

    // Runs one rule command for the port; its output is logged when it fails.
    bool ChangeFirewallRule(RuleAction action, unsigned short port, NET_PROTOCOL protocol, ipAddressType type);
    // Runs a program without a shell and waits for its end within the bounds; false when it
    // does not start, outlives its bound, crashes or exits with a code other than 0.
    bool runCommand(const QString& program, const QStringList& arguments, QByteArray& output);

    static QString programFor(ipAddressType type);
    static QString protocolName(NET_PROTOCOL protocol);
    static bool portColumnMatches(const QString& column, unsigned short port, const QString& protocol);

    Q_DISABLE_COPY(LinuxFirewall)

    int m_runBoundMs = COMMAND_RUN_BOUND_MS;
};

#endif
