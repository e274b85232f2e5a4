/*
 * Holds the node access defaults, with serviceReboots answering false unless overridden.
 */
#include "jobnodeaccess.h"

CJobNodeAccess::~CJobNodeAccess() = default;

bool CJobNodeAccess::serviceReboots()
{
    return false;
}
