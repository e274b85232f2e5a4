#ifndef KYTESXI_NAPIVERSION_H
#define KYTESXI_NAPIVERSION_H

// Version text of the network client library, written at the head of its own log.
const char* napiLibraryVersion();

#endif
