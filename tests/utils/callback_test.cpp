/*
 * Checks callback tables: arrays of named entries, ended by a null name, that are copied from a
 * template and then filled by registering a function with its context under a name. A function
 * carries a tag for its type, which is compared with the type the entry declares at registration
 * and with the type the caller uses at the call. On a mismatch the function is not reached and the
 * caller gets its default answer. Widget uses a template without declared types, Gadget one with
 * them, and typed names move the check to compile time.
 */
#include "utils/callback.h"
#include "utils/callback_name.h"

#include "support/log_capture.h"
#include "utils/log.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// These entries declare no type, so a function of any type can be registered in them.
const KytCallback kTemplate[] = {
    {"OnEnable", nullptr, nullptr}, {"OnRequest", nullptr, nullptr},     {"OnFailure", nullptr, nullptr},
    {"Write", nullptr, nullptr},    {"OnStateChange", nullptr, nullptr}, {nullptr, nullptr, nullptr},
};

struct Widget {
    // Five entries and the terminator: Init copies the whole template, so the array must be at
    // least as long.
    KytCallback callbacks[6];
    int state = 0;
};

// Packs both arguments into one number, so 2 and 3 give 23 and swapped arguments would show. The
// result 7 differs from the default answers used in the tests.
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
    // The junk name has to be overwritten by the template's terminator, otherwise Count would run
    // past the single element.
    KytCallback one[1] = {{"junk", nullptr, nullptr}};
    KytCallback_Init(one, empty);
    EXPECT_EQ(KytCallback_Count(one), 0u);
    EXPECT_EQ(KytCallback_Count(nullptr), 0u);
}

TEST(Callback, RegisterFindInvokeUnregister)
{
    Widget w;
    KytCallback_Init(w.callbacks, kTemplate);
    // With true the lookup accepts an entry only if a function is registered in it; with false the
    // name alone is enough.
    EXPECT_EQ(KytCallback_Find(w.callbacks, "OnStateChange", true), nullptr);
    EXPECT_NE(KytCallback_Find(w.callbacks, "OnStateChange", false), nullptr);

    int seen = 0;
    ASSERT_TRUE(KytCallback_Register(w.callbacks, "OnStateChange", &OnStateChange, &seen));
    KytCallback* e = KytCallback_Find(w.callbacks, "OnStateChange", true);
    ASSERT_EQ(e, &w.callbacks[4]);
    // -1 is the answer for an entry without a function; here the function's own result comes back.
    // The entry's context goes in as the first argument, ahead of those given here.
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
    // Differs from the entry in the case of its first letter only, which is enough to be unknown.
    // The refusal logs one warning.
    EXPECT_FALSE(KytCallback_Register(table, "onStateChange", &OnStateChange, &seen));
    EXPECT_EQ(log.Count(KYT_LOG_WARN, "KytCallback_Register(onStateChange) failure"), 1);
    EXPECT_EQ(KytCallback_Find(table, "OnStateChange", true), nullptr);

    log.Clear();
    // Unlike a failed registration, unregistering an unknown name logs nothing.
    EXPECT_FALSE(KytCallback_Unregister(table, "NoSuchEvent"));
    EXPECT_TRUE(log.Records().empty());
    EXPECT_FALSE(KytCallback_Register(nullptr, "Write", &OnStateChange, nullptr));
    // The table from KytCallback_New belongs to the caller and is released with free.
    std::free(table);
}

} // namespace

