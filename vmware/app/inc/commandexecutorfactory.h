#ifndef KYTESXI_COMMANDEXECUTORFACTORY_H
#define KYTESXI_COMMANDEXECUTORFACTORY_H

#include <QSharedPointer>

#include "commandcontext.h"
#include "hintent.h"

class CCommandExecutor;

// Makes the executor of a command index. Stateless; used on the command interface's thread.
class CCommandExecutorFactory
{
public:
    // The command indexes of the queue.
    enum CommandIndex { COMMAND_SET = 2, COMMAND_STOP = 4, COMMAND_DEREGISTER = 7, COMMAND_STATUS = 8 };

    // The executors work with the components of context.
    explicit CCommandExecutorFactory(const CCommandContext& context);
    ~CCommandExecutorFactory();

    // Puts a new executor for the index into executor and returns true; for an unsupported
    // index logs it, leaves executor untouched and returns false. unusedFlag is not read.
    bool create(int commandIndex, const HIntentList& parameters, QSharedPointer<CCommandExecutor>& executor,
                bool unusedFlag);

private:
    CCommandContext m_context;
};

#endif
