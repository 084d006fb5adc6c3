// Building and reading trees: constructors, adding, references, lookups,
// the 64-bit integer reader and the type predicates.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <string>

#include "cjson_test_util.h"

using cjson_test::printed;
using cjson_test::Tree;

namespace {

TEST(CjsonTree, LongLongKeepsAll64Bits) {
    Tree object(cJSON_CreateObject());
    cJSON* ts = cJSON_AddLongLongToObject(object.get(), "ts", LLONG_MAX);
    ASSERT_TRUE(ts);
    // The test expects numbertype 2 on a long-long node. valuedouble holds LLONG_MAX rounded to
    // the nearest double, 2^63, and valueint saturates at INT_MAX.
    EXPECT_EQ(ts->numbertype, 2);
    EXPECT_EQ(ts->valuedouble, 9223372036854775808.0);
    EXPECT_EQ(ts->valueint, INT_MAX);
    // Printing uses the 64-bit value, not the rounded double, so the text ends in 7 and not 8.
    EXPECT_EQ(printed(ts, false), "9223372036854775807");
    long long out = 0;
    // "TS" differs in case from the stored "ts", so the reader is expected to match keys
    // case-insensitively; 0 is its success result.
    EXPECT_EQ(cJSON_Get_LongLong(object.get(), "TS", &out), 0);
    EXPECT_EQ(out, LLONG_MAX);
}

TEST(CjsonTree, GetLongLongOnlyReadsIntegerNodes) {
    Tree object(cJSON_Parse("{\"frac\":2.5,\"int\":-12,\"text\":\"7\"}"));
    ASSERT_TRUE(object);
    // A whole number added this way is still a double node, so it is refused just as 2.5 is.
    cJSON_AddNumberToObject(object.get(), "double", 4);
    const struct {
        const char* key;
        int result;
        long long out;
    } cases[] = {
        {"frac", -1, 99},
        {"double", -1, 99},
        {"text", -1, 99},
        {"missing", -1, 99},
        {"INT", 0, -12},
    };
    // Every refused case must leave out at 99, so the reader writes out only on success.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        long long out = 99;
        EXPECT_EQ(cJSON_Get_LongLong(object.get(), c.key, &out), c.result);
        EXPECT_EQ(out, c.out);
    }
    // A null out pointer and a null object each give -1.
    EXPECT_EQ(cJSON_Get_LongLong(object.get(), "int", nullptr), -1);
    EXPECT_EQ(cJSON_Get_LongLong(nullptr, "int", nullptr), -1);
}

TEST(CjsonTree, NumbersClampTheirIntValue) {
    const struct {
        double value;
        int valueint;
    } cases[] = {
        {2147483647.0, INT_MAX}, {3e10, INT_MAX},        {-2147483648.0, INT_MIN},
        {-3e10, INT_MIN},        {-3.9, -3},             {2147483646.9, 2147483646},
        {HUGE_VAL, INT_MAX},     {-HUGE_VAL, INT_MIN},   {NAN, 0},
    };
    // The expected valueint saturates at the int limits, including the infinities, truncates
    // toward zero (-3.9 gives -3, 2147483646.9 gives 2147483646) and is 0 for NaN; double nodes
    // keep numbertype and valuelonglong at 0.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        Tree number(cJSON_CreateNumber(c.value));
        EXPECT_EQ(number->valueint, c.valueint);
        EXPECT_EQ(number->numbertype, 0);
        EXPECT_EQ(number->valuelonglong, 0);
    }
}

TEST(CjsonTree, Lookups) {
    // "pid" appears twice; every lookup that finds it is expected to return the first member,
    // first_pid.
    Tree object(cJSON_Parse("{\"pid\":1,\"Name\":\"a\",\"pid\":2}"));
    ASSERT_TRUE(object);
    const cJSON* first_pid = object->child;
    const struct {
        const char* key;
        const cJSON* insensitive;
        const cJSON* sensitive;
    } cases[] = {
        {"pid", first_pid, first_pid},
        {"PID", first_pid, nullptr},
        {"name", first_pid->next, nullptr},
        {"Name", first_pid->next, first_pid->next},
        {"pi", nullptr, nullptr},
        {"pidx", nullptr, nullptr},
        {"", nullptr, nullptr},
    };
    // The insensitive lookup maps "PID" and "name" to members while the sensitive one needs the
    // exact spelling. The prefix "pi", the longer "pidx" and the empty key match nothing, and
    // HasObjectItem follows the insensitive result.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(cJSON_GetObjectItem(object.get(), c.key), c.insensitive);
        EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(object.get(), c.key), c.sensitive);
        EXPECT_EQ(cJSON_HasObjectItem(object.get(), c.key), c.insensitive != nullptr);
    }
    // A null key or a null object gives null.
    EXPECT_EQ(cJSON_GetObjectItem(object.get(), nullptr), nullptr);
    EXPECT_EQ(cJSON_GetObjectItem(nullptr, "pid"), nullptr);
}

