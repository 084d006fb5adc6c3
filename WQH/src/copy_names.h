// Names of memory copies and readable names of mangled symbols.
#pragma once

#include <string>

// "(" source kind "," destination kind ")", or empty when dst_id is no kind.
std::string Memory_kind_info(int src_id, int dst_id);
// Copy direction text followed by the memory kinds; "memset" for 11; empty
// for any other code.
std::string Memory_info(int id, int src_id, int dst_id);
// The demangled form of an ABI-mangled name, or the input unchanged.
std::string demangle(const std::string &mangledName);
