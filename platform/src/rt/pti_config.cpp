// The pti config text: {"callback": [{"action", "domain", "cbid": [...]}],
//                       "activity": [{"action", "kind": [...]}]}
// Items apply in order, so a later item overrides an earlier one. Activity
// kinds start disabled; runtime-API callbacks start enabled. Callback domain 1
// is the runtime API (table below); this runtime makes no calls of any other
// domain, so items of other domains select nothing.
#include "pti_config.h"

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>

#include <cmath>

namespace qvpti {
namespace {

using google::protobuf::ListValue;
using google::protobuf::Struct;
using google::protobuf::Value;

// Callback items of any other domain are skipped whole.
constexpr int kRuntimeApiDomain = 1;

struct ApiId {
  const char *name;
  int cbid;
};

// A cbid entry may give either the name or the number, and both resolve to the same name pointer
// kept in disabled_apis.
constexpr ApiId kRuntimeApi[] = {
    {"qvLaunchKernel", 13}, {"qvStreamSynchronize", 18}, {"qvMalloc", 20},
    {"qvFree", 21},         {"qvMemcpy", 31},            {"qvMemset", 40},
};

// Null when the key is absent, so callers treat a missing member and a member of the wrong kind
// alike.
const Value *member(const Struct &object, const char *key) {
  auto it = object.fields().find(key);
  return it == object.fields().end() ? nullptr : &it->second;
}

// 1 for "ENABLE", 0 for "DISABLE", -1 for anything else.
int action_of(const Struct &item) {
  const Value *action = member(item, "action");
  if (action == nullptr || action->kind_case() != Value::kStringValue) return -1;
  if (action->string_value() == "ENABLE") return 1;
  if (action->string_value() == "DISABLE") return 0;
  return -1;
}

// Only whole numbers within ±1e9 pass, so the cast to int cannot overflow: 4.0 gives 4, while 4.5,
// 2e10 and the string "4" are rejected.
bool integral(const Value &v, int *out) {
  if (v.kind_case() != Value::kNumberValue) return false;
  double d = v.number_value();
  if (std::floor(d) != d || std::fabs(d) > 1e9) return false;
  *out = static_cast<int>(d);
  return true;
}

// Returns the table's own string, which outlives the parsed config; for example 20 and "qvMalloc"
// both give "qvMalloc", and an unknown id gives null and is skipped.
const char *api_named_by(const Value &v) {
  int cbid = 0;
  for (const ApiId &api : kRuntimeApi) {
    if (v.kind_case() == Value::kStringValue && v.string_value() == api.name) return api.name;
    if (integral(v, &cbid) && cbid == api.cbid) return api.name;
  }
  return nullptr;
}

const ListValue *list_member(const Struct &object, const char *key) {
  const Value *v = member(object, key);
  return v != nullptr && v->kind_case() == Value::kListValue ? &v->list_value() : nullptr;
}

// The whole item is ignored unless action is ENABLE or DISABLE, domain is the integer 1 and cbid
// is a list. Because callbacks start enabled, enabling means erasing the API from the disabled
// set.
void apply_callback_item(const Struct &item, Filters *filters) {
  int enable = action_of(item);
  const Value *domain = member(item, "domain");
  const ListValue *ids = list_member(item, "cbid");
  int domain_id = 0;
  if (enable < 0 || domain == nullptr || !integral(*domain, &domain_id) ||
      domain_id != kRuntimeApiDomain || ids == nullptr)
    return;
  for (const Value &id : ids->values()) {
    const char *api = api_named_by(id);
    if (api == nullptr) continue;
    if (enable) filters->disabled_apis.erase(api);
    else filters->disabled_apis.insert(api);
  }
}

// Bad kinds are skipped one by one rather than voiding the item: [4, "x", 5] enables 4 and 5.
void apply_activity_item(const Struct &item, Filters *filters) {
  int enable = action_of(item);
  const ListValue *kinds = list_member(item, "kind");
  if (enable < 0 || kinds == nullptr) return;
  for (const Value &v : kinds->values()) {
    int kind = 0;
    if (!integral(v, &kind)) continue;
    if (enable) filters->kinds.insert(kind);
    else filters->kinds.erase(kind);
  }
}

// Entries of the list that are not JSON objects are skipped.
template <typename Apply>
void apply_items(const Struct &config, const char *key, Filters *filters, Apply apply) {
  const ListValue *items = list_member(config, key);
  if (items == nullptr) return;
  for (const Value &item : items->values())
    if (item.kind_case() == Value::kStructValue) apply(item.struct_value(), filters);
}

}  // namespace

// The filters are reset only once the text has parsed, so text that fails leaves the caller's
// filters untouched. The two lists fill separate sets, so applying callbacks before activities
// loses nothing. With both lists missing, no kind is enabled and no API is disabled.
bool parse_pti_config(const std::string &text, Filters *filters) {
  Struct config;
  if (!google::protobuf::util::JsonStringToMessage(text, &config).ok()) return false;
  *filters = Filters();
  apply_items(config, "callback", filters, apply_callback_item);
  apply_items(config, "activity", filters, apply_activity_item);
  return true;
}

}  // namespace qvpti
