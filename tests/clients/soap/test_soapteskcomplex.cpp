/*
 * Runs client commands against a fake enclosure manager and checks what lands in the output
 * records. Handlers registered under an operation name fill the gSOAP answer. The request fields
 * sit in m_record, and send takes a command code plus the record to fill. Within a test the calls
 * build on each other: an output record is often reused, so that a second answer or a failure
 * shows whether old content is extended, replaced or kept. The inventory command draws on four
 * operations, whose answers answerComplex installs for the two tests about the complex.
 */
#include <gtest/gtest.h>

#include <QList>

#include "clients/soap/soapteskfixture.h"
#include "soapteskapi.h"

using namespace dyvteskService;

TEST_F(SoapTeskApiTest, InfrastructureOfOneBay)
{
    // The nested answer parts are allocated on the soap context that the handler receives, so they
    // outlive the lambda and are released together with that context. A local variable behind
    // these pointers would be gone before the answer is used.
    m_fake.setHandler("getFanInfo", [](struct soap* s, void* r) {
        auto* out = static_cast<dyvtesk__getFanInfoResponse*>(r);
        out->fanInfo = soap_new_dyvtesk__fanInfo(s);
        // 250 fits in an unsigned byte but would read as -6 through a signed one, so the check
        // below also covers the conversion. It differs from the requested bay 6, which proves that
        // the record takes the bay from the answer.
        out->fanInfo->bayNumber = 250;
        out->fanInfo->name = dup(s, "Fan");
        out->fanInfo->fanSpeed = 9000;
        out->fanInfo->diagnosticChecks = soap_new_dyvtesk__diagnosticChecks(s);
        out->fanInfo->diagnosticChecks->redundancy = 2;
        return SOAP_OK;
    });
    m_fake.setHandler("getPowerSupplyInfo", [](struct soap* s, void* r) {
        auto* out = static_cast<dyvtesk__getPowerSupplyInfoResponse*>(r);
        out->powerSupplyInfo = soap_new_dyvtesk__powerSupplyInfo(s);
        out->powerSupplyInfo->modelNumber = dup(s, "PS-1");
        out->powerSupplyInfo->capacity = 2400;
        return SOAP_OK;
    });
    m_fake.setHandler("getPowerSupplyStatus", [](struct soap* s, void* r) {
        auto* out = static_cast<dyvtesk__getPowerSupplyStatusResponse*>(r);
        out->powerSupplyStatus = soap_new_dyvtesk__powerSupplyStatus(s);
        out->powerSupplyStatus->inputStatus = 4;
        out->powerSupplyStatus->diagnosticChecks = soap_new_dyvtesk__diagnosticChecks(s);
        out->powerSupplyStatus->diagnosticChecks->acFailure = 1;
        return SOAP_OK;
    });
    // The bay selects what is requested, while the error text and result code play the leftovers
    // of an earlier command. A successful send has to clear both, or callers would see an old
    // error next to fresh data.
    m_record.bayNumber = 6;
    m_record.errorText = "earlier";
    m_record.resultCode = 9;
    fanInfoRecord fan;
    EXPECT_EQ(send(TESK_GET_FAN_INFO, &fan), 0);
    EXPECT_EQ(m_fake.requests().back().detail, "bay=6");
    EXPECT_EQ(fan.bayNumber, 250);
    EXPECT_EQ(fan.name, "Fan");
    EXPECT_EQ(fan.fanSpeed, 9000);
    EXPECT_EQ(fan.checks.redundancy, 2);
    EXPECT_TRUE(m_record.errorText.empty());
    EXPECT_EQ(m_record.resultCode, 0);
    powerSupplyInfoRecord supply;
    EXPECT_EQ(send(TESK_GET_POWER_SUPPLY_INFO, &supply), 0);
    EXPECT_EQ(supply.modelNumber, "PS-1");
    EXPECT_EQ(supply.capacity, 2400);
    powerSupplyStatusRecord status;
    EXPECT_EQ(send(TESK_GET_POWER_SUPPLY_STATUS, &status), 0);
    EXPECT_EQ(status.inputStatus, 4);
    EXPECT_EQ(status.checks.acFailure, 1);

    // The failure comes back as the return value 1010, and the record must not be touched. The
    // name is changed first, because "Fan" would look the same whether it was kept or copied
    // again.
    m_fake.failWithEmptyDetail("getFanInfo");
    fan.name = "kept";
    EXPECT_EQ(send(TESK_GET_FAN_INFO, &fan), 1010);
    EXPECT_EQ(fan.name, "kept");
}

