// Editing trees in place, duplicating and comparing them.
#include <gtest/gtest.h>

#include <string>

#include "cjson_test_util.h"

using cjson_test::links_sound;
using cjson_test::printed;
using cjson_test::Tree;

namespace {

// A one-element list keeps its only child as that child's own prev. Detaching clears both prev and
// the parent's child, and re-adding restores the self link.
TEST(CjsonEdit, DetachKeepsTheListSound) {
    Tree array(cJSON_CreateArray());
    cJSON* only = cJSON_CreateNumber(1);
    cJSON_AddItemToArray(array.get(), only);
    EXPECT_EQ(cJSON_DetachItemViaPointer(array.get(), only), only);
    EXPECT_EQ(array->child, nullptr);
    EXPECT_EQ(only->prev, nullptr);
    cJSON_AddItemToArray(array.get(), only);
    EXPECT_EQ(array->child, only);
    EXPECT_EQ(only->prev, only);

    cJSON* second = cJSON_CreateNumber(2);
    cJSON* third = cJSON_CreateNumber(3);
    cJSON_AddItemToArray(array.get(), second);
    cJSON_AddItemToArray(array.get(), third);
    // Detaching the last of three moves the head's prev to the new last node, second.
    Tree last(cJSON_DetachItemFromArray(array.get(), 2));
    EXPECT_EQ(last.get(), third);
    EXPECT_EQ(only->prev, second);
    EXPECT_TRUE(links_sound(array.get()));

    // With the head gone, second is both first and last, so it becomes its own prev; the detached
    // node's next is cleared.
    Tree first(cJSON_DetachItemFromArray(array.get(), 0));
    EXPECT_EQ(first.get(), only);
    EXPECT_EQ(array->child, second);
    EXPECT_EQ(second->prev, second);
    EXPECT_EQ(first->next, nullptr);
    // An index past the end, a negative index and a null parent each detach nothing and return
    // null.
    EXPECT_EQ(cJSON_DetachItemFromArray(array.get(), 5), nullptr);
    EXPECT_EQ(cJSON_DetachItemFromArray(array.get(), -1), nullptr);
    EXPECT_EQ(cJSON_DetachItemViaPointer(nullptr, second), nullptr);
    // A node that is in no list cannot be detached.
    EXPECT_EQ(cJSON_DetachItemViaPointer(array.get(), first.get()), nullptr);
}

TEST(CjsonEdit, DetachAndDeleteByKey) {
    // Keys B and b both exist. The case-sensitive detach takes b (value 4), and the
    // case-insensitive detach of b then finds B.
    Tree object(cJSON_Parse("{\"a\":1,\"B\":2,\"c\":3,\"b\":4}"));
    ASSERT_TRUE(object);
    Tree b(cJSON_DetachItemFromObjectCaseSensitive(object.get(), "b"));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->valuelonglong, 4);
    Tree big_b(cJSON_DetachItemFromObject(object.get(), "b"));
    ASSERT_TRUE(big_b);
    EXPECT_STREQ(big_b->string, "B");
    EXPECT_EQ(cJSON_DetachItemFromObject(object.get(), "zz"), nullptr);
    // A case-insensitive delete of A removes a, and a case-sensitive delete of C matches nothing,
    // leaving only c.
    cJSON_DeleteItemFromObject(object.get(), "A");
    cJSON_DeleteItemFromObjectCaseSensitive(object.get(), "C");
    EXPECT_EQ(printed(object.get(), false), "{\"c\":3}");
    cJSON_DeleteItemFromObjectCaseSensitive(object.get(), "c");
    // Deleting by index also applies to an object; once c is gone it is empty, so index 0 removes
    // nothing.
    cJSON_DeleteItemFromArray(object.get(), 0);
    EXPECT_EQ(printed(object.get(), false), "{}");

    Tree array(cJSON_Parse("[1,2,3]"));
    cJSON_DeleteItemFromArray(array.get(), 1);
    // Index 7 is out of range and ignored, so only the middle element from the line before is
    // gone.
    cJSON_DeleteItemFromArray(array.get(), 7);
    EXPECT_EQ(printed(array.get(), false), "[1,3]");
    EXPECT_TRUE(links_sound(array.get()));
}

struct InsertCase {
    const char* start;
    int index;
    const char* result;
};

