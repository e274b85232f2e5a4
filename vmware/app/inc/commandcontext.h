#ifndef KYTESXI_COMMANDCONTEXT_H
#define KYTESXI_COMMANDCONTEXT_H

class CNodeManager;
class CTessuraInterface;
class CVcenterInterface;

// The components a command's executor and the status report call directly (guarded by the
// callee's own mutex). The command interface hands the service's instances on; a test hands
// instances of its own.
struct CCommandContext
{
    CNodeManager* nodeManager = nullptr;    // not owned
    CTessuraInterface* tessura = nullptr;   // not owned
    CVcenterInterface* vcenter = nullptr;   // not owned

    // The process-wide instances.
    static CCommandContext ofService();
};

#endif
