#ifndef KYTESXI_SOAPTESKCALL_H
#define KYTESXI_SOAPTESKCALL_H

// Kept to the command sources of SoapTeskApi: the call of one operation and the copy helpers
// they share.

#include <QString>

#include <string>

#include "enclosurebinding.h"
#include "teskrecords.h"

namespace teskcopy {

// The caller's result area of a command.
template <typename T>
T* area(void* pointer)
{
    return static_cast<T*>(pointer);
}

inline std::string text(const char* value)
{
    return value ? std::string(value) : std::string();
}

inline void copyChecks(teskDiagnosticChecks& out, const dyvteskService::dyvtesk__diagnosticChecks* in)
{
    if (!in)
        return;
    out = {in->internalDataError, in->managementProcessorError, in->thermalWarning, in->thermalDanger,
           in->ioConfigurationError, in->devicePowerRequestError, in->insufficientCooling, in->deviceLocationError,
           in->deviceFailure, in->deviceDegraded, in->acFailure, in->i2cBuses, in->redundancy};
}

inline FWVersionExFullInfo version(const dyvteskService::dyvtesk__fwVersionEx& in)
{
    return {in.versionType, text(in.version), in.mismatch};
}

inline QString unicode(const char* value)
{
    return QString::fromUtf8(value ? value : "");
}

// The bay numbers the record names, as the request's bay list.
inline dyvteskService::dyvtesk__bayArray bayArray(const teskCommonDataRecord& r)
{
    dyvteskService::dyvtesk__bayArray bays;
    for (int i = 0; r.bays && i < r.bayCount; ++i)
        bays.bay.push_back(r.bays[i]);
    return bays;
}

// Outcome S: the record's error text and result code cleared.
inline void resetOutcome(teskCommonDataRecord& r)
{
    r.errorText.clear();
    r.resultCode = 0;
}

} // namespace teskcopy

// Calls one operation with the command's header; on failure the command ends with outcome F.
#define TESK_CALL(operation, ...)                                                                   \
    do {                                                                                           \
        prepareCall();                                                                             \
        if (soap_call_dyvtesk__##operation(mp_soap, endpoint(), "", __VA_ARGS__) != SOAP_OK)       \
            return fail();                                                                         \
    } while (false)

#endif
