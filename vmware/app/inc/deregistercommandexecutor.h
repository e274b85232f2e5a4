#ifndef KYTESXI_DEREGISTERCOMMANDEXECUTOR_H
#define KYTESXI_DEREGISTERCOMMANDEXECUTOR_H

#include "commandexecutor.h"

// The deregister command's answer, made once the node manager has removed the provider from
// every node. Runs on the command interface's thread.
class CDeregisterCommandExecutor : public CCommandExecutor
{
public:
    CDeregisterCommandExecutor();
    ~CDeregisterCommandExecutor() override;

    int execute(HSharedPtr& response) override;
};

#endif
