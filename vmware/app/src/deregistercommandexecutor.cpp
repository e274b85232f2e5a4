#include "deregistercommandexecutor.h"

CDeregisterCommandExecutor::CDeregisterCommandExecutor() = default;

CDeregisterCommandExecutor::~CDeregisterCommandExecutor() = default;

int CDeregisterCommandExecutor::execute(HSharedPtr& response)
{
    // The answer text is what the front end has always shown, spelling included.
    response->amm(QStringLiteral("response"), QStringLiteral("Provider deregistered succesfully"));
    return 0;
}
