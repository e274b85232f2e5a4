// Typed reads and writes of single namespace members through the interface's cache, against the
// fake processor: one load per document, no request for an unchanged value, kind checks, and
// copies of an interface that share what they know.
#include "dyvtoolssysteminventoryns.h"
#include "common/rest/risinterfacetestutil.h"

namespace {

// Each call builds a new one-member object, so two writes share an object only where a test passes
// the same pointer twice.
HSharedPtr object(const QString& name, const QString& value)
{
    HSharedPtr result(new CHIntent());
    result->amm(name, value);
    return result;
}

} // namespace

// No test step calls initialize here: the first read of a namespace has to load it by itself. The
// request lists are what prove the caching, since the returned values alone would be the same with
// a GET per read.
TEST_F(RisInterfaceTest, ReadsAreAnsweredFromOneLoad)
{
    // This read causes the one GET checked below. The second text read, the bool read and the
    // object read after it, four reads in all, must be answered from the same loaded document.
    EXPECT_EQ(m_interface->getString(DYVTOOLS_SETTINGS_NS, QStringLiteral("RequestStatus")),
              QStringLiteral("Uninitialized"));
    EXPECT_EQ(m_interface->getString(DYVTOOLS_SETTINGS_NS, QStringLiteral("RequestStatus")),
              QStringLiteral("Uninitialized"));
    EXPECT_FALSE(m_interface->getBool(DYVTOOLS_SETTINGS_NS, QStringLiteral("IgnoreWarnings")));
    bool ok = false;
    const HSharedPtr schedule = m_interface->getHIntent(DYVTOOLS_SETTINGS_NS, QStringLiteral("Schedule"));
    // An ASSERT, because the next check dereferences the pointer and a null one has to end the
    // test here.
    ASSERT_FALSE(schedule.isNull());
    EXPECT_EQ(schedule->gll(QStringLiteral("Recurrence"), ok), 0);
    EXPECT_EQ(lines(), QStringList{line("GET", m_settingsPath)});

    // The processor changes; the cache answers until the namespace is read again.
    m_processor.setDocument(m_settingsPath, R"({"RequestStatus":"Staging"})");
    EXPECT_EQ(m_interface->getString(DYVTOOLS_SETTINGS_NS, QStringLiteral("RequestStatus")),
              QStringLiteral("Uninitialized"));
    // Dropping the namespace sends nothing by itself; the read that follows does the loading. The
    // requests were not cleared since the start, so the count of 2 is the first load plus this
    // one.
    m_interface->unInitialize(DYVTOOLS_SETTINGS_NS);
    EXPECT_EQ(m_interface->getString(DYVTOOLS_SETTINGS_NS, QStringLiteral("RequestStatus")), QStringLiteral("Staging"));
    EXPECT_EQ(lines().count(line("GET", m_settingsPath)), 2);

    // Missing members and other kinds: logged, empty or converted values.
    m_processor.clearRequests();
    // Settings are already loaded, so a missing member is answered from the cache and does not
    // cause another GET. QString() compares equal to an empty text, so the check accepts a null or
    // an empty result.
    EXPECT_EQ(m_interface->getString(DYVTOOLS_SETTINGS_NS, QStringLiteral("NoSuchMember")), QString());
    EXPECT_TRUE(m_log.text().contains(QStringLiteral("Unable to read NoSuchMember from Settings name space")));
    EXPECT_EQ(m_interface->getString(DYVTOOLS_NS, QStringLiteral("Mode")), QStringLiteral("autodeploy"));
    EXPECT_EQ(m_interface->getString(DYVTOOLS_NS, QStringLiteral("ServiceState")), QStringLiteral("Running"));
    // Mode holds the text "autodeploy", which has no bool reading: the caller gets false and the
    // mismatch goes to the log. The result alone does not tell this from a stored false.
    EXPECT_FALSE(m_interface->getBool(DYVTOOLS_NS, QStringLiteral("Mode")));
    EXPECT_TRUE(m_log.text().contains(QStringLiteral("Type mismatch when reading field Mode from RIS")));
    // Three reads of the tool page share one GET, and the missing Settings member above added
    // none.
    EXPECT_EQ(lines(), QStringList{line("GET", m_toolPath)});

    // A name that is none of the four reads the server-settings cache as it stands: not loaded.
    m_processor.clearRequests();
    // The same call gives two answers in this block: empty while the server settings are not
    // loaded, and "FirmwareOnly" once the read through OS_SETTINGS_NS has filled the cache. The
    // single GET at the end belongs to that read.
    EXPECT_EQ(m_interface->getString(QStringLiteral("dyvserversettings"), QStringLiteral("InstallType")), QString());
    EXPECT_TRUE(lines().isEmpty());
    EXPECT_EQ(m_interface->getString(OS_SETTINGS_NS, QStringLiteral("InstallType")), QStringLiteral("FirmwareOnly"));
    EXPECT_EQ(m_interface->getString(QStringLiteral("dyvserversettings"), QStringLiteral("InstallType")),
              QStringLiteral("FirmwareOnly"));
    EXPECT_EQ(lines(), QStringList{line("GET", m_osPath)});
}

