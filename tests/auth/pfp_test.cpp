#include "auth/pfp.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

struct Negotiate {
    int answer = 1;
    int calls = 0;
    std::string name;
    std::string text;
};

int OnNegotiate(void* context, KytPfp* pfp, const KytPfpMsg* request)
{
    auto* n = static_cast<Negotiate*>(context);
    EXPECT_NE(pfp, nullptr);
    ++n->calls;
    n->name = request->request.name.text;
    n->text = request->request.text.text;
    return n->answer;
}

// One step; the output as bytes.
int Step(KytPfp* pfp, const Bytes& input, Bytes* out)
{
    uint8_t* output = nullptr;
    size_t length = 0;
    const int result = KytPfp_Authenticate(pfp, input.empty() ? nullptr : input.data(), input.size(), &output, &length);
    out->assign(output, output + length);
    std::free(output);
    return result;
}

Bytes Request(const std::string& name, const std::string& text, uint16_t type = 1, uint16_t flags = 1)
{
    Bytes b = {static_cast<uint8_t>(type), static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(flags),
               static_cast<uint8_t>(flags >> 8)};
    b.push_back(static_cast<uint8_t>(name.size()));
    b.insert(b.end(), name.begin(), name.end());
    b.push_back(0);
    b.push_back(static_cast<uint8_t>(text.size()));
    b.insert(b.end(), text.begin(), text.end());
    b.push_back(0);
    return b;
}

class KytPfpTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        viewer_ = KytPfp_New(false);
        sharer_ = KytPfp_New(true);
        ASSERT_NE(viewer_, nullptr);
        ASSERT_NE(sharer_, nullptr);
    }
    void TearDown() override
    {
        KytPfp_Free(viewer_);
        KytPfp_Free(sharer_);
    }
    void Handle() { ASSERT_TRUE(KytPfp_RegisterCallback(sharer_, "OnPfpNegotiate", OnNegotiate, &negotiate_)); }

    KytPfp* viewer_ = nullptr;
    KytPfp* sharer_ = nullptr;
    Negotiate negotiate_;
};

TEST_F(KytPfpTest, ViewerWritesTheRequest)
{
    Bytes out;
    EXPECT_EQ(Step(viewer_, {}, &out), -1) << "no friendly name";
    EXPECT_TRUE(out.empty());

    KytPfp_SetFriendlyName(viewer_, "ab");
    KytPfp_SetFriendlyText(viewer_, "hi");
    ASSERT_EQ(Step(viewer_, {}, &out), 1);
    EXPECT_EQ(out, (Bytes{0x01, 0x00, 0x01, 0x00, 0x02, 'a', 'b', 0x00, 0x02, 'h', 'i', 0x00}));
    EXPECT_EQ(out, Request("ab", "hi"));
}

TEST_F(KytPfpTest, TextsAreCutToTheirRoom)
{
    struct Case {
        std::string name;
        size_t sent;
    };
    const Case cases[] = {
        {std::string(100, 'n'), 63},
        {std::string(63, 'n'), 63},
        {std::string(62, 'n') + "\xC3\xA9", 62}, // no half character at the cut
    };
    for (const Case& c : cases) {
        KytPfp_SetFriendlyName(viewer_, c.name.c_str());
        Bytes out;
        ASSERT_EQ(Step(viewer_, {}, &out), 1);
        ASSERT_GT(out.size(), 4u);
        EXPECT_EQ(out[4], c.sent);
        EXPECT_EQ(std::string(out.begin() + 5, out.begin() + 5 + static_cast<long>(c.sent)), c.name.substr(0, c.sent));
    }
    KytPfp_SetFriendlyText(viewer_, std::string(300, 't').c_str());
    Bytes out;
    ASSERT_EQ(Step(viewer_, {}, &out), 1);
    EXPECT_EQ(out.size(), 4u + 1 + 62 + 1 + 1 + 255 + 1);
    EXPECT_TRUE(KytPfp_SetFriendlyName(viewer_, nullptr));
    EXPECT_EQ(Step(viewer_, {}, &out), -1);
}

