// What the session checks learnt of a node's processor addresses: the order the server's session
// is offered in, the once-a-poll allowance of an address that refused it, the back-off of a silent
// one, the ends of every mark, and a silence the node table recorded.
#include <gtest/gtest.h>

#include <QDateTime>

#include <functional>

#include "processoraddresses.h"

namespace {

const QString kNode = QStringLiteral("host-1");
const QString kOrder = QStringLiteral("profile-1");
const QString kA = QStringLiteral("10.0.0.1");
const QString kB = QStringLiteral("10.0.0.2");
const QString kC = QStringLiteral("10.0.0.3");
const QStringList kListed{kA, kB, kC};

} // namespace

TEST(ProcessorAddressesTest, ARefusingAddressComesLastAndGetsTheSessionOnceAPollUntilItAccepts)
{
    CProcessorAddresses book;
    book.beginPoll();
    book.keepOrder(kNode, kOrder);
    EXPECT_EQ(book.sessionOrder(kNode, kListed), kListed) << "nothing learnt: the appliance's order";

    book.noteOffered(kNode, kA);
    book.noteRefused(kNode, kA);
    EXPECT_TRUE(book.isRefused(kNode, kA));
    EXPECT_EQ(book.sessionOrder(kNode, kListed), (QStringList{kB, kC, kA}));
    // Refused before it was known to refuse: it counts as offered once it is marked.
    book.noteOffered(kNode, kA);
    EXPECT_FALSE(book.mayOffer(kNode, kA)) << "once a poll";
    EXPECT_TRUE(book.mayOffer(kNode, kB));

    book.noteAccepted(kNode, kC);
    EXPECT_EQ(book.sessionOrder(kNode, kListed), (QStringList{kC, kB, kA})) << "the accepting address first";

    book.beginPoll();
    EXPECT_TRUE(book.mayOffer(kNode, kA)) << "a new poll";
    // The taker left and the processor answers there: the mark ends with that check.
    book.noteAccepted(kNode, kA);
    EXPECT_FALSE(book.isRefused(kNode, kA));
    EXPECT_EQ(book.acceptedAddress(kNode), kA);
    EXPECT_EQ(book.sessionOrder(kNode, kListed), kListed);
}

TEST(ProcessorAddressesTest, EveryMarkEndsWithTheNodeItsOrderTheListingOrASilence)
{
    struct CEnd {
        const char* name;
        void (*end)(CProcessorAddresses& book);
    };
    const CEnd ends[] = {
        {"the node is forgotten", [](CProcessorAddresses& book) { book.forget(kNode); }},
        {"a new order", [](CProcessorAddresses& book) { book.keepOrder(kNode, QStringLiteral("profile-2")); }},
        {"no longer listed", [](CProcessorAddresses& book) { book.keepListed(kNode, QStringList{kB, kC}); }},
        {"silent there now", [](CProcessorAddresses& book) { book.noteSilent(kNode, kA); }},
    };
    for (const CEnd& end : ends) {
        CProcessorAddresses book;
        book.beginPoll();
        book.keepOrder(kNode, kOrder);
        book.noteRefused(kNode, kA);
        book.noteOffered(kNode, kA);
        book.keepOrder(kNode, kOrder);
        book.keepListed(kNode, kListed);
        ASSERT_TRUE(book.isRefused(kNode, kA)) << end.name << ": the same order and listing keep it";
        end.end(book);
        EXPECT_FALSE(book.isRefused(kNode, kA)) << end.name;
        EXPECT_TRUE(book.mayOffer(kNode, kA)) << end.name;
    }
}

