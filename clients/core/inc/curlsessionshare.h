#ifndef KYTESXI_CURLSESSIONSHARE_H
#define KYTESXI_CURLSESSIONSHARE_H

#include <QByteArray>

#include <curl/curl.h>

// TLS sessions that libcurl handles share, so that a new connection to a peer already met
// (after the peer closed a kept-alive one, or by another handle) resumes its session instead of
// making a full handshake. One share per trust set and peer: a session is resumed without its
// peer being verified again, so a session verified against one set of CAs (or not verified at
// all) never serves a handle that trusts another; and libcurl keeps only a few sessions in one
// share, so a fleet's peers sharing one would push each other's sessions out long before they
// are met again. Handles on any thread use a share at once; its lock callbacks guard it.
//
// A session is resumed without the peer's certificate being looked at again, so resumption is
// bounded in time: a share serves for kSessionReuseBoundMs (time-scaled) from its making, then a
// new one takes its place and the peer makes a full handshake again. A replaced share is freed
// once no handle holds it any more; a share that has served its time is replaced (or dropped,
// for a peer not met again) within a second.
class CurlSessionShare
{
public:
    // Most distinct trust sets that get shares; handles of further ones keep their sessions
    // to themselves.
    static constexpr int kMaxShares = 16;
    // Most peers with a share of their own in one trust set at once; a further peer makes full
    // handshakes until a share has served its time and been dropped.
    static constexpr int kMaxPeersPerTrust = 8192;
    // How long a share's sessions are resumed, before time scaling.
    static constexpr int kSessionReuseBoundMs = 5 * 60 * 1000;

    // The current share for this trust set (any text that names it exactly) and peer
    // ("host:port"), made on first use and anew once the last one served its time; null when
    // none could be made or a bound above is reached. A handle asks again before each transfer
    // and takes the answer when it differs from the share it holds.
    static CURLSH* forTrust(const QByteArray& trustKey, const QByteArray& peer);

    // Shares made since the process started (tests).
    static int sharesMade();
    // Tests: the time a share serves, in ms (0 or less: the default, time-scaled).
    static void setReuseBoundForTest(qint64 ms);

private:
    CurlSessionShare() = delete;
};

#endif