TEST_F(KytPfpTest, SharerAsksTheLocalUser)
{
    Handle();
    struct Case {
        int answer;
        int result;
        bool cancelled;
    };
    for (const Case& c : {Case{1, 0, false}, Case{5, 0, false}, Case{0, -1, true}, Case{-1, -1, false}}) {
        KytPfp* sharer = KytPfp_New(true);
        Negotiate n;
        n.answer = c.answer;
        KytPfp_RegisterCallback(sharer, "OnPfpNegotiate", OnNegotiate, &n);
        Bytes out;
        EXPECT_EQ(Step(sharer, Request("Bob's laptop", "let me in"), &out), c.result) << c.answer;
        EXPECT_TRUE(out.empty());
        EXPECT_EQ(n.calls, 1);
        EXPECT_EQ(n.name, "Bob's laptop");
        EXPECT_EQ(n.text, "let me in");
        EXPECT_EQ(KytPfp_IsCancelled(sharer), c.cancelled);
        KytPfp_Free(sharer);
    }
}

TEST_F(KytPfpTest, SharerWithoutNegotiateHandlerRefuses)
{
    // Nobody to ask means nobody consented: a password-less viewer is refused, not let in.
    Bytes out;
    EXPECT_EQ(Step(sharer_, Request("anyone", ""), &out), -1);
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(KytPfp_IsCancelled(sharer_));
}

TEST_F(KytPfpTest, SharerRefusesBadRequestsWithoutAsking)
{
    Handle();
    const Bytes valid = Request("ab", "hi");
    std::vector<Bytes> bad = {Request("ab", "hi", 1, 0), Request("ab", "hi", 2), Request("ab", "hi", 3)};
    for (size_t n = 0; n < valid.size(); ++n)
        bad.emplace_back(valid.begin(), valid.begin() + static_cast<long>(n));
    Bytes longName = Request(std::string(64, 'x'), "");
    bad.push_back(longName);
    for (const Bytes& input : bad) {
        Bytes out;
        EXPECT_EQ(Step(sharer_, input, &out), -1) << input.size();
        EXPECT_TRUE(out.empty());
    }
    EXPECT_EQ(negotiate_.calls, 0);
    Bytes out;
    EXPECT_EQ(Step(sharer_, valid, &out), 0);
    EXPECT_EQ(negotiate_.calls, 1);
}

TEST_F(KytPfpTest, StoredQuestionGivesAChallenge)
{
    Handle();
    EXPECT_STREQ(KytPfp_GetQuestion(sharer_), "");
    KytPfp_SetQuestion(sharer_, "pin?");
    KytPfp_SetAnswer(sharer_, "1234");
    EXPECT_STREQ(KytPfp_GetQuestion(sharer_), "pin?");
    EXPECT_STREQ(KytPfp_GetAnswer(sharer_), "1234");
    Bytes out;
    ASSERT_EQ(Step(sharer_, Request("ab", ""), &out), 1);
    EXPECT_EQ(out, (Bytes{0x02, 0x00, 0x01, 0x00, 0x04, 'p', 'i', 'n', '?', 0x00}));
}

TEST_F(KytPfpTest, NullArgumentsFail)
{
    uint8_t* output = nullptr;
    size_t length = 0;
    EXPECT_EQ(KytPfp_Authenticate(nullptr, nullptr, 0, &output, &length), -1);
    EXPECT_EQ(KytPfp_Authenticate(viewer_, nullptr, 0, nullptr, &length), -1);
    EXPECT_EQ(KytPfp_Authenticate(viewer_, nullptr, 0, &output, nullptr), -1);
    EXPECT_FALSE(KytPfp_SetFriendlyName(nullptr, "x"));
    EXPECT_FALSE(KytPfp_RegisterCallback(viewer_, "OnSomething", OnNegotiate, nullptr));
    EXPECT_FALSE(KytPfp_IsCancelled(nullptr));
}

} // namespace
