// Names of memory copies and demangled symbol names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "copy_names.h"
#include "log.h"

namespace {
// Keeps the format of each LOG_WARN message, so a case can check which warnings it caused.
std::vector<std::string> g_warnings;
void keep_warning(log_Event *ev)
{
    g_warnings.push_back(ev->fmt);
}
}  // namespace

TEST(CopyNames, MemoryInfoTable)
{
    // Rows show the rules: an unknown source kind (9, -1) leaves that side of the pair empty, an
    // unknown destination drops the whole pair, id 11 is "memset" whatever the kinds, and ids 12,
    // 19 and -1 give an empty name.
    struct Case {
        int id, src, dst;
        const char *name;
    } cases[] = {
        {1, 1, 3, "memcpy HTOD(pageable,device)"},
        {8, 3, 0, "memcpy DTOD(device,unknown)"},
        {1, 9, 3, "memcpy HTOD(,device)"},
        {1, -1, 3, "memcpy HTOD(,device)"},
        {1, 1, 9, "memcpy HTOD"},
        {1, 1, -1, "memcpy HTOD"},
        {0, 2, 4, "memcpy unknown(pinned,array)"},
        {2, 5, 6, "memcpy DTOH(managed,device static)"},
        {10, 7, 7, "memcpy PTOP(managed static,managed static)"},
        {3, 0, 1, "memcpy HTOA(unknown,pageable)"},
        {4, 0, 1, "memcpy ATOH(unknown,pageable)"},
        {5, 0, 1, "memcpy ATOA(unknown,pageable)"},
        {6, 0, 1, "memcpy ATOD(unknown,pageable)"},
        {7, 0, 1, "memcpy DTOA(unknown,pageable)"},
        {9, 0, 1, "memcpy HTOH(unknown,pageable)"},
        {11, 9, 9, "memset"},
        {11, 1, 3, "memset"},
        {12, 1, 3, ""},
        {-1, 1, 3, ""},
        {19, 1, 3, ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Memory_info(c.id, c.src, c.dst), c.name) << c.id << "," << c.src << "," << c.dst;
}

TEST(CopyNames, MemoryKindInfoTable)
{
    // An unknown source (8) only empties its side, giving "(,pinned)", while an unknown
    // destination (8) makes the whole text empty.
    struct Case {
        int src, dst;
        const char *text;
    } cases[] = {
        {1, 3, "(pageable,device)"},
        {8, 2, "(,pinned)"},
        {2, 8, ""},
        {-5, -5, ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Memory_kind_info(c.src, c.dst), c.text) << c.src << "," << c.dst;
}

TEST(CopyNames, DemangleTable)
{
    // Added for LOG_WARN only and left registered after the test.
    log_add_callback(keep_warning, nullptr, LOG_WARN);
    // Longer than the names the cache keeps.
    const std::string long_plain(1500, 'k');
    struct Case {
        std::string in;
        std::string out;
        bool warns;
    } cases[] = {
        {"_Z9vectorAddPKfS0_Pfi", "vectorAdd(float const*, float const*, float*, int)", false},
        {"_ZN2ns6kernelEv", "ns::kernel()", false},
        {"i", "int", false},
        {"vectorAdd", "vectorAdd", true},
        {"", "", true},
        {"_Z", "_Z", true},
        {long_plain, long_plain, true},
    };
    // The second pass answers from the names already seen: the same text,
    // and the same warning every time.
    for (int pass = 0; pass < 2; ++pass) {
        for (const Case &c : cases) {
            // Cleared for each case, so only that call's warnings are compared.
            g_warnings.clear();
            EXPECT_EQ(demangle(c.in), c.out) << c.in << " pass " << pass;
            std::vector<std::string> expected;
            if (c.warns)
                expected.push_back("Demangle error! Tracer will return raw name");
            EXPECT_EQ(g_warnings, expected) << c.in << " pass " << pass;
        }
    }
}

// More distinct names than the cache keeps: every answer stays right.
TEST(CopyNames, DemangleBeyondTheNamesKept)
{
    // The second round asks again for names seen in the first, after 10000 others have passed
    // through.
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 10000; ++i) {
            const std::string name = "k" + std::to_string(i);
            // Builds a parameterless mangled name: "_Z", the name's length, the name and "v"; for
            // i = 42 that is "_Z3k42v", expected back as "k42()".
            const std::string mangled = "_Z" + std::to_string(name.size()) + name + "v";
            ASSERT_EQ(demangle(mangled), name + "()") << mangled;
        }
    }
}
