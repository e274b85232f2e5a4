#ifndef KYTESXI_CURLSESSIONSHARE_H
#define KYTESXI_CURLSESSIONSHARE_H

#include <QByteArray>

#include <curl/curl.h>

// TLS sessions that libcurl handles share, so that a new connection to a peer already met
// (after the peer closed a kept-alive one, or by another handle) resumes its session instead of
// making a full handshake. One share per trust set: a session is resumed without its peer
// being verified again, so a session verified against one set of CAs (or not verified at all)
// never serves a handle that trusts another. Handles on any thread use a share at once; its
// lock callbacks guard it. Shares last as long as the process.
class CurlSessionShare
{
public:
    // Most distinct trust sets that get a share; handles of further ones keep their sessions
    // to themselves.
    static constexpr int kMaxShares = 16;

    // The share for this trust set (any text that names it exactly), made on first use; null
    // when none could be made or the bound is reached.
    static CURLSH* forTrust(const QByteArray& trustKey);

    // Shares made since the process started (tests).
    static int sharesMade();

private:
    CurlSessionShare() = delete;
};

#endif
