#include "napi.h"

Napi::Napi(QObject* parent) : QObject(parent)
{
}

Napi::~Napi() = default;

Napi::NapiError Napi::Close()
{
    // Without a worker there is nothing to close; the status keeps its completed state.
    return NAPI_NO_WORKER;
}

Napi::NapiStatusStruct Napi::GetCurrentStatus()
{
    return m_status;
}
