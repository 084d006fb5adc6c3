// libFuzzer target: arbitrary batch texts through the direct and the tree
// conversion, which must write the same bytes and log the same messages.
// Input: one byte of mode bits (1 --qvtx, 2 --disflow, 0x70 all three for
// --proto), then the batch texts, separated by NUL bytes. Without --proto
// both conversions run in this process (so that the fuzzer sees the coverage
// of the direct one); with --proto each runs in a child process, as the
// Perfetto writer opens once per process, which is about twenty times as
// slow: so only one input in eight takes it.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "direct_diff.h"

namespace {

// The ring holds a few thousand texts; a capture here needs far fewer.
const std::size_t kMaxBatches = 64;
const uint8_t kProtoBits = 0x70;

std::vector<std::string> split_batches(const uint8_t *data, std::size_t size)
{
    std::vector<std::string> batches(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] != 0)
            batches.back() += static_cast<char>(data[i]);
        else if (batches.size() < kMaxBatches)
            batches.emplace_back();
    }
    return batches;
}

// A folder of this run's own, removed at exit. Kept in a plain array, which
// outlives every exit handler.
char g_work_dir[] = "/tmp/direct_fuzz.XXXXXX";

void remove_work_dir()
{
    std::filesystem::remove_all(g_work_dir);
}

std::string work_dir()
{
    static const bool made = [] {
        if (mkdtemp(g_work_dir) == nullptr)
            std::abort();
        std::atexit(remove_work_dir);
        return true;
    }();
    (void)made;
    return g_work_dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const direct_diff::Mode mode{(data[0] & 1) != 0, (data[0] & kProtoBits) == kProtoBits, (data[0] & 2) != 0};
    const std::vector<std::string> batches = split_batches(data + 1, size - 1);
    const std::string differs = mode.proto ? direct_diff::compare_in_children(batches, mode)
                                           : direct_diff::compare_in_process(work_dir(), batches, mode);
    if (!differs.empty()) {
        std::fprintf(stderr, "the conversions differ: %s\n", differs.c_str());
        std::abort();
    }
    return 0;
}
