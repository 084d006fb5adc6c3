// Writes the traces of the differential generator's batches, so that two
// builds can be compared byte for byte (diff -r of their folders): every
// mode, the direct and the tree conversion, each run in a child process.
//
//   generated_traces FOLDER FIRST_SEED SEEDS BATCHES
//
// writes FOLDER/<seed>/<mode>-<direct|tree>/ t.json, t.pftrace, log.txt.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "child_process.h"
#include "direct_diff.h"

int main(int argc, char **argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: generated_traces FOLDER FIRST_SEED SEEDS BATCHES\n");
        return 2;
    }
    const std::string folder = argv[1];
    const unsigned long first = std::strtoul(argv[2], nullptr, 10);
    const unsigned long seeds = std::strtoul(argv[3], nullptr, 10);
    const int count = std::atoi(argv[4]);
    if (mkdir(folder.c_str(), 0755) != 0) {
        std::perror(folder.c_str());
        return 1;
    }
    int failed = 0;
    for (unsigned long seed = first; seed < first + seeds; ++seed) {
        const std::string seed_dir = folder + "/" + std::to_string(seed);
        mkdir(seed_dir.c_str(), 0755);
        const std::vector<std::string> batches = direct_diff::generate_batches(static_cast<uint32_t>(seed), count);
        for (const direct_diff::NamedMode &m : direct_diff::kNamedModes)
            for (bool direct : {true, false}) {
                const std::string dir = seed_dir + "/" + m.name + (direct ? "-direct" : "-tree");
                // The Perfetto writer opens once per process: each conversion gets its own.
                const bool made = mkdir(dir.c_str(), 0755) == 0;
                if (!made || qv_test::run_in_child(
                                 [&] {
                                     direct_diff::run_consumer(dir, batches, m.mode, direct);
                                     return 0;
                                 },
                                 std::chrono::seconds(60)) != 0) {
                    std::fprintf(stderr, "generated_traces: %s failed\n", dir.c_str());
                    ++failed;
                }
            }
    }
    return failed == 0 ? 0 : 1;
}
