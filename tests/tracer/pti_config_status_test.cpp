// What a run owes the user about the pti config file: a run that cannot write
// it where the target's runtime looks fails, and a record rewritten by a
// tracer of an earlier version never keeps the user's own file from coming back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "files.h"
#include "tracer_run.h"

using namespace qv_test;
using namespace std::chrono_literals;

namespace {

const std::string kUser = "{\"from\": \"the user\"}\n";

// Makes `spec` see `folder` as it stands but unwritable: as root (who may
// write whatever the permission bits say) a read-only bind mount in a mount
// namespace of the run's own, otherwise a folder without write permission.
// False where neither can be had.
bool on_unwritable_folder(RunSpec &spec, const std::string &folder)
{
    if (geteuid() != 0)
        return chmod(folder.c_str(), 0500) == 0 && access(folder.c_str(), W_OK) != 0;
    static const char kMountReadOnly[] =
        "mount --bind \"$1\" \"$1\" && mount -o remount,bind,ro \"$1\" || exit 125; shift; exec \"$@\"";
    const std::vector<std::string> argv = {"/usr/bin/unshare", "--mount", "/bin/sh", "-c", kMountReadOnly, "sh",
                                           folder};
    RunSpec probe = spec;
    probe.argv = argv;
    probe.argv.insert(probe.argv.end(), {"/bin/sh", "-c", "[ ! -w \"$0\" ]", folder});
    if (access(argv[0].c_str(), X_OK) != 0 || run_program(probe, 30s).status != 0)
        return false;
    spec.argv.insert(spec.argv.begin(), argv.begin(), argv.end());
    return true;
}

}  // namespace

