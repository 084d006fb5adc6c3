#include "trace_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "log.h"
#include "regular_file.h"
#include "run_settings.h"

// Empties the file. An empty one is left as it is: a file system may take
// the emptying for a rewrite in place and write the whole trace out at its
// close, on the tracer's time.
static bool empty_trace_file(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return false;
    return st.st_size == 0 || ftruncate(fd, 0) == 0;
}

// False (with the reason on the console) when the open descriptor is another
// live run's file: the descriptor is then closed.
static bool take_trace_file(int fd, const std::string &path)
{
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            log_log(LOG_ERROR, "Trace file %s is being written by another tracer run: left as it is",
                    path.c_str());
        else
            log_log(LOG_ERROR, "Can not lock trace file %s: %s", path.c_str(), std::strerror(errno));
    } else if (!empty_trace_file(fd)) {
        log_log(LOG_ERROR, "Can not empty trace file %s: %s", path.c_str(), std::strerror(errno));
    } else {
        return true;
    }
    close(fd);
    return false;
}

// The descriptor of the emptied file, or -1 (with the reason on the console).
static int open_trace_fd(const std::string &path, mode_t mode)
{
    // A link planted at the path would have us empty whatever file it names; a
    // FIFO there would hold the open until a reader comes. The file is emptied
    // only once it is known to be no other live run's.
    const int fd = open_regular_file(path, O_WRONLY | O_CREAT | O_NOFOLLOW, mode);
    if (fd == kNotRegularFile) {
        log_log(LOG_ERROR, "Trace file %s is not a regular file", path.c_str());
        return -1;
    }
    if (fd < 0) {
        log_log(LOG_ERROR, "Can not open trace file %s: %s", path.c_str(), std::strerror(errno));
        return -1;
    }
    if (!take_trace_file(fd, path))
        return -1;
    return fd;
}

bool open_trace_file(TraceFile &file, const std::string &path, mode_t mode)
{
    file.path = path;
    const int fd = open_trace_fd(path, mode);
    if (fd < 0)
        return false;
    file.buf = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(fd, std::ios::out);
    if (!file.buf->is_open()) {
        log_log(LOG_ERROR, "Can not open trace file %s: %s", path.c_str(), std::strerror(errno));
        file.buf.reset();
        close(fd);
        return false;
    }
    return true;
}

void report_unwritten(const std::string &path)
{
    RUN_FAILED = true;
    log_log(LOG_ERROR, "Output file not written completely: \t%s", path.c_str());
}

void report_cut_short(const std::string &path)
{
    RUN_FAILED = true;
    log_log(LOG_ERROR, "Output file cut short: \t%s", path.c_str());
}

TraceFile open_perfetto_trace(const std::string &path)
{
    TraceFile file;
    file.path = path;
    if (PROTO_ENABLE && !open_trace_file(file, path, 0664)) {
        log_log(LOG_FATAL, "Proto file can not open.\n");
        report_unwritten(path);
    }
    return file;
}

bool open_capture_traces(CaptureTraces &traces, const std::string &json_path, const std::string &proto_path)
{
    if (!open_trace_out(traces.json, json_path, 0666)) {
        log_log(LOG_FATAL, "Output file open error!.\n");
        report_unwritten(json_path);
        if (PROTO_ENABLE)
            report_unwritten(proto_path);
        return false;
    }
    traces.proto = open_perfetto_trace(proto_path);
    return true;
}

bool close_trace_file(TraceFile &file, std::ostream &written)
{
    if (!file.buf)
        return false;
    written.flush();
    const bool flushed = !written.fail();
    const bool closed = file.buf->close() != nullptr;
    file.buf.reset();
    return flushed && closed;
}

bool open_trace_out(TraceOut &out, const std::string &path, mode_t mode)
{
    out.fd = open_trace_fd(path, mode);
    out.failed = false;
    return out.fd >= 0;
}

bool close_trace_out(TraceOut &out)
{
    if (out.fd < 0)
        return false;
    const bool closed = close(out.fd) == 0;
    out.fd = -1;
    return !out.failed && closed;
}
