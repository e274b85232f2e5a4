// Command codes of the enclosure's shared infrastructure (fans, power supplies, crossbar
// modules, the rack's linked enclosures) and of the complex, its partitions and domains.

#include "soapteskapi.h"

#include <cstdio>

#include "soapteskcall.h"

using namespace dyvteskService;
using namespace teskcopy;

namespace {

// Each bay number is an unsigned char that promotes to int when passed to QString::number, so bay
// 10 becomes the text "10" and not the character with code 10. Order and duplicates are kept, and
// an empty vector gives an empty list.
QList<QString> bayTexts(const std::vector<unsigned char>& bays)
{
    QList<QString> texts;
    for (unsigned char bay : bays)
        texts.append(QString::number(bay));
    return texts;
}

// The result is filled by position, so the order of these values must match the field order of
// ComplexFWMismatchRecord. Reordering fields there would shift the values without necessarily
// failing to compile.
ComplexFWMismatchRecord mismatchOf(const dyvtesk__fwMismatchDetail& in)
{
    return {in.deviceType, in.enclosureNumber, in.bayNumber, in.mismatchType, text(in.version), in.mismatch};
}

} // namespace

// Serves several command codes through one pattern: make the call, copy the reply into the
// caller's result area if there is one, then leave the switch for the shared success ending. A
// case that returned early would skip resetOutcome.
int SoapTeskApi::commandInfrastructure(teskCommonDataRecord& r)
{
    // The cast keeps only the low eight bits, so a bay number of 257 would be sent as bay 1.
    // Callers have to stay within 0 to 255.
    const unsigned char bay = static_cast<unsigned char>(r.bayNumber);
    switch (r.command) {
    case TESK_GET_FAN_INFO: {
        dyvtesk__getFanInfoResponse out;
        TESK_CALL(getFanInfo, bay, &out);
        auto* fan = area<fanInfoRecord>(r.result);
        // Both the result area and the reply's pointer can be null. In either case the record is
        // left as it was, and the command still ends in CE_SUCCESS.
        if (fan && out.fanInfo) {
            const dyvtesk__fanInfo& f = *out.fanInfo;
            fan->bayNumber = f.bayNumber;
            fan->presence = f.presence;
            fan->name = text(f.name);
            fan->partNumber = text(f.partNumber);
            fan->sparePartNumber = text(f.sparePartNumber);
            fan->serialNumber = text(f.serialNumber);
            fan->powerConsumed = f.powerConsumed;
            fan->fanSpeed = f.fanSpeed;
            fan->maxFanSpeed = f.maxFanSpeed;
            fan->lowLimitFanSpeed = f.lowLimitFanSpeed;
            fan->operationalStatus = f.operationalStatus;
            copyChecks(fan->checks, f.diagnosticChecks);
        }
        break;
    }
    case TESK_GET_POWER_SUPPLY_INFO: {
        dyvtesk__getPowerSupplyInfoResponse out;
        TESK_CALL(getPowerSupplyInfo, bay, &out);
        auto* supply = area<powerSupplyInfoRecord>(r.result);
        if (supply && out.powerSupplyInfo) {
            const dyvtesk__powerSupplyInfo& p = *out.powerSupplyInfo;
            supply->bayNumber = p.bayNumber;
            supply->presence = p.presence;
            supply->modelNumber = text(p.modelNumber);
            supply->sparePartNumber = text(p.sparePartNumber);
            supply->capacity = p.capacity;
            supply->actualOutput = p.actualOutput;
        }
        break;
    }
    case TESK_GET_POWER_SUPPLY_STATUS: {
        dyvtesk__getPowerSupplyStatusResponse out;
        TESK_CALL(getPowerSupplyStatus, bay, &out);
        auto* status = area<powerSupplyStatusRecord>(r.result);
        if (status && out.powerSupplyStatus) {
            const dyvtesk__powerSupplyStatus& p = *out.powerSupplyStatus;
            status->bayNumber = p.bayNumber;
            status->presence = p.presence;
            status->operationalStatus = p.operationalStatus;
            status->inputStatus = p.inputStatus;
            copyChecks(status->checks, p.diagnosticChecks);
        }
        break;
    }
    case TESK_GET_RACK_TOPOLOGY: {
        dyvtesk__getRackTopology2Response out;
        TESK_CALL(getRackTopology2, &out);
        // The list is built locally and then assigned as a whole, so it replaces whatever the
        // topology record held before.
        encLinkArray2Record enclosures;
        for (const dyvtesk__encLink2& link : out.enclosures) {
            encLink2Record record;
            record.complexName = text(link.complexName);
            record.enclosureId = link.enclosureId;
            record.monarchEncFlag = link.monarchEncFlag;
            // The entries are filled by position, so this order is tied to the field order of the
            // element type of teskList.
            for (const dyvtesk__encLinkTesk& t : link.teskList)
                record.teskList.append({t.activeTesk, t.bayNumber, text(t.teskName), text(t.ipAddress),
                                        text(t.macAddress), text(t.fwVersion), t.monarch_tesk_flag,
                                        text(t.inst_complex_version)});
            enclosures.append(record);
        }
        if (auto* topology = area<rackTopologyRecord>(r.result))
            topology->enclosures = enclosures;
        break;
    }
    case TESK_GET_XBAR_STATUS_ARRAY: {
        // The bay list needs a named variable because the call takes its address.
        dyvtesk__bayArray bays = bayArray(r);
        dyvtesk__getXbarStatusArrayResponse out;
        TESK_CALL(getXbarStatusArray, &bays, &out);
        // Entries are appended without clearing the list first, so anything the caller left in it
        // stays in front of the new ones.
        if (auto* list = area<QList<xbarStatusRecord>>(r.result))
            for (const dyvtesk__xbarStatus& x : out.xbarStatus)
                list->append({x.bayNumber, x.powered});
        break;
    }
    // An unlisted command makes no call and returns before resetOutcome, so the record is not
    // touched here.
    default:
        return CE_INTERNAL_ERROR;
    }
    resetOutcome(r);
    return CE_SUCCESS;
}

