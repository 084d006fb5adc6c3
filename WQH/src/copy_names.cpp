#include "copy_names.h"

#include <cxxabi.h>

#include <cstdlib>
#include <unordered_map>

#include "log.h"

static const char *const kCopyDirections[] = {
    "memcpy unknown", "memcpy HTOD", "memcpy DTOH", "memcpy HTOA",
    "memcpy ATOH",    "memcpy ATOA", "memcpy ATOD", "memcpy DTOA",
    "memcpy DTOD",    "memcpy HTOH", "memcpy PTOP",
};
static const int kMemsetCode = 11;

static const char *const kMemoryKinds[] = {
    "unknown", "pageable",      "pinned",        "device",
    "array",   "managed",       "device static", "managed static",
};

template <std::size_t N>
static const char *table_text(const char *const (&table)[N], int code)
{
    if (code < 0 || static_cast<std::size_t>(code) >= N)
        return nullptr;
    return table[code];
}

std::string Memory_kind_info(int src_id, int dst_id)
{
    const char *dst = table_text(kMemoryKinds, dst_id);
    if (dst == nullptr)
        return "";
    const char *src = table_text(kMemoryKinds, src_id);
    return std::string("(") + (src ? src : "") + "," + dst + ")";
}

std::string Memory_info(int id, int src_id, int dst_id)
{
    if (id == kMemsetCode)
        return "memset";
    const char *direction = table_text(kCopyDirections, id);
    if (direction == nullptr)
        return "";
    return direction + Memory_kind_info(src_id, dst_id);
}

// The demangler's answer for one name: its readable form, or failed (the
// caller then keeps the name and a warning is logged, every time).
struct Demangled {
    std::string text;
    bool ok;
};

// Kernel names repeat with every launch, so each distinct name is demangled
// once. Bounded in names and in their length: once full, the cache starts
// over, and a longer name is demangled every time.
static const std::size_t kDemangledNames = 4096;
static const std::size_t kDemangledNameLength = 1024;
static thread_local std::unordered_map<std::string, Demangled> t_demangled;

static Demangled demangle_once(const std::string &mangledName)
{
    int status = -4;
    char *readable = abi::__cxa_demangle(mangledName.c_str(), nullptr, nullptr, &status);
    if (status == 0 && readable != nullptr) {
        Demangled result{readable, true};
        std::free(readable);
        return result;
    }
    std::free(readable);
    return {"", false};
}

static std::string readable_or_raw(const Demangled &answer, const std::string &mangledName)
{
    if (answer.ok)
        return answer.text;
    log_log(LOG_WARN, "Demangle error! Tracer will return raw name");
    return mangledName;
}

std::string demangle(const std::string &mangledName)
{
    if (mangledName.size() > kDemangledNameLength)
        return readable_or_raw(demangle_once(mangledName), mangledName);
    auto found = t_demangled.find(mangledName);
    if (found == t_demangled.end()) {
        if (t_demangled.size() >= kDemangledNames)
            t_demangled.clear();
        found = t_demangled.emplace(mangledName, demangle_once(mangledName)).first;
    }
    return readable_or_raw(found->second, mangledName);
}
