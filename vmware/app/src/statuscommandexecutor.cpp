#include "statuscommandexecutor.h"

#include "dyvtoolsreport.h"

CStatusCommandExecutor::CStatusCommandExecutor() = default;

CStatusCommandExecutor::~CStatusCommandExecutor() = default;

int CStatusCommandExecutor::execute(HSharedPtr& response)
{
    CDYVToolsReport report;
    report.readResults();
    report.createResponse(response);
    return 0;
}

bool CStatusCommandExecutor::isCommandAllowed()
{
    return true;
}
