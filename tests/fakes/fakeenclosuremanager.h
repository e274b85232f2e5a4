#ifndef KYTESXI_FAKEENCLOSUREMANAGER_H
#define KYTESXI_FAKEENCLOSUREMANAGER_H

#include <QString>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct soap;

// A loopback enclosure manager for the enclosure client's tests: the server side of the
// client's own gSOAP binding, on 127.0.0.1 with a free port and TLS (the fake certificate of
// CFakeTls), served on a thread of its own. Every operation is logged with the session key its
// request carried; its answer comes from a canned handler the test sets (the response object
// of the operation's generated type), with working defaults for the log-in chain and uploads.
class CFakeEnclosureManager
{
public:
    struct Request {
        std::string operation;
        bool hasSessionHeader = false;
        std::string sessionKey;
        std::string detail; // request values of interest, as text
    };
    // Fills the generated response object of the operation; a non-zero return is sent as the
    // answer instead (for instance the result of soap_sender_fault).
    using Handler = std::function<int(struct soap*, void* response)>;

    static constexpr const char* kSessionKey = "fake-session-key-42";

    CFakeEnclosureManager();
    ~CFakeEnclosureManager();

    bool start(QString* error);
    void stop();
    int port() const { return m_port; }

    void setHandler(const std::string& operation, Handler handler);
    // Answers the operation with a SOAP 1.2 fault whose detail is empty (no content).
    void failWithEmptyDetail(const std::string& operation);
    std::vector<Request> requests() const;
    std::vector<std::string> operations() const;
    void clearRequests();

    // Used by the operations of the binding, on the server thread.
    int answer(struct soap* soap, const char* operation, void* response, const std::string& detail = std::string());
    // The CRC the client's checksum gives for the attachment bytes the last upload carried.
    static unsigned long crcOf(const unsigned char* data, int size);

private:
    void serve();

    struct soap* mp_soap = nullptr; // owned
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    int m_port = 0;
    std::string m_keyFile;
    mutable std::mutex m_mutex;
    std::map<std::string, Handler> m_handlers;
    std::vector<Request> m_requests;
};

#endif
