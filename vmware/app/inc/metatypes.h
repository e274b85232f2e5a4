#ifndef KYTESXI_METATYPES_H
#define KYTESXI_METATYPES_H

// Registers, once per process, every type that travels in a queued signal.
// Called by main() and by the test main before any component is created.
void registerMetaTypes();

#endif