TEST_F(SoapTeskApiTest, CrossbarsAppendAndTopologyReplaces)
{
    // The answer always has two entries, whatever bays are asked for. The requested bays are
    // therefore checked through the recorded request and not through the result.
    m_fake.setHandler("getXbarStatusArray", [](struct soap*, void* r) {
        auto* out = static_cast<dyvtesk__getXbarStatusArrayResponse*>(r);
        dyvtesk__xbarStatus x;
        x.bayNumber = 1;
        x.powered = 1;
        out->xbarStatus = {x, x};
        return SOAP_OK;
    });
    // The handler captures this counter by reference, so it has to live as long as the handler can
    // be called. Call one answers with one enclosure named "first", call two with two named
    // "second".
    int round = 0;
    m_fake.setHandler("getRackTopology2", [&round](struct soap* s, void* r) {
        auto* out = static_cast<dyvtesk__getRackTopology2Response*>(r);
        ++round;
        for (int i = 0; i < round; ++i) {
            dyvtesk__encLink2 link;
            link.enclosureId = 200;
            link.complexName = dup(s, round == 1 ? "first" : "second");
            dyvtesk__encLinkTesk tesk;
            tesk.bayNumber = 2;
            tesk.monarch_tesk_flag = true;
            tesk.inst_complex_version = dup(s, "7.1");
            link.teskList = {tesk};
            out->enclosures.push_back(link);
        }
        return SOAP_OK;
    });
    const unsigned char bays[] = {1, 2};
    // The array has no terminator, so the count must match its length. The two bays show up in the
    // request as "bays=1,2,", with a comma after each number.
    m_record.bays = bays;
    m_record.bayCount = 2;
    QList<xbarStatusRecord> crossbars;
    EXPECT_EQ(send(TESK_GET_XBAR_STATUS_ARRAY, &crossbars), 0);
    EXPECT_EQ(send(TESK_GET_XBAR_STATUS_ARRAY, &crossbars), 0);
    EXPECT_EQ(m_fake.requests().back().detail, "bays=1,2,");
    // Two calls with two entries each give four. The entries are identical, so this also shows
    // that duplicates are not merged.
    EXPECT_EQ(crossbars.size(), 4);

    rackTopologyRecord topology;
    EXPECT_EQ(send(TESK_GET_RACK_TOPOLOGY, &topology), 0);
    EXPECT_EQ(send(TESK_GET_RACK_TOPOLOGY, &topology), 0);
    // Appending would give 1 + 2 = 3 enclosures, while replacing gives the 2 of the second answer.
    // ASSERT stops the test here, since the indexing below needs the entries to exist.
    ASSERT_EQ(topology.enclosures.size(), 2);
    EXPECT_EQ(topology.enclosures[0].complexName, "second");
    EXPECT_EQ(topology.enclosures[0].enclosureId, 200);
    ASSERT_EQ(topology.enclosures[0].teskList.size(), 1);
    // The hyphenated elements of the answer reach their members.
    EXPECT_TRUE(topology.enclosures[0].teskList[0].monarchTeskFlag);
    EXPECT_EQ(topology.enclosures[0].teskList[0].instComplexVersion, "7.1");

    // A failed refresh must not empty the topology: the two enclosures of the last good answer
    // stay.
    m_fake.failWithEmptyDetail("getRackTopology2");
    EXPECT_NE(send(TESK_GET_RACK_TOPOLOGY, &topology), 0);
    EXPECT_EQ(topology.enclosures.size(), 2);
}

