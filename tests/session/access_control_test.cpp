// Access control: the enable rule, requests, responses and notifications on both sides, the texts and the flags the
// sharer offers from its settings.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/proto.h"
#include "core/proto_display.h"
#include "core/settings.h"
#include "session/access_control.h"
#include "utils/i18n.h"

namespace {

// Holds what the objects under test hand to their callbacks, in call order, so a test can compare
// whole sequences. One Recorder serves every object that a test makes: with two objects in one
// test, the later entries of a vector may come from either of them.
struct Recorder {
    std::vector<KytProtoAccessMsg> sent;
    std::vector<std::pair<uint16_t, uint16_t>> requests; // kind, time-out
    std::vector<std::pair<uint16_t, uint16_t>> failures; // kind, reason
    std::vector<uint16_t> enabled;
    std::vector<std::pair<uint16_t, uint8_t>> states;
};

// Plays the transport. It decodes the message given out for sending and keeps the body. A message
// that is not a readable ACCESS message gives -1 and leaves no trace in sent, so a wrong encoding
// shows up as a missing entry.
int Write(void* context, KytAccessControl*, const uint8_t* message, uint32_t length)
{
    // The message comes as const bytes and the stream is set up on writable ones, so it reads a
    // copy. The copy must outlive both reads below.
    std::vector<uint8_t> copy(message, message + length);
    KytStream s{};
    KytStream_Init(&s, copy.data(), copy.size(), false);
    KytProtoHeader header{};
    KytProtoAccessMsg msg{};
    // The order matters: reading the header moves the stream on to the body, and the body is read
    // only once the type is known to match.
    if (KytProto_ReadHeader(&s, &header) != 1 || header.type != KYT_ACCESS_MSG || KytProto_ReadAccessMsg(&s, &msg) != 1)
        return -1;
    static_cast<Recorder*>(context)->sent.push_back(msg);
    return static_cast<int>(length);
}

void OnRequest(void* context, KytAccessControl*, uint16_t kind, uint16_t timeout)
{
    static_cast<Recorder*>(context)->requests.emplace_back(kind, timeout);
}

void OnFailure(void* context, KytAccessControl*, uint16_t kind, uint16_t reason)
{
    static_cast<Recorder*>(context)->failures.emplace_back(kind, reason);
}

void OnEnable(void* context, KytAccessControl*, uint16_t kind)
{
    static_cast<Recorder*>(context)->enabled.push_back(kind);
}

void OnStateChange(void* context, KytAccessControl*, uint16_t kind, uint8_t flags)
{
    static_cast<Recorder*>(context)->states.emplace_back(kind, flags);
}

// Builds access-control objects whose callbacks all write into rec_, feeds them messages and frees
// them after the test. Side 0 is used as the viewer and side 1 as the sharer. In the entries, flag
// 0x01 means enabled, 0x02 requestable and 0x04 disabled.
class AccessControlTest : public ::testing::Test {
protected:
    KytAccessControl* Make(uint8_t side, std::vector<KytAccessControlDef> entries)
    {
        KytAccessControl* ac = KytAccessControl_New(side);
        EXPECT_NE(ac, nullptr);
        // The callbacks are registered before the list is set because setting it already calls
        // "OnStateChange" for each entry; registered later, those calls would be lost.
        KytAccessControl_RegisterCallback(ac, "Write", Write, &rec_);
        KytAccessControl_RegisterCallback(ac, "OnRequest", OnRequest, &rec_);
        KytAccessControl_RegisterCallback(ac, "OnFailure", OnFailure, &rec_);
        KytAccessControl_RegisterCallback(ac, "OnEnable", OnEnable, &rec_);
        KytAccessControl_RegisterCallback(ac, "OnStateChange", OnStateChange, &rec_);
        // The braces zero the count, which then serves as the next free index. The caller must not
        // pass more entries than the list has room for.
        KytAccessControlList list{};
        for (const KytAccessControlDef& e : entries)
            list.entries[list.count++] = e;
        KytAccessControl_SetList(ac, &list);
        // From here on the fixture owns the object, so a test must not free it itself.
        objects_.push_back(ac);
        return ac;
    }
    // This runs before the members are destroyed, so rec_ is still alive if freeing an object
    // calls back.
    void TearDown() override
    {
        for (KytAccessControl* ac : objects_)
            KytAccessControl_Free(ac);
    }
    // Hands an ACCESS body to the object.
    static int Deliver(KytAccessControl* ac, uint8_t subtype, uint8_t flags, uint16_t kind, uint16_t value)
    {
        // Only the body is built here, without a header, because KytAccessControl_RecvAccessMsg
        // starts reading at the body. Write above sees the other form, with the header in front.
        KytProtoAccessMsg msg{};
        msg.subtype = subtype;
        msg.flags = flags;
        msg.kind = kind;
        msg.value = value;
        uint8_t body[16];
        KytStream s{};
        KytStream_Init(&s, body, sizeof(body), false);
        EXPECT_EQ(KytProto_WriteAccessMsg(&s, &msg), 1);
        // After writing, the position equals the size of the body. Taking it as the length keeps
        // the reader from running into the unused rest of the 16-byte buffer, and the rewind below
        // lets it start at the first field.
        s.length = KytStream_GetPosition(&s);
        KytStream_SetPosition(&s, 0);
        return KytAccessControl_RecvAccessMsg(ac, &s);
    }
    Recorder rec_;
    std::vector<KytAccessControl*> objects_;
};

TEST_F(AccessControlTest, EnablingInteractAlsoEnablesViewing)
{
    // Both kinds start as requestable and neither as enabled, so whatever is enabled below comes
    // from the single call for interact.
    KytAccessControl* ac = Make(0, {{1, 0x02, 0}, {2, 0x02, 0}});
    EXPECT_EQ(rec_.states.size(), 2u) << "SetList reports every entry";
    ASSERT_TRUE(KytAccessControl_Enable(ac, KYT_ACCESS_CONTROL_INTERACT));
    EXPECT_TRUE(KytAccessControl_IsEnabled(ac, KYT_ACCESS_CONTROL_INTERACT));
    EXPECT_TRUE(KytAccessControl_IsEnabled(ac, KYT_ACCESS_CONTROL_VIEWING));
    // The order is part of the check: the kind that was asked for is reported first, then viewing,
    // which it brings along.
    EXPECT_EQ(rec_.enabled, (std::vector<uint16_t>{2, 1}));
    EXPECT_EQ(KytAccessControl_GetDef(ac, 1)->flags, 0x01) << "requestable is cleared";

    // A fresh object is needed because both kinds are enabled on the first one. It shows that the
    // rule works one way only: viewing leaves interact requestable but not enabled.
    KytAccessControl* other = Make(0, {{1, 0x02, 0}, {2, 0x02, 0}});
    ASSERT_TRUE(KytAccessControl_Enable(other, KYT_ACCESS_CONTROL_VIEWING));
    EXPECT_FALSE(KytAccessControl_IsEnabled(other, KYT_ACCESS_CONTROL_INTERACT));
    EXPECT_TRUE(KytAccessControl_CanEnable(other, KYT_ACCESS_CONTROL_INTERACT));
    EXPECT_FALSE(KytAccessControl_Enable(other, 9)) << "an absent kind";
    KytAccessControl* disabled = Make(0, {{5, 0x04, 0}});
    EXPECT_FALSE(KytAccessControl_Enable(disabled, 5)) << "a disabled entry stays disabled";
}

TEST_F(AccessControlTest, RequestTimeoutZeroMeansThirty)
{
    KytAccessControl* viewer = Make(0, {{3, 0x02, 0}, {5, 0x04, 0}});
    // A time-out of 0 goes out as 30, while 45 in the next call goes out unchanged. The third call
    // returns 0 and never reaches Write, which is why two messages are expected after three calls.
    EXPECT_GT(KytAccessControl_SendRequest(viewer, 3, 0), 0);
    EXPECT_GT(KytAccessControl_SendRequest(viewer, 3, 45), 0);
    EXPECT_EQ(KytAccessControl_SendRequest(viewer, 5, 10), 0) << "not requestable: nothing sent";
    // This has to stop the test on failure, since the lines below index into the vector.
    ASSERT_EQ(rec_.sent.size(), 2u);
    EXPECT_EQ(rec_.sent[0].subtype, KYT_ACCESS_REQUEST);
    EXPECT_EQ(rec_.sent[0].kind, 3);
    EXPECT_EQ(rec_.sent[0].value, 30);
    EXPECT_EQ(rec_.sent[1].value, 45);
}

TEST_F(AccessControlTest, SharerAnswersRequests)
{
    // Kind 4 needs the user's consent and kind 5 is disabled, so the two requests take different
    // paths: kind 5 is answered inside the receive call, kind 4 only when
    // KytAccessControl_SendResponse is called.
    KytAccessControl* sharer = Make(1, {{4, 0x02, 0}, {5, 0x04, 0}});
    // A request for a disabled item is refused at once with reason 1; the local user is not asked.
    EXPECT_EQ(Deliver(sharer, KYT_ACCESS_REQUEST, 0, 5, 30), 1);
    ASSERT_EQ(rec_.sent.size(), 1u);
    EXPECT_EQ(rec_.sent[0].subtype, KYT_ACCESS_RESPONSE);
    EXPECT_EQ(rec_.sent[0].flags, KYT_ACCESS_FLAG_REFUSED);
    EXPECT_EQ(rec_.sent[0].value, KYT_ACCESS_REASON_DENIED);
    EXPECT_TRUE(rec_.requests.empty());
    // A requestable one goes to "OnRequest" with the time-out.
    Deliver(sharer, KYT_ACCESS_REQUEST, 0, 4, 20);
    ASSERT_EQ(rec_.requests.size(), 1u);
    EXPECT_EQ(rec_.requests[0], std::make_pair(uint16_t{4}, uint16_t{20}));
    // A refused answer leaves the entry requestable; a granted one enables it.
    EXPECT_GT(KytAccessControl_SendResponse(sharer, 4, KYT_ACCESS_REASON_TIMEOUT), 0);
    // The time-out reason sets the refused flag, and the success reason further down sends flags
    // 0. The refusal has to be tried first, because granting turns the entry from requestable into
    // enabled.
    EXPECT_EQ(rec_.sent.back().flags, KYT_ACCESS_FLAG_REFUSED);
    EXPECT_TRUE(KytAccessControl_CanEnable(sharer, 4));
    EXPECT_GT(KytAccessControl_SendResponse(sharer, 4, KYT_ACCESS_REASON_SUCCESS), 0);
    EXPECT_EQ(rec_.sent.back().flags, 0);
    EXPECT_TRUE(KytAccessControl_IsEnabled(sharer, 4));
    // Responses arriving at the sharer are ignored.
    const size_t sent = rec_.sent.size();
    // Kind 4 is enabled by now. Neither a reported failure nor a new message may follow, or the
    // two sides could keep answering each other.
    Deliver(sharer, KYT_ACCESS_RESPONSE, KYT_ACCESS_FLAG_REFUSED, 4, 1);
    EXPECT_TRUE(rec_.failures.empty());
    EXPECT_EQ(rec_.sent.size(), sent);
}

// A sharer with no way to ask its user (no "OnRequest") refuses what needs the user's consent, so the viewer is
// not left waiting; the entry stays requestable.
TEST_F(AccessControlTest, SharerWithoutAPromptRefusesRequests)
{
    KytAccessControl* sharer = Make(1, {{4, 0x02, 0}, {5, 0x02, 0}});
    // Make has registered a handler, so it is taken away again here. The cast gives the null
    // pointer the handler's function type, which a bare nullptr does not carry.
    KytAccessControl_RegisterCallback(sharer, "OnRequest", static_cast<KytAccessControlRequestFn>(nullptr), nullptr);
    // Both kinds are requestable here, unlike kind 5 in the test before, so the refusal can only
    // come from the missing handler.
    for (uint16_t kind : {uint16_t{4}, uint16_t{5}}) {
        // The vector grows from round to round, so each round compares with its own starting size:
        // 0 to 1 for kind 4, then 1 to 2 for kind 5.
        const size_t before = rec_.sent.size();
        EXPECT_EQ(Deliver(sharer, KYT_ACCESS_REQUEST, 0, kind, 30), 1);
        ASSERT_EQ(rec_.sent.size(), before + 1) << kind;
        EXPECT_EQ(rec_.sent.back().subtype, KYT_ACCESS_RESPONSE);
        EXPECT_EQ(rec_.sent.back().kind, kind);
        EXPECT_EQ(rec_.sent.back().flags, KYT_ACCESS_FLAG_REFUSED);
        EXPECT_EQ(rec_.sent.back().value, KYT_ACCESS_REASON_DENIED);
        EXPECT_FALSE(KytAccessControl_IsEnabled(sharer, kind));
        EXPECT_TRUE(KytAccessControl_CanEnable(sharer, kind));
    }
    EXPECT_TRUE(rec_.requests.empty());
}

TEST_F(AccessControlTest, NotificationsNeedValueOneAndARequestableEntry)
{
    KytAccessControl* sharer = Make(1, {{3, 0x02, 0}, {6, 0x04, 0}});
    // The two conditions are broken one at a time: first the value is 0 for a requestable entry,
    // then the value is 1 for a disabled one. Both calls return 0 and send nothing.
    EXPECT_EQ(KytAccessControl_SendNotification(sharer, 3, 0), 0);
    EXPECT_EQ(KytAccessControl_SendNotification(sharer, 6, 1), 0);
    EXPECT_TRUE(rec_.sent.empty());
    EXPECT_GT(KytAccessControl_SendNotification(sharer, 3, 1), 0);
    EXPECT_EQ(rec_.sent.back().subtype, KYT_ACCESS_NOTIFICATION);
    // Sending the notification enables the entry on the sharer's own side too, without a response
    // from the viewer.
    EXPECT_TRUE(KytAccessControl_IsEnabled(sharer, 3));

    KytAccessControl* viewer = Make(0, {{3, 0x02, 0}, {6, 0x04, 0}});
    // The viewer applies the same rule to what it receives: a valid notification cannot enable an
    // entry that is disabled in its own list.
    Deliver(viewer, KYT_ACCESS_NOTIFICATION, 0, 6, 1);
    EXPECT_FALSE(KytAccessControl_IsEnabled(viewer, 6));
    Deliver(viewer, KYT_ACCESS_NOTIFICATION, 0, 3, 1);
    EXPECT_TRUE(KytAccessControl_IsEnabled(viewer, 3));
}

TEST_F(AccessControlTest, ViewerReportsEveryRefusalReason)
{
    KytAccessControl* viewer = Make(0, {{4, 0x02, 0}});
    // The reason is handed to "OnFailure" as it came, 7 included, and each refusal is reported
    // although the entry stays the same in between.
    for (uint16_t reason : {1, 2, 3, 7})
        Deliver(viewer, KYT_ACCESS_RESPONSE, KYT_ACCESS_FLAG_REFUSED, 4, reason);
    const std::vector<std::pair<uint16_t, uint16_t>> expected = {{4, 1}, {4, 2}, {4, 3}, {4, 7}};
    EXPECT_EQ(rec_.failures, expected);
    EXPECT_TRUE(KytAccessControl_CanEnable(viewer, 4)) << "a refused item may be requested again";
    Deliver(viewer, KYT_ACCESS_REQUEST, 0, 4, 30);
    EXPECT_TRUE(rec_.requests.empty()) << "a request arriving at the viewer is ignored";
    // Without the refused flag the response counts as a grant, and it still works after four
    // refusals.
    Deliver(viewer, KYT_ACCESS_RESPONSE, 0, 4, 0);
    EXPECT_TRUE(KytAccessControl_IsEnabled(viewer, 4));
    Deliver(viewer, KYT_ACCESS_RESPONSE, KYT_ACCESS_FLAG_REFUSED, 9, 1);
    EXPECT_EQ(rec_.failures.size(), 4u) << "a response for an absent entry is ignored";
}

TEST_F(AccessControlTest, BodyThatDoesNotReadIsIgnored)
{
    KytAccessControl* sharer = Make(1, {{4, 0x02, 0}});
    // Three bytes end before the four fields of the message (subtype, flags, kind, value) are
    // complete. The subtype is a valid request, so only the short body can be the reason that
    // nothing happens.
    uint8_t body[3] = {KYT_ACCESS_REQUEST, 0, 4};
    KytStream s{};
    KytStream_Init(&s, body, sizeof(body), false);
    // The result is 1, as for a request that was handled, so a caller cannot tell from it that the
    // body was dropped.
    EXPECT_EQ(KytAccessControl_RecvAccessMsg(sharer, &s), 1);
    EXPECT_TRUE(rec_.requests.empty());
    EXPECT_TRUE(rec_.sent.empty());
}

TEST(AccessControlTexts, NamesDescriptionsAndReasons)
{
    KytI18n* context = KytI18n_Get(false);
    ASSERT_NE(context, nullptr);
    KytI18n_SetLanguage(context, "en");
    ASSERT_EQ(KytI18n_Init(context), 1);
    // Kind 7 lies just past the last known one and shows the fallback for the name as well as for
    // the description.
    const struct {
        uint16_t kind;
        const char* name;
        const char* key;
    } kinds[] = {
        {1, "KYT_ACCESS_CONTROL_VIEWING", "accessControl.txtViewing"},
        {2, "KYT_ACCESS_CONTROL_INTERACT", "accessControl.txtInteract"},
        {3, "KYT_ACCESS_CONTROL_CLIPBOARD", "accessControl.txtClipboard"},
        {4, "KYT_ACCESS_CONTROL_FILE_TRANSFER", "accessControl.txtFileTransfer"},
        {5, "KYT_ACCESS_CONTROL_EXEC", "accessControl.txtRemoteExec"},
        {6, "KYT_ACCESS_CONTROL_CHAT", "accessControl.txtChat"},
        {7, "KYT_ACCESS_CONTROL_UNKNOWN", "unknown"},
    };
    for (const auto& k : kinds) {
        EXPECT_STREQ(KytAccessControl_GetConstName(k.kind), k.name);
        // The key is checked first because EXPECT_STREQ takes two null pointers as equal, so a
        // missing text could pass unnoticed.
        ASSERT_NE(KytT(k.key), nullptr) << k.key;
        EXPECT_STREQ(KytAccessControl_GetDescription(k.kind), KytT(k.key));
    }
    // The reason's text is a format that receives the kind's description.
    char* text = KytAccessControl_GetReasonText(4, KYT_ACCESS_REASON_DISABLED);
    ASSERT_NE(text, nullptr);
    std::string expected = KytT("accessControl.reason.disabled");
    // Puts the description in place of the two characters "%s". If the text had no such mark, find
    // would give npos and replace would throw, which fails the test.
    expected.replace(expected.find("%s"), 2, KytT("accessControl.txtFileTransfer"));
    EXPECT_EQ(text, expected);
    // The caller owns the returned text and releases it with free; the request text below follows
    // the same rule.
    std::free(text);
    text = KytAccessControl_GetRequestText(2);
    ASSERT_NE(text, nullptr);
    EXPECT_NE(std::string(text).find(KytT("accessControl.txtInteract")), std::string::npos);
    std::free(text);
    // One release may not be the last, so it is repeated until the result is no longer positive.
    while (KytI18n_Release() > 0) {
    }
}

// The options window shows every stored value but 1, 2 and 4 as Disable; the sharer's offer says the same.
TEST(AccessControlSettings, StoredValuesBecomeOfferedFlags)
{
    const struct {
        int32_t value;
        uint8_t flags;
    } cases[] = {{1, 0x01}, {2, 0x02}, {3, 0x04}, {4, 0x04}, {0, 0x04}, {9, 0x04}};
    for (const auto& c : cases)
        EXPECT_EQ(KytAccessControl_FlagsFromSetting(c.value), c.flags) << c.value;

    KytSettings* settings = KytSettings_New(0, nullptr);
    ASSERT_NE(settings, nullptr);
    // Kinds 4 and 6 are left unset on purpose, so the offer also shows what a new settings object
    // holds for them.
    KytSettings_SetAccessControlViewing(settings, 1);
    KytSettings_SetAccessControlInteract(settings, 2);
    KytSettings_SetAccessControlClipboard(settings, 3); // a hand-edited file
    KytSettings_SetAccessControlExec(settings, 4);
    KytAccessControlList list{};
    ASSERT_EQ(KytAccessControlList_FromSettings(&list, settings), 1);
    ASSERT_EQ(list.count, 6);
    // By kind: 1 is set to 1 and gives 0x01, 2 is set to 2 and gives 0x02, 3 holds 3 and gives
    // 0x04, 5 holds 4 and gives 0x04. The untouched kinds 4 and 6 come out as 0x01, enabled.
    const uint8_t expected[] = {0x01, 0x02, 0x04, 0x01, 0x04, 0x01};
    for (int i = 0; i < 6; ++i) {
        // The list is in order of kind without gaps, so the entry at index 0 is kind 1 and the one
        // at index 5 is kind 6.
        EXPECT_EQ(list.entries[i].kind, i + 1);
        EXPECT_EQ(list.entries[i].flags, expected[i]) << "kind " << i + 1;
    }
    KytSettings_Free(settings);
}

} // namespace
