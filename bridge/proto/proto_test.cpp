// The delivery protocol's cores on their own: each rule that keeps a stream from
// stalling, losing or repeating a frame, driven event by event.
#include <gtest/gtest.h>

#include "bridge/proto/receiver.h"
#include "bridge/proto/sender.h"

namespace coopkit_bridge {
namespace {

constexpr int64_t kSecond = 1000000;

STProtoData_ Data(uint64_t un64Inc, uint64_t un64Seq, uint64_t un64Floor, int nGone = 0,
                  uint64_t un64LowInc = 0) {
    STProtoData_ st;
    st.strSrc = "north";
    st.un64Inc = un64Inc;
    st.un32Target = 3;
    st.un64Seq = un64Seq;
    st.un64Floor = un64Floor;
    st.un64LowInc = un64LowInc;
    st.nGone = nGone;
    return st;
}

// One frame offered and its batch committed.
int OfferCommitted(CProtoReceiver* pReceiver, const STProtoData_& stData, int64_t n64NowUs) {
    const int nVerdict = pReceiver->Offer(stData, n64NowUs);
    pReceiver->PendingChanges();
    pReceiver->Committed(n64NowUs);
    return nVerdict;
}

// A sender with frames #1..#unCount for "south"/3, all committed.
struct CSenderFixture {
    CProtoSender sender;
    std::vector<int64_t> vecRows;
    explicit CSenderFixture(size_t unCount, uint64_t un64Bytes = 100) {
        sender.Start(7, {}, 0);
        std::vector<STProtoHeld_> vecBatch;
        for (size_t i = 0; i < unCount; ++i) {
            STProtoHeld_ st;
            st.strDevice = "south";
            st.un32Target = 3;
            st.un64Bytes = un64Bytes;
            sender.Number(&st);
            st.n64Row = static_cast<int64_t>(i + 1);
            vecRows.push_back(st.n64Row);
            vecBatch.push_back(st);
        }
        sender.Committed(vecBatch, true, 0);
    }
    // What goes now, published (and taken by the broker with bAck).
    std::vector<STProtoSend_> Publish(int64_t n64NowUs, bool bAck = false) {
        std::vector<STProtoSend_> vecOut;
        sender.Next(n64NowUs, 64, &vecOut);
        for (const STProtoSend_& st : vecOut) {
            if (st.n64Row == 0) continue;
            sender.Published(st.n64Row, n64NowUs);
            if (bAck) sender.PubAck(st.n64Row, 0, n64NowUs);
        }
        return vecOut;
    }
    void Confirm(uint64_t un64Mark, int64_t n64NowUs) {
        sender.Receipt("south", {{7, 3, un64Mark, {}}}, n64NowUs);
        std::vector<STProtoDone_> vecDone;
        sender.Take(&vecDone);
        std::vector<int64_t> vecDeleted;
        for (const STProtoDone_& st : vecDone) vecDeleted.push_back(st.n64Row);
        sender.Removed(vecDeleted);
    }
};

// A floor moves a stream the receiver knows past numbers no one holds any more (its
// store came back older): before, only a new stream took one, and the hole stayed.
TEST(ProtoReceiver, AFloorClosesAHoleInAKnownStream) {
    struct {
        uint64_t un64Seq, un64Floor;
        int nVerdict;
        uint64_t un64MarkAfter;
    } const aCases[] = {
        {10, 10, PROTO_IN_DELIVER, 10},  // the next frame held states its floor
        {12, 10, PROTO_IN_DELIVER, 9},   // a frame above the floor waits for #10, #11 only
        {2, 2, PROTO_IN_DUPLICATE, 3},   // a floor under the mark changes nothing
        {4, 4, PROTO_IN_DELIVER, 4},     // the next number, as always
        {9, 9, PROTO_IN_SKIP, 9},        // given up: moved past, nothing to store
    };
    for (const auto& stCase : aCases) {
        CProtoReceiver receiver;
        ASSERT_TRUE(receiver.Load({{"north", 5, 3, 3, ""}}, {}, 0));
        const int nGone = stCase.un64Seq == 9 ? PROTO_GONE_REFUSED : PROTO_GONE_NONE;
        EXPECT_EQ(OfferCommitted(&receiver, Data(5, stCase.un64Seq, stCase.un64Floor, nGone), 1),
                  stCase.nVerdict)
            << "#" << stCase.un64Seq << " floor " << stCase.un64Floor;
        EXPECT_EQ(receiver.Mark(CProtoReceiver::TKey_("north", 5, 3)), stCase.un64MarkAfter)
            << "#" << stCase.un64Seq << " floor " << stCase.un64Floor;
    }
}

// A sender that holds nothing of a stream any more, told by a receiver that it lacks
// numbers up to the highest sent, states a floor of its own: nothing else would move
// the receiver past them.
TEST(ProtoSender, AReceiverBehindOnAStreamHeldNoMoreGetsAFloorStatement) {
    CSenderFixture fx(5);
    fx.Publish(0);
    fx.Confirm(5, kSecond);
    ASSERT_EQ(fx.sender.Held(), 0u);
    // The receiver's store came back with mark 2 and #5 above it.
    fx.sender.Receipt("south", {{7, 3, 2, {{5, 5}}}}, 2 * kSecond);
    std::vector<STProtoSend_> vecOut = fx.Publish(2 * kSecond);
    ASSERT_EQ(vecOut.size(), 1u);
    EXPECT_EQ(vecOut[0].n64Row, 0);
    EXPECT_EQ(vecOut[0].nGone, PROTO_GONE_FLOOR);
    EXPECT_EQ(vecOut[0].un64Seq, 5u);
    EXPECT_EQ(vecOut[0].un64Floor, 5u);
    EXPECT_EQ(vecOut[0].strDevice, "south");
    // Said once; a receipt that is not behind asks for nothing.
    EXPECT_TRUE(fx.Publish(3 * kSecond).empty());
    fx.sender.Receipt("south", {{7, 3, 5, {}}}, 4 * kSecond);
    EXPECT_TRUE(fx.Publish(4 * kSecond).empty());

    // A stream of an earlier run this store holds nothing of (it came back older than
    // the run it lost): the receiver is told to move past what it has. One of a later
    // incarnation is not this sender's: nothing.
    fx.sender.Receipt("south", {{6, 3, 5, {{7, 7}}}, {8, 3, 5, {{7, 7}}}}, 5 * kSecond);
    vecOut = fx.Publish(5 * kSecond);
    ASSERT_EQ(vecOut.size(), 1u);
    EXPECT_EQ(vecOut[0].un64Inc, 6u);
    EXPECT_EQ(vecOut[0].un64Seq, 7u);
    EXPECT_EQ(vecOut[0].nGone, PROTO_GONE_FLOOR);

    // The receiver takes it: the mark moves past what it lacks, nothing is delivered.
    CProtoReceiver receiver;
    ASSERT_TRUE(receiver.Load({{"north", 7, 3, 2, "5"}}, {}, 0));
    STProtoData_ stFloor = Data(7, 5, 5, PROTO_GONE_FLOOR, 7);
    const int nVerdict = OfferCommitted(&receiver, stFloor, 1);
    EXPECT_NE(nVerdict, PROTO_IN_DELIVER);
    EXPECT_EQ(receiver.Mark(CProtoReceiver::TKey_("north", 7, 3)), 5u);
    EXPECT_EQ(receiver.Stats().un64Skipped, 2u);  // #3 and #4
}

// A failed commit gives its numbers back: the next frames leave no hole.
TEST(ProtoSender, AFailedCommitUsesUpNoNumbers) {
    CProtoSender sender;
    sender.Start(7, {}, 0);
    STProtoHeld_ stA, stB;
    stA.strDevice = stB.strDevice = "south";
    stA.un32Target = stB.un32Target = 3;
    sender.Number(&stA);
    sender.Number(&stB);
    ASSERT_EQ(stB.un64Seq, 2u);
    sender.Committed({stA, stB}, false, 0);
    STProtoHeld_ stC = stA;
    sender.Number(&stC);
    EXPECT_EQ(stC.un64Seq, 1u);
}

// What the broker refuses for good, or what is larger than the receiver takes, goes
// as a "gone" frame with its reason (the receiver moves past it, both ends count);
// a passing refusal (a quota) is tried again as it was.
TEST(ProtoSender, WhatCanNeverBeCarriedIsGivenUpWithItsReason) {
    struct {
        int nReason;
        int nGone;  // PROTO_GONE_NONE: tried again as it was
    } const aCases[] = {
        {0x95, PROTO_GONE_TOO_LARGE}, {0x87, PROTO_GONE_REFUSED}, {0x90, PROTO_GONE_REFUSED},
        {0x97, PROTO_GONE_NONE},      {0x80, PROTO_GONE_NONE},
    };
    for (const auto& stCase : aCases) {
        CSenderFixture fx(1);
        fx.Publish(0);
        fx.sender.PubAck(1, stCase.nReason, 0);
        fx.sender.Hello("south", 1, 0, kSecond);  // heard: a resend may go
        std::vector<STProtoSend_> vecOut = fx.Publish(10 * kSecond);
        ASSERT_EQ(vecOut.size(), 1u) << std::hex << stCase.nReason;
        EXPECT_EQ(vecOut[0].nGone, stCase.nGone) << std::hex << stCase.nReason;
        // Its "gone" frame confirmed: the row is done, given up with that reason.
        fx.sender.Receipt("south", {{7, 3, 1, {}}}, 11 * kSecond);
        std::vector<STProtoDone_> vecDone;
        fx.sender.Take(&vecDone);
        ASSERT_EQ(vecDone.size(), 1u);
        EXPECT_EQ(vecDone[0].nGone, stCase.nGone);
    }
    // Larger than the receiver announced, or than the default while it said nothing.
    struct {
        uint32_t un32Announced;
        uint64_t un64Bytes;
        int nGone;
    } const aSizes[] = {
        {0, kProtoDefaultMaxPacket, PROTO_GONE_NONE},
        {0, kProtoDefaultMaxPacket + 1, PROTO_GONE_TOO_LARGE},
        {4u << 20, kProtoDefaultMaxPacket + 1, PROTO_GONE_NONE},
        {1000, 1001, PROTO_GONE_TOO_LARGE},
    };
    for (const auto& stSize : aSizes) {
        CSenderFixture fx(1, stSize.un64Bytes);
        if (stSize.un32Announced != 0) fx.sender.Hello("south", 1, stSize.un32Announced, 0);
        std::vector<STProtoSend_> vecOut = fx.Publish(0);
        ASSERT_EQ(vecOut.size(), 1u);
        EXPECT_EQ(vecOut[0].nGone, stSize.nGone) << stSize.un64Bytes << " bytes";
    }
}

// A copy goes again only once the receiver was heard from after it went (else it may
// still wait at the broker for a receiver away); a receiver back in a new session
// gets every unconfirmed frame at once, not after a time-out.
TEST(ProtoSender, ResendsFollowTheReceiverNotTheTimer) {
    CSenderFixture fx(3);
    ASSERT_EQ(fx.Publish(0, true).size(), 3u);
    // Long past every resend time-out, the receiver silent: a probe copy now and then.
    size_t unCopies = 0;
    for (int64_t t = kSecond; t <= 30 * kSecond; t += kSecond / 2) {
        unCopies += fx.Publish(t, true).size();
    }
    EXPECT_LE(unCopies, 2u);
    // Its hello with a new session: the rest goes now.
    fx.sender.Hello("south", 42, 0, 31 * kSecond);
    EXPECT_EQ(fx.Publish(31 * kSecond).size(), 3u);
    // The same session again: nothing more right away.
    fx.sender.Hello("south", 42, 0, 31 * kSecond + 1000);
    EXPECT_TRUE(fx.Publish(31 * kSecond + 2000).empty());
}

// A receipt covers only numbers sent: a mark above them is not one its receiver
// wrote (a forged one), confirms nothing and is no sign of life.
TEST(ProtoSender, AReceiptBeyondWhatWasSentConfirmsNothing) {
    struct {
        uint64_t un64Mark;
        size_t unConfirmed;
    } const aCases[] = {
        {2, 2},
        {3, 3},
        {4, 0},
        {static_cast<uint64_t>(INT64_MAX), 0},
    };
    for (const auto& stCase : aCases) {
        CSenderFixture fx(5);
        std::vector<STProtoSend_> vecOut;
        fx.sender.Next(0, 3, &vecOut);  // #1..#3 published, #4 and #5 not yet
        for (const STProtoSend_& st : vecOut) fx.sender.Published(st.n64Row, 0);
        fx.sender.Receipt("south", {{7, 3, stCase.un64Mark, {}}}, kSecond);
        std::vector<STProtoDone_> vecDone;
        fx.sender.Take(&vecDone);
        EXPECT_EQ(vecDone.size(), stCase.unConfirmed) << "mark " << stCase.un64Mark;
    }
    // Of an earlier run only its held rows are known: a mark a window beyond them is
    // refused too.
    CProtoSender sender;
    STProtoHeld_ stHeld;
    stHeld.n64Row = 1;
    stHeld.strDevice = "south";
    stHeld.un32Target = 3;
    stHeld.un64Inc = 6;
    stHeld.un64Seq = 9;
    sender.Start(7, {stHeld}, 0);
    sender.Receipt("south", {{6, 3, 9 + kProtoSpan, {}}}, kSecond);
    std::vector<STProtoDone_> vecDone;
    sender.Take(&vecDone);
    EXPECT_TRUE(vecDone.empty());
    sender.Receipt("south", {{6, 3, 9, {}}}, kSecond);
    sender.Take(&vecDone);
    EXPECT_EQ(vecDone.size(), 1u);
}

// Incarnations are ordered and retired by the lowest one the sender still holds: a
// copy of a retired one arriving late is old, however many runs came between.
TEST(ProtoReceiver, ARetiredIncarnationIsNeverDeliveredAgain) {
    CProtoReceiver receiver;
    ASSERT_TRUE(receiver.Load({}, {}, 0));
    for (uint64_t un64Inc = 1; un64Inc <= 20; ++un64Inc) {
        EXPECT_EQ(OfferCommitted(&receiver, Data(un64Inc, 1, 1, 0, un64Inc), 1), PROTO_IN_DELIVER);
    }
    for (uint64_t un64Inc = 1; un64Inc < 20; ++un64Inc) {
        EXPECT_EQ(OfferCommitted(&receiver, Data(un64Inc, 1, 1, 0, un64Inc), 2), PROTO_IN_OLD)
            << un64Inc;
    }
    EXPECT_EQ(OfferCommitted(&receiver, Data(20, 1, 1, 0, 20), 3), PROTO_IN_DUPLICATE);
    EXPECT_EQ(receiver.Streams(), 1u);
}

// Streams per source are bounded; the frame that would open one more is refused.
TEST(ProtoReceiver, StreamsPerSourceAreBounded) {
    CProtoReceiver receiver;
    ASSERT_TRUE(receiver.Load({}, {}, 0));
    for (uint64_t i = 0; i < kProtoStreamsPerSource; ++i) {
        STProtoData_ st = Data(5, 1, 1);
        st.un32Target = static_cast<uint32_t>(i + 1);
        ASSERT_EQ(OfferCommitted(&receiver, st, 1), PROTO_IN_DELIVER) << i;
    }
    STProtoData_ stMore = Data(5, 1, 1);
    stMore.un32Target = 100000;
    EXPECT_EQ(OfferCommitted(&receiver, stMore, 1), PROTO_IN_STREAMS);
    EXPECT_EQ(receiver.Stats().un64StreamsFull, 1u);
    stMore.strSrc = "east";  // another source has room of its own
    EXPECT_EQ(OfferCommitted(&receiver, stMore, 1), PROTO_IN_DELIVER);
    EXPECT_EQ(receiver.Streams(), kProtoStreamsPerSource + 1);
}

// The receiver's time-outs run on the clock it is given (the steady one): a gap is
// aged by it, never by a date.
TEST(ProtoReceiver, AGapIsAgedOnTheClockGiven) {
    STProtoTiming_ stTiming;
    CProtoReceiver receiver(stTiming);
    ASSERT_TRUE(receiver.Load({}, {}, 0));
    const int64_t n64Start = 5 * kSecond;
    ASSERT_EQ(OfferCommitted(&receiver, Data(5, 3, 1), n64Start), PROTO_IN_DELIVER);
    const CProtoReceiver::TKey_ stKey("north", 5, 3);
    EXPECT_FALSE(receiver.Deliverable(stKey, 3, n64Start + stTiming.n64GapTimeoutUs - 1));
    EXPECT_TRUE(receiver.Deliverable(stKey, 3, n64Start + stTiming.n64GapTimeoutUs));
}

}  // namespace
}  // namespace coopkit_bridge
