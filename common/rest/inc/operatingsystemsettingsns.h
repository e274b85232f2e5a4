#ifndef KYTESXI_OPERATINGSYSTEMSETTINGSNS_H
#define KYTESXI_OPERATINGSYSTEMSETTINGSNS_H

#include <QByteArray>

#include "hintentinheritor.h"

// The server-settings document that the management appliance writes and the service partly writes back.
// A plain document: members exactly as the processor's JSON holds them, no record behaviour, never
// stored. Used on one thread at a time, like any CHIntent tree.
class COperatingSystemSettingsNS : public CHIntentInheritor
{
public:
    COperatingSystemSettingsNS();
    COperatingSystemSettingsNS(const COperatingSystemSettingsNS& other);
    COperatingSystemSettingsNS& operator=(const COperatingSystemSettingsNS& other) = default;
    ~COperatingSystemSettingsNS() override;

    KYT_HINTENT_CLASS(COperatingSystemSettingsNS)

    // The entity tag (ETag) the processor gave with the read this document holds, as it came;
    // empty where it gave none or the document was not read from the processor. Copies keep it;
    // a change made to the document here does not change it.
    QByteArray entityTag() const { return m_entityTag; }
    void setEntityTag(const QByteArray& tag) { m_entityTag = tag; }

private:
    QByteArray m_entityTag;
};

#endif
