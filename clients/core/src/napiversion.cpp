/*
 * Supplies the version text that the log file's registration includes.
 */
#include "napiversion.h"

const char* napiLibraryVersion()
{
    return "2.8.0.0";
}
