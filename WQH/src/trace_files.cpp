#include "trace_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

bool open_trace_file(TraceFile &file, const std::string &path, mode_t mode)
{
    // A link planted at the path would have us empty whatever file it names.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0)
        return false;
    file.buf = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(fd, std::ios::out);
    if (!file.buf->is_open()) {
        const int saved = errno;
        file.buf.reset();
        close(fd);
        errno = saved;
        return false;
    }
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
