#ifndef KYTESXI_ENCLOSUREBINDING_H
#define KYTESXI_ENCLOSUREBINDING_H

// The enclosure manager's generated binding. It uses the global SOAP Header (the session-key
// token) and Fault of the shared env module, so the module is seen first, then the binding with
// WITH_NOGLOBAL (which keeps it from declaring a Header and Fault of its own).
#include "envH.h"

#ifndef WITH_NOGLOBAL
#define WITH_NOGLOBAL
#endif
#include "dyvteskServiceH.h"

#endif
