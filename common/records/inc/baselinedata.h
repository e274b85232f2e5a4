#ifndef KYTESXI_BASELINEDATA_H
#define KYTESXI_BASELINEDATA_H

#include <QHash>
#include <QMetaType>
#include <QSharedPointer>
#include <QString>

#include "hintentinheritor.h"

// One firmware/driver baseline and its download state, kept by the job orchestration by
// baseline ID and shared with the job executor under their shared mutex; the object takes no
// lock. The members are never given values, and the class is never stored: its table name is
// not its class name.
class CBaseLineData : public CHIntentInheritor
{
public:
    // m_downloadStatus, in the order a download moves through them.
    static constexpr char DOWNLOAD_PENDING[] = "download_pending";
    static constexpr char DOWNLOAD_INPROGRESS[] = "download_inprogress";
    static constexpr char DOWNLOAD_COMPLETED[] = "download_completed";
    // Only the update engine was fetched.
    static constexpr char DOWNLOAD_ENGINE_ONLY[] = "jyr_downloaded";
    static constexpr char DOWNLOAD_FAILED[] = "download_failed";

    CBaseLineData();
    // A copy carries the working state too.
    CBaseLineData(const CBaseLineData& other);
    // Assignment replaces the members only; the target keeps its working state.
    CBaseLineData& operator=(const CBaseLineData& other);
    ~CBaseLineData() override;

    KYT_HINTENT_CLASS(CBaseLineData)

    QString m_qomId;
    // The bundle URI.
    QString m_location;
    // Staging root: "stagingdirectory" under the engine's temporary folder, absolute.
    QString m_saveLocation;
    QString m_downloadStatus;
    // Version of the update engine reported when the download completed.
    QString m_jyrVersion;
};

// Baselines cross threads as snapshots (a copy carries the working state too); once sent, a
// copy is the receiver's.
typedef QSharedPointer<CBaseLineData> BaseLineDataPtr;
// Baseline ID -> baseline.
typedef QHash<QString, BaseLineDataPtr> BaseLineDataHash;

Q_DECLARE_METATYPE(BaseLineDataPtr)

#endif
