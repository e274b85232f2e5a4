#ifndef KYTESXI_CURLDEBUG_H
#define KYTESXI_CURLDEBUG_H

#include <QByteArray>
#include <QString>

#include <curl/curl.h>

// libcurl's trace of a transfer, as debug records of the library's log. Only while debug
// logging is on: otherwise a handle stays quiet and costs nothing. What could carry a secret is
// masked before it is written: credential header lines, an FTP password command, user
// information in URLs; message bodies are never written, only their sizes. Runs on the thread
// of the transfer.
class CurlDebug
{
public:
    // Sets the trace of `handle` up (debug logging on) or off; `label` names the protocol in each
    // record and must outlive the transfer (a string literal).
    static void attach(CURL* handle, const char* label);

    // libcurl's debug callback: writes one record per line of `data`; always 0.
    static int DebugFunction(CURL* handle, curl_infotype type, char* data, size_t size, void* label);

    // The text of one traced line as it is written, secrets masked; empty when nothing of it is.
    static QString maskedLine(curl_infotype type, const QByteArray& line);

private:
    CurlDebug() = delete;
};

#endif
