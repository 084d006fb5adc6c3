// A process may give itself any name (prctl PR_SET_NAME): blanks, newlines and
// parentheses in it must not change what is read of its life, neither its
// state nor its start time, by which the runs sharing the pti config file
// tell a live run from an ended one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "child_process.h"
#include "files.h"
#include "process_state.h"
#include "pti_config.h"
#include "temp_dir.h"

using namespace qv_test;
using namespace std::chrono_literals;

namespace {

// A forked copy of this process that takes `name` when told and then waits
// until it is killed. The destructor kills and reaps it.
class RenamedChild {
public:
    explicit RenamedChild(const std::string &name)
    {
        if (pipe(go_) != 0 || pipe(done_) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            char byte;
            if (read(go_[0], &byte, 1) == 1 && prctl(PR_SET_NAME, name.c_str()) == 0)
                (void)!write(done_[1], "x", 1);
            for (;;)
                pause();
        }
        close(go_[0]);
        close(done_[1]);
    }
    ~RenamedChild()
    {
        kill_it();
        reap();
        close(go_[1]);
        close(done_[0]);
    }
    pid_t pid() const { return pid_; }
    // True once the child bears its new name.
    bool rename()
    {
        char byte;
        return write(go_[1], "x", 1) == 1 && read(done_[0], &byte, 1) == 1;
    }
    void kill_it()
    {
        if (pid_ > 0 && !reaped_)
            kill(pid_, SIGKILL);
    }
    void reap()
    {
        if (pid_ > 0 && !reaped_)
            waitpid(pid_, nullptr, 0);
        reaped_ = true;
    }

private:
    int go_[2] = {-1, -1};
    int done_[2] = {-1, -1};
    pid_t pid_ = -1;
    bool reaped_ = false;
};

std::string comm_of(pid_t pid)
{
    return read_file("/proc/" + std::to_string(pid) + "/comm");
}

const char *const kNames[] = {
    "gpu\nworker", "a) b", "x) Z 1 2 3 4", "((", "\n", ") R (", "plain",
};

TEST(ProcessNames, StateAndStartTimeWhateverTheName)
{
    for (const char *name : kNames) {
        SCOPED_TRACE(testing::PrintToString(std::string(name)));
        RenamedChild child(name);
        ASSERT_GT(child.pid(), 0);
        const std::string start = process_start_time(child.pid());
        ASSERT_NE(start, "");
        ASSERT_TRUE(child.rename());
        ASSERT_EQ(comm_of(child.pid()), std::string(name) + "\n");

        // Asleep in pause() once it gets there.
        EXPECT_TRUE(eventually([&] { return process_state(child.pid()) == 'S'; }, 30s));
        EXPECT_FALSE(process_has_ended(child.pid()));
        EXPECT_EQ(process_start_time(child.pid()), start);

        // Killed but not yet reaped: ended, with no start time of a live process.
        child.kill_it();
        EXPECT_TRUE(eventually([&] { return process_state(child.pid()) == 'Z'; }, 30s));
        EXPECT_TRUE(process_has_ended(child.pid()));
        EXPECT_EQ(process_start_time(child.pid()), "");
    }
}

// A live run named in the record keeps its text at the path and the user's
// file set aside, whatever its name: a run starting meanwhile undoes nothing.
TEST(ProcessNames, LiveRunInTheRecordIsNotTakenForEnded)
{
    const std::string user = "{\"from\": \"the user\"}\n";
    const std::string written = "{\"from\": \"the live run\"}\n";
    const std::string saved = "qvTracer.json.qvTracer-saved-20260101000000-7";
    for (const char *name : kNames) {
        SCOPED_TRACE(testing::PrintToString(std::string(name)));
        TempDir dir;
        RenamedChild child(name);
        ASSERT_GT(child.pid(), 0);
        ASSERT_TRUE(child.rename());
        const std::string start = process_start_time(child.pid());
        ASSERT_NE(start, "");
        const std::string record = "writer " + std::to_string(child.pid()) + " " + start + "\nsaved " + saved + "\n";
        write_file(dir / "qvTracer.json", written);
        write_file(dir / saved, user);
        write_file(dir / "qvTracer.json.runs", record);
        {
            PtiConfigTurn turn(dir / "qvTracer.json");
            EXPECT_EQ(turn.configuration(), user);
        }
        EXPECT_EQ(read_file(dir / "qvTracer.json"), written);
        EXPECT_EQ(read_file(dir / saved), user);
        EXPECT_EQ(read_file(dir / "qvTracer.json.runs"), record);
    }
}

}  // namespace
