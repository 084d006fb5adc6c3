// The capture configuration: its sources, and the pti config file.
#include "pti_config.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "cJSON.h"
#include "log.h"
#include "process_state.h"
#include "regular_file.h"
#include "run_settings.h"
#include "stop_signals.h"

static const char kDefaultPtiConfig[] =
    "  {\n"
    "        \"callback\":     [{\n"
    "                        \"action\":       \"ENABLE\",\n"
    "                        \"domain\":       2,\n"
    "                        \"cbid\": [120, 75]\n"
    "                }, {\n"
    "                        \"action\":       \"DISABLE\",\n"
    "                        \"domain\":       2,\n"
    "                        \"cbid\": [\"qvMemcpy\", \"qvLaunchKernel\"]\n"
    "                }],\n"
    "        \"activity\":     [{\n"
    "                        \"action\":       \"ENABLE\",\n"
    "                        \"kind\": [1, 2, 4, 5, 10, 51]\n"
    "                }, {\n"
    "                        \"action\":       \"DISABLE\",\n"
    "                        \"kind\": [22]\n"
    "                }]\n"
    "}\n"
    "\n";

static const char kNoConfig[] = "NULL";
static const char kOwnConfigFile[] = "qvTracer.json";

char *jsonFromFile(const char *filename)
{
    // Anything but a regular file (a FIFO would hold the run until a writer
    // comes) is refused as a file that cannot be read.
    const int fd = open_regular_file(filename, O_RDONLY);
    if (fd == kNotRegularFile)
        log_log(LOG_ERROR, "%s is not a regular file: not read", filename);
    FILE *file = fd >= 0 ? fdopen(fd, "r") : nullptr;
    if (file == nullptr) {
        if (fd >= 0)
            close(fd);
        return nullptr;
    }
    long length = -1;
    if (std::fseek(file, 0, SEEK_END) == 0)
        length = std::ftell(file);
    if (length < 0 || std::fseek(file, 0, SEEK_SET) != 0) {
        std::fclose(file);
        return nullptr;
    }
    const std::size_t size = static_cast<std::size_t>(length);
    char *text = static_cast<char *>(std::calloc(size + 1, 1));
    if (text != nullptr)
        std::fread(text, 1, size, file);
    std::fclose(file);
    return text;
}

// The text of the file in place when it parses as JSON, else "NULL".
static std::string checked_etc_config(const char *etc_text)
{
    cJSON *tree = cJSON_Parse(etc_text);
    if (tree == nullptr) {
        log_log(LOG_ERROR, "Etc config file is not a valid json file!");
        return kNoConfig;
    }
    cJSON_Delete(tree);
    log_log(LOG_DEBUG, "jsondata_etc: %s", etc_text);
    USER_PTI_CONFIG = true;
    log_log(LOG_DEBUG, "Use etc pti config file!");
    return etc_text;
}

static std::string own_file_config()
{
    char *own = jsonFromFile(kOwnConfigFile);
    if (own == nullptr) {
        log_log(LOG_ERROR, "Tracer self file open error. ");
        return kNoConfig;
    }
    log_log(LOG_DEBUG, "Use file configuration. ");
    std::string result(own);
    std::free(own);
    return result;
}

// The text chosen from the sources; `etc_text` (the user's own file, or null)
// is released here.
static std::string config_from(char *etc_text)
{
    std::string result;
    if (FILE_READ_FLAG) {
        result = own_file_config();
    } else if (etc_text != nullptr) {
        result = checked_etc_config(etc_text);
    } else {
        log_log(LOG_DEBUG, "Use default pti config!");
        result = kDefaultPtiConfig;
    }
    std::free(etc_text);
    return result;
}

