#ifndef KYTESXI_STATUSCOMMANDEXECUTOR_H
#define KYTESXI_STATUSCOMMANDEXECUTOR_H

#include "commandcontext.h"
#include "commandexecutor.h"

// The status command: answers with the status report as "nodereport". Runs on the command
// interface's thread.
class CStatusCommandExecutor : public CCommandExecutor
{
public:
    explicit CStatusCommandExecutor(const CCommandContext& context);
    ~CStatusCommandExecutor() override;

    int execute(HSharedPtr& response) override;
    bool isCommandAllowed() override;

private:
    CCommandContext m_context;
};

#endif