TEST(CjsonEdit, Insert) {
    // An index equal to the length or beyond it appends, so 40 on [1,2,3] gives [1,2,3,9], and
    // index 0 on [] inserts the first element.
    const InsertCase cases[] = {
        {"[]", 0, "[9]"},      {"[1,2,3]", 0, "[9,1,2,3]"}, {"[1,2,3]", 1, "[1,9,2,3]"},
        {"[1,2,3]", 2, "[1,2,9,3]"}, {"[1,2,3]", 3, "[1,2,3,9]"}, {"[1,2,3]", 40, "[1,2,3,9]"},
    };
    for (const InsertCase& c : cases) {
        SCOPED_TRACE(std::string(c.start) + " at " + std::to_string(c.index));
        Tree array(cJSON_Parse(c.start));
        ASSERT_TRUE(cJSON_InsertItemInArray(array.get(), c.index, cJSON_CreateNumber(9)));
        EXPECT_EQ(printed(array.get(), false), c.result);
        EXPECT_TRUE(links_sound(array.get()));
    }
    Tree array(cJSON_Parse("[1]"));
    Tree refused(cJSON_CreateNull());
    // A negative index, a null item or a null array returns false and leaves the array unchanged.
    // refused is not taken, so its Tree still frees it.
    EXPECT_FALSE(cJSON_InsertItemInArray(array.get(), -1, refused.get()));
    EXPECT_FALSE(cJSON_InsertItemInArray(array.get(), 0, nullptr));
    EXPECT_FALSE(cJSON_InsertItemInArray(nullptr, 0, refused.get()));
    EXPECT_EQ(printed(array.get(), false), "[1]");
}

struct ReplaceCase {
    const char* start;
    int index;
    bool replaced;
    const char* result;
};

TEST(CjsonEdit, ReplaceInArray) {
    // Unlike insert, replace refuses an index equal to the length (3 on [1,2,3]) and any index on
    // an empty array.
    const ReplaceCase cases[] = {
        {"[1]", 0, true, "[9]"},
        {"[1,2,3]", 0, true, "[9,2,3]"},
        {"[1,2,3]", 1, true, "[1,9,3]"},
        {"[1,2,3]", 2, true, "[1,2,9]"},
        {"[1,2,3]", 3, false, "[1,2,3]"},
        {"[1,2,3]", -1, false, "[1,2,3]"},
        {"[]", 0, false, "[]"},
    };
    for (const ReplaceCase& c : cases) {
        SCOPED_TRACE(std::string(c.start) + " at " + std::to_string(c.index));
        Tree array(cJSON_Parse(c.start));
        cJSON* nine = cJSON_CreateNumber(9);
        EXPECT_EQ(cJSON_ReplaceItemInArray(array.get(), c.index, nine), c.replaced);
        // A failed replace does not take nine, so it is freed here.
        if (!c.replaced) cJSON_Delete(nine);
        EXPECT_EQ(printed(array.get(), false), c.result);
        EXPECT_TRUE(links_sound(array.get()));
    }
}

TEST(CjsonEdit, ReplaceViaPointer) {
    Tree array(cJSON_Parse("[1]"));
    cJSON* replacement = cJSON_CreateTrue();
    // Replacing the sole child makes the replacement its own prev, as in any one-element list.
    ASSERT_TRUE(cJSON_ReplaceItemViaPointer(array.get(), array->child, replacement));
    EXPECT_EQ(array->child, replacement);
    EXPECT_EQ(replacement->prev, replacement);
    // Replacing a node with itself reports success; a null replacement or a null parent is
    // refused.
    EXPECT_TRUE(cJSON_ReplaceItemViaPointer(array.get(), replacement, replacement));
    EXPECT_FALSE(cJSON_ReplaceItemViaPointer(array.get(), replacement, nullptr));
    EXPECT_FALSE(cJSON_ReplaceItemViaPointer(nullptr, replacement, replacement));
}

TEST(CjsonEdit, ReplaceInObject) {
    Tree object(cJSON_Parse("{\"a\":1,\"B\":2}"));
    char borrowed[] = "old";
    Tree holder(cJSON_CreateObject());
    cJSON* item = cJSON_CreateString("new");
    cJSON_AddItemToObjectCS(holder.get(), borrowed, item);
    // item still carries the borrowed key and the const-key flag after the detach, which is what
    // the replace below must undo.
    cJSON_DetachItemViaPointer(holder.get(), item);
    // B matches b case-insensitively. item takes the key b without the const-key flag, and the
    // borrowed buffer is left as it was.
    ASSERT_TRUE(cJSON_ReplaceItemInObject(object.get(), "b", item));
    EXPECT_STREQ(item->string, "b");
    EXPECT_FALSE(item->type & cJSON_FlagConstKey);
    EXPECT_STREQ(borrowed, "old");
    EXPECT_EQ(printed(object.get(), false), "{\"a\":1,\"b\":\"new\"}");

    Tree stray(cJSON_CreateNull());
    // Even a failed replace sets stray's key to the asked key (A, then missing); stray is not
    // taken, so its Tree frees it.
    EXPECT_FALSE(cJSON_ReplaceItemInObjectCaseSensitive(object.get(), "A", stray.get()));
    EXPECT_STREQ(stray->string, "A");
    EXPECT_FALSE(cJSON_ReplaceItemInObject(object.get(), "missing", stray.get()));
    EXPECT_STREQ(stray->string, "missing");
    EXPECT_FALSE(cJSON_ReplaceItemInObject(object.get(), nullptr, stray.get()));
    // The case-sensitive key a matches, and false takes a's place at the front.
    EXPECT_TRUE(cJSON_ReplaceItemInObjectCaseSensitive(object.get(), "a", cJSON_CreateFalse()));
    EXPECT_EQ(printed(object.get(), false), "{\"a\":false,\"b\":\"new\"}");
}

