#ifndef KYTESXI_CONNECTIONERROR_H
#define KYTESXI_CONNECTIONERROR_H

#include <QMetaType>

// Result of every protocol client operation and completion code of every facade request.
// 1 to 999 are libcurl's own error numbers, passed on unchanged (other clients use the same
// numbers for like failures); the library's own codes start at 1000. The numbers are compared
// by callers and kept in logs, so they never move.
enum ConnectionError : int {
    CE_SUCCESS = 0,
    CE_FACADE_UNUSABLE = 2,      // libcurl: failed init
    CE_NO_HOST = 6,              // libcurl: could not resolve host; also "no host set" at Login
    CE_NO_PROXY_HOST = 5,        // libcurl: could not resolve proxy; also "proxy wanted, none set"
    CE_NO_TARGET_BUFFER = 27,    // libcurl: out of memory; also "no buffer to read into"
    CE_TIMED_OUT = 28,
    CE_NOTHING_RETURNED = 52,    // also: a command the connection type does not serve
    CE_SOCKET_WRITE_FAILED = 64,
    CE_LOGIN_DENIED = 67,
    CE_FILE_WRITE = 1000,
    CE_FILE_READ = 1001,
    CE_INVALID_URL = 1002,
    CE_ALREADY_LOGGED_IN = 1004,
    CE_CONNECTION_CLOSED = 1005,
    CE_NOT_CONNECTED = 1006,
    CE_NOT_LOGGED_IN = 1007,
    CE_INVALID_HOST = 1008,
    CE_UNSUPPORTED_PROTOCOL = 1009,
    CE_CONNECTION_FAILED = 1010,
    CE_UNABLE_TO_CONNECT = 1011,
    CE_INTERNAL_ERROR = 1012,
    CE_INVALID_CREDENTIALS = 1013,
    CE_SSL_CERTIFICATE = 1035,
    CE_NOT_SUPPORTED = 1048,
    CE_WBEM_CONNECTED = 2005,
    CE_WBEM_BAD_REQUEST_XML = 2020,
    CE_WBEM_ACTION_DONE = 2021
};
Q_DECLARE_METATYPE(ConnectionError)

// Proxy kinds of the clients' proxy settings; the numbers are libcurl's CURLOPT_PROXYTYPE values.
enum ConnectionProxyType : int {
    PROXY_HTTP = 0,
    PROXY_HTTP_1_0 = 1,
    PROXY_SOCKS4 = 4,
    PROXY_SOCKS5 = 5,
    PROXY_SOCKS4A = 6,
    PROXY_SOCKS5_HOSTNAME = 7
};

#endif