namespace {

// Declared ahead because the function types below take a pointer to it, while the struct itself
// comes later.
struct Gadget;
using GadgetValueFn = int (*)(void* context, Gadget* gadget, int value);
using GadgetNoticeFn = void (*)(void* context, Gadget* gadget, const char* text);

// Indexes into the table, so the order has to match kGadgetTemplate.
enum GadgetCallback { kValue, kNotice };
const KytCallback kGadgetTemplate[] = {
    KytCallback_Declare<GadgetValueFn>("OnValue"),
    KytCallback_Declare<GadgetNoticeFn>("OnNotice"),
    {nullptr, nullptr, nullptr},
};

struct Gadget {
    KytCallback callbacks[3];
    int calls = 0;
};

// The context is the factor. A wrong or lost context therefore changes the result, and `calls`
// shows whether the function ran at all.
int Value(void* context, Gadget* gadget, int value)
{
    ++gadget->calls;
    return value * *static_cast<int*>(context);
}

void Notice(void* context, Gadget* gadget, const char* text)
{
    ++gadget->calls;
    *static_cast<std::string*>(context) = text;
}

// Near misses of GadgetValueFn.
long ValueLong(void*, Gadget*, int)
{
    return 1;
}
int ValueUnsigned(void*, Gadget*, unsigned)
{
    return 1;
}
int ValueConstGadget(void*, const Gadget*, int)
{
    return 1;
}
int ValueExtra(void*, Gadget*, int, int)
{
    return 1;
}
void Erased()
{
}

TEST(Callback, TypeTagsTellFunctionTypesApart)
{
    // A function type and the pointer to it share one tag, while a difference in one parameter
    // gives another.
    EXPECT_EQ(KytCallback_TypeOf<GadgetValueFn>(), KytCallback_TypeOf<int(void*, Gadget*, int)>());
    EXPECT_NE(KytCallback_TypeOf<GadgetValueFn>(), KytCallback_TypeOf<int(void*, Gadget*, unsigned)>());
    EXPECT_NE(KytCallback_TypeOf<GadgetValueFn>(), KytCallback_TypeOf<GadgetNoticeFn>());
    EXPECT_NE(KytCallback_TypeOf<void()>(), KytCallback_TypeOf<void(void*)>());
}

TEST(Callback, AFunctionOfAnotherTypeIsRefusedAtRegistration)
{
    struct Case {
        const char* what;
        // Takes a function of any type together with its tag, which lets one table of cases hold
        // them all.
        KytCallbackFunction function;
    };
    const Case cases[] = {
        {"another result", &ValueLong},        {"another parameter", &ValueUnsigned},
        {"a const object", &ValueConstGadget}, {"one parameter more", &ValueExtra},
        {"an erased function", &Erased},       {"the other entry's type", &Notice},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kyt_test::LogCapture log;
        Gadget g;
        KytCallback_Init(g.callbacks, kGadgetTemplate);
        int factor = 3;
        EXPECT_FALSE(KytCallback_Register(g.callbacks, "OnValue", c.function, &factor));
        EXPECT_EQ(log.Count(KYT_LOG_ERROR, "KytCallback_Register(OnValue) refused"), 1);
        // A refusal stores neither the function nor the context, so a call yields the default
        // answer.
        EXPECT_EQ(g.callbacks[kValue].function, nullptr);
        EXPECT_EQ(g.callbacks[kValue].context, nullptr);
        EXPECT_EQ(KytCallback_Call<GadgetValueFn>(g.callbacks[kValue], -1, &g, 5), -1);

        // A refused registration leaves an earlier one in place.
        ASSERT_TRUE(KytCallback_Register(g.callbacks, "OnValue", &Value, &factor));
        EXPECT_FALSE(KytCallback_Register(g.callbacks, "OnValue", c.function, nullptr));
        // 5 * 3 is 15: the earlier function and its context both survive, although the refused
        // call passed a null context.
        EXPECT_EQ(KytCallback_Call<GadgetValueFn>(g.callbacks[kValue], -1, &g, 5), 15);
        EXPECT_EQ(g.calls, 1);
    }
}

TEST(Callback, ARegisteredCallbackIsCalledWithItsArguments)
{
    Gadget g;
    KytCallback_Init(g.callbacks, kGadgetTemplate);
    int factor = 4;
    std::string text;
    EXPECT_EQ(KytCallback_IndexOf(g.callbacks, "OnValue"), kValue);
    EXPECT_EQ(KytCallback_IndexOf(g.callbacks, "OnNotice"), kNotice);
    ASSERT_TRUE(KytCallback_Register(g.callbacks, "OnValue", &Value, &factor));
    ASSERT_TRUE(KytCallback_Register(g.callbacks, "OnNotice", &Notice, &text));

    const uint8_t small = 7; // converted to the declared parameter
    // 7 * 4 gives 28.
    EXPECT_EQ(KytCallback_Call<GadgetValueFn>(g.callbacks[kValue], -1, &g, small), 28);
    KytCallback_Notify<GadgetNoticeFn>(g.callbacks[kNotice], &g, "hello");
    EXPECT_EQ(text, "hello");
    EXPECT_EQ(g.calls, 2);

    // Handed on to another table with its type: accepted there and called through it.
    Gadget other;
    KytCallback_Init(other.callbacks, kGadgetTemplate);
    // FunctionOf passes the function on with its tag, so the second table can check it. The
    // context does not travel with it and is given again.
    ASSERT_TRUE(KytCallback_Register(other.callbacks, "OnValue", KytCallback_FunctionOf(g.callbacks[kValue]), &factor));
    EXPECT_EQ(KytCallback_Call<GadgetValueFn>(other.callbacks[kValue], -1, &other, 2), 8);
    // As returns the pointer for the exact type and null for another.
    EXPECT_EQ(KytCallback_As<GadgetValueFn>(KytCallback_FunctionOf(g.callbacks[kValue])), &Value);
    EXPECT_EQ(KytCallback_As<GadgetNoticeFn>(KytCallback_FunctionOf(g.callbacks[kValue])), nullptr);
}

TEST(Callback, ACallThroughAnotherTypeDoesNotReachTheFunction)
{
    // An entry that declares no type keeps the type of what was registered, and is only called through it.
    kyt_test::LogCapture log;
    Widget w;
    KytCallback_Init(w.callbacks, kTemplate);
    int seen = 0;
    ASSERT_TRUE(KytCallback_Register(w.callbacks, "OnStateChange", &OnStateChange, &seen));
    // One parameter too few: the function stays uncalled and the default -5 comes back.
    EXPECT_EQ(KytCallback_Call<int (*)(void*, Widget*, int)>(w.callbacks[4], -5, &w, 1), -5);
    // Invoke derives the function type from its arguments, so the spelling of a literal matters:
    // 1u and 2u do not match int parameters.
    EXPECT_EQ(KytCallback_Invoke(w.callbacks[4], -6, &w, 1u, 2u), -6); // deduced as unsigned parameters
    EXPECT_EQ(KytCallback_Get<long (*)(void*, Widget*, int, int)>(w.callbacks[4]), nullptr);
    EXPECT_EQ(seen, 0);
    // One error for each of the three attempts, including Get, which merely asks for the pointer.
    EXPECT_EQ(log.Count(KYT_LOG_ERROR, "callback OnStateChange not called"), 3);
    EXPECT_EQ(KytCallback_Invoke(w.callbacks[4], -1, &w, 1, 2), 7);
    EXPECT_EQ(seen, 12);
}

TEST(Callback, UnregisterEmptiesTheEntryAndANewRegistrationFillsIt)
{
    Gadget g;
    KytCallback_Init(g.callbacks, kGadgetTemplate);
    int factor = 2;
    ASSERT_TRUE(KytCallback_Register(g.callbacks, "OnValue", &Value, &factor));
    EXPECT_TRUE(KytCallback_Unregister(g.callbacks, "OnValue"));
    EXPECT_EQ(g.callbacks[kValue].function, nullptr);
    EXPECT_EQ(KytCallback_Call<GadgetValueFn>(g.callbacks[kValue], -1, &g, 3), -1);

    // A null function of any type empties the entry too.
    ASSERT_TRUE(KytCallback_Register(g.callbacks, "OnValue", &Value, &factor));
    // Counts as a successful registration, and the context passed along is dropped with the
    // function.
    EXPECT_TRUE(KytCallback_Register(g.callbacks, "OnValue", static_cast<KytCallbackFn>(nullptr), &factor));
    EXPECT_EQ(g.callbacks[kValue].function, nullptr);
    EXPECT_EQ(g.callbacks[kValue].context, nullptr);
    EXPECT_EQ(KytCallback_Call<GadgetValueFn>(g.callbacks[kValue], -1, &g, 3), -1);
    EXPECT_EQ(g.calls, 0);

    ASSERT_TRUE(KytCallback_Register(g.callbacks, "OnValue", &Value, &factor));
    // 3 * 2 is 6: an emptied entry keeps its declared type and can be filled again.
    EXPECT_EQ(KytCallback_Call<GadgetValueFn>(g.callbacks[kValue], -1, &g, 3), 6);
}

// Ties the name to a function type, so that declaring the entry and registering in it cannot
// disagree.
constexpr KytCallbackName<GadgetValueFn> kGadgetValue{"OnValue"};

// True if the registration compiles, which allows a rejected type to be tested without breaking
// the build.
template <typename Fn>
concept RegistrableAsValue = requires(KytCallback* table, Fn function) {
    KytCallback_Register(table, kGadgetValue, function, nullptr);
};

// Through a typed name the compiler checks the function's type.
static_assert(RegistrableAsValue<decltype(&Value)>);
static_assert(!RegistrableAsValue<decltype(&ValueLong)>);
static_assert(!RegistrableAsValue<decltype(&ValueUnsigned)>);
static_assert(!RegistrableAsValue<decltype(&ValueConstGadget)>);
static_assert(!RegistrableAsValue<decltype(&ValueExtra)>);
static_assert(!RegistrableAsValue<decltype(&Notice)>);
// The untyped function pointer is rejected here too, since it says nothing about the real
// signature.
static_assert(!RegistrableAsValue<KytCallbackFn>);

TEST(Callback, ATypedNameRegistersAndDeclaresTheEntry)
{
    const KytCallback templ[] = {KytCallback_Declare(kGadgetValue), {nullptr, nullptr, nullptr}};
    EXPECT_STREQ(templ[0].name, "OnValue");
    EXPECT_EQ(templ[0].declared, KytCallback_TypeOf<GadgetValueFn>());
    Gadget g;
    KytCallback_Init(g.callbacks, templ);
    int factor = 5;
    ASSERT_TRUE(KytCallback_Register(g.callbacks, kGadgetValue, &Value, &factor));
    EXPECT_EQ(KytCallback_Call<GadgetValueFn>(g.callbacks[0], -1, &g, 2), 10);
    // A plain nullptr is accepted through a typed name and empties the entry.
    EXPECT_TRUE(KytCallback_Register(g.callbacks, kGadgetValue, nullptr, nullptr));
    EXPECT_EQ(g.callbacks[0].function, nullptr);
}

TEST(Callback, UnknownNamesHaveNoEntry)
{
    kyt_test::LogCapture log;
    Gadget g;
    KytCallback_Init(g.callbacks, kGadgetTemplate);
    // Names must match in full: another case, a trailing space, an empty name and an extra letter
    // are all refused.
    for (const char* name : {"onValue", "OnValue ", "", "OnNoticeX"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(KytCallback_IndexOf(g.callbacks, name), -1);
        EXPECT_FALSE(KytCallback_Register(g.callbacks, name, &Value, nullptr));
        EXPECT_FALSE(KytCallback_Unregister(g.callbacks, name));
    }
    EXPECT_EQ(KytCallback_IndexOf(g.callbacks, nullptr), -1);
    EXPECT_EQ(KytCallback_IndexOf(nullptr, "OnValue"), -1);
    // One warning per name, from Register; IndexOf and Unregister stay silent.
    EXPECT_EQ(log.Count(KYT_LOG_WARN, "failure"), 4);
    EXPECT_EQ(g.callbacks[kValue].function, nullptr);
}

} // namespace