TEST(CjsonEdit, SetValuestring) {
    Tree string(cJSON_CreateString("medium"));
    char* before = string->valuestring;
    // A shorter text keeps the same buffer, so the old pointer comes back; for the longer text
    // only a non-null return and the content are checked.
    EXPECT_EQ(cJSON_SetValuestring(string.get(), "short"), before);
    EXPECT_STREQ(string->valuestring, "short");
    char* longer = cJSON_SetValuestring(string.get(), "a much longer text");
    ASSERT_TRUE(longer);
    EXPECT_STREQ(string->valuestring, "a much longer text");
    // Passing the node's own valuestring returns that same pointer.
    EXPECT_EQ(cJSON_SetValuestring(string.get(), string->valuestring), string->valuestring);

    Tree reference(cJSON_CreateStringReference("fixed"));
    // A string reference, a number, a raw node, a null text and a null node each get null back.
    EXPECT_EQ(cJSON_SetValuestring(reference.get(), "x"), nullptr);
    Tree number(cJSON_CreateNumber(1));
    EXPECT_EQ(cJSON_SetValuestring(number.get(), "x"), nullptr);
    Tree raw(cJSON_CreateRaw("[]"));
    EXPECT_EQ(cJSON_SetValuestring(raw.get(), "x"), nullptr);
    EXPECT_EQ(cJSON_SetValuestring(string.get(), nullptr), nullptr);
    EXPECT_EQ(cJSON_SetValuestring(nullptr, "x"), nullptr);
}

TEST(CjsonEdit, SetNumberHelperPrintsTheNewValue) {
    // The 19-digit integer is replaced by 2.5. valueint truncates to 2, and the print shows the
    // new double rather than the old exact integer.
    Tree number(cJSON_Parse("1700000000123456789"));
    EXPECT_EQ(cJSON_SetNumberHelper(number.get(), 2.5), 2.5);
    EXPECT_EQ(number->valueint, 2);
    EXPECT_EQ(printed(number.get(), false), "2.5");
    long long unused = 0;
    Tree object(cJSON_Parse("{\"n\":5}"));
    cJSON_SetNumberHelper(object->child, 1e10);
    // 1e10 is beyond int range, so valueint is clamped to 2147483647. cJSON_Get_LongLong on n is
    // expected to return -1, while the print shows 10000000000.
    EXPECT_EQ(object->child->valueint, 2147483647);
    EXPECT_EQ(cJSON_Get_LongLong(object.get(), "n", &unused), -1);
    EXPECT_EQ(printed(object.get(), false), "{\"n\":10000000000}");
}

TEST(CjsonEdit, DuplicateKeepsExactIntegers) {
    // 9007199254740993 is 2^53+1, which a double cannot hold. The deep copy must print it exactly
    // and pass Numbers::exact, which compares numbertype, valuelonglong and the double's bits.
    Tree tree(cJSON_Parse("{\"ts\":9007199254740993,\"l\":[1,{\"x\":\"y\"}]}"));
    Tree copy(cJSON_Duplicate(tree.get(), 1));
    ASSERT_TRUE(copy);
    EXPECT_EQ(printed(copy.get(), false), "{\"ts\":9007199254740993,\"l\":[1,{\"x\":\"y\"}]}");
    EXPECT_TRUE(cjson_test::same_tree(tree.get(), copy.get(), cjson_test::Numbers::exact));

    // With recursion 0 only the top node is copied, so the object comes back without children.
    Tree shallow(cJSON_Duplicate(tree.get(), 0));
    ASSERT_TRUE(shallow);
    EXPECT_EQ(shallow->child, nullptr);
    EXPECT_EQ(printed(shallow.get(), false), "{}");
    EXPECT_EQ(cJSON_Duplicate(nullptr, 1), nullptr);
}