std::string gen_pti_config(const std::string &etc_path)
{
    // Read through: a user may keep the configuration elsewhere. It is never
    // written through (write_text).
    struct stat st;
    if (lstat(etc_path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        log_log(LOG_DEBUG, "Etc pti config file %s is a symbolic link: its target is read", etc_path.c_str());
    char *etc_text = jsonFromFile(etc_path.c_str());
    if (etc_text == nullptr) {
        log_log(LOG_WARN, "Etc pti config path: %s", etc_path.c_str());
        log_log(LOG_WARN, "Etc pti config file can not open. ");
    }
    return config_from(etc_text);
}

// `opened`: the file was created or emptied; `why`: what failed first.
static bool write_text(const std::string &file_path, const std::string &content, bool &opened, std::string &why)
{
    // Never through a link at the path: it would have us write whatever file
    // it names; nor into a FIFO, which would hold the run until a reader comes.
    const int fd = open_regular_file(file_path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666);
    FILE *file = fd >= 0 ? fdopen(fd, "w") : nullptr;
    opened = fd >= 0;
    if (file == nullptr) {
        why = fd == kNotRegularFile ? "not a regular file" : std::strerror(errno);
        if (fd >= 0)
            close(fd);
        std::fprintf(stderr, "Error opening file '%s': %s\n", file_path.c_str(), why.c_str());
        std::fflush(stderr);
        return false;
    }
    const std::size_t written = std::fwrite(content.data(), 1, content.size(), file);
    bool complete = written == content.size();
    if (!complete) {
        const char *write_error = std::strerror(errno);
        why = "only " + std::to_string(written) + " of " + std::to_string(content.size()) + " bytes written: " +
              write_error;
        std::fprintf(stderr, "Error writing to file: Only %zu bytes written, expected %zu bytes.\n",
                     written, content.size());
        std::fflush(stderr);
    }
    if (std::fclose(file) != 0) {
        const char *close_error = std::strerror(errno);
        if (complete)
            why = close_error;
        complete = false;
        std::fprintf(stderr, "Error closing file '%s': %s\n", file_path.c_str(), close_error);
        std::fflush(stderr);
    }
    return complete;
}

bool write_str_to_file(const std::string &file_path, const std::string &content)
{
    bool opened = false;
    std::string why;
    return write_text(file_path, content, opened, why);
}

namespace {

// A run is known by its process id and start time only on its own machine
// and in its own process-id namespace: a folder shared over a network file
// system, or with a container, holds runs whose ids mean nothing here.
struct RunId {
    long pid = 0;
    std::string start;  // start time of the process, as /proc shows it
    std::string machine;    // the boot id; "" in lines of earlier versions
    std::string namespace_;  // the process-id namespace; "" in lines of earlier versions
};

// What the record says: runs whose text stands at the path, and the name the
// user's own file was set aside under ("" when none), in the same folder.
struct Record {
    std::vector<RunId> writers;
    std::string saved;
};

// The process that wrote its text at the path, and where.
struct Writer {
    pid_t pid = -1;
    std::string path;
};
Writer g_writer;

std::string record_path(const std::string &path)
{
    return path + ".runs";
}

std::string folder_of(const std::string &path)
{
    return path.substr(0, path.rfind('/') + 1);
}

// A word of the record: no blanks, never empty.
std::string word_or_unknown(std::string text)
{
    for (char &c : text) {
        if (c == ' ' || c == '\t' || c == '\n')
            c = '_';
    }
    return text.empty() ? "unknown" : text;
}

std::string this_machine()
{
    std::ifstream boot_id("/proc/sys/kernel/random/boot_id");
    std::string text;
    std::getline(boot_id, text);
    return word_or_unknown(text);
}

std::string this_namespace()
{
    struct stat st;
    if (stat("/proc/self/ns/pid", &st) != 0)
        return word_or_unknown("");
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

RunId this_run()
{
    static const std::string machine = this_machine();
    static const std::string namespace_ = this_namespace();
    RunId self;
    self.pid = getpid();
    self.start = process_start_time(self.pid);
    self.machine = machine;
    self.namespace_ = namespace_;
    return self;
}

// Only a run of this machine and process-id namespace can be looked up here.
// Lines of earlier versions name neither: those versions took every run for
// one of their own, and so does this one.
bool seen_from_here(const RunId &run)
{
    if (run.machine.empty())
        return true;
    const RunId self = this_run();
    return run.machine == self.machine && run.namespace_ == self.namespace_;
}

bool alive(const RunId &run)
{
    return !run.start.empty() && process_start_time(run.pid) == run.start;
}

// An earlier version rewrites every line of the record without machine and
// namespace, this run's own included: such a line is this run's when its
// process id and start time are.
bool same_run(const RunId &a, const RunId &b)
{
    if (a.pid != b.pid || a.start != b.start)
        return false;
    if (a.machine.empty() || b.machine.empty())
        return true;
    return a.machine == b.machine && a.namespace_ == b.namespace_;
}

// How long a run waits for another process's hold of the record.
enum class LockWait {
    kUntilStop,  // until this run is asked to stop (errno EINTR then)
    kNot,        // one try (errno EWOULDBLOCK when held)
};

constexpr useconds_t kLockPoll = 20000;

int take_lock(int fd, const std::string &path, LockWait wait)
{
    bool said = false;
    // Polled, not waited for: a stop signal must end the wait, and a signal
    // handled with SA_RESTART would not interrupt a blocking flock.
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            return 0;
        if (errno != EWOULDBLOCK && errno != EINTR)
            return -1;
        if (wait == LockWait::kNot) {
            errno = EWOULDBLOCK;
            return -1;
        }
        if (!said) {
            log_log(LOG_DEBUG, "Waiting for %s: held by another process", path.c_str());
            said = true;
        }
        if (stop_requested()) {
            errno = EINTR;
            return -1;
        }
        usleep(kLockPoll);
    }
}

// The record locked; -1 when it cannot be. A run that lets go of an empty
// record removes it while it still holds the lock: a run that locked the
// removed file meanwhile locks the new one instead.
int lock_record(const std::string &path, LockWait wait)
{
    for (;;) {
        const int fd = open_regular_file(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
        if (fd == kNotRegularFile) {
            log_log(LOG_ERROR, "%s is not a regular file: not used", path.c_str());
            errno = EINVAL;
            return -1;
        }
        if (fd < 0)
            return -1;
        const int locked = take_lock(fd, path, wait);
        struct stat held;
        struct stat named;
        if (locked == 0 && fstat(fd, &held) == 0 && lstat(path.c_str(), &named) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino)
            return fd;
        const int saved = errno;
        close(fd);
        if (locked != 0) {
            errno = saved;
            return -1;
        }
    }
}

Record read_record(int fd)
{
    std::string text;
    char chunk[512];
    ssize_t got;
    while ((got = pread(fd, chunk, sizeof chunk, static_cast<off_t>(text.size()))) > 0)
        text.append(chunk, static_cast<std::size_t>(got));
    Record record;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        RunId run;
        if (kind == "writer" && words >> run.pid >> run.start) {
            // Absent from lines of earlier versions.
            words >> run.machine >> run.namespace_;
            record.writers.push_back(run);
        }
        else if (kind == "saved")
            words >> record.saved;
    }
    return record;
}

void save_record(int fd, const std::string &path, const Record &record)
{
    std::string text;
    for (const RunId &run : record.writers) {
        text += "writer " + std::to_string(run.pid) + " " + run.start;
        // A line of an earlier version stays as it was written.
        if (!run.machine.empty())
            text += " " + run.machine + " " + run.namespace_;
        text += "\n";
    }
    if (!record.saved.empty())
        text += "saved " + record.saved + "\n";
    if (ftruncate(fd, 0) != 0 || pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
        log_log(LOG_ERROR, "Can not write %s: %s", path.c_str(), std::strerror(errno));
}

// Saves the record, removes it when it holds nothing, and lets go of it.
void unlock_record(int fd, const std::string &path, const Record &record)
{
    if (record.writers.empty() && record.saved.empty())
        unlink(path.c_str());
    else
        save_record(fd, path, record);
    close(fd);
}

// Drops the runs that have ended; the process id of the last of them, or 0.
// A run of another machine or namespace is never judged ended.
long drop_ended_runs(Record &record)
{
    long ended = 0;
    for (auto it = record.writers.begin(); it != record.writers.end();) {
        if (!seen_from_here(*it) || alive(*it)) {
            ++it;
        } else {
            ended = it->pid;
            it = record.writers.erase(it);
        }
    }
    return ended;
}

bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// No run's text is needed at `path` any more: removes it and puts the user's
// own file back. `ended`: the run that ended without doing so, or 0 for this run.
void give_back(const std::string &path, Record &record, long ended)
{
    const std::string saved = record.saved.empty() ? "" : folder_of(path) + record.saved;
    // A run set the user's file aside before it wrote: when nothing stands
    // under the set-aside name, the file at the path is still the user's.
    if (saved.empty() || exists(saved)) {
        if (ended == 0)
            log_log(LOG_DEBUG, "remove pti config file");
        if (std::remove(path.c_str()) == 0 && ended != 0)
            log_log(LOG_WARN, "Removed %s: written by the tracer run %ld, which ended without removing it",
                    path.c_str(), ended);
    }
    if (!saved.empty() && exists(saved)) {
        if (rename(saved.c_str(), path.c_str()) != 0)
            log_log(LOG_ERROR, "Can not put back %s as %s: %s", saved.c_str(), path.c_str(), std::strerror(errno));
        else if (ended != 0)
            log_log(LOG_WARN, "Put back the user's %s: set aside as %s by the tracer run %ld, which ended "
                    "without putting it back", path.c_str(), saved.c_str(), ended);
    }
    record.saved.clear();
}

// The user's file stays set aside while a run that can not be looked up from
// here is named in the record: said once, with where the file is.
void name_distant_keeper(const std::string &path, const Record &record)
{
    if (record.saved.empty())
        return;
    for (const RunId &run : record.writers) {
        if (seen_from_here(run))
            return;
    }
    if (record.writers.empty())
        return;
    log_log(LOG_WARN,
            "The user's %s stays set aside as %s%s: the tracer run %ld of another machine or process-id "
            "namespace uses the path, and whether it has ended can not be told from here",
            path.c_str(), folder_of(path).c_str(), record.saved.c_str(), record.writers.front().pid);
}

// The folder of `path` as the user would name it.
std::string folder_name(const std::string &path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

void report_unwritten(const std::string &path, const std::string &why)
{
    log_log(LOG_ERROR, "The pti config file %s can not be written in %s: %s",
            path.substr(path.rfind('/') + 1).c_str(), folder_name(path).c_str(), why.c_str());
}

// This run's entry is gone from the record. When no run named there will put
// the user's file back, the user has to: said where the default console
// filter shows it.
void name_lost_entry(const std::string &path, const Record &record)
{
    const std::string saved = record.saved.empty() ? "" : folder_of(path) + record.saved;
    if (record.writers.empty() && !saved.empty() && exists(saved))
        log_log(LOG_ERROR, "%s no longer names this run: %s is left as it stands, and the user's own file stays "
                "set aside as %s", record_path(path).c_str(), path.c_str(), saved.c_str());
    else
        log_log(LOG_WARN, "%s no longer names this run: %s is left as it stands", record_path(path).c_str(),
                path.c_str());
}

}  // namespace

PtiConfigTurn::PtiConfigTurn(const std::string &path) : path_(path)
{
    fd_ = lock_record(record_path(path_), LockWait::kUntilStop);
    if (fd_ < 0) {
        lock_errno_ = errno;
        return;
    }
    Record record = read_record(fd_);
    const long ended = drop_ended_runs(record);
    if (ended != 0 && record.writers.empty())
        give_back(path_, record, ended);
    name_distant_keeper(path_, record);
    save_record(fd_, record_path(path_), record);
}

PtiConfigTurn::~PtiConfigTurn()
{
    if (fd_ >= 0)
        unlock_record(fd_, record_path(path_), read_record(fd_));
}

std::string PtiConfigTurn::configuration()
{
    const Record record = fd_ >= 0 ? read_record(fd_) : Record();
    if (record.writers.empty()) {
        std::string text = gen_pti_config(path_);
        user_file_in_place_ = USER_PTI_CONFIG;
        return text;
    }
    if (!record.saved.empty())
        return gen_pti_config(folder_of(path_) + record.saved);
    log_log(LOG_DEBUG, "Etc pti config file %s was written by the running tracer %ld: not used", path_.c_str(),
            record.writers.back().pid);
    return config_from(nullptr);
}

bool PtiConfigTurn::write(const std::string &text, const std::string &stamp)
{
    if (user_file_in_place_)
        return true;
    if (fd_ < 0 && lock_errno_ == EINTR) {
        log_log(LOG_DEBUG, "The pti config file %s is not written: the run stops", path_.c_str());
        return true;
    }
    if (fd_ < 0) {
        report_unwritten(path_, "can not lock " + record_path(path_) + ": " + std::strerror(lock_errno_));
        return false;
    }
    Record record = read_record(fd_);
    std::string saved;
    if (record.writers.empty() && FILE_READ_FLAG && exists(path_))
        saved = path_.substr(folder_of(path_).size()) + ".qvTracer-saved-" + stamp + "-" + std::to_string(getpid());
    // Recorded before anything moves: a run killed in between leaves a record
    // that says what to undo.
    record.writers.push_back(this_run());
    if (!saved.empty())
        record.saved = saved;
    save_record(fd_, record_path(path_), record);

    bool opened = false;
    bool written = false;
    std::string why;
    if (!saved.empty() && rename(path_.c_str(), (folder_of(path_) + saved).c_str()) != 0)
        why = "can not set aside the user's file: " + std::string(std::strerror(errno));
    else
        written = write_text(path_, text, opened, why);
    if (written) {
        g_writer.pid = getpid();
        g_writer.path = path_;
        return true;
    }
    report_unwritten(path_, why);
    record.writers.pop_back();
    if (record.writers.empty()) {
        // What this run wrote in part is no one's; a link it refused is not its own.
        if (opened)
            std::remove(path_.c_str());
        if (!saved.empty() && exists(folder_of(path_) + saved))
            rename((folder_of(path_) + saved).c_str(), path_.c_str());
        record.saved.clear();
    }
    save_record(fd_, record_path(path_), record);
    return false;
}

void release_pti_config(bool wait)
{
    if (g_writer.pid != getpid())
        return;
    g_writer.pid = -1;
    const std::string path = record_path(g_writer.path);
    const int fd = lock_record(path, wait ? LockWait::kUntilStop : LockWait::kNot);
    if (fd < 0 && (errno == EWOULDBLOCK || errno == EINTR)) {
        // The next run finds this one's entry ended and undoes it.
        log_log(LOG_WARN, "%s is held by another process: %s is left to the next run", path.c_str(),
                g_writer.path.c_str());
        return;
    }
    if (fd < 0) {
        log_log(LOG_ERROR, "Can not lock %s: %s", path.c_str(), std::strerror(errno));
        return;
    }
    Record record = read_record(fd);
    const RunId self = this_run();
    bool own_entry = false;
    for (auto it = record.writers.begin(); it != record.writers.end();) {
        if (same_run(*it, self)) {
            own_entry = true;
            it = record.writers.erase(it);
        } else {
            ++it;
        }
    }
    drop_ended_runs(record);
    if (!own_entry) {
        // Another run took this one for ended and undid its file: what stands
        // at the path now is no longer this run's to remove or replace.
        name_lost_entry(g_writer.path, record);
    } else if (record.writers.empty()) {
        give_back(g_writer.path, record, 0);
    } else {
        log_log(LOG_DEBUG, "pti config file kept for the running tracer %ld", record.writers.back().pid);
    }
    unlock_record(fd, path, record);
}