TEST(CjsonTree, KeylessMemberEndsOnlyTheCaseSensitiveLookup) {
    Tree object(cJSON_CreateObject());
    // Adding through the array call puts a member whose string is null into the object.
    cJSON_AddItemToArray(object.get(), cJSON_CreateNull());  // a member without a key
    cJSON* b = cJSON_AddTrueToObject(object.get(), "b");
    // The insensitive lookup steps past the keyless member and finds "b", while the case-sensitive
    // one stops at it and returns null.
    EXPECT_EQ(cJSON_GetObjectItem(object.get(), "b"), b);
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(object.get(), "b"), nullptr);
}

TEST(CjsonTree, AppendingKeepsTheLastChildReachable) {
    Tree array(cJSON_CreateArray());
    cJSON* nodes[3] = {cJSON_CreateNumber(1), cJSON_CreateNumber(2), cJSON_CreateNumber(3)};
    for (cJSON* node : nodes) ASSERT_TRUE(cJSON_AddItemToArray(array.get(), node));
    EXPECT_EQ(array->child, nodes[0]);
    // The head's prev points at the last child, so the tail is reached from the head in one step,
    // and the last child's next is null, so forward walks end.
    EXPECT_EQ(nodes[0]->prev, nodes[2]);
    EXPECT_EQ(nodes[1]->prev, nodes[0]);
    EXPECT_EQ(nodes[2]->prev, nodes[1]);
    EXPECT_EQ(nodes[2]->next, nullptr);
    EXPECT_EQ(cJSON_GetArraySize(array.get()), 3);
    EXPECT_EQ(cJSON_GetArrayItem(array.get(), 2), nodes[2]);
    // Index 3, one past the end, and -1 both give null, and a null array counts as size 0.
    EXPECT_EQ(cJSON_GetArrayItem(array.get(), 3), nullptr);
    EXPECT_EQ(cJSON_GetArrayItem(array.get(), -1), nullptr);
    EXPECT_EQ(cJSON_GetArraySize(nullptr), 0);
}

// Each refused add returns false and leaves the array childless and the node keyless, so the node
// still belongs to its own Tree and is freed once.
TEST(CjsonTree, RefusedAddsLeaveTheNodeWithTheCaller) {
    Tree array(cJSON_CreateArray());
    Tree node(cJSON_CreateNull());
    // Adding an array to itself is refused, as is adding it under a key at 257.
    EXPECT_FALSE(cJSON_AddItemToArray(array.get(), array.get()));
    EXPECT_FALSE(cJSON_AddItemToArray(nullptr, node.get()));
    EXPECT_FALSE(cJSON_AddItemToArray(array.get(), nullptr));
    EXPECT_FALSE(cJSON_AddItemToObject(array.get(), nullptr, node.get()));
    EXPECT_FALSE(cJSON_AddItemToObject(array.get(), "k", array.get()));
    EXPECT_FALSE(cJSON_AddItemToObjectCS(nullptr, "k", node.get()));
    EXPECT_EQ(array->child, nullptr);
    EXPECT_EQ(node->string, nullptr);
}

