#ifndef KYTESXI_BUILDVERSION_H
#define KYTESXI_BUILDVERSION_H

#include <QString>

// The version of this build as the programs and the log banner name it: the release, the
// branch and the build number the build was configured with. All-static; any thread.
class CBuildVersion
{
public:
    // The build number: KYTESXI_BUILD_NUMBER at configure time, else the commit count of the
    // source checkout, else "0".
    static QString buildNumber();
    // "<release>.<branch>.<build number>.x64", e.g. "2.8.0.0.19.283.x64".
    static QString text();
};

#endif