TEST_F(RisInterfaceTest, LoadingFallsBackToTemplatesOnlyForToolPages)
{
    // An empty Settings page answers 204: it is created from the shipped template.
    m_processor.setDocument(m_settingsPath, QByteArray());
    // The load counts as successful although the page had no content: the GET finds nothing, a PUT
    // stores the template, and "Uninitialized" on the processor shows that the template arrived
    // there.
    EXPECT_EQ(m_interface->initialize(DYVTOOLS_SETTINGS_NS), RC_OK);
    EXPECT_TRUE(m_interface->isLoaded(DYVTOOLS_SETTINGS_NS));
    EXPECT_EQ(lines(), (QStringList{line("GET", m_settingsPath), line("PUT", m_settingsPath)}));
    EXPECT_EQ(stored(m_settingsPath).value(QStringLiteral("RequestStatus")).toString(),
              QStringLiteral("Uninitialized"));

    // An empty inventory is a failure: empty values, nothing created, read again next time.
    m_processor.clearRequests();
    CDYVToolsSystemInventoryNS inventory;
    // A value set beforehand shows that a failed read leaves the caller's object as it was,
    // instead of clearing or half filling it.
    inventory.amm(QStringLiteral("NodeStatus"), QStringLiteral("untouched"));
    EXPECT_EQ(m_interface->getString(DYVTOOLS_SYSTEM_INVENTORY_NS, QStringLiteral("NodeStatus")), QString());
    EXPECT_EQ(m_interface->getDYVToolsSystemInventoryNS(inventory), RC_FAILURE);
    bool ok = false;
    EXPECT_EQ(inventory.gs(QStringLiteral("NodeStatus"), ok), QStringLiteral("untouched"));
    // Two reads give two GETs, because a failed load does not mark the namespace as loaded. The
    // absence of a PUT is the difference from the Settings page above.
    EXPECT_EQ(lines(), (QStringList{line("GET", m_inventoryPath), line("GET", m_inventoryPath)}));
}