// Fills only the name, serial number and firmware version. The other fields of complexInfoRecord,
// such as the type and the partitions, are set by commandComplexInventory.
int SoapTeskApi::commandComplexInfo(teskCommonDataRecord& r)
{
    dyvtesk__getComplexInfoResponse out;
    TESK_CALL(getComplexInfo, &out);
    auto* complex = area<complexInfoRecord>(r.result);
    if (complex && out.complexInfo) {
        complex->complexName = text(out.complexInfo->complexName);
        complex->serialNumber = text(out.complexInfo->serialNumber);
        if (out.complexInfo->fwVersionEx)
            complex->complexFwVersion = version(*out.complexInfo->fwVersionEx);
    }
    resetOutcome(r);
    return CE_SUCCESS;
}

// Joins four replies into one record: the inventory gives the partitions, the partition list their
// firmware versions, and two further calls the mismatches per partition and for the complex. The
// order matters, because each partition step looks up entries made by an earlier one.
int SoapTeskApi::commandComplexInventory(teskCommonDataRecord& r)
{
    auto* complex = area<complexInfoRecord>(r.result);
    // Without a result area the data goes into this throwaway record, so the code below can write
    // through c with no null checks.
    complexInfoRecord scratch;
    complexInfoRecord& c = complex ? *complex : scratch;

    dyvtesk__getComplexInventoryResponse inventory;
    TESK_CALL(getComplexInventory, &inventory);
    if (inventory.complexInfo) {
        c.complexName = text(inventory.complexInfo->complexName);
        c.complexType = text(inventory.complexInfo->complexType);
        c.serialNumber = text(inventory.complexInfo->serialNumber);
    }
    QList<nParFullInfo> npars;
    for (const dyvtesk__nparDetailedInfo& detail : inventory.nparDetailedInfoArray) {
        nParFullInfo npar;
        if (const dyvtesk__nparInfo* info = detail.nparInfo) {
            npar.name = text(info->name);
            npar.number = info->number;
            npar.status = info->status;
            npar.runState = info->runState;
            npar.osName = info->OSName;
        }
        for (const dyvtesk__vparInfo& v : detail.vparInfoArray)
            npar.vpars.append({text(v.vparName), v.vparNum, v.vparStatus, v.runState});
        // The blade number is optional in the reply, and -1 stands for an absent one.
        for (const dyvtesk__bladePath& path : detail.assignedBlades)
            npar.blades.append({path.enclosure, path.blade ? *path.blade : -1, npar.number});
        npars.append(npar);
    }
    // Returns the first partition with this number, or null. The pointer refers into npars itself,
    // so changes through it stay in the list, but it must not be kept across an append to npars,
    // which may move the elements.
    auto partition = [&npars](int number) -> nParFullInfo* {
        for (nParFullInfo& npar : npars)
            if (npar.number == number)
                return &npar;
        return nullptr;
    };

    dyvtesk__getNparListResponse list;
    TESK_CALL(getNparList, &list);
    for (const dyvtesk__npartition& n : list.npartition) {
        nParFullInfo* npar = partition(n.nparNumber);
        if (!npar)
            continue; // a partition the inventory does not know
        // Clearing first means that if the reply names a partition twice, the later entry replaces
        // the earlier versions and does not add to them.
        npar->fwVersions.clear();
        for (const dyvtesk__fwVersionEx& v : n.fwVersionExArray)
            npar->fwVersions.append(version(v));
    }

    dyvtesk__getNparFwMismatchArraysResponse mismatches;
    TESK_CALL(getNparFwMismatchArrays, &mismatches);
    for (const dyvtesk__nparFwMismatchArray& array : mismatches.mismatchArrays) {
        nParFullInfo* npar = partition(array.nparNumber);
        // Only the first detail entry is tested. When it reports FW_MISMATCH, every firmware
        // version of that partition is marked, so the versions must already have been filled from
        // the partition list.
        if (!npar || array.fwMismatchDetail.empty() || array.fwMismatchDetail.front().mismatch != FW_MISMATCH)
            continue;
        for (FWVersionExFullInfo& v : npar->fwVersions)
            v.mismatch = FW_MISMATCH;
    }
    // Copied only now, after versions and mismatch marks are in place. Later changes to npars
    // would not reach the record.
    c.npars = npars;
    if (inventory.complexInfo && inventory.complexInfo->fwVersionEx)
        c.complexFwVersion = version(*inventory.complexInfo->fwVersionEx);

    dyvtesk__getComplexFwMismatchArrayResponse complexMismatches;
    TESK_CALL(getComplexFwMismatchArray, &complexMismatches);
    // Drops entries from an earlier use of the same record, which would otherwise be listed again.
    c.fwMismatches.clear();
    for (const dyvtesk__fwMismatchDetail& m : complexMismatches.fwMismatchDetail)
        c.fwMismatches.append(mismatchOf(m));
    resetOutcome(r);
    return CE_SUCCESS;
}

