#ifndef KYTESXI_COMMANDCLIENT_H
#define KYTESXI_COMMANDCLIENT_H

#include <QList>
#include <QPair>
#include <QString>

#include <functional>

// The front end's side of the command table: builds a request, writes it as a pending row and
// waits for the service's answer in the same row. Uses the object store of the calling process;
// used by one thread at a time.
class CCommandClient
{
public:
    // A command parameter: its index and its value as the service reads it.
    typedef QPair<int, QString> Parameter;
    // How a wait for the answer ended. WAIT_SERVICE_GONE: the row was still unanswered at the
    // last look and the caller's check said that the service which was to answer it has ended.
    enum WaitResult { WAIT_ANSWERED, WAIT_TIMED_OUT, WAIT_ROW_UNREADABLE, WAIT_SERVICE_GONE };
    // Called after every look that found the row not yet answered, with the time waited so far.
    typedef std::function<void(qint64 waitedMs)> WaitProgress;
    // Asked after every look that found the row not yet answered: true once the service is gone.
    typedef std::function<bool()> ServiceGone;

    // Attempts at a fresh row key when another writer takes the same one first.
    static constexpr int kWriteAttempts = 5;
    static constexpr int kDefaultAnswerPollMs = 50;

    // The request text: {"command_index": index, "parameters": {"parameter": [...]}}.
    static QString buildRequest(int commandIndex, const QList<Parameter>& parameters);
    // The credential form the service stores and deciphers (CGlobal::encrypt with the default
    // key). False when it cannot be made.
    [[nodiscard]] static bool encipher(const QString& plainText, QString& cipherText);

    // Writes a pending row carrying the request under a row key no other row has; the row's id
    // into rowId. False (logged) when the row could not be written.
    [[nodiscard]] static bool writeCommand(const QString& requestText, qlonglong& rowId);
    // Waits for the row to be completed, for at most boundMs, looking every pollMs. True with
    // the answer text (empty for a command the service does not support); false when the bound
    // passed or the row could not be read.
    [[nodiscard]] static bool waitForAnswer(qlonglong rowId, int boundMs, QString& responseText, int pollMs = kDefaultAnswerPollMs);
    // The same wait, telling a row that is still unanswered at the bound (it stays in the
    // table and will still be carried out) from one that could not be read, and ending early
    // when serviceGone (if given) says that no service is left to answer it.
    static WaitResult awaitAnswer(qlonglong rowId, int boundMs, QString& responseText, const WaitProgress& progress,
                                  int pollMs = kDefaultAnswerPollMs, const ServiceGone& serviceGone = ServiceGone());
    // The row's status and answer as they are stored now. False (logged) when the row cannot be
    // read or does not exist.
    [[nodiscard]] static bool readRow(qlonglong rowId, QString& status, QString& responseText);
    // Completes the row with the answer text in one statement that changes it only while it is
    // still pending: a service takes only pending rows, so a withdrawn row is never carried out,
    // and a row taken already is left as it is. withdrawn tells whether the row was changed.
    // False (logged) when the statement failed, a database held by another writer beyond the
    // store's busy bound included. Meant for a row whose service has ended; a service that read
    // the row just before takes it only while it is still pending, so it leaves a withdrawn row
    // alone either way.
    [[nodiscard]] static bool withdrawPending(qlonglong rowId, const QString& responseText, bool& withdrawn);
};

#endif
