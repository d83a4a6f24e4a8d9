#include "utils/callback.h"

#include "support/log_capture.h"
#include "utils/log.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

const KytCallback kTemplate[] = {
    {"OnEnable", nullptr, nullptr}, {"OnRequest", nullptr, nullptr},     {"OnFailure", nullptr, nullptr},
    {"Write", nullptr, nullptr},    {"OnStateChange", nullptr, nullptr}, {nullptr, nullptr, nullptr},
};

struct Widget {
    KytCallback callbacks[6];
    int state = 0;
};

int OnStateChange(void* context, Widget* widget, int from, int to)
{
    *static_cast<int*>(context) = from * 10 + to;
    widget->state = to;
    return 7;
}

TEST(Callback, InitCopiesTemplateAndTerminator)
{
    Widget w;
    ASSERT_TRUE(KytCallback_Init(w.callbacks, kTemplate));
    EXPECT_EQ(KytCallback_Count(w.callbacks), 5u);
    EXPECT_EQ(w.callbacks[5].name, nullptr);
    EXPECT_STREQ(w.callbacks[3].name, "Write");

    const KytCallback empty[] = {{nullptr, nullptr, nullptr}};
    KytCallback one[1] = {{"junk", nullptr, nullptr}};
    KytCallback_Init(one, empty);
    EXPECT_EQ(KytCallback_Count(one), 0u);
    EXPECT_EQ(KytCallback_Count(nullptr), 0u);
}

TEST(Callback, RegisterFindInvokeUnregister)
{
    Widget w;
    KytCallback_Init(w.callbacks, kTemplate);
    EXPECT_EQ(KytCallback_Find(w.callbacks, "OnStateChange", true), nullptr);
    EXPECT_NE(KytCallback_Find(w.callbacks, "OnStateChange", false), nullptr);

    int seen = 0;
    ASSERT_TRUE(KytCallback_Register(w.callbacks, "OnStateChange", &OnStateChange, &seen));
    KytCallback* e = KytCallback_Find(w.callbacks, "OnStateChange", true);
    ASSERT_EQ(e, &w.callbacks[4]);
    EXPECT_EQ(KytCallback_Invoke(*e, -1, &w, 2, 3), 7);
    EXPECT_EQ(seen, 23);
    EXPECT_EQ(w.state, 3);

    EXPECT_TRUE(KytCallback_Unregister(w.callbacks, "OnStateChange"));
    EXPECT_EQ(KytCallback_Find(w.callbacks, "OnStateChange", true), nullptr);
    EXPECT_EQ(KytCallback_Invoke(w.callbacks[4], -1, &w, 1, 1), -1); // the default answer
}

TEST(Callback, UnknownNamesAreRefused)
{
    kyt_test::LogCapture log;
    KytCallback* table = KytCallback_New(kTemplate);
    ASSERT_NE(table, nullptr);
    int seen = 0;
    EXPECT_FALSE(KytCallback_Register(table, "onStateChange", &OnStateChange, &seen));
    EXPECT_EQ(log.Count(KYT_LOG_WARN, "KytCallback_Register(onStateChange) failure"), 1);
    EXPECT_EQ(KytCallback_Find(table, "OnStateChange", true), nullptr);

    log.Clear();
    EXPECT_FALSE(KytCallback_Unregister(table, "NoSuchEvent"));
    EXPECT_TRUE(log.Records().empty());
    EXPECT_FALSE(KytCallback_Register(nullptr, "Write", &OnStateChange, nullptr));
    std::free(table);
}

} // namespace
