/* JSON document tree with exact signed 64-bit integers: parser, printer,
 * editing, copying and comparison. Plain C-callable entry points. */
#ifndef VIRER_CJSON_H
#define VIRER_CJSON_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Type values live in the low byte of `type`; flags sit above it. */
#define cJSON_TypeInvalid (0)
/* Each type is one distinct bit from 1 to 128, so all fit the low byte of `type`. Masking with
   0xFF separates a type from the flags; for example, a string node with FlagConstKey holds 16 |
   512 = 528, and its low byte is 16. */
#define cJSON_TypeFalse (1)
#define cJSON_TypeTrue (2)
#define cJSON_TypeNull (4)
#define cJSON_TypeNumber (8)
#define cJSON_TypeString (16)
#define cJSON_TypeArray (32)
#define cJSON_TypeObject (64)
#define cJSON_TypeRaw (128)

/* The flags are bits 8 and 9, above the type byte, so they combine with any type without changing
   it. In cJSON, Reference marks a node whose value it does not own, and ConstKey marks a key it
   does not own. */
#define cJSON_FlagReference (256)
#define cJSON_FlagConstKey (512)

/* Nonzero means true and 0 means false, so C callers need no bool type. */
typedef int cJSON_bool;

/* numbertype: 0 made from a double, 1 parsed from a text with a decimal point
 * (or an exponent form that is no exact integer), 2 exact integer in
 * valuelonglong, which the printer writes instead of valuedouble. */
typedef struct cJSON {
    /* next and prev link a node to its siblings inside the parent array or object. */
    struct cJSON* next;
    struct cJSON* prev;
    /* child points at the first member of an array or object node; the rest follow through next. */
    struct cJSON* child;
    int type;
    /* valuestring holds the text of String and Raw nodes. */
    char* valuestring;
    int valueint;
    /* When numbertype is 2, valuelonglong carries the exact value. valuedouble can hold integers
       exactly only up to 2^53, so 9007199254740993 would lose its last digit. */
    double valuedouble;
    /* string is the node's key when it is a member of an object. */
    char* string;
    int numbertype;
    long long valuelonglong;
} cJSON;

/* Memory from malloc_fn is later returned through free_fn, so the two must be a matching pair. */
typedef struct cJSON_Hooks {
    void* (*malloc_fn)(size_t sz);
    void (*free_fn)(void* ptr);
} cJSON_Hooks;

/* Module and memory */
void cJSON_InitHooks(cJSON_Hooks* hooks);
void* cJSON_malloc(size_t size);
void cJSON_free(void* object);
/* Frees the node with everything below it and its siblings after it. */
void cJSON_Delete(cJSON* item);
const char* cJSON_Version(void);

/* Parsing */
cJSON* cJSON_Parse(const char* value);
/* return_parse_end receives where parsing stopped. A nonzero require_null_terminated makes any
   trailing text after the value an error. */
cJSON* cJSON_ParseWithOpts(const char* value, const char** return_parse_end,
                           cJSON_bool require_null_terminated);
/* buffer_length bounds the read, so the text need not end with NUL. */
cJSON* cJSON_ParseWithLength(const char* value, size_t buffer_length);
cJSON* cJSON_ParseWithLengthOpts(const char* value, size_t buffer_length,
                                 const char** return_parse_end,
                                 cJSON_bool require_null_terminated);
/* Points into the last parsed input where parsing failed. */
const char* cJSON_GetErrorPtr(void);
void cJSON_Minify(char* json);

/* Printing; returned texts are freed with cJSON_free. */
char* cJSON_Print(const cJSON* item);
char* cJSON_PrintUnformatted(const cJSON* item);
/* prebuffer is the first guess at the output size, and fmt chooses indented or compact text. */
char* cJSON_PrintBuffered(const cJSON* item, int prebuffer, cJSON_bool fmt);
/* Writes into the caller's buffer of length bytes instead of allocating, and returns false when
   the text does not fit. */
cJSON_bool cJSON_PrintPreallocated(cJSON* item, char* buffer, const int length,
                                   const cJSON_bool format);
size_t cJSON_GetPrintLen(void);

/* Creating nodes */
cJSON* cJSON_CreateNull(void);
cJSON* cJSON_CreateTrue(void);
cJSON* cJSON_CreateFalse(void);
cJSON* cJSON_CreateBool(cJSON_bool boolean);
cJSON* cJSON_CreateNumber(double num);
/* Creates a number node that keeps the exact integer, numbertype 2. */
cJSON* cJSON_CreateLongLong(long long num);
cJSON* cJSON_CreateString(const char* string);
cJSON* cJSON_CreateRaw(const char* raw);
cJSON* cJSON_CreateArray(void);
cJSON* cJSON_CreateObject(void);
/* These reference nodes carry FlagReference, so deleting them leaves the referenced string or tree
   alone. */
