// The floor of a capture on this machine, the two costs no conversion can
// avoid, measured apart from the tracer:
//
//   floor_bench write TRACE OUT_FILE
//       writes the events of a JSON trace the tracer wrote, each with one
//       write(2) as the tracer writes it (",{ ... }" and its line feed), into
//       OUT_FILE; prints "events N seconds S".
//   floor_bench receive PORT
//       receives a capture's batches over the stand-in's RPC as the tracer
//       does (same library, same callback contract) and frees them unread;
//       prints "batches B records R cpu S" (the process's CPU time).
#include <fcntl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "qvToolsExt_lite.h"
#include "pti_config.h"

namespace {

double now_s()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double cpu_s()
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

int write_events(const char *trace_path, const char *out_path)
{
    std::ifstream in(trace_path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    const std::string trace = all.str();
    const int fd = open(out_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!in || fd < 0) {
        std::fprintf(stderr, "floor_bench: cannot read %s or write %s\n", trace_path, out_path);
        return 1;
    }
    // Every event after the head's first one is written as ",{" ... "}" and
    // a line feed; the tail is not counted.
    const char *const kStart = ",{\n";
    long long events = 0;
    const double start = now_s();
    std::size_t at = trace.find(kStart);
    while (at != std::string::npos) {
        const std::size_t next = trace.find(kStart, at + 1);
        const std::size_t end = next != std::string::npos ? next : trace.rfind("}\n") + 2;
        const std::size_t length = end - at;
        if (write(fd, trace.data() + at, length) != static_cast<ssize_t>(length)) {
            std::perror("floor_bench: write");
            return 1;
        }
        ++events;
        at = next;
    }
    const double seconds = now_s() - start;
    close(fd);
    std::printf("events %lld seconds %.3f\n", events, seconds);
    return 0;
}

long long g_batches = 0;
long long g_records = 0;

void count_and_free(char *batch)
{
    ++g_batches;
    // A record is an object of the top array: count its "pid" key.
    for (const char *at = std::strstr(batch, "\"pid\""); at != nullptr; at = std::strstr(at + 5, "\"pid\""))
        ++g_records;
    std::free(batch);
}

int receive(int port)
{
    qvtxRpcInit("127.0.0.1", port, 100, 100);
    // The tracer's own default configuration: no configuration file there.
    const std::string config = gen_pti_config("/nonexistent");
    char *reply = qvtxTracerParamsSet(config.c_str());
    const bool configured = reply != nullptr && std::strstr(reply, "Fail") == nullptr;
    std::free(reply);
    if (!configured) {
        std::fprintf(stderr, "floor_bench: the target did not take the configuration\n");
        return 1;
    }
    const double start = cpu_s();
    std::free(qvtxStreamTracerSliceDataGet(count_and_free));
    std::printf("batches %lld records %lld cpu %.3f\n", g_batches, g_records, cpu_s() - start);
    qvtxRpcFree();
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 4 && std::strcmp(argv[1], "write") == 0)
        return write_events(argv[2], argv[3]);
    if (argc == 3 && std::strcmp(argv[1], "receive") == 0)
        return receive(std::atoi(argv[2]));
    std::fprintf(stderr, "usage: floor_bench write TRACE OUT_FILE | floor_bench receive PORT\n");
    return 2;
}
