// The README's main job on the freshly built programs: a tool launch of the
// sample program with --proto --qvtx, run the way scripts/run_sample.sh runs it,
// in a sandbox of its own (HOME with the driver log folder, working folder,
// output folder). Its outputs must open in a viewer: every JSON trace parses and
// every flow start has its end; every Perfetto trace decodes and shows the
// slices of its JSON twin as a viewer reads them.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cJSON.h"
#include "child_process.h"
#include "files.h"
#include "perfetto_trace.pb.h"
#include "pftrace_reader.h"
#include "temp_dir.h"
#include "tracer_run.h"

namespace {

using qv_test::list_dir;
using qv_test::read_file;

const auto kRunTimeout = std::chrono::seconds(120);

bool ends_with(const std::string &s, const std::string &tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The tracer runs in a process group of its own (the target and the RPC
// children join it), so that a run past its time is ended as a whole.
qv_test::RunResult run_main_job(const std::string &cwd, const std::string &home, const std::string &dst)
{
    qv_test::RunSpec spec;
    spec.argv = {QVTRACER_PROGRAM, "--proto", "--qvtx", "--dst_path", dst, QV_SAMPLE_APP};
    spec.env = qv_test::make_env({{"HOME", home}, {"TLOG_CTRL", "IWEF"}, {"QUVA_ETC_PATH", ""},
                                  {"QVTX_TARGET_INIT", ""}, {"QVPTI_RPC_PORT", ""}, {"ZIDADED_MEMSTACK_LEVEL1", ""},
                                  // Room for a busy machine before the sample's first records.
                                  {"QVPTI_START_WAIT_MS", std::to_string(qv_test::kStartWaitMs)}});
    spec.cwd = cwd;
    return qv_test::run_program(spec, kRunTimeout);
}

struct FlowEnds {
    int starts = 0;
    int ends = 0;
};

// Parses a JSON trace and checks its flow events; returns the number of flow starts.
int check_json_trace(const std::string &path)
{
    SCOPED_TRACE(path);
    const std::string text = read_file(path);
    cJSON *root = cJSON_Parse(text.c_str());
    if (root == nullptr) {
        ADD_FAILURE() << "not valid JSON";
        return 0;
    }
    cJSON *events = cJSON_GetObjectItemCaseSensitive(root, "traceEvents");
    EXPECT_TRUE(cJSON_IsArray(events));
    std::map<long long, FlowEnds> flows;
    for (cJSON *ev = events ? events->child : nullptr; ev != nullptr; ev = ev->next) {
        cJSON *ph = cJSON_GetObjectItemCaseSensitive(ev, "ph");
        if (!cJSON_IsString(ph)) {
            ADD_FAILURE() << "event without a phase";
            continue;
        }
        const bool start = std::strcmp(ph->valuestring, "s") == 0;
        const bool end = std::strcmp(ph->valuestring, "f") == 0;
        if (!start && !end)
            continue;
        cJSON *id = cJSON_GetObjectItemCaseSensitive(ev, "id");
        if (!cJSON_IsNumber(id)) {
            ADD_FAILURE() << "flow event without an id";
            continue;
        }
        FlowEnds &f = flows[static_cast<long long>(id->valuedouble)];
        (start ? f.starts : f.ends)++;
    }
    cJSON_Delete(root);
    int starts = 0;
    for (const auto &[id, f] : flows) {
        starts += f.starts;
        EXPECT_TRUE(f.starts == 0 || f.ends > 0) << "flow " << id << " starts but never ends";
    }
    return starts;
}

// Decodes a Perfetto trace; returns the number of slices that carry a flow id.
int check_perfetto_trace(const std::string &path)
{
    SCOPED_TRACE(path);
    perfetto::protos::Trace trace;
    if (!trace.ParseFromString(read_file(path))) {
        ADD_FAILURE() << "does not decode as a Perfetto trace";
        return 0;
    }
    std::map<unsigned long long, int> slices_per_flow;
    int slices = 0;
    for (const auto &packet : trace.packet()) {
        if (!packet.has_track_event())
            continue;
        ++slices;
        for (unsigned long long id : packet.track_event().flow_ids())
            ++slices_per_flow[id];
    }
    EXPECT_GT(slices, 0);
    int linked = 0;
    for (const auto &[id, n] : slices_per_flow) {
        linked += n;
        EXPECT_GE(n, 2) << "flow " << id << " has a single slice";
    }
    return linked;
}

// A timed event of a JSON trace: its phase, its duration in nanoseconds and
// the names of its true-valued arguments (the flow markers).
struct JsonSlice {
    char phase = 0;
    unsigned long long dur = 0;
    std::vector<std::string> true_args;
};

// The timed events of a JSON trace keyed by "pid/tid name ts".
std::multimap<std::string, JsonSlice> json_slices(const std::string &path)
{
    std::multimap<std::string, JsonSlice> slices;
    cJSON *root = cJSON_Parse(read_file(path).c_str());
    cJSON *events = cJSON_GetObjectItemCaseSensitive(root, "traceEvents");
    for (cJSON *ev = events ? events->child : nullptr; ev != nullptr; ev = ev->next) {
        cJSON *ph = cJSON_GetObjectItemCaseSensitive(ev, "ph");
        if (!cJSON_IsString(ph) || (std::strcmp(ph->valuestring, "X") != 0 && std::strcmp(ph->valuestring, "A") != 0))
            continue;
        auto number = [ev](const char *key) {
            cJSON *item = cJSON_GetObjectItemCaseSensitive(ev, key);
            return item ? static_cast<unsigned long long>(item->valuelonglong) : 0ULL;
        };
        cJSON *name = cJSON_GetObjectItemCaseSensitive(ev, "name");
        JsonSlice slice;
        slice.phase = ph->valuestring[0];
        slice.dur = number("dur");
        cJSON *args = cJSON_GetObjectItemCaseSensitive(ev, "args");
        for (cJSON *arg = args ? args->child : nullptr; arg != nullptr; arg = arg->next)
            if (cJSON_IsTrue(arg))
                slice.true_args.push_back(arg->string);
        const std::string key = std::to_string(number("pid")) + "/" + std::to_string(number("tid")) + " " +
                                (cJSON_IsString(name) ? name->valuestring : "") + " " + std::to_string(number("ts"));
        slices.emplace(key, slice);
    }
    cJSON_Delete(root);
    return slices;
}

// Every slice of the Perfetto trace is a timed event of its JSON twin, with the
// duration in whole microseconds (rounded down), the phase kept unless the
// duration is 0, and every flow marker argument as 1. Returns the number of
// flow marker arguments seen.
int check_perfetto_against_json(const std::string &stem)
{
    SCOPED_TRACE(stem);
    std::multimap<std::string, JsonSlice> json = json_slices(stem + ".json");
    std::vector<tracer_test::DecodedSlice> slices;
    if (!tracer_test::read_pftrace(stem + ".pftrace", slices)) {
        ADD_FAILURE() << "does not decode as a Perfetto trace";
        return 0;
    }
    EXPECT_EQ(slices.size(), json.size());
    int markers = 0;
    for (const tracer_test::DecodedSlice &s : slices) {
        auto it = json.find(std::to_string(s.pid) + "/" + std::to_string(s.tid) + " " + s.name + " " +
                            std::to_string(s.ts));
        if (it == json.end()) {
            ADD_FAILURE() << "no JSON event for " << s.str();
            continue;
        }
        const JsonSlice &j = it->second;
        EXPECT_EQ(s.dur, j.dur / 1000) << s.str();
        EXPECT_EQ(s.phase, j.phase == 'A' ? 'A' : (j.dur != 0 ? 'X' : 'i')) << s.str();
        for (const std::string &name : j.true_args) {
            EXPECT_NE(std::find(s.args.begin(), s.args.end(), name + "=1"), s.args.end()) << name << " in " << s.str();
            ++markers;
        }
        json.erase(it);
    }
    return markers;
}

TEST(AcceptanceTest, SampleRunWritesTracesThatOpen)
{
    qv_test::TempDir root;
    const std::string home = root / "home", cwd = root / "cwd", dst = root / "traces";
    for (const std::string &d : {home, home + "/wqlog", home + "/wqlog/umd", cwd, dst})
        ASSERT_EQ(mkdir(d.c_str(), 0700), 0) << d;

    const qv_test::RunResult run = run_main_job(cwd, home, dst);
    const std::string output = run.out + run.err;
    ASSERT_FALSE(run.timed_out) << "the run did not end in time\n" << output;
    ASSERT_EQ(run.status, 0) << output;

    const std::vector<std::string> folders = list_dir(dst);
    ASSERT_EQ(folders.size(), 1u) << output;
    const std::string out = dst + "/" + folders[0];
    std::vector<std::string> json_files;
    for (const std::string &f : list_dir(out)) {
        if (ends_with(f, ".json"))
            json_files.push_back(f);
    }
    // The sample program starts a second traced process: one pair of traces each.
    ASSERT_EQ(json_files.size(), 2u) << output;
    for (const std::string &json : json_files) {
        const std::string stem = out + "/" + json.substr(0, json.size() - 5);
        EXPECT_GT(check_json_trace(stem + ".json"), 0) << "no flow event in " << json;
        EXPECT_GT(check_perfetto_trace(stem + ".pftrace"), 0) << "no flow on a slice of " << stem;
        EXPECT_GT(check_perfetto_against_json(stem), 0) << "no flow marker argument in " << stem;
    }
}

}  // namespace