TEST(CjsonEdit, DuplicateOfAReferenceOwnsItsCopies) {
    Tree target(cJSON_Parse("[\"text\",[1]]"));
    Tree reference(cJSON_CreateArrayReference(target->child));
    Tree string_ref(cJSON_CreateStringReference(target->child->valuestring));
    Tree copy(cJSON_Duplicate(reference.get(), 1));
    Tree string_copy(cJSON_Duplicate(string_ref.get(), 1));
    ASSERT_TRUE(copy && string_copy);
    // Copies of references lose the reference flag. After the references and their target are
    // freed, the copies still print, so they hold their own storage.
    EXPECT_FALSE(copy->type & cJSON_FlagReference);
    EXPECT_FALSE(string_copy->type & cJSON_FlagReference);
    string_ref.reset();
    reference.reset();
    target.reset();
    // Everything the references shared is gone; the copies still print.
    EXPECT_EQ(printed(copy.get(), false), "[\"text\",[1]]");
    EXPECT_EQ(printed(string_copy.get(), false), "\"text\"");
}

TEST(CjsonEdit, DuplicateSharesABorrowedKey) {
    static const char key[] = "const";
    Tree object(cJSON_CreateObject());
    cJSON_AddItemToObjectCS(object.get(), key, cJSON_CreateNumber(1));
    Tree copy(cJSON_Duplicate(object.get(), 1));
    // The borrowed key is not copied: the duplicate's child points at the same array and keeps
    // cJSON_FlagConstKey.
    EXPECT_EQ(copy->child->string, key);
    EXPECT_TRUE(copy->child->type & cJSON_FlagConstKey);
}

struct CompareCase {
    const char* a;
    const char* b;
    bool case_insensitive_equal;
    bool case_sensitive_equal;
};

TEST(CjsonEdit, Compare) {
    // Numbers compare by double value with a small allowance. 2^53 and 2^53+1 are equal, 0.1 and
    // the next double are equal, but 0.1000000000000001 is too far. 1e400 and 2e400 both overflow
    // and match, but opposite signs do not. Objects ignore key order and duplicates, while arrays
    // compare in order.
    const CompareCase cases[] = {
        {"9007199254740992", "9007199254740993", true, true},
        {"1", "1.0", true, true},
        {"0.1", "0.1000000000000001", false, false},
        {"0.1", "0.10000000000000002", true, true},  // one step of the double apart
        {"1e400", "2e400", true, true},
        {"-1e400", "1e400", false, false},
        {"{\"a\":1,\"a\":1}", "{\"a\":1}", true, true},
        {"{\"a\":1,\"b\":2}", "{\"b\":2,\"a\":1}", true, true},
        {"{\"A\":1}", "{\"a\":1}", true, false},
        {"{\"a\":1}", "{\"a\":1,\"b\":2}", false, false},
        {"[1,2]", "[1,2]", true, true},
        {"[1,2]", "[2,1]", false, false},
        {"[1,2]", "[1,2,3]", false, false},
        {"[]", "{}", false, false},
        {"\"x\"", "\"x\"", true, true},
        {"\"x\"", "\"X\"", false, false},
        {"true", "false", false, false},
        {"null", "null", true, true},
        {"[{\"k\":[null,\"v\"]}]", "[{\"K\":[null,\"v\"]}]", true, false},
    };
    for (const CompareCase& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        Tree a(cJSON_Parse(c.a));
        Tree b(cJSON_Parse(c.b));
        ASSERT_TRUE(a && b);
        EXPECT_EQ(cJSON_Compare(a.get(), b.get(), 0), c.case_insensitive_equal);
        EXPECT_EQ(cJSON_Compare(a.get(), b.get(), 1), c.case_sensitive_equal);
        // The reversed call catches a check that only walks one side's keys, as in the row where b
        // has an extra key.
        EXPECT_EQ(cJSON_Compare(b.get(), a.get(), 1), c.case_sensitive_equal);
    }
}

TEST(CjsonEdit, CompareRejectsNullAndInvalidNodes) {
    Tree node(cJSON_CreateNull());
    EXPECT_FALSE(cJSON_Compare(node.get(), nullptr, 1));
    EXPECT_FALSE(cJSON_Compare(nullptr, node.get(), 1));
    // A node of type cJSON_TypeInvalid is unequal even to itself. Raw nodes with equal text are
    // equal, but two string references to null are not.
    node->type = cJSON_TypeInvalid;
    EXPECT_FALSE(cJSON_Compare(node.get(), node.get(), 1));
    Tree raw_a(cJSON_CreateRaw("[1]"));
    Tree raw_b(cJSON_CreateRaw("[1]"));
    EXPECT_TRUE(cJSON_Compare(raw_a.get(), raw_b.get(), 1));
    Tree missing(cJSON_CreateStringReference(nullptr));
    Tree missing_too(cJSON_CreateStringReference(nullptr));
    EXPECT_FALSE(cJSON_Compare(missing.get(), missing_too.get(), 1));
}

}  // namespace