// A failed lookup is logged and gives an empty string, so one unreachable blade does not fail the
// whole command that asked. A reply without bladeMpInfo gives the same empty string, but no log
// line.
QString SoapTeskApi::managementProcessorAddress(int bay)
{
    dyvtesk__getBladeMpInfoResponse out;
    prepareCall();
    if (soap_call_dyvtesk__getBladeMpInfo(mp_soap, endpoint(), "", static_cast<unsigned char>(bay), &out) != SOAP_OK) {
        fprintf(stderr, "Enclosure manager client: no management-processor address for bay %d (gSOAP error %d)\n", bay,
                mp_soap->error);
        return QString();
    }
    return out.bladeMpInfo ? unicode(out.bladeMpInfo->ipAddress) : QString();
}

// Makes one call for the domains, then one address lookup for each domain and each partition. Two
// domains with three partitions between them cost 1 + 2 + 3 = 6 calls, so the time taken grows
// with the size of the complex.
int SoapTeskApi::commandDomains(teskCommonDataRecord& r)
{
    dyvtesk__getDomainInfoResponse out;
    TESK_CALL(getDomainInfo, &out);
    auto* list = area<QList<domainInfoRecord>>(r.result);
    for (const dyvtesk__domain& d : out.domains) {
        domainInfoRecord domain;
        domain.number = d.number;
        domain.name = unicode(d.name);
        domain.type = d.type;
        domain.size = d.size;
        domain.monarchBlade = d.monarchBlade;
        domain.monarchIpAddress = managementProcessorAddress(d.monarchBlade);
        domain.bays = bayTexts(d.bays);
        for (const dyvtesk__partition& p : d.partition) {
            partitionInfoRecord partition;
            partition.number = p.number;
            partition.name = unicode(p.name);
            partition.enclosureNumber = p.enclosureNumber;
            partition.size = p.size;
            partition.mmpBlade = p.mmpBlade;
            partition.mmpIpAddress = managementProcessorAddress(p.mmpBlade);
            partition.bays = bayTexts(p.bays);
            domain.partitions.append(partition);
        }
        // The null check comes only here, so the address lookups above run even when the caller
        // gave no result list.
        if (list)
            list->append(domain);
    }
    resetOutcome(r);
    return CE_SUCCESS;
}