namespace {

// The struct is returned by value, so it can be put in a vector or assigned through an already
// allocated pointer.
dyvtesk__fwVersionEx fwVersion(struct soap* s, const char* text, int mismatch)
{
    dyvtesk__fwVersionEx v;
    v.version = dup(s, text);
    v.mismatch = mismatch;
    return v;
}

// Installs the four answers of the inventory command with partition numbers that overlap only in
// part: the inventory has 1 and 2, the partition list 2 and 7, the mismatch arrays just 2. Joining
// by position instead of by number would give partition 1 the versions meant for 2. Change the
// numbers only together with the checks in the inventory test.
void answerComplex(CFakeEnclosureManager& fake)
{
    fake.setHandler("getComplexInventory", [](struct soap* s, void* r) {
        auto* out = static_cast<dyvtesk__getComplexInventoryResponse*>(r);
        out->complexInfo = soap_new_dyvtesk__complexInfo(s);
        out->complexInfo->complexName = dup(s, "cx");
        out->complexInfo->complexType = dup(s, "big");
        out->complexInfo->fwVersionEx = soap_new_dyvtesk__fwVersionEx(s);
        *out->complexInfo->fwVersionEx = fwVersion(s, "9.9", 0);
        for (int number : {1, 2}) {
            dyvtesk__nparDetailedInfo detail;
            detail.nparInfo = soap_new_dyvtesk__nparInfo(s);
            detail.nparInfo->number = number;
            detail.nparInfo->OSName = 3;
            dyvtesk__vparInfo vpar;
            // The virtual partition number is derived from its parent, 11 for partition 1 and 12
            // for partition 2, so a mix-up between partitions would be noticed.
            vpar.vparNum = 10 + number;
            detail.vparInfoArray = {vpar};
            dyvtesk__bladePath withBlade;
            withBlade.enclosure = 1;
            // The blade number is held by pointer and can thus be absent. The first path gets
            // memory from the soap context, released along with it; the second sets no blade,
            // which the record has to show as -1.
            withBlade.blade = static_cast<int*>(soap_malloc(s, sizeof(int)));
            *withBlade.blade = 4;
            dyvtesk__bladePath withoutBlade;
            withoutBlade.enclosure = 2;
            detail.assignedBlades = {withBlade, withoutBlade};
            out->nparDetailedInfoArray.push_back(detail);
        }
        return SOAP_OK;
    });
    fake.setHandler("getNparList", [](struct soap* s, void* r) {
        auto* out = static_cast<dyvtesk__getNparListResponse*>(r);
        for (int number : {2, 7}) { // 7 is no partition of the inventory
            dyvtesk__npartition n;
            n.nparNumber = number;
            // Both versions start with mismatch 0, so a different value in the record can only
            // come from the separate mismatch answer.
            n.fwVersionExArray = {fwVersion(s, "a", 0), fwVersion(s, "b", 0)};
            out->npartition.push_back(n);
        }
        return SOAP_OK;
    });
    fake.setHandler("getNparFwMismatchArrays", [](struct soap*, void* r) {
        auto* out = static_cast<dyvtesk__getNparFwMismatchArraysResponse*>(r);
        dyvtesk__nparFwMismatchArray array;
        array.nparNumber = 2;
        dyvtesk__fwMismatchDetail detail;
        // There is one detail for a partition with two versions. The test expects the value on
        // both of them, so it is not tied to the version at the same position.
        detail.mismatch = FW_MISMATCH;
        array.fwMismatchDetail = {detail};
        out->mismatchArrays = {array};
        return SOAP_OK;
    });
    fake.setHandler("getComplexFwMismatchArray", [](struct soap* s, void* r) {
        auto* out = static_cast<dyvtesk__getComplexFwMismatchArrayResponse*>(r);
        dyvtesk__fwMismatchDetail detail;
        detail.enclosureNumber = 250;
        detail.version = dup(s, "v");
        detail.mismatch = FW_MISMATCH_UNKNOWN;
        out->fwMismatchDetail = {detail};
        return SOAP_OK;
    });
}

} // namespace

