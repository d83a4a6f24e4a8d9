// Sharing state, sharer info and channel info.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/proto.h"
#include "core/proto_display.h"
#include "session/sharing.h"
#include "support/log_capture.h"
#include "utils/log.h"

namespace {

// Collects what a KytSharing object emits. Its address is the context of the callbacks, so it must
// outlive the object.
struct Notices {
    std::vector<KytProtoSharingMsg> sent;
    std::vector<std::string> suspends; // "(none)" for no reason
    int resumes = 0;
};

// Parses the outgoing bytes, header first, instead of just counting calls, so a badly framed
// notice is refused with -1 and never reaches `sent`.
int Write(void* context, KytSharing*, const uint8_t* message, uint32_t length)
{
    std::vector<uint8_t> copy(message, message + length);
    KytStream s{};
    KytStream_Init(&s, copy.data(), copy.size(), false);
    KytProtoHeader header{};
    KytProtoSharingMsg msg{};
    if (KytProto_ReadHeader(&s, &header) != 1 || KytProto_ReadSharingMsg(&s, &msg) != 1)
        return -1;
    static_cast<Notices*>(context)->sent.push_back(msg);
    return static_cast<int>(length);
}

void OnSuspend(void* context, KytSharing*, const char* reason)
{
    static_cast<Notices*>(context)->suspends.push_back(reason ? reason : "(none)");
}

void OnResume(void* context, KytSharing*)
{
    ++static_cast<Notices*>(context)->resumes;
}

// The tests pass side 1 for the sharer and 0 for the viewer. Both get the same callbacks, so
// unexpected sends or notifications show up in Notices too.
KytSharing* Make(uint8_t side, Notices* notices)
{
    KytSharing* sharing = KytSharing_New(side);
    KytSharing_RegisterCallback(sharing, "Write", Write, notices);
    KytSharing_RegisterCallback(sharing, "OnSuspend", OnSuspend, notices);
    KytSharing_RegisterCallback(sharing, "OnResume", OnResume, notices);
    return sharing;
}

// Separates the notice from the change of state: repeating a call sends again but returns 0 and
// does not invoke the callback a second time.
TEST(Sharing, SuspendTwiceSendsTwoNoticesAndPausesOnce)
{
    Notices n;
    KytSharing* sharer = Make(1, &n);
    ASSERT_NE(sharer, nullptr);
    KytSharing_SetAllowed(sharer, true);
    EXPECT_TRUE(KytSharing_ShouldUpdate(sharer));
    EXPECT_EQ(KytSharing_Suspend(sharer, "lunch"), 1);
    EXPECT_EQ(KytSharing_Suspend(sharer, "lunch"), 0);
    EXPECT_EQ(n.sent.size(), 2u);
    EXPECT_EQ(n.suspends, (std::vector<std::string>{"lunch"}));
    EXPECT_FALSE(KytSharing_ShouldUpdate(sharer));
    EXPECT_EQ(KytSharing_Resume(sharer), 1);
    EXPECT_EQ(KytSharing_Resume(sharer), 0);
    EXPECT_EQ(n.resumes, 1);
    // Two suspends and two resumes make four notices, so index 3 is the repeated resume.
    ASSERT_EQ(n.sent.size(), 4u);
    EXPECT_EQ(n.sent[0].subtype, KYT_SHARING_SUSPEND);
    // The text is built from pointer and length, so the check does not depend on a terminating
    // zero.
    EXPECT_EQ(std::string(n.sent[0].reason.text, n.sent[0].reason.length), "lunch");
    EXPECT_EQ(n.sent[3].subtype, KYT_SHARING_RESUME);
    KytSharing_Free(sharer);
}

// The viewer may not suspend or resume by itself: both calls give -1 and send nothing. Its state
// follows the messages delivered to it.
TEST(Sharing, ViewerAppliesNotices)
{
    Notices n;
    KytSharing* viewer = Make(0, &n);
    EXPECT_EQ(KytSharing_Suspend(viewer, "x"), -1);
    EXPECT_EQ(KytSharing_Resume(viewer), -1);
    EXPECT_TRUE(n.sent.empty());
    // Encodes a notice and hands over the body alone, without the header that Write has to read
    // first. The length field is one byte, so a reason can have at most 255 characters.
    auto deliver = [&](uint8_t subtype, const std::string& reason) {
        KytProtoSharingMsg msg{};
        msg.subtype = subtype;
        msg.reason.length = static_cast<uint8_t>(reason.size());
        reason.copy(msg.reason.text, reason.size());
        uint8_t body[300];
        KytStream s{};
        KytStream_Init(&s, body, sizeof(body), false);
        EXPECT_EQ(KytProto_WriteSharingMsg(&s, &msg), 1);
        // Cuts the stream to the bytes written and rewinds it, so that the receiver does not read
        // the unused rest of the 300-byte buffer.
        s.length = KytStream_GetPosition(&s);
        KytStream_SetPosition(&s, 0);
        return KytSharing_RecvMsg(viewer, &s);
    };
    EXPECT_EQ(deliver(KYT_SHARING_SUSPEND, ""), 1);
    EXPECT_TRUE(KytSharing_IsPaused(viewer));
    EXPECT_EQ(deliver(KYT_SHARING_RESUME, ""), 1);
    EXPECT_EQ(deliver(KYT_SHARING_SUSPEND, "meeting"), 1);
    // An unknown subtype is accepted with 1 but has no effect: the checks below still find two
    // suspends and one resume.
    EXPECT_EQ(deliver(9, ""), 1);
    EXPECT_EQ(n.suspends, (std::vector<std::string>{"(none)", "meeting"}));
    EXPECT_EQ(n.resumes, 1);
    KytSharing_Free(viewer);
}

// The live object only reports state and refuses its setters, while the internal one stores what
// it is given. Their defaults differ: with no sharer the live one counts as paused, a fresh
// internal one does not.
TEST(SharerInfo, BothModes)
{
    KytSharerInfo* live = KytSharerInfo_New();
    EXPECT_FALSE(KytSharerInfo_IsSharing(live));
    EXPECT_TRUE(KytSharerInfo_IsSharingPaused(live)) << "no sharer counts as paused";
    kyt_test::LogCapture log;
    EXPECT_FALSE(KytSharerInfo_SetSharing(live, true));
    EXPECT_FALSE(KytSharerInfo_SetSharingPaused(live, true));
    // One error for each of the two refused setters.
    EXPECT_EQ(log.Count(KYT_LOG_ERROR, "Setting channel state is only supported when using the internal cache."), 2);
    KytSharerInfo_Free(live);

    KytSharerInfo* copy = KytSharerInfo_NewInternal();
    EXPECT_FALSE(KytSharerInfo_IsSharing(copy));
    EXPECT_FALSE(KytSharerInfo_IsSharingPaused(copy));
    // The setter reports whether the value changed, so storing false over the initial false
    // returns false, and the true that follows returns true.
    EXPECT_FALSE(KytSharerInfo_SetSharing(copy, false)) << "unchanged";
    EXPECT_TRUE(KytSharerInfo_SetSharing(copy, true));
    EXPECT_TRUE(KytSharerInfo_IsSharing(copy));
    EXPECT_TRUE(KytSharerInfo_SetSharingPaused(copy, true));
    EXPECT_TRUE(KytSharerInfo_IsSharingPaused(copy));
    KytSharerInfo_Free(copy);
}

// State 7 is the answer for a channel without a known state, both in an empty cache and in a live
// object created with a null argument.
TEST(ChannelInfo, BothModes)
{
    KytChannelInfo* cache = KytChannelInfo_NewInternal();
    EXPECT_EQ(KytChannelInfo_GetChannelState(cache, "KytChat"), 7) << "never stored";
    EXPECT_TRUE(KytChannelInfo_SetChannelState(cache, "KytChat", 2));
    // A second store replaces the first, so the read gives 4, not 2.
    EXPECT_TRUE(KytChannelInfo_SetChannelState(cache, "KytChat", 4));
    EXPECT_EQ(KytChannelInfo_GetChannelState(cache, "KytChat"), 4);
    KytChannelInfo_Free(cache);

    KytChannelInfo* live = KytChannelInfo_New(nullptr);
    kyt_test::LogCapture log;
    // The refused store logs one error and leaves nothing behind, so the later read still gives 7.
    EXPECT_FALSE(KytChannelInfo_SetChannelState(live, "KytChat", 2));
    EXPECT_EQ(log.Count(KYT_LOG_ERROR, "only supported when using the internal cache"), 1);
    EXPECT_EQ(KytChannelInfo_GetChannelState(live, "KytChat"), 7);
    KytChannelInfo_Free(live);
}

} // namespace
