/*
 * Checks on trace files: gtest expectations that a JSON or Perfetto trace parses, and text probes
 * for polling a JSON trace while it is written.
 */
#include "trace_checks.h"

#include <gtest/gtest.h>

#include "cJSON.h"
#include "files.h"
#include "perfetto_trace.pb.h"

namespace qv_test {

void expect_valid_json_trace(const std::string &path)
{
    SCOPED_TRACE(path);
    const std::string text = read_file(path);
    // rfind at position 0 is a prefix test: the file must open with exactly this head, newlines
    // included.
    ASSERT_EQ(text.rfind("{\n\"traceEvents\": [\n", 0), 0u) << text.substr(0, 80);
    cJSON *root = cJSON_Parse(text.c_str());
    ASSERT_NE(root, nullptr) << text.substr(text.size() > 200 ? text.size() - 200 : 0);
    const cJSON *events = cJSON_GetObjectItem(root, "traceEvents");
    EXPECT_TRUE(cJSON_IsArray(events));
    EXPECT_GT(cJSON_GetArraySize(events), 1);
    cJSON_Delete(root);
}

void expect_valid_pftrace(const std::string &path)
{
    SCOPED_TRACE(path);
    perfetto::protos::Trace trace;
    ASSERT_TRUE(trace.ParseFromString(read_file(path)));
    EXPECT_GT(trace.packet_size(), 0);
}

bool has_events(const std::string &path)
{
    // A plain text search that is true once any object follows a comma, so a lone first object
    // does not count.
    return read_file(path).find(",{") != std::string::npos;
}

bool trace_closed(const std::string &path)
{
    const std::string text = read_file(path);
    // Only the last three bytes are compared, so a newline after the closing brace makes this
    // false.
    return text.size() >= 3 && text.compare(text.size() - 3, 3, "]\n}") == 0;
}

}  // namespace qv_test
