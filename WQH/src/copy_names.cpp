#include "copy_names.h"

#include <cxxabi.h>

#include <cstdlib>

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

std::string demangle(const std::string &mangledName)
{
    int status = -4;
    char *readable = abi::__cxa_demangle(mangledName.c_str(), nullptr, nullptr, &status);
    if (status == 0 && readable != nullptr) {
        std::string result(readable);
        std::free(readable);
        return result;
    }
    std::free(readable);
    log_log(LOG_WARN, "Demangle error! Tracer will return raw name");
    return mangledName;
}
