#ifndef KYTESXI_STOPCOMMANDEXECUTOR_H
#define KYTESXI_STOPCOMMANDEXECUTOR_H

#include <QString>

#include "commandexecutor.h"

// The stop command's answer, made once the node manager has published the stopped service
// state. Runs on the command interface's thread.
class CStopCommandExecutor : public CCommandExecutor
{
public:
    CStopCommandExecutor(const HIntentList& parameters, const QString& programPath);
    ~CStopCommandExecutor() override;

    int execute(HSharedPtr& response) override;

private:
    HIntentList m_parameters;
    QString m_programPath;
};

#endif
