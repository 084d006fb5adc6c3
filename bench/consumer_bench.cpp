// Conversion throughput of the consumer alone: a producer thread fills the
// record ring buffer with batch texts in the sample program's mix (host calls
// with flows, kernels with grid/block, copies, sets, synchronisations,
// annotation ranges and marks), and the consumer converts them into a JSON
// trace (and a Perfetto trace with --proto) exactly as in a capture.
//
//   consumer_bench RECORDS OUT_DIR [--proto] [--qvtx] [--tree] [--loadgen]
//
// --loadgen fills the ring with the load generator's records instead (a
// host launch with a flow start and its kernel with grid/block, in turn).
// --tree converts every batch through the tree conversion alone (the
// reference the direct conversion is compared with).
//
// Prints one line of figures; the consumer's CPU time is its own thread's.
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "data_struct.h"
#include "record_convert.h"
#include "run_settings.h"
#include "trace_event.h"
#include "trace_files.h"
#include "work_thread.h"

namespace {

// produce closes each batch after this many records, so 1000 records go out as batches of 256,
// 256, 256 and 232.
const int kBatchRecords = 256;  // the platform closes a batch at 256 records
// Used as the tid and thread_id of every host record, as the tid of every annotation, and as the
// id of the qvtxMarkA mark.
const int kHostTid = 4711;

// Seconds as a double. Only differences of two reads are used: CLOCK_MONOTONIC gives the wall
// time, and CLOCK_THREAD_CPUTIME_ID gives the consumer thread's CPU time.
double now_s(clockid_t clock)
{
    struct timespec t;
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Appends records of one "step" of the sample program's work, in the order in
// which the runtime emits them.
class RecordMix {
public:
    // With loadgen the records alternate between a launch and its kernel; without it they follow
    // the 13-step mix.
    explicit RecordMix(bool loadgen) : loadgen_(loadgen) {}

    // Appends the next record; returns its length.
    void next(std::string &out)
    {
        char buf[1024];
        // The timestamp rises by 1000 before every record in both modes, so the timestamps are
        // distinct and increasing.
        const uint64_t t = ts_ += 1000;
        if (loadgen_) {
            out.append(buf, static_cast<std::size_t>(load_record(buf, sizeof buf, t)));
            return;
        }
        // step_ counts the records of the mix, so the 14th record (step_ 13) starts again at step
        // 0.
        const int step = step_++ % kSteps;
        int n = 0;
        // Every host call with flow_start is followed by its device record, which reuses co_id_
        // and sets flow_end. host() raises co_id_ first, so both records carry the same value.
        switch (step) {
        case 0:
            n = host(buf, sizeof buf, "qvMalloc", t, false);
            break;
        case 1:
            // Opens the range with id 0 that step 10 closes.
            n = annotation(buf, sizeof buf, "qvtxRangePushA", t, 0, "\"name\":\"compute\"");
            break;
        case 2:
            n = host(buf, sizeof buf, "qvMemcpy", t, true);
            break;
        case 3:
            // The copy carries the co_id_ of the qvMemcpy record from step 2.
            n = std::snprintf(buf, sizeof buf,
                              "{\"pid\":2,\"tid\":0,\"name\":\"memcpy\",\"cat\":\"memcpy\",\"ph\":\"X\","
                              "\"ts\":%" PRIu64 ",\"dur\":4000,\"args\":{\"device_id\":0,\"stream_id\":0,"
                              "\"co_id\":%" PRIu64 ",\"flow_end\":true,\"kind\":1,\"copy_kind\":1,"
                              "\"src_kind\":1,\"dst_kind\":3,\"bytes\":16384}}",
                              t, co_id_);
            break;
        case 4:
            n = host(buf, sizeof buf, "qvLaunchKernel", t, true);
            break;
        case 5:
            // Carries the co_id_ of the qvLaunchKernel record from step 4, with a 16 x 256 grid
            // and block.
            n = std::snprintf(buf, sizeof buf,
                              "{\"pid\":2,\"tid\":1,\"name\":\"kernel\",\"cat\":\"kernel\",\"ph\":\"X\","
                              "\"ts\":%" PRIu64 ",\"dur\":4000,\"args\":{\"kernel_name\":"
                              "\"_Z10vector_addPKfS0_Pfm\",\"device_id\":0,\"stream_id\":1,"
                              "\"co_id\":%" PRIu64 ",\"flow_end\":true,\"kind\":4,"
                              "\"grid\":{\"x\":16,\"y\":1,\"z\":1},\"block\":{\"x\":256,\"y\":1,\"z\":1}}}",
                              t, co_id_);
            break;
        case 6:
            n = host(buf, sizeof buf, "qvMemset", t, true);
            break;
        case 7:
            // Carries the co_id_ of the qvMemset record from step 6.
            n = std::snprintf(buf, sizeof buf,
                              "{\"pid\":3,\"tid\":2,\"name\":\"memset\",\"cat\":\"memset\",\"ph\":\"X\","
                              "\"ts\":%" PRIu64 ",\"dur\":2000,\"args\":{\"device_id\":0,\"stream_id\":2,"
                              "\"co_id\":%" PRIu64 ",\"flow_end\":true,\"kind\":1,\"copy_kind\":11,"
                              "\"src_kind\":0,\"dst_kind\":3,\"bytes\":16384}}",
                              t, co_id_);
            break;
        case 8:
            n = host(buf, sizeof buf, "qvStreamSynchronize", t, true);
            break;
        case 9:
            // Carries the co_id_ of the qvStreamSynchronize record from step 8.
            n = std::snprintf(buf, sizeof buf,
                              "{\"pid\":3,\"tid\":1,\"name\":\"stream synchronize\",\"cat\":\"sync\","
                              "\"ph\":\"X\",\"ts\":%" PRIu64 ",\"dur\":1500,\"args\":{\"device_id\":0,"
                              "\"stream_id\":1,\"co_id\":%" PRIu64 ",\"flow_end\":true,\"kind\":51}}",
                              t, co_id_);
            break;
        case 10:
            // Has no name fragment, and its id 0 matches the push of step 1.
            n = annotation(buf, sizeof buf, "qvtxRangePop", t, 0, nullptr);
            break;
        case 11:
            n = annotation(buf, sizeof buf, "qvtxMarkA", t, kHostTid, "\"name\":\"step\"");
            break;
        default:
            // Only step 12 gets here. qvFree, like qvMalloc, starts no flow.
            n = host(buf, sizeof buf, "qvFree", t, false);
            break;
        }
        // n is the length that snprintf returned for the record.
        out.append(buf, static_cast<std::size_t>(n));
    }

private:
    // Cases 0 to 11 plus the default, which covers step 12.
    static const int kSteps = 13;

    // Raises co_id_ before printing, so each host call gets a new id. The flow flag is added only
    // when a device record follows.
    int host(char *buf, std::size_t size, const char *api, uint64_t t, bool launches)
    {
        ++co_id_;
        return std::snprintf(buf, size,
                             "{\"pid\":1,\"tid\":%d,\"name\":\"%s\",\"cat\":\"qvRuntime\",\"ph\":\"X\","
                             "\"ts\":%" PRIu64 ",\"dur\":5100,\"args\":{\"thread_id\":%d,"
                             "\"co_id\":%" PRIu64 "%s}}",
                             kHostTid, api, t, kHostTid, co_id_, launches ? ",\"flow_start\":true" : "");
    }

    // The load generator's launch: qvLaunchKernel, then its kernel on stream 0.
    int load_record(char *buf, std::size_t size, uint64_t t)
    {
        // Even counts give the launch and odd counts give its kernel with the same co_id_: step_ 0
        // gives launch co_id 1, and step_ 1 gives kernel co_id 1.
        if (step_++ % 2 == 0)
            return host(buf, size, "qvLaunchKernel", t, true);
        return std::snprintf(buf, size,
                             "{\"pid\":2,\"tid\":0,\"name\":\"kernel\",\"cat\":\"kernel\",\"ph\":\"X\","
                             "\"ts\":%" PRIu64 ",\"dur\":1200,\"args\":{\"kernel_name\":\"_Z4loadv\","
                             "\"device_id\":0,\"stream_id\":0,\"co_id\":%" PRIu64 ",\"flow_end\":true,"
                             "\"kind\":4,\"grid\":{\"x\":1,\"y\":1,\"z\":1},\"block\":{\"x\":1,\"y\":1,"
                             "\"z\":1}}}",
                             t, co_id_);
    }

    // Instant events with dur 0. The name fragment, when given, is joined after the id with a
    // comma.
    static int annotation(char *buf, std::size_t size, const char *api, uint64_t t, uint64_t id,
                          const char *name)
    {
        return std::snprintf(buf, size,
                             "{\"pid\":5,\"tid\":%d,\"name\":\"%s\",\"cat\":\"qvtx\",\"ph\":\"i\","
                             "\"ts\":%" PRIu64 ",\"dur\":0,\"args\":{\"id\":%" PRIu64 "%s%s}}",
                             kHostTid, api, t, id, name ? "," : "", name ? name : "");
    }

    uint64_t ts_ = 1733990000000000000ULL;
    uint64_t co_id_ = 0;
    int step_ = 0;
    bool loadgen_;
};

// Fills the ring as the stream callback does, one JSON array text per batch, then queues the
// end-of-stream text.
void produce(long long records, bool loadgen)
{
    RecordMix mix(loadgen);
    std::string batch;
    // done advances in the inner loop, so exactly `records` records are sent. With 0 or fewer
    // records, only the end text is queued.
    for (long long done = 0; done < records;) {
        batch.assign("[");
        for (int i = 0; i < kBatchRecords && done < records; ++i, ++done) {
            if (i > 0)
                batch += ',';
            mix.next(batch);
        }
        batch += ']';
        // Each batch is handed over as one text, in the same form the stream callback delivers.
        Produce_data(&gTracerStrRingBuffer, batch);
    }
    // The consumer stops only at this end text. Without it, consumer.join() would not return.
    Produce_end_of_stream(&gTracerStrRingBuffer, STREAM_END_TEXT);
}

// Gives 0 when stat fails, so a file that is missing counts as no output.
long long file_size(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: consumer_bench RECORDS OUT_DIR [--proto] [--qvtx] [--tree] [--loadgen]\n");
        return 2;
    }
    // Text that is not a number gives 0 records.
    const long long records = std::atoll(argv[1]);
    const std::string out_dir = argv[2];
    bool loadgen = false;
    // Flags may come in any order, and unknown ones are ignored.
    for (int i = 3; i < argc; ++i) {
        loadgen |= std::strcmp(argv[i], "--loadgen") == 0;
        PROTO_ENABLE |= std::strcmp(argv[i], "--proto") == 0;
        QVTX_ENABLE |= std::strcmp(argv[i], "--qvtx") == 0;
        if (std::strcmp(argv[i], "--tree") == 0)
            DIRECT_CONVERSION = false;
    }
    hash_pid = 1;
    const std::string json_path = out_dir + "/bench.json";
    const std::string proto_path = out_dir + "/bench.pftrace";
    TraceOut f_w;
    if (!open_trace_out(f_w, json_path, 0644)) {
        std::fprintf(stderr, "consumer_bench: cannot open %s\n", json_path.c_str());
        return 1;
    }
    // The head goes out before the consumer starts and the tail after it is joined, so every event
    // lands between them.
    write_trace_head(f_w);
    InitTracerStrRingBuffer(&gTracerStrRingBuffer);
    // The ring and the shared capture flags are set before the consumer thread can read them.
    reset_capture_flags();

    double cpu = 0;
    // The wall time covers both production and conversion, from thread start to join.
    const double start = now_s(CLOCK_MONOTONIC);
    std::thread consumer([&] {
        const double cpu_start = now_s(CLOCK_THREAD_CPUTIME_ID);
        // open_perfetto_trace gives an open file only with --proto. Consumer_slice_Task_P closes
        // it, so the file is handed over by value.
        Consumer_slice_Task_P(f_w, open_perfetto_trace(proto_path));
        // cpu is written by the consumer thread and read only after join.
        cpu = now_s(CLOCK_THREAD_CPUTIME_ID) - cpu_start;
    });
    produce(records, loadgen);
    consumer.join();
    const double wall = now_s(CLOCK_MONOTONIC) - start;
    // The tail waits for the join because the consumer writes to f_w until it ends.
    write_trace_tail(f_w);
    if (!close_trace_out(f_w)) {
        std::fprintf(stderr, "consumer_bench: %s not written completely\n", json_path.c_str());
        return 1;
    }

    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    // The Perfetto file counts only with --proto. 1 MB is taken as 1e6 bytes.
    const double mb = static_cast<double>(file_size(json_path) + (PROTO_ENABLE ? file_size(proto_path) : 0)) / 1e6;
    // ru_maxrss is in kilobytes on Linux, so dividing by 1024 gives MB.
    std::printf("records %lld  wall %.2f s  consumer cpu %.2f s  %.0f records/s (per cpu s %.0f)  "
                "output %.1f MB, %.1f MB/s  peak rss %ld MB\n",
                records, wall, cpu, records / wall, records / cpu, mb, mb / wall, ru.ru_maxrss / 1024);
    return 0;
}
