#ifndef KYTESXI_SETCOMMANDEXECUTOR_H
#define KYTESXI_SETCOMMANDEXECUTOR_H

#include <QString>

#include "commandcontext.h"
#include "commandexecutor.h"

// The set command: deploy mode, appliance and vCenter settings. Runs on the command
// interface's thread and calls the node manager and the two interfaces directly.
//
// The mode change is applied as soon as it is read. Each endpoint given (vCenter, then
// appliance) is refused while a deployment runs, checked to be an IP address or host name,
// login-tested with exactly the given values, then stored and reloaded. The answer holds one
// line per change, the mode's first; the command fails when any change failed, and credentials
// given without their endpoint's address are a failure, not a silent no-op.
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

    // One bound for each endpoint's whole test (the appliance's version read and login
    // together), shorter than the requests' own bounds, so that a peer that never answers is
    // answered as a time-out in one bound; the front end's wait covers two of them.
    static constexpr int kPeerTestBoundMs = 90000;

    CSetCommandExecutor(const HIntentList& parameters, const QString& programPath, const CCommandContext& context);
    ~CSetCommandExecutor() override;

    int execute(HSharedPtr& response) override;
    // A test that could not reach its peer, for a cause the service can name itself: the CA
    // bundle it was told to trust cannot be used, the name given does not resolve, or the
    // resolver did not answer for it.
    static constexpr int kCaFileUnusable = -3;
    static constexpr int kNameNotResolved = -4;
    static constexpr int kNameNotLookedUp = -5;
    // The same two causes for the name of the proxy the test's requests go through.
    static constexpr int kProxyNameNotResolved = -6;
    static constexpr int kProxyNameNotLookedUp = -7;

private:
    // The appliance test's own result for a failed version read, apart from every RetCode.
    static constexpr int kVersionReadFailed = -1;
    // The version read failed because the management host's certificate is not trusted.
    static constexpr int kVersionCertificateUntrusted = -2;

    int changeVcenter(const HSharedPtr& vcenter, HSharedPtr& response);
    int changeAppliance(const HSharedPtr& appliance, HSharedPtr& response);
    // The one vCenter row, marked for the vCenter interface's reload; false (logged) when it
    // could not be written.
    [[nodiscard]] bool storeVcenter(const HSharedPtr& vcenter);
    // The appliance's manager row (one per manager type) with the tested version, marked for
    // the appliance interface to copy; false (logged) when it could not be written.
    [[nodiscard]] bool storeAppliance(const HSharedPtr& appliance, const QString& version);

    HIntentList m_parameters;
    QString m_programPath;
    CCommandContext m_context;
};

#endif