// Follows the join by partition number. The inventory decides which partitions exist, so number 7
// of the list is dropped and the size stays 2. Partition 1 has no entry in the list and ends
// without versions; partition 2 gets "a" and "b" together with their mismatch value. After that
// the failures show which parts are already stored when a later call breaks off.
TEST_F(SoapTeskApiTest, ComplexInventoryJoinsItsFourAnswers)
{
    answerComplex(m_fake);
    complexInfoRecord complex;
    EXPECT_EQ(send(TESK_GET_COMPLEX_INVENTORY, &complex), 0);
    EXPECT_EQ(complex.complexName, "cx");
    EXPECT_EQ(complex.complexType, "big");
    EXPECT_EQ(complex.complexFwVersion.version, "9.9");
    ASSERT_EQ(complex.npars.size(), 2);
    const nParFullInfo& one = complex.npars[0];
    const nParFullInfo& two = complex.npars[1];
    EXPECT_TRUE(one.fwVersions.isEmpty());
    EXPECT_EQ(one.osName, 3);
    ASSERT_EQ(one.vpars.size(), 1);
    EXPECT_EQ(one.vpars[0].vparNum, 11);
    ASSERT_EQ(one.blades.size(), 2);
    EXPECT_EQ(one.blades[0].blade, 4);
    EXPECT_EQ(one.blades[1].blade, -1);
    // The handler gives the blade path no partition number, so the 1 is taken from the partition
    // the blade is assigned to.
    EXPECT_EQ(one.blades[1].nparNumber, 1);
    ASSERT_EQ(two.fwVersions.size(), 2);
    EXPECT_EQ(two.fwVersions[1].version, "b");
    EXPECT_EQ(two.fwVersions[0].mismatch, FW_MISMATCH);
    EXPECT_EQ(two.fwVersions[1].mismatch, FW_MISMATCH);
    ASSERT_EQ(complex.fwMismatches.size(), 1);
    EXPECT_EQ(complex.fwMismatches[0].enclosureNumber, 250);
    EXPECT_EQ(complex.fwMismatches[0].mismatch, FW_MISMATCH_UNKNOWN);

    // The last call fails: its code is returned, the partitions already hold the new data.
    complexInfoRecord partial;
    m_fake.failWithEmptyDetail("getComplexFwMismatchArray");
    EXPECT_EQ(send(TESK_GET_COMPLEX_INVENTORY, &partial), 1010);
    EXPECT_EQ(partial.npars.size(), 2);
    EXPECT_EQ(partial.complexFwVersion.version, "9.9");
    // Only the list that the failed call would have delivered is missing. A caller that gets a
    // non-zero result may therefore still hold a partly filled record.
    EXPECT_TRUE(partial.fwMismatches.isEmpty());

    // A failure of the partition list leaves the partitions as they were.
    m_fake.failWithEmptyDetail("getNparList");
    EXPECT_EQ(send(TESK_GET_COMPLEX_INVENTORY, &partial), 1010);
    EXPECT_EQ(partial.npars.size(), 2);
    complexInfoRecord untouched;
    EXPECT_EQ(send(TESK_GET_COMPLEX_INVENTORY, &untouched), 1010);
    // The name is written straight from the first answer, but the partitions wait for the
    // partition list. A new record thus ends up with "cx" and no partitions after this failure.
    EXPECT_EQ(untouched.complexName, "cx");
    EXPECT_TRUE(untouched.npars.isEmpty());
}

