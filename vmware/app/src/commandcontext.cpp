/*
 * Builds a context from the three components' getInstance() pointers, the command interface's
 * fallback while its own holds no node manager.
 */
#include "commandcontext.h"

#include "nodemanager.h"
#include "tessurainterface.h"
#include "vcenterinterface.h"

CCommandContext CCommandContext::ofService()
{
    CCommandContext context;
    context.nodeManager = CNodeManager::getInstance();
    context.tessura = CTessuraInterface::getInstance();
    context.vcenter = CVcenterInterface::getInstance();
    return context;
}
