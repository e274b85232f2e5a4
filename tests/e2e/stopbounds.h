#pragma once

// The bounds a stop is held to in the fleet tests, at the service's time scale.

#include <algorithm>

#include "dyvkytesxiapplication.h"
#include "global.h"
#include "scopedenv.h"
#include "sidebysidewalk.h"

// A bound of the service at this time scale (bounds shrink at most 20 times).
inline int serviceBoundMs(int ms, int scale)
{
    return std::max(ms / scale, ms / CGlobal::kMaxBoundScale);
}

// The service's end once the stop is taken: its quit wait at its time scale and a second.
inline int quitBoundMs(int scale)
{
    return std::max(1, CDYVKYTESXiApplication::kQuitWaitMs / scale) + CScopedEnv::slowedBoundMs(1000);
}

// One round of the stop's walk, its cut steps' end, and a second for the command's way.
inline int walkBoundMs(int scale)
{
    return serviceBoundMs(CSideBySideWalk::kStepBoundMs, scale) + CSideBySideWalk::kCutEndBoundMs
           + CScopedEnv::slowedBoundMs(1000);
}
