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
    // How a wait for the answer ended.
    enum WaitResult { WAIT_ANSWERED, WAIT_TIMED_OUT, WAIT_ROW_UNREADABLE };
    // Called after every look that found the row not yet answered, with the time waited so far.
    typedef std::function<void(qint64 waitedMs)> WaitProgress;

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
    // table and will still be carried out) from one that could not be read.
    static WaitResult awaitAnswer(qlonglong rowId, int boundMs, QString& responseText, const WaitProgress& progress,
                                  int pollMs = kDefaultAnswerPollMs);
};

#endif