// The run goes on (the target might bring a configuration of its own), but it
// ends with status 1, and the console names the folder and the reason.
TEST(PtiConfigStatus, UnwritableFolderFailsTheRun)
{
    struct Case {
        const char *what;
        bool read_only_home;
        bool user_file;
        std::function<std::string(const TracerSandbox &)> folder;  // of the pti config file
        std::vector<std::string> set;
        std::vector<std::string> unset;
        int status;
        std::string reason;  // "": no failure is said
    };
    const std::string missing = "/missing";
    const Case cases[] = {
        {"a read-only HOME", true, false, [](const TracerSandbox &box) { return box.home(); }, {},
         {"QUVA_ETC_PATH"}, 1, geteuid() == 0 ? "Read-only file system" : "Permission denied"},
        {"a read-only HOME holding the user's own file", true, true,
         [](const TracerSandbox &box) { return box.home(); }, {}, {"QUVA_ETC_PATH"}, 0, ""},
        {"QUVA_ETC_PATH naming a missing folder", false, false,
         [&](const TracerSandbox &box) { return box.etc() + missing; }, {}, {}, 1, "No such file or directory"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TracerSandbox box;
        const std::string folder = c.folder(box);
        if (c.user_file)
            write_file(folder + "/qvTracer.json", kUser);
        std::vector<std::string> set = c.set;
        if (folder != box.home() && folder != box.etc())
            set.push_back("QUVA_ETC_PATH=" + folder);
        RunSpec spec = box.spec({"--diswlog", "/bin/true"}, set, c.unset);
        spec.out_path = box.cwd() + "/out";
        spec.err_path = spec.out_path;
        if (c.read_only_home && !on_unwritable_folder(spec, box.home())) {
            chmod(box.home().c_str(), 0700);
            GTEST_SKIP() << "no unwritable folder can be had here: neither a read-only mount (as root) nor a "
                            "folder without write permission";
        }
        int status = kRunning;
        {
            Child tracer(spec);
            status = tracer.wait(120s);
        }
        chmod(box.home().c_str(), 0700);
        const std::string out = read_file(spec.out_path);
        EXPECT_EQ(status, c.status) << out;
        const std::vector<std::string> said = lines_with(out, "[ERROR] The pti config file qvTracer.json can not be "
                                                              "written in " + folder + ": ");
        if (c.reason.empty()) {
            EXPECT_EQ(said.size(), 0u) << out;
            EXPECT_EQ(read_file(folder + "/qvTracer.json"), kUser);
        } else {
            ASSERT_EQ(said.size(), 1u) << out;
            EXPECT_NE(said[0].find(c.reason), std::string::npos) << said[0];
            EXPECT_FALSE(file_exists(folder + "/qvTracer.json"));
        }
        // The target ran all the same.
        EXPECT_EQ(lines_with(out, "[INFO ] User process ends execution.").size(), 1u) << out;
    }
}

// A user may keep the configuration elsewhere and link it in: the link is
// read through and named at DEBUG, and both stay as they were.
TEST(PtiConfigStatus, LinkAtTheNameIsReadThrough)
{
    TracerSandbox box;
    const std::string target = box.home() + "/kept-elsewhere.json";
    write_file(target, kUser);
    ASSERT_EQ(symlink(target.c_str(), box.pti_config().c_str()), 0);
    RunResult r = box.run({"--debug", "--diswlog", "/bin/true"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(lines_with(r.out, "[DEBUG] Etc pti config file " + box.pti_config() +
                                    " is a symbolic link: its target is read")
                  .size(),
              1u)
        << r.out;
    EXPECT_NE(r.out.find("[DEBUG] pti config: " + kUser), std::string::npos) << r.out;
    struct stat st;
    ASSERT_EQ(lstat(box.pti_config().c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(read_file(target), kUser);
    EXPECT_EQ(list_dir(box.etc()), std::vector<std::string>{"qvTracer.json"});
}

namespace {

// Rewrites the record as a tracer of an earlier version does while it holds
// the record's lock: its lines of runs carry process id and start time only.
// `keep_runs` false: the record loses every run's line besides.
void rewrite_as_earlier_version(const std::string &record, bool keep_runs)
{
    const int fd = open(record.c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << record;
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    std::istringstream lines(read_file(record));
    std::string writers;
    std::string saved;
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string kind, pid, start;
        words >> kind;
        if (kind == "writer" && words >> pid >> start)
            writers += "writer " + pid + " " + start + "\n";
        else if (kind == "saved")
            saved = line + "\n";
    }
    const std::string text = (keep_runs ? writers : "") + saved;
    EXPECT_EQ(ftruncate(fd, 0), 0);
    EXPECT_EQ(pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    close(fd);
}

}  // namespace

// A run of an earlier version overlapping this one rewrites the record; at this
// run's end the user's own file is back and nothing of the run is left. A
// record that no longer names this run while the user's file stays set aside
// is said where the default console filter shows it.
TEST(PtiConfigRecord, EarlierVersionsRewrite)
{
    const std::string own = "{\"from\": \"the current folder\"}\n";
    struct Case {
        const char *what;
        std::vector<std::string> options;
        bool user_file;
        bool keep_runs;
    };
    const Case cases[] = {
        {"--f over the user's own file", {"--f"}, true, true},
        {"no file of the user's", {}, false, true},
        {"the record lost this run's line", {"--f"}, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TracerSandbox box;
        const std::string record = box.pti_config() + ".runs";
        if (c.user_file)
            write_file(box.pti_config(), kUser);
        WaitingRun run(box, "run", c.options);
        write_file(run.cwd() + "/qvTracer.json", own);
        ASSERT_TRUE(run.says("[DEBUG] Shell command: ", 60s)) << run.output();
        ASSERT_NE(read_file(record).find("writer "), std::string::npos) << read_file(record);
        rewrite_as_earlier_version(record, c.keep_runs);
        EXPECT_EQ(run.end(), 0) << run.output();
        const std::vector<std::string> left = list_dir(box.etc());
        const std::vector<std::string> said =
            lines_with(run.output(), "[ERROR] " + record + " no longer names this run: " + box.pti_config() +
                                         " is left as it stands, and the user's own file stays set aside as " +
                                         box.etc() + "/qvTracer.json.qvTracer-saved-");
        if (c.keep_runs) {
            EXPECT_EQ(said.size(), 0u) << run.output();
            EXPECT_EQ(lines_with(run.output(), "no longer names this run").size(), 0u) << run.output();
            EXPECT_EQ(left, c.user_file ? std::vector<std::string>{"qvTracer.json"} : std::vector<std::string>{});
            if (c.user_file) {
                EXPECT_EQ(read_file(box.pti_config()), kUser);
            }
        } else {
            EXPECT_EQ(said.size(), 1u) << run.output();
            ASSERT_EQ(left.size(), 3u);
            EXPECT_EQ(read_file(box.etc() + "/" + left[1]), kUser);
        }
    }
}
