/*
 * Turns a command index into a new executor: set and stop get the parameters and program path, set
 * and status the factory's context, deregister nothing.
 */
#include "commandexecutorfactory.h"

#include "deregistercommandexecutor.h"
#include "log.h"
#include "programpaths.h"
#include "setcommandexecutor.h"
#include "statuscommandexecutor.h"
#include "stopcommandexecutor.h"

CCommandExecutorFactory::CCommandExecutorFactory(const CCommandContext& context)
    : m_context(context)
{
}

CCommandExecutorFactory::~CCommandExecutorFactory() = default;

// On true, executor owns a fresh object and has let go of its earlier one.
bool CCommandExecutorFactory::create(int commandIndex, const HIntentList& parameters,
                                     QSharedPointer<CCommandExecutor>& executor, bool unusedFlag)
{
    Q_UNUSED(unusedFlag)
    switch (commandIndex) {
    case COMMAND_SET:
        executor.reset(new CSetCommandExecutor(parameters, CProgramPaths::applicationFilePath(), m_context));
        return true;
    case COMMAND_STOP:
        executor.reset(new CStopCommandExecutor(parameters, CProgramPaths::applicationFilePath()));
        return true;
    case COMMAND_DEREGISTER:
        executor.reset(new CDeregisterCommandExecutor());
        return true;
    case COMMAND_STATUS:
        executor.reset(new CStatusCommandExecutor(m_context));
        return true;
    default:
        // executor is left untouched here, so callers must test the result before execute();
        // executeSynchronously() answers such an index with return code 1.
        KYT_LOG_INFO(QStringLiteral("Failed to initialize command execution object; unsupported command"));
        return false;
    }
}