// The short command takes over name and firmware version only. The inventory answers are installed
// as well, so using them by mistake would show up as type "big" and two partitions.
TEST_F(SoapTeskApiTest, ComplexInformationLeavesTheLists)
{
    answerComplex(m_fake);
    m_fake.setHandler("getComplexInfo", [](struct soap* s, void* r) {
        auto* out = static_cast<dyvtesk__getComplexInfoResponse*>(r);
        out->complexInfo = soap_new_dyvtesk__complexInfo(s);
        out->complexInfo->complexName = dup(s, "cx2");
        out->complexInfo->complexType = dup(s, "ignored");
        out->complexInfo->fwVersionEx = soap_new_dyvtesk__fwVersionEx(s);
        *out->complexInfo->fwVersionEx = fwVersion(s, "10.0", 1);
        return SOAP_OK;
    });
    complexInfoRecord complex;
    // The type and the single empty partition are set beforehand because they must survive. The
    // answer does carry a type, "ignored", which must not reach the record.
    complex.complexType = "kept";
    complex.npars.append(nParFullInfo());
    EXPECT_EQ(send(TESK_GET_COMPLEX_INFO, &complex), 0);
    EXPECT_EQ(complex.complexName, "cx2");
    EXPECT_EQ(complex.complexType, "kept");
    EXPECT_EQ(complex.complexFwVersion.version, "10.0");
    EXPECT_EQ(complex.complexFwVersion.mismatch, 1);
    EXPECT_EQ(complex.npars.size(), 1);
}

TEST_F(SoapTeskApiTest, DomainsWithTheirManagementProcessorAddresses)
{
    m_fake.setHandler("getDomainInfo", [](struct soap* s, void* r) {
        auto* out = static_cast<dyvtesk__getDomainInfoResponse*>(r);
        dyvtesk__domain domain;
        domain.number = 1;
        // The umlaut checks that text beyond ASCII survives the way from the answer into a
        // QString.
        domain.name = dup(s, "Domäne");
        domain.monarchBlade = 3;
        domain.bays = {3, 4};
        dyvtesk__partition partition;
        partition.number = 2;
        partition.mmpBlade = 9; // its look-up fails
        partition.bays = {9};
        domain.partition = {partition};
        out->domains = {domain};
        return SOAP_OK;
    });
    m_fake.setHandler("getBladeMpInfo", [](struct soap* s, void* r) {
        auto* out = static_cast<dyvtesk__getBladeMpInfoResponse*>(r);
        out->bladeMpInfo = soap_new_dyvtesk__bladeMpInfo(s);
        out->bladeMpInfo->ipAddress = dup(s, "10.0.0.3");
        return SOAP_OK;
    });
    // The list starts with one default entry. The answer is appended behind it, so the domain
    // under test is at index 1 and the size is 2.
    QList<domainInfoRecord> domains{domainInfoRecord()};
    EXPECT_EQ(send(TESK_GET_DOMAIN_INFO, &domains), 0);
    ASSERT_EQ(domains.size(), 2);
    const domainInfoRecord& d = domains[1];
    EXPECT_EQ(d.name, QStringLiteral("Domäne"));
    EXPECT_EQ(d.monarchIpAddress, QStringLiteral("10.0.0.3"));
    // Bays are numbers in the answer and decimal strings in the record. The outer parentheses keep
    // the macro from splitting its arguments at the comma inside the braces.
    EXPECT_EQ(d.bays, (QList<QString>{QStringLiteral("3"), QStringLiteral("4")}));
    ASSERT_EQ(d.partitions.size(), 1);
    EXPECT_EQ(d.partitions[0].bays, QList<QString>{QStringLiteral("9")});

    // A failed address look-up leaves the address empty and the command goes on.
    m_fake.failWithEmptyDetail("getBladeMpInfo");
    QList<domainInfoRecord> again;
    EXPECT_EQ(send(TESK_GET_DOMAIN_INFO, &again), 0);
    ASSERT_EQ(again.size(), 1);
    EXPECT_TRUE(again[0].monarchIpAddress.isEmpty());
    EXPECT_TRUE(again[0].partitions[0].mmpIpAddress.isEmpty());
    // The blade number comes from the domain answer and not from the look-up, so it is present
    // even without an address.
    EXPECT_EQ(again[0].partitions[0].mmpBlade, 9);
}