// A scalar equal to the cached value sends nothing; each namespace gets its own kind of write.
TEST_F(RisInterfaceTest, SameValueTwiceMakesOneWrite)
{
    // One row per namespace: the member to write, the page it lives on and the HTTP method its
    // change must use.
    struct Case {
        QString ns;
        QString member;
        QString path;
        const char* method;
    };
    const Case cases[] = {
        {DYVTOOLS_NS, QStringLiteral("ServiceState"), m_toolPath, "PATCH"},
        {DYVTOOLS_SETTINGS_NS, QStringLiteral("RequestStatus"), m_settingsPath, "PATCH"},
        {OS_SETTINGS_NS, QStringLiteral("Modified"), m_osPath, "PATCH"},
        {DYVTOOLS_SYSTEM_INVENTORY_NS, QStringLiteral("NodeStatus"), m_inventoryPath, "PUT"},
    };
    // The inventory needs content first, since an empty one fails to load. ComponentCount is there
    // to be found again in the body of the PUT.
    m_processor.setDocument(m_inventoryPath, R"({"NodeStatus":"","ComponentCount":3})");
    for (const Case& c : cases) {
        const std::string name = c.ns.toStdString();
        // Loading comes before the requests are cleared, so the lists below hold writes only.
        ASSERT_EQ(m_interface->initialize(c.ns), RC_OK) << name;
        m_processor.clearRequests();
        EXPECT_EQ(m_interface->setString(c.ns, c.member, QStringLiteral("Stopped")), RC_OK) << name;
        EXPECT_EQ(m_interface->setString(c.ns, c.member, QStringLiteral("Stopped")), RC_OK) << name;
        // Two equal calls, one request. It is an ASSERT because the next line takes the first
        // body, which must exist.
        ASSERT_EQ(lines(), QStringList{line(c.method, c.path)}) << name;
        const QJsonObject body = bodies(c.method, c.path).first();
        // A PATCH carries the changed member alone. A PUT replaces the whole document, so its body
        // must also bring the members that did not change, here ComponentCount with 3; otherwise
        // the write would erase them.
        if (QByteArray(c.method) == "PATCH")
            EXPECT_EQ(body, (QJsonObject{{c.member, QStringLiteral("Stopped")}})) << name;
        else
            EXPECT_EQ(body.value(QStringLiteral("ComponentCount")).toInt(), 3) << name;
        EXPECT_EQ(stored(c.path).value(c.member).toString(), QStringLiteral("Stopped")) << name;

        // Texts are compared with letter case.
        EXPECT_EQ(m_interface->setString(c.ns, c.member, QStringLiteral("STOPPED")), RC_OK) << name;
        // "Stopped" was the first request and "STOPPED" is the second. A comparison that ignored
        // case would have skipped it and left the count at 1.
        EXPECT_EQ(lines().size(), 2) << name;
        // Reads see the service's own writes without a request.
        EXPECT_EQ(m_interface->getString(c.ns, c.member), QStringLiteral("STOPPED")) << name;
        EXPECT_EQ(lines().size(), 2) << name;
    }

    // Bool: a second equal write and the default written to a missing member send nothing.
    m_processor.clearRequests();
    // Four writes, one PATCH: only the first changes something, from false to true. The second
    // equals the cache, and the last two write false and an empty text to members that do not
    // exist, which already read as those values.
    EXPECT_EQ(m_interface->setBool(DYVTOOLS_SETTINGS_NS, QStringLiteral("IgnoreWarnings"), true), RC_OK);
    EXPECT_EQ(m_interface->setBool(DYVTOOLS_SETTINGS_NS, QStringLiteral("IgnoreWarnings"), true), RC_OK);
    EXPECT_EQ(m_interface->setBool(DYVTOOLS_SETTINGS_NS, QStringLiteral("NewFlag"), false), RC_OK);
    EXPECT_EQ(m_interface->setString(DYVTOOLS_SETTINGS_NS, QStringLiteral("NewText"), QString()), RC_OK);
    EXPECT_EQ(lines(), QStringList{line("PATCH", m_settingsPath)});
    // RC_OK from such a write does not mean that the member exists afterwards: it is created
    // neither in the cache nor on the processor.
    EXPECT_FALSE(m_interface->hasMember(DYVTOOLS_SETTINGS_NS, QStringLiteral("NewFlag")));
    EXPECT_FALSE(stored(m_settingsPath).contains(QStringLiteral("NewFlag")));
    EXPECT_TRUE(stored(m_settingsPath).value(QStringLiteral("IgnoreWarnings")).toBool());

    // A name that is none of the four: nothing at all.
    m_processor.clearRequests();
    // The result is RC_OK although nothing was sent, so the return code does not show whether a
    // name was recognised.
    EXPECT_EQ(m_interface->setString(QStringLiteral("settings"), QStringLiteral("RequestStatus"), QStringLiteral("x")),
              RC_OK);
    EXPECT_TRUE(lines().isEmpty());
}

