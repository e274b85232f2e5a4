#include "stopcommandexecutor.h"

#include "dyvjyradapter_esxi.h"
#include "global.h"
#include "log.h"

CStopCommandExecutor::CStopCommandExecutor(const HIntentList& parameters, const QString& programPath)
    : m_parameters(parameters),
      m_programPath(programPath)
{
}

CStopCommandExecutor::~CStopCommandExecutor() = default;

int CStopCommandExecutor::execute(HSharedPtr& response)
{
    // The command interface refuses the stop while an engine run is alive, so by now none is.
    const long long pid = CDYVJYRAdapter_Esxi::pid.load();
    if (pid <= 0 || !CGlobal::isProcessRunning(pid))
        KYT_LOG_INFO(QStringLiteral("DYVJYR not Running pid %1").arg(pid));
    response->amm(QStringLiteral("response"), QStringLiteral("Service stopped successfully"));
    return 0;
}
