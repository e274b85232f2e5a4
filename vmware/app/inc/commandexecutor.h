#ifndef KYTESXI_COMMANDEXECUTOR_H
#define KYTESXI_COMMANDEXECUTOR_H

#include <QString>

#include "hintent.h"

// One command of the command queue: adds its answer members to the response and returns the
// command's result. Lives for one command on the command interface's thread.
class CCommandExecutor
{
public:
    // Kinds of printUserMessage records: INFO, ERROR, WARN.
    enum MsgType { MSG_INFO = 0, MSG_ERROR = 1, MSG_WARN = 2 };

    // What execute returns when the service's stop cut the command before it had an answer: the
    // queue then writes none, and the row is left in progress for the next start to complete as
    // interrupted. Never a return code of a row.
    static constexpr int RESULT_CUT_BY_STOP = -100;

    CCommandExecutor();
    virtual ~CCommandExecutor();

    virtual int execute(HSharedPtr& response) = 0;
    // Only executors that can be refused answer this; the base logs the misuse and refuses.
    virtual bool isCommandAllowed();
    // Prints the text on the console (whitespace simplified when simplify is set) unless
    // m_silent is set, and logs it with the record type of the message kind.
    virtual void printUserMessage(const QString& text, bool simplify, bool lineEnd, MsgType type);

protected:
    bool m_silent = false;
};

#endif