cJSON* cJSON_CreateStringReference(const char* string);
cJSON* cJSON_CreateObjectReference(const cJSON* child);
cJSON* cJSON_CreateArrayReference(const cJSON* child);
cJSON* cJSON_CreateIntArray(const int* numbers, int count);
cJSON* cJSON_CreateFloatArray(const float* numbers, int count);
cJSON* cJSON_CreateDoubleArray(const double* numbers, int count);
cJSON* cJSON_CreateStringArray(const char* const* strings, int count);

/* Adding existing nodes */
cJSON_bool cJSON_AddItemToArray(cJSON* array, cJSON* item);
cJSON_bool cJSON_AddItemToObject(cJSON* object, const char* string, cJSON* item);
/* The key gets FlagConstKey: it is not copied, so it must outlive the node. */
cJSON_bool cJSON_AddItemToObjectCS(cJSON* object, const char* string, cJSON* item);
cJSON_bool cJSON_AddItemReferenceToArray(cJSON* array, cJSON* item);
cJSON_bool cJSON_AddItemReferenceToObject(cJSON* object, const char* string, cJSON* item);

/* Creating and adding in one step */
cJSON* cJSON_AddNullToObject(cJSON* object, const char* name);
cJSON* cJSON_AddTrueToObject(cJSON* object, const char* name);
cJSON* cJSON_AddFalseToObject(cJSON* object, const char* name);
cJSON* cJSON_AddBoolToObject(cJSON* object, const char* name, cJSON_bool boolean);
cJSON* cJSON_AddNumberToObject(cJSON* object, const char* name, double number);
cJSON* cJSON_AddLongLongToObject(cJSON* object, const char* name, long long valuell);
cJSON* cJSON_AddStringToObject(cJSON* object, const char* name, const char* string);
cJSON* cJSON_AddRawToObject(cJSON* object, const char* name, const char* raw);
cJSON* cJSON_AddObjectToObject(cJSON* object, const char* name);
cJSON* cJSON_AddArrayToObject(cJSON* object, const char* name);

/* Reading */
int cJSON_GetArraySize(const cJSON* array);
cJSON* cJSON_GetArrayItem(const cJSON* array, int index);
cJSON* cJSON_GetObjectItem(const cJSON* object, const char* string);
cJSON* cJSON_GetObjectItemCaseSensitive(const cJSON* object, const char* string);
cJSON_bool cJSON_HasObjectItem(const cJSON* object, const char* string);
char* cJSON_GetStringValue(const cJSON* item);
double cJSON_GetNumberValue(const cJSON* item);
int cJSON_Get_LongLong(const cJSON* object, const char* key, long long* out);

/* Type predicates */
cJSON_bool cJSON_IsInvalid(const cJSON* item);
cJSON_bool cJSON_IsFalse(const cJSON* item);
cJSON_bool cJSON_IsTrue(const cJSON* item);
cJSON_bool cJSON_IsBool(const cJSON* item);
cJSON_bool cJSON_IsNull(const cJSON* item);
cJSON_bool cJSON_IsNumber(const cJSON* item);
cJSON_bool cJSON_IsString(const cJSON* item);
cJSON_bool cJSON_IsArray(const cJSON* item);
cJSON_bool cJSON_IsObject(const cJSON* item);
cJSON_bool cJSON_IsRaw(const cJSON* item);

/* Taking nodes out */
cJSON* cJSON_DetachItemViaPointer(cJSON* parent, cJSON* item);
cJSON* cJSON_DetachItemFromArray(cJSON* array, int which);
cJSON* cJSON_DetachItemFromObject(cJSON* object, const char* string);
cJSON* cJSON_DetachItemFromObjectCaseSensitive(cJSON* object, const char* string);
void cJSON_DeleteItemFromArray(cJSON* array, int which);
void cJSON_DeleteItemFromObject(cJSON* object, const char* string);
void cJSON_DeleteItemFromObjectCaseSensitive(cJSON* object, const char* string);

/* Inserting and replacing */
cJSON_bool cJSON_InsertItemInArray(cJSON* array, int which, cJSON* newitem);
cJSON_bool cJSON_ReplaceItemViaPointer(cJSON* parent, cJSON* item, cJSON* replacement);
cJSON_bool cJSON_ReplaceItemInArray(cJSON* array, int which, cJSON* newitem);
cJSON_bool cJSON_ReplaceItemInObject(cJSON* object, const char* string, cJSON* newitem);
cJSON_bool cJSON_ReplaceItemInObjectCaseSensitive(cJSON* object, const char* string,
                                                  cJSON* newitem);

/* Changing values */
double cJSON_SetNumberHelper(cJSON* object, double number);
char* cJSON_SetValuestring(cJSON* object, const char* valuestring);

/* Copying and comparing */
cJSON* cJSON_Duplicate(const cJSON* item, cJSON_bool recurse);
/* case_sensitive governs only how object keys are matched. */
cJSON_bool cJSON_Compare(const cJSON* a, const cJSON* b, cJSON_bool case_sensitive);

#ifdef __cplusplus
}
#endif

#endif /* VIRER_CJSON_H */
