// The README's main job on the freshly built programs: a tool launch of the
// sample program with --proto --qvtx, run the way scripts/run_sample.sh runs it,
// in a sandbox of its own (HOME with the driver log folder, working folder,
// output folder). Its outputs must open in a viewer: every JSON trace parses and
// every flow start has its end; every Perfetto trace decodes.
#include <sys/stat.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cJSON.h"
#include "child_process.h"
#include "files.h"
#include "perfetto_trace.pb.h"
#include "temp_dir.h"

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
                                  {"QVTX_TARGET_INIT", ""}, {"QVPTI_RPC_PORT", ""}, {"ZIDADED_MEMSTACK_LEVEL1", ""}});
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
    }
}

}  // namespace