TEST(CjsonTree, ReferencesShareAndAreNotFreed) {
    Tree target(cJSON_Parse("{\"k\":[1,\"two\"]}"));
    ASSERT_TRUE(target);
    Tree array(cJSON_CreateArray());
    // The reference node points at target without taking it over.
    ASSERT_TRUE(cJSON_AddItemReferenceToArray(array.get(), target.get()));
    // A null item is refused with 0.
    ASSERT_TRUE(cJSON_AddItemReferenceToObject(target->child, "bad", nullptr) == 0);
    Tree holder(cJSON_CreateObject());
    ASSERT_TRUE(cJSON_AddItemReferenceToObject(holder.get(), "ref", target->child));
    EXPECT_EQ(printed(array.get(), false), "[{\"k\":[1,\"two\"]}]");
    EXPECT_EQ(printed(holder.get(), false), "{\"ref\":[1,\"two\"]}");
    // The reference node carries cJSON_FlagReference in type, yet cJSON_IsObject still reports an
    // object.
    EXPECT_TRUE(array->child->type & cJSON_FlagReference);
    EXPECT_TRUE(cJSON_IsObject(array->child));
    // Freeing the holders while target still lives checks that deleting a reference does not
    // release what it points to.
    array.reset();
    holder.reset();
    // The target is intact after its references are gone.
    EXPECT_EQ(printed(target.get(), false), "{\"k\":[1,\"two\"]}");

    char text[] = "borrowed";
    Tree reference(cJSON_CreateStringReference(text));
    // A string reference hands back the caller's own buffer, the same pointer, not a copy.
    EXPECT_EQ(cJSON_GetStringValue(reference.get()), text);
    Tree object_ref(cJSON_CreateObjectReference(target->child));
    Tree array_ref(cJSON_CreateArrayReference(target->child->child));
    EXPECT_EQ(printed(object_ref.get(), false), "{\"k\":[1,\"two\"]}");
    EXPECT_EQ(printed(array_ref.get(), false), "[1,\"two\"]");
}

TEST(CjsonTree, ConstantKeysAreBorrowed) {
    char key[] = "borrowed";
    {
        Tree object(cJSON_CreateObject());
        cJSON* item = cJSON_CreateTrue();
        // The CS variant stores the key pointer itself: item->string equals key and
        // cJSON_FlagConstKey is set.
        ASSERT_TRUE(cJSON_AddItemToObjectCS(object.get(), key, item));
        EXPECT_EQ(item->string, key);
        EXPECT_TRUE(item->type & cJSON_FlagConstKey);
        EXPECT_TRUE(cJSON_IsTrue(item));
    }
    // The borrowed key is still readable and unchanged after its object is freed at the closing
    // brace.
    EXPECT_STREQ(key, "borrowed");

    // Adding the same node again under a copied key drops the borrowed flag.
    Tree first(cJSON_CreateObject());
    cJSON* item = cJSON_CreateNull();
    ASSERT_TRUE(cJSON_AddItemToObjectCS(first.get(), key, item));
    // Detaching first leaves item with no parent before it is added to second.
    cJSON_DetachItemViaPointer(first.get(), item);
    Tree second(cJSON_CreateObject());
    ASSERT_TRUE(cJSON_AddItemToObject(second.get(), "copied", item));
    // Re-adding with cJSON_AddItemToObject gives the node its own copy of the key and clears the
    // flag.
    EXPECT_FALSE(item->type & cJSON_FlagConstKey);
    EXPECT_STREQ(item->string, "copied");
}

TEST(CjsonTree, ArrayConstructors) {
    const int ints[] = {1, -2, 3};
    const float floats[] = {0.5f, -1.5f};
    const double doubles[] = {0.25, 1e300};
    const char* strings[] = {"a", "b\"c"};
    const char* with_null[] = {"a", nullptr, "c"};
    const struct {
        const char* name;
        cJSON* array;
        const char* text;  // "<none>" when the constructor fails
    } cases[] = {
        {"ints", cJSON_CreateIntArray(ints, 3), "[1,-2,3]"},
        {"no ints", cJSON_CreateIntArray(ints, 0), "[]"},
        {"negative count", cJSON_CreateIntArray(ints, -1), "<none>"},
        {"null source", cJSON_CreateIntArray(nullptr, 1), "<none>"},
        {"floats", cJSON_CreateFloatArray(floats, 2), "[0.5,-1.5]"},
        {"doubles", cJSON_CreateDoubleArray(doubles, 2), "[0.25,1.0000000000000001e+300]"},
        {"strings", cJSON_CreateStringArray(strings, 2), "[\"a\",\"b\\\"c\"]"},
        {"null string", cJSON_CreateStringArray(with_null, 3), "<none>"},
    };
    // The constructors run while cases is built, so failures show up here as null; each non-null
    // array is taken over by a Tree.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Tree array(c.array);
        if (!array) {
            EXPECT_STREQ(c.text, "<none>");
            continue;
        }
        // The expected text for 1e300 carries 17 significant digits, the form that reads back as
        // the same double.
        EXPECT_EQ(printed(array.get(), false), c.text);
        EXPECT_TRUE(cjson_test::links_sound(array.get()));
    }
}

