#include "dyvjyradapter_esxi.h"

std::atomic<long long> CDYVJYRAdapter_Esxi::pid{-1};

CDYVJYRAdapter_Esxi::CDYVJYRAdapter_Esxi()
    : QObject(nullptr)
{
}

CDYVJYRAdapter_Esxi::~CDYVJYRAdapter_Esxi() = default;
