#ifndef KYTESXI_LINUXFIREWALL_H
#define KYTESXI_LINUXFIREWALL_H

#include <QByteArray>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>

class QEventLoop;

// Opens, closes and inspects ports of the local packet filter through the iptables and
// ip6tables programs (found on PATH), and tells whether the filter module is loaded. Used
// synchronously on the caller's thread, whose events are served while a command runs.
//
// Commands run without a shell; a rule reaches the filter only as one of the four texts that
// addPort and removePort build from typed port and protocol values.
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
    // One turn of the wait for a command's end.
    static constexpr int WAIT_SLICE_MS = 200;

    explicit LinuxFirewall(QObject* parent = nullptr);
    // A wait still running in the event loop ends at once and frees nothing it uses: the loop
    // goes only when that wait has returned.
    ~LinuxFirewall() override;

    // The packet filter module is loaded ("lsmod" lists an "iptable" module).
    bool isOn();
    // An accepting input rule for the port exists. False whenever the listing cannot be read.
    bool isPortEnabled(unsigned short port, NET_PROTOCOL protocol, ipAddressType type);
    // Insert or delete the accepting input rule; true when the filter program succeeded.
    bool addPort(unsigned short port, NET_PROTOCOL protocol, ipAddressType type);
    bool removePort(unsigned short port, NET_PROTOCOL protocol, ipAddressType type);
    // Runs "iptables <rule>" (IPV4) or "ip6tables <rule>" (IPV6) and answers its standard
    // output. Only the four rules that addPort and removePort build are taken ("-I" or "-D",
    // "INPUT -p tcp" or "udp", "--dport <port> -j ACCEPT"); any other text, and any other
    // address type, runs nothing and answers the empty text.
    QString ChangeFirewallRule(QString rule, ipAddressType type);

    // Whether the output of "iptables -L" (or "ip6tables -L") holds a rule that accepts the
    // port for the protocol from anywhere to anywhere.
    static bool listingAcceptsPort(const QByteArray& listing, unsigned short port, NET_PROTOCOL protocol);

    void setRunBoundMs(int ms) { m_runBoundMs = ms; }

private slots:
    // The command waited for has finished.
    void ProcessEnded(int exitCode, QProcess::ExitStatus exitStatus);
    // Ends the running turn of the wait; armed again when it comes before the loop runs.
    void TimeExpired();

private:
    // The rule text of addPort (`insert`) or removePort; empty for a value that is no port or
    // protocol.
    static QString ruleText(bool insert, unsigned short port, NET_PROTOCOL protocol);
    // addPort and removePort: the rule built, checked and run through ChangeFirewallRule.
    [[nodiscard]] bool changePortRule(bool insert, unsigned short port, NET_PROTOCOL protocol, ipAddressType type);
    // Runs a program without a shell and waits for its end within the bounds; false when it
    // does not start, outlives its bound, crashes or exits with a code other than 0. `output`
    // gets its standard output whenever it ended.
    bool runCommand(const QString& program, const QStringList& arguments, QByteArray& output);

    static QString programFor(ipAddressType type);
    static QString protocolName(NET_PROTOCOL protocol);
    static bool portColumnMatches(const QString& column, unsigned short port, const QString& protocol);

    Q_DISABLE_COPY(LinuxFirewall)

    int m_runBoundMs = COMMAND_RUN_BOUND_MS;
    bool m_processFinished = false;
    QEventLoop* m_eventLoop = nullptr; // owned; runs while a command is waited for
    bool m_lastRuleSucceeded = false;  // the outcome of the last ChangeFirewallRule
};

#endif