// The kind of the value already in the cache decides whether a write may go out. A refusal must
// leave three things alone: the request list, the stored document and the cache.
TEST_F(RisInterfaceTest, WriteOfAnotherKindIsRefused)
{
    // One member of each kind the checks need: text, bool, object, empty array and null.
    m_processor.setDocument(m_settingsPath, R"({"RequestStatus":"Staging","IgnoreWarnings":false,
        "InstallationOptions":{"Rewrite":false},"AdditionalMessageIDs":[],"MessageID":null})");
    const QByteArray before = m_processor.document(m_settingsPath);
    ASSERT_EQ(m_interface->initialize(DYVTOOLS_SETTINGS_NS), RC_OK);
    m_processor.clearRequests();

    // The text "true" is not converted for a bool member; the kinds have to match.
    EXPECT_EQ(m_interface->setString(DYVTOOLS_SETTINGS_NS, QStringLiteral("IgnoreWarnings"), QStringLiteral("true")),
              RC_FAILURE);
    EXPECT_EQ(m_interface->setBool(DYVTOOLS_SETTINGS_NS, QStringLiteral("RequestStatus"), true), RC_FAILURE);
    EXPECT_EQ(m_interface->setInteger(DYVTOOLS_SETTINGS_NS, QStringLiteral("RequestStatus"), 3), RC_FAILURE);
    EXPECT_EQ(m_interface->setHIntent(DYVTOOLS_SETTINGS_NS, QStringLiteral("RequestStatus"),
                                      object(QStringLiteral("State"), QStringLiteral("x"))),
              RC_FAILURE);
    EXPECT_EQ(m_interface->setHIntentList(DYVTOOLS_SETTINGS_NS, QStringLiteral("InstallationOptions"),
                                          HIntentList{object(QStringLiteral("Rewrite"), QStringLiteral("x"))}),
              RC_FAILURE);
    // InstallationOptions is an object, so the kind would fit here; it is the null pointer that is
    // refused.
    EXPECT_EQ(m_interface->setHIntent(DYVTOOLS_SETTINGS_NS, QStringLiteral("InstallationOptions"), HSharedPtr()),
              RC_FAILURE);
    EXPECT_TRUE(lines().isEmpty());
    // The raw bytes are compared, so even a rewrite with equal content but another layout would
    // show.
    EXPECT_EQ(m_processor.document(m_settingsPath), before);
    EXPECT_TRUE(m_log.text().contains(QStringLiteral("Type mismatch when writing field IgnoreWarnings")));
    // The cache kept its values.
    EXPECT_EQ(m_interface->getString(DYVTOOLS_SETTINGS_NS, QStringLiteral("RequestStatus")), QStringLiteral("Staging"));
    // If a refused value had stayed in the cache, a later valid write of that value could be taken
    // as unchanged and not be sent.
    EXPECT_FALSE(m_interface->getBool(DYVTOOLS_SETTINGS_NS, QStringLiteral("IgnoreWarnings")));

    // JSON null and an empty array carry no kind: any write may fill them.
    const HIntentList messages{object(QStringLiteral("MessageID"), QStringLiteral("ComponentFailedToDeploy"))};
    EXPECT_EQ(m_interface->setHIntentList(DYVTOOLS_SETTINGS_NS, QStringLiteral("AdditionalMessageIDs"), messages),
              RC_OK);
    EXPECT_EQ(m_interface->setString(DYVTOOLS_SETTINGS_NS, QStringLiteral("MessageID"), QStringLiteral("Success")),
              RC_OK);
    // Each of the two calls sends its own PATCH; writes to the same page are not gathered into
    // one.
    EXPECT_EQ(lines(), (QStringList{line("PATCH", m_settingsPath), line("PATCH", m_settingsPath)}));
    const QJsonObject after = stored(m_settingsPath);
    EXPECT_EQ(after.value(QStringLiteral("MessageID")).toString(), QStringLiteral("Success"));
    EXPECT_EQ(after.value(QStringLiteral("AdditionalMessageIDs")).toArray().first().toObject()
                  .value(QStringLiteral("MessageID")).toString(),
              QStringLiteral("ComponentFailedToDeploy"));
}

