/*
 * Answers a status request through a short-lived report built on the stored context, which reads
 * results before filling the caller's response.
 */
#include "statuscommandexecutor.h"

#include "dyvtoolsreport.h"

CStatusCommandExecutor::CStatusCommandExecutor(const CCommandContext& context)
    : m_context(context)
{
}

CStatusCommandExecutor::~CStatusCommandExecutor() = default;

int CStatusCommandExecutor::execute(HSharedPtr& response)
{
    CDYVToolsReport report(m_context);
    report.readResults();
    report.createResponse(response);
    // Constant, so this value tells the caller nothing about how the report went.
    return 0;
}

bool CStatusCommandExecutor::isCommandAllowed()
{
    return true;
}
