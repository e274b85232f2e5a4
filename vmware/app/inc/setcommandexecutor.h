#ifndef KYTESXI_SETCOMMANDEXECUTOR_H
#define KYTESXI_SETCOMMANDEXECUTOR_H

#include <QString>

#include "commandcontext.h"
#include "commandexecutor.h"

// The set command: deploy mode, appliance and vCenter settings. Runs on the command
// interface's thread and calls the node manager and the two interfaces directly.
//
// Built so far: the parameters are read, the mode change is applied and answered, and an
// endpoint change is refused while a deployment runs or answered with the outcome of the
// interface's login test. A tested appliance is stored and takes effect before the answer;
// storing a tested vCenter is not built yet, so a vCenter change is not accepted today.
class CSetCommandExecutor : public CCommandExecutor
{
public:
    // Parameter indexes of the set command.
    enum ParameterIndex {
        PARAM_APPLIANCE_IP = 1,
        PARAM_APPLIANCE_USER = 2,
        PARAM_APPLIANCE_PASSWORD = 3,
        PARAM_VCENTER_IP = 4,
        PARAM_VCENTER_USER = 5,
        PARAM_VCENTER_PASSWORD = 6,
        PARAM_MODE = 7,
        PARAM_APPLIANCE_LOGIN_DOMAIN = 8,
    };

    CSetCommandExecutor(const HIntentList& parameters, const QString& programPath, const CCommandContext& context);
    ~CSetCommandExecutor() override;

    int execute(HSharedPtr& response) override;

private:
    int changeVcenter(const HSharedPtr& vcenter, HSharedPtr& response);
    int changeAppliance(const HSharedPtr& appliance, HSharedPtr& response);
    // The appliance's manager row (one per manager type) with the tested version, marked for
    // the appliance interface to copy; false (logged) when it could not be written.
    [[nodiscard]] bool storeAppliance(const HSharedPtr& appliance, const QString& version);

    HIntentList m_parameters;
    QString m_programPath;
    CCommandContext m_context;
};

#endif