// Unlike scalars, objects are not compared with the cache: the same schedule written twice goes
// out twice. Code that must avoid repeated requests has to compare for itself before it calls.
TEST_F(RisInterfaceTest, ObjectWritesAlwaysSend)
{
    ASSERT_EQ(m_interface->initialize(DYVTOOLS_SETTINGS_NS), RC_OK);
    m_processor.clearRequests();
    const HSharedPtr schedule = object(QStringLiteral("ScheduledDelayedDateTime"), QStringLiteral("2026-01-02T03:04:05Z"));
    EXPECT_EQ(m_interface->setHIntent(DYVTOOLS_SETTINGS_NS, QStringLiteral("Schedule"), schedule), RC_OK);
    EXPECT_EQ(m_interface->setHIntent(DYVTOOLS_SETTINGS_NS, QStringLiteral("Schedule"), schedule), RC_OK);
    EXPECT_EQ(lines(), (QStringList{line("PATCH", m_settingsPath), line("PATCH", m_settingsPath)}));
    EXPECT_EQ(bodies("PATCH", m_settingsPath).first().keys(), QStringList{QStringLiteral("Schedule")});

    // Several server-settings members in one PATCH; mismatched lists and other names write nothing.
    m_processor.clearRequests();
    const HSharedPtr state = object(QStringLiteral("State"), QStringLiteral("Staging"));
    // Two names but one value: nothing is written, yet the result is RC_OK. A namespace other than
    // the server settings is answered the same way, while two empty lists give RC_FAILURE.
    EXPECT_EQ(m_interface->setHIntentMultipleField(OS_SETTINGS_NS,
                                                   {QStringLiteral("InstallState"), QStringLiteral("InstallSchedule")},
                                                   {state}),
              RC_OK);
    EXPECT_EQ(m_interface->setHIntentMultipleField(DYVTOOLS_SETTINGS_NS, {QStringLiteral("Schedule")}, {schedule}),
              RC_OK);
    EXPECT_EQ(m_interface->setHIntentMultipleField(OS_SETTINGS_NS, {}, {}), RC_FAILURE);
    // The server settings are loaded once during these calls even though no write follows, which
    // is why the next block finds them in the cache and shows no GET.
    EXPECT_EQ(lines(), QStringList{line("GET", m_osPath)});
    m_processor.clearRequests();
    EXPECT_EQ(m_interface->setHIntentMultipleField(OS_SETTINGS_NS,
                                                   {QStringLiteral("InstallState"), QStringLiteral("InstallSchedule")},
                                                   {state, schedule}),
              RC_OK);
    ASSERT_EQ(lines(), QStringList{line("PATCH", m_osPath)});
    // QJsonObject returns its keys sorted, so InstallSchedule comes before InstallState although
    // the call passed them the other way round.
    EXPECT_EQ(bodies("PATCH", m_osPath).first().keys(),
              (QStringList{QStringLiteral("InstallSchedule"), QStringLiteral("InstallState")}));
    EXPECT_EQ(stored(m_osPath).value(QStringLiteral("InstallState")).toObject().value(QStringLiteral("State")).toString(),
              QStringLiteral("Staging"));
    // InstallType was not part of the PATCH and must survive it: the members sent are merged into
    // the page and do not replace it.
    EXPECT_EQ(stored(m_osPath).value(QStringLiteral("InstallType")).toString(), QStringLiteral("FirmwareOnly"));

    // Clearing the inventory is one PUT of an empty document, every time.
    m_processor.setDocument(m_inventoryPath, R"({"NodeStatus":"Success"})");
    m_processor.clearRequests();
    // The second call finds the page already empty and still sends its PUT. No GET comes before
    // either of them, so clearing does not depend on what the page holds.
    EXPECT_EQ(m_interface->clearDYVToolsSystemInventoryNS(), RC_OK);
    EXPECT_EQ(m_interface->clearDYVToolsSystemInventoryNS(), RC_OK);
    EXPECT_EQ(lines(), (QStringList{line("PUT", m_inventoryPath), line("PUT", m_inventoryPath)}));
    EXPECT_TRUE(stored(m_inventoryPath).isEmpty());
}

// The publisher hands copies of its interface to its own steps: what a copy writes is what the
// original compares against later, so no write is skipped on a value the processor no longer holds.
TEST_F(RisInterfaceTest, CopiesShareTheCache)
{
    // This read puts the empty MessageID into the cache before the copy exists; that is the stale
    // value the original must not go on using.
    EXPECT_EQ(m_interface->getString(DYVTOOLS_SETTINGS_NS, QStringLiteral("MessageID")), QStringLiteral(""));
    {
        // The inner scope destroys the copy before the original is used again, so what the copy
        // wrote must outlive it.
        CRISInterface copy(*m_interface);
        EXPECT_EQ(copy.setString(DYVTOOLS_SETTINGS_NS, QStringLiteral("MessageID"), QStringLiteral("VykNotReachable")),
                  RC_OK);
    }
    EXPECT_EQ(stored(m_settingsPath).value(QStringLiteral("MessageID")).toString(), QStringLiteral("VykNotReachable"));
    m_processor.clearRequests();
    EXPECT_EQ(m_interface->getString(DYVTOOLS_SETTINGS_NS, QStringLiteral("MessageID")),
              QStringLiteral("VykNotReachable"));
    // The original read "" at the start and now writes "" again. With a cache of its own it would
    // see no change and send nothing, and the processor would keep "VykNotReachable"; the one
    // PATCH shows that it compared against the copy's write.
    EXPECT_EQ(m_interface->setString(DYVTOOLS_SETTINGS_NS, QStringLiteral("MessageID"), QStringLiteral("")), RC_OK);
    EXPECT_EQ(lines(), QStringList{line("PATCH", m_settingsPath)});
    EXPECT_EQ(stored(m_settingsPath).value(QStringLiteral("MessageID")).toString(), QStringLiteral(""));

    // Loads are shared too: a copy made before the first read does not read again.
    CRISInterface early(*m_interface);
    m_processor.clearRequests();
    // Here the copy does the loading and the original's read is answered from it, so sharing works
    // in both directions: two interfaces, two reads, one GET.
    EXPECT_EQ(early.getString(DYVTOOLS_NS, QStringLiteral("Mode")), QStringLiteral("autodeploy"));
    EXPECT_EQ(m_interface->getString(DYVTOOLS_NS, QStringLiteral("Mode")), QStringLiteral("autodeploy"));
    EXPECT_EQ(lines(), QStringList{line("GET", m_toolPath)});
}
