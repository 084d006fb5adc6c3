// The README's main job on the freshly built programs: a tool launch of the
// sample program with --proto --qvtx, run the way scripts/run_sample.sh runs it,
// in a sandbox of its own (HOME with the driver log folder, working folder,
// output folder). Its outputs must open in a viewer: every JSON trace parses and
// every flow start has its end; every Perfetto trace decodes.
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cJSON.h"
#include "perfetto_trace.pb.h"

extern char **environ;

namespace {

const int kRunTimeoutSeconds = 120;

class TempDir {
public:
    TempDir()
    {
        const char *base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/qv_acceptance_XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) != nullptr)
            path_ = buf.data();
    }
    ~TempDir()
    {
        if (!path_.empty())
            nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }

private:
    static int remove_entry(const char *p, const struct stat *, int, struct FTW *)
    {
        std::remove(p);
        return 0;
    }
    std::string path_;
};

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::vector<std::string> list_dir(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        }
        closedir(d);
    }
    return names;
}

bool ends_with(const std::string &s, const std::string &tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::vector<std::string> run_environment(const std::string &home)
{
    std::vector<std::string> env = {"HOME=" + home, "PATH=/usr/bin:/bin", "TLOG_CTRL=IWEF"};
    for (char **e = environ; *e != nullptr; ++e) {
        for (const char *keep : {"ASAN_OPTIONS=", "LSAN_OPTIONS=", "UBSAN_OPTIONS="}) {
            if (std::strncmp(*e, keep, std::strlen(keep)) == 0)
                env.push_back(*e);
        }
    }
    return env;
}

// Runs the tracer in a process group of its own (the target and the RPC
// children join it), so that a run past its time can be ended as a whole.
// Returns the wait status, or -1 after a time-out.
int run_main_job(const std::string &cwd, const std::string &home, const std::string &dst,
                 const std::string &log_path)
{
    std::vector<std::string> argv = {QVTRACER_PROGRAM, "--proto", "--qvtx", "--dst_path", dst, QV_SAMPLE_APP};
    std::vector<std::string> env = run_environment(home);
    std::vector<char *> argv_c, env_c;
    for (std::string &a : argv)
        argv_c.push_back(a.data());
    argv_c.push_back(nullptr);
    for (std::string &e : env)
        env_c.push_back(e.data());
    env_c.push_back(nullptr);

    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        int in = open("/dev/null", O_RDONLY);
        int out = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || chdir(cwd.c_str()) != 0)
            _exit(126);
        dup2(in, STDIN_FILENO);
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
        execve(argv_c[0], argv_c.data(), env_c.data());
        _exit(127);
    }
    if (pid < 0)
        return -1;
    setpgid(pid, pid);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kRunTimeoutSeconds);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(-pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status;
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
    TempDir root;
    ASSERT_FALSE(root.path().empty());
    const std::string home = root.path() + "/home", cwd = root.path() + "/cwd",
                      dst = root.path() + "/traces", log = root.path() + "/run.log";
    for (const std::string &d : {home, home + "/wqlog", home + "/wqlog/umd", cwd, dst})
        ASSERT_EQ(mkdir(d.c_str(), 0700), 0) << d;

    const int status = run_main_job(cwd, home, dst, log);
    ASSERT_NE(status, -1) << "the run did not end within " << kRunTimeoutSeconds << " s\n" << read_file(log);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(log);

    const std::vector<std::string> folders = list_dir(dst);
    ASSERT_EQ(folders.size(), 1u) << read_file(log);
    const std::string out = dst + "/" + folders[0];
    std::vector<std::string> json_files;
    for (const std::string &f : list_dir(out)) {
        if (ends_with(f, ".json"))
            json_files.push_back(f);
    }
    // The sample program starts a second traced process: one pair of traces each.
    ASSERT_EQ(json_files.size(), 2u) << read_file(log);
    for (const std::string &json : json_files) {
        const std::string stem = out + "/" + json.substr(0, json.size() - 5);
        EXPECT_GT(check_json_trace(stem + ".json"), 0) << "no flow event in " << json;
        EXPECT_GT(check_perfetto_trace(stem + ".pftrace"), 0) << "no flow on a slice of " << stem;
    }
}

}  // namespace
