#include "buildversion.h"

#include "global.h"

// Given by the build for this one file, so that a new number recompiles nothing else.
#ifndef KYTESXI_BUILD_NUMBER
#define KYTESXI_BUILD_NUMBER "0"
#endif

namespace {
// The release branch the version text has always carried between the release and the build.
const char kBranch[] = "19";
} // namespace

QString CBuildVersion::buildNumber()
{
    return QStringLiteral(KYTESXI_BUILD_NUMBER);
}

QString CBuildVersion::text()
{
    return QStringLiteral("%1.%2.%3.x64").arg(CGlobal::g_dyvkytESXIVersion, QLatin1String(kBranch), buildNumber());
}