TEST(ProcessorAddressesTest, ASilentAddressIsAskedAgainAfterABoundedBackOff)
{
    CProcessorAddresses book;
    book.keepOrder(kNode, kOrder);
    // The polls at which the address is asked while it stays silent.
    QList<int> asked;
    // Silent from its first check on, also at the polls it is asked again: what waits for an
    // answer there (an owed publication) waits until one comes.
    QList<int> notSilent;
    for (int poll = 1; poll <= 20; ++poll) {
        book.beginPoll();
        if (poll > 1 && !book.isSilent(kNode, kB))
            notSilent.append(poll);
        if (book.isBackingOff(kNode, kB))
            continue;
        asked.append(poll);
        book.noteSilent(kNode, kB);
    }
    EXPECT_TRUE(notSilent.isEmpty()) << notSilent.size();
    ASSERT_GE(asked.size(), 2);
    EXPECT_EQ(asked.mid(0, 4), (QList<int>{1, 3, 6, 10}));
    for (int i = 1; i < asked.size(); ++i)
        EXPECT_LE(asked.at(i) - asked.at(i - 1), CProcessorAddresses::kMaxSilentPollsSkipped + 1) << "bounded";
    // An answer ends the back-off at once.
    book.noteAnswered(kNode, kB);
    EXPECT_FALSE(book.isBackingOff(kNode, kB));
    EXPECT_FALSE(book.isSilent(kNode, kB));
    EXPECT_FALSE(book.isBackingOff(kNode, kC)) << "other addresses were never silent";
    EXPECT_FALSE(book.isSilent(kNode, kC));
}

// The node table's record of a silent stored address (a publication left without answer, or a
// check before the start) is taken only where no check of the book learnt anything there since;
// taken, it holds the address silent and due to be asked in this very poll, so a processor back
// since the record is found at once.
TEST(ProcessorAddressesTest, ARecordedSilenceCountsUntilACheckSaysOtherwise)
{
    struct Case {
        const char* name;
        std::function<void(CProcessorAddresses&)> before; // what the book learnt before the record is read
        qint64 recordedMs;                                // when the record was learnt (0: before the start)
        bool taken;
    };
    const qint64 past = 1000; // a time before any check of the test
    const qint64 future = QDateTime::currentMSecsSinceEpoch() + 60000;
    const QList<Case> cases{
        {"AtAStart", [](CProcessorAddresses&) {}, 0, true},
        {"AnsweredSinceTheRecord", [](CProcessorAddresses& b) { b.noteAnswered(kNode, kA); }, past, false},
        {"AcceptedSinceTheRecord", [](CProcessorAddresses& b) { b.noteAccepted(kNode, kA); }, past, false},
        {"RefusedSinceTheRecord", [](CProcessorAddresses& b) { b.noteRefused(kNode, kA); }, past, false},
        {"AnsweredBeforeTheRecord", [](CProcessorAddresses& b) { b.noteAnswered(kNode, kA); }, future, true},
        {"AcceptedBeforeTheRecord", [](CProcessorAddresses& b) { b.noteAccepted(kNode, kA); }, future, true},
        {"AnotherAddressAnswered", [](CProcessorAddresses& b) { b.noteAnswered(kNode, kB); }, past, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CProcessorAddresses book;
        book.beginPoll();
        book.keepOrder(kNode, kOrder);
        book.keepListed(kNode, kListed);
        c.before(book);
        book.beginPoll();
        EXPECT_EQ(book.noteSilentOnRecord(kNode, kA, c.recordedMs), c.taken);
        EXPECT_EQ(book.isSilent(kNode, kA), c.taken);
        EXPECT_FALSE(book.isBackingOff(kNode, kA)) << "asked in this poll";
        if (c.taken) {
            EXPECT_NE(book.acceptedAddress(kNode), kA);
            EXPECT_FALSE(book.isRefused(kNode, kA));
            // The poll's check finds it silent again: the back-off goes on from there.
            book.noteSilent(kNode, kA);
            book.beginPoll();
            EXPECT_TRUE(book.isBackingOff(kNode, kA));
        }
    }
    // A silence the book learnt itself keeps its back-off when the record is read again.
    CProcessorAddresses book;
    book.beginPoll();
    book.keepOrder(kNode, kOrder);
    book.noteSilent(kNode, kA);
    book.beginPoll();
    ASSERT_TRUE(book.isBackingOff(kNode, kA));
    EXPECT_TRUE(book.noteSilentOnRecord(kNode, kA, 0));
    EXPECT_TRUE(book.isBackingOff(kNode, kA));
}