TEST(CjsonTree, CreateAndAddInOneStep) {
    Tree object(cJSON_CreateObject());
    ASSERT_TRUE(cJSON_AddNullToObject(object.get(), "n"));
    ASSERT_TRUE(cJSON_AddTrueToObject(object.get(), "t"));
    ASSERT_TRUE(cJSON_AddFalseToObject(object.get(), "f"));
    // Any nonzero value, 7 here, prints as true.
    ASSERT_TRUE(cJSON_AddBoolToObject(object.get(), "b", 7));
    ASSERT_TRUE(cJSON_AddNumberToObject(object.get(), "d", -0.5));
    ASSERT_TRUE(cJSON_AddLongLongToObject(object.get(), "i", -5));
    ASSERT_TRUE(cJSON_AddStringToObject(object.get(), "s", "x"));
    ASSERT_TRUE(cJSON_AddRawToObject(object.get(), "r", "{}"));
    ASSERT_TRUE(cJSON_AddObjectToObject(object.get(), "o"));
    ASSERT_TRUE(cJSON_AddArrayToObject(object.get(), "a"));
    EXPECT_EQ(printed(object.get(), false),
              "{\"n\":null,\"t\":true,\"f\":false,\"b\":true,\"d\":-0.5,\"i\":-5,\"s\":\"x\","
              "\"r\":{},\"o\":{},\"a\":[]}");

    // A null string or raw value, a null key and a null object each give null.
    EXPECT_EQ(cJSON_AddStringToObject(object.get(), "null", nullptr), nullptr);
    EXPECT_EQ(cJSON_AddRawToObject(object.get(), "null", nullptr), nullptr);
    EXPECT_EQ(cJSON_AddTrueToObject(object.get(), nullptr), nullptr);
    EXPECT_EQ(cJSON_AddTrueToObject(nullptr, "t"), nullptr);
    // The refused adds appended nothing, so the ten members from above remain.
    EXPECT_EQ(cJSON_GetArraySize(object.get()), 10);
}

TEST(CjsonTree, TypePredicates) {
    using Predicate = cJSON_bool (*)(const cJSON*);
    // The order here fixes which character of each truths string belongs to which predicate.
    const Predicate predicates[] = {cJSON_IsInvalid, cJSON_IsFalse,  cJSON_IsTrue,
                                    cJSON_IsBool,    cJSON_IsNull,   cJSON_IsNumber,
                                    cJSON_IsString,  cJSON_IsArray,  cJSON_IsObject,
                                    cJSON_IsRaw};
    const struct {
        int type;
        const char* truths;  // one character per predicate above
    } cases[] = {
        {cJSON_TypeInvalid, "1000000000"},
        {cJSON_TypeFalse, "0101000000"},
        {cJSON_TypeTrue, "0011000000"},
        {cJSON_TypeNull, "0000100000"},
        {cJSON_TypeNumber, "0000010000"},
        {cJSON_TypeString | cJSON_FlagReference, "0000001000"},
        {cJSON_TypeArray, "0000000100"},
        {cJSON_TypeObject | cJSON_FlagConstKey, "0000000010"},
        {cJSON_TypeRaw, "0000000001"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        // A zeroed stack node with only type set lets the predicates run without building nodes;
        // the reference and const-key flags ORed into two rows must not change the results.
        cJSON node;
        std::memset(&node, 0, sizeof(node));
        node.type = c.type;
        for (size_t i = 0; i < 10; ++i) {
            EXPECT_EQ(predicates[i](&node), c.truths[i] == '1') << "predicate " << i;
            // Every predicate gives 0 for null.
            EXPECT_EQ(predicates[i](nullptr), 0);
        }
    }
}

TEST(CjsonTree, ValueGetters) {
    Tree tree(cJSON_Parse("[\"s\",1.5,true]"));
    ASSERT_TRUE(tree);
    const cJSON* s = tree->child;
    EXPECT_STREQ(cJSON_GetStringValue(s), "s");
    // Non-string nodes and null give a null string, and non-number nodes and null give NaN.
    EXPECT_EQ(cJSON_GetStringValue(s->next), nullptr);
    EXPECT_EQ(cJSON_GetStringValue(nullptr), nullptr);
    EXPECT_EQ(cJSON_GetNumberValue(s->next), 1.5);
    EXPECT_TRUE(std::isnan(cJSON_GetNumberValue(s)));
    EXPECT_TRUE(std::isnan(cJSON_GetNumberValue(nullptr)));
}

TEST(CjsonTree, VersionText) {
    EXPECT_STREQ(cJSON_Version(), "1.7.15");
    // A block from cJSON_malloc is released with the matching cJSON_free.
    void* block = cJSON_malloc(16);
    ASSERT_NE(block, nullptr);
    cJSON_free(block);
}

}  // namespace
