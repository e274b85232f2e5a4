// The SOAP runtime refers to one process-wide namespace table. Every binding sets a table of its
// own on its context, so this one only holds the envelope's standard prefixes.
#include "envH.h"

#include "soap.nsmap"
