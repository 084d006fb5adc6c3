/*
 * Runs one capture over a list of batch texts and collects its WARN, ERROR and FATAL log lines and
 * the events of the JSON trace it writes. convert_in adds the log callback once per process,
 * clears both message lists, runs direct_diff::run_capture in the given folder, checks the
 * consumer's finished flag, then copies the lists and parses dir/t.json. convert does the same in
 * a fresh TempDir.
 */
#include "convert_util.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <fstream>

#include "cJSON.h"
#include "direct_diff.h"
#include "log.h"
#include "trace_event.h"
#include "files.h"
#include "temp_dir.h"
#include "work_thread.h"

namespace tracer_test {

using qv_test::read_file;
using qv_test::TempDir;

namespace {

std::vector<std::string> g_messages;
std::vector<std::string> g_logged;

// Any level other than LOG_WARN or LOG_ERROR is named "FATAL"; the callback is added for those
// three levels only.
const char *level_name(int level)
{
    return level == LOG_WARN ? "WARN" : level == LOG_ERROR ? "ERROR" : "FATAL";
}

std::string filled_in(log_Event *ev)
{
    va_list ap;
    va_copy(ap, ev->ap);
    // A copy of the argument list is walked here to measure the text, because a va_list can be
    // walked only once; a negative result leaves the string empty.
    const int n = std::vsnprintf(nullptr, 0, ev->fmt, ap);
    va_end(ap);
    std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    std::vsnprintf(&text[0], text.size() + 1, ev->fmt, ev->ap);
    return text;
}

void keep_message(log_Event *ev)
{
    std::string fmt = ev->fmt;
    // Plain names in arguments each cost a demangle warning; those are
    // checked on their own.
    if (fmt == "Demangle error! Tracer will return raw name")
        return;
    // The raw format lets tests match a message without its arguments; g_logged keeps the
    // filled-in line for checks that need them.
    g_messages.push_back(fmt);
    g_logged.push_back(std::string(level_name(ev->level)) + " " + filled_in(ev));
}

}  // namespace

std::vector<std::string> trace_events(const std::string &path)
{
    std::vector<std::string> out;
    cJSON *doc = cJSON_Parse(read_file(path).c_str());
    // EXPECT_NE does not stop the test: a file that does not parse yields no events.
    EXPECT_NE(doc, nullptr) << read_file(path);
    cJSON *events = cJSON_GetObjectItem(doc, "traceEvents");
    for (cJSON *e = events ? events->child : nullptr; e != nullptr; e = e->next) {
        // The first event in "traceEvents" is always skipped, whatever it holds.
        if (e == events->child)
            continue;  // the process-name metadata event
        char *text = cJSON_PrintUnformatted(e);
        out.push_back(text);
        cJSON_free(text);
    }
    cJSON_Delete(doc);
    return out;
}

Outcome convert_in(const std::string &dir, const std::vector<std::string> &batches)
{
    // Guards the registration so repeated runs in one process add the callback only once.
    static bool registered = false;
    if (!registered) {
        log_add_callback(keep_message, nullptr, LOG_WARN | LOG_ERROR | LOG_FATAL);
        registered = true;
    }
    g_messages.clear();
    g_logged.clear();
    const std::string path = dir + "/t.json";
    direct_diff::run_capture(dir, batches);
    // The run must leave the consumer's finished flag set.
    EXPECT_TRUE(CONSUMER_FINISHED.load());

    Outcome out;
    out.messages = g_messages;
    out.logged = g_logged;
    out.events = trace_events(path);
    return out;
}

Outcome convert(const std::vector<std::string> &batches)
{
    TempDir dir;
    return convert_in(dir.path(), batches);
}

}  // namespace tracer_test
