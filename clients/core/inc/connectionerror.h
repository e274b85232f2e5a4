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
    CE_COULDNT_CONNECT = 7,
    CE_NO_PROXY_HOST = 5,        // libcurl: could not resolve proxy; also "proxy wanted, none set"
    CE_NO_TARGET_BUFFER = 27,    // libcurl: out of memory; also "no buffer to read into"
    CE_WRITE_ERROR = 23,         // also: a transfer's data could not be handed on
    CE_READ_ERROR = 26,
    CE_TIMED_OUT = 28,
    CE_NOTHING_RETURNED = 52,    // also: a command the connection type does not serve
    CE_RECEIVE_ERROR = 56,
    CE_FILE_TOO_LARGE = 63,      // libcurl: maximum file size exceeded; also a body that passed the bound
    CE_SSL_LOCAL_CERTIFICATE = 58,
    CE_SSL_PEER_UNVERIFIED = 60,
    CE_SOCKET_WRITE_FAILED = 64, // also: the TLS handshake or a TLS write failed
    CE_LOGIN_DENIED = 67,
    CE_REMOTE_FILE_NOT_FOUND = 78,
    CE_SSH_ERROR = 79,
    CE_SOCKET_NOT_READY = 81,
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
    CE_ANSWER_REFUSED = 1018,    // an answer came but could not be taken: it did not decode,
                                 // or it lacks what the call needs
    CE_SSL_CERTIFICATE = 1035,
    CE_NOT_SUPPORTED = 1048,
    CE_SSH_HOST_KEY_MISMATCH = 1084, // the server's key is not the one recorded or pinned
    CE_SSH_HOST_KEY_UNKNOWN = 1085,  // no key recorded or pinned for the server
    CE_DISK_RESERVE = 1086,          // a download would leave less free space than the reserve
    CE_READ_SIZE_BOUND = 1087,       // a read of a peer's output reached its size bound
    CE_READ_DEADLINE = 1088,         // a read of a peer's output reached its deadline
    CE_CUT_BY_STOP = 1089,           // the service's stop cut the transfer: no sign of the peer's
    CE_NOT_TAKEN = 1090,             // the peer took no connection (its connect or TLS handshake went
                                     // unanswered up to the client's limit): nothing of the request reached it
    CE_NAME_NOT_LOOKED_UP = 1091,    // the peer's name was not looked up within the client's connect
                                     // limit (the resolver did not answer): nothing of the request left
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
