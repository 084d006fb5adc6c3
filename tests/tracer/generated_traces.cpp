// Writes the traces of the differential generator's batches, so that two
// builds can be compared byte for byte (diff -r of their folders): every
// mode, the direct and the tree conversion, each run in a child process.
//
//   generated_traces FOLDER FIRST_SEED SEEDS BATCHES
//
// writes FOLDER/<seed>/<mode>-<direct|tree>/ t.json, t.pftrace, log.txt.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "direct_diff.h"

namespace {

const struct {
    const char *name;
    direct_diff::Mode mode;
} kModes[] = {
    {"json", {false, false, false}},     {"qvtx", {true, false, false}},
    {"proto", {false, true, false}},     {"qvtx_proto", {true, true, false}},
    {"disflow", {false, false, true}},
};

// The Perfetto writer opens once per process: each conversion gets its own.
bool convert_in_child(const std::string &dir, const std::vector<std::string> &batches,
                      direct_diff::Mode mode, bool direct)
{
    if (mkdir(dir.c_str(), 0755) != 0)
        return false;
    const pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        direct_diff::run_consumer(dir, batches, mode, direct);
        _exit(0);
    }
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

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
        for (const auto &m : kModes)
            for (bool direct : {true, false}) {
                const std::string dir = seed_dir + "/" + m.name + (direct ? "-direct" : "-tree");
                if (!convert_in_child(dir, batches, m.mode, direct)) {
                    std::fprintf(stderr, "generated_traces: %s failed\n", dir.c_str());
                    ++failed;
                }
            }
    }
    return failed == 0 ? 0 : 1;
}
