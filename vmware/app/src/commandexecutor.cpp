/*
 * Shared defaults for the executors: isCommandAllowed() logs an error and answers false until a
 * subclass overrides it, and printUserMessage() sends one text to console and log.
 */
#include "commandexecutor.h"

#include "global.h"
#include "log.h"

CCommandExecutor::CCommandExecutor() = default;

CCommandExecutor::~CCommandExecutor() = default;

bool CCommandExecutor::isCommandAllowed()
{
    KYT_LOG_ERROR(QStringLiteral("isCommandAllowed() is not implemented"));
    return false;
}

void CCommandExecutor::printUserMessage(const QString& text, bool simplify, bool lineEnd, MsgType type)
{
    const QString shown = simplify ? text.simplified() : text;
    // m_silent holds back the console only; the log still gets the text.
    if (!m_silent)
        CGlobal::printOnConsole(shown, lineEnd);
    switch (type) {
    case MSG_INFO: KYT_LOG_INFO(shown); break;
    case MSG_ERROR: KYT_LOG_ERROR(shown); break;
    case MSG_WARN: KYT_LOG_WARN(shown); break;
    }
}
