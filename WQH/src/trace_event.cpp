#include "trace_event.h"

#include <string>

#include "log.h"

void copy_text_field(char *field, std::size_t field_size, const char *text)
{
    if (field_size == 0)
        return;
    std::size_t len = text ? std::strlen(text) : 0;
    if (len >= field_size) {
        len = field_size - 1;
        // Do not leave half of a multi-byte character at the cut.
        while (len > 0 && (static_cast<unsigned char>(text[len]) & 0xC0) == 0x80)
            --len;
    }
    if (len > 0)
        std::memcpy(field, text, len);
    field[len] = '\0';
}

// Writes "," + the formatted event + LF and flushes; an event that cannot be
// printed is left out so that the file stays valid JSON.
static void write_event(std::fstream &f_w, cJSON *event)
{
    char *text = cJSON_Print(event);
    if (text == nullptr) {
        log_log(LOG_ERROR, "Trace event can not be printed, it is left out");
    } else {
        f_w << "," << text << "\n";
        f_w.flush();
        cJSON_free(text);
    }
    cJSON_Delete(event);
}

static bool lane_has_category(uint16_t pid)
{
    return pid != 1 && pid != 5;
}

void To_JsonFile(std::fstream &f_w, SLICE_DATA &slice_data, cJSON *args, cJSON *payload)
{
    cJSON *event = cJSON_CreateObject();
    if (payload != nullptr && !cJSON_AddItemToObject(args, "payload", payload))
        cJSON_Delete(payload);
    if (!cJSON_AddItemToObject(event, "args", args))
        cJSON_Delete(args);
    cJSON_AddStringToObject(event, "ph", slice_data.ph);
    cJSON_AddLongLongToObject(event, "ts", static_cast<long long>(slice_data.ts));
    cJSON_AddLongLongToObject(event, "dur", static_cast<long long>(slice_data.dur));
    cJSON_AddStringToObject(event, "name", slice_data.name);
    cJSON_AddNumberToObject(event, "pid", slice_data.pid);
    if (lane_has_category(slice_data.pid))
        cJSON_AddStringToObject(event, "cat", slice_data.cat);
    cJSON_AddNumberToObject(event, "tid", slice_data.tid);
    write_event(f_w, event);
}

void Flow_To_JsonFile(std::fstream &f_w, SLICE_DATA &slice_data)
{
    cJSON *event = cJSON_CreateObject();
    cJSON_AddStringToObject(event, "ph", slice_data.ph);
    cJSON_AddNumberToObject(event, "id", static_cast<double>(slice_data.id));
    cJSON_AddLongLongToObject(event, "ts", static_cast<long long>(slice_data.ts));
    cJSON_AddStringToObject(event, "name", slice_data.name);
    cJSON_AddNumberToObject(event, "pid", slice_data.pid);
    if (std::strcmp(slice_data.ph, "f") == 0)
        cJSON_AddStringToObject(event, "bp", slice_data.bp);
    cJSON_AddStringToObject(event, "cat", slice_data.cat);
    cJSON_AddNumberToObject(event, "tid", slice_data.tid);
    write_event(f_w, event);
}

static cJSON *process_name_event()
{
    cJSON *event = cJSON_CreateObject();
    cJSON *args = cJSON_CreateObject();
    cJSON_AddStringToObject(args, "name", "RB5");
    cJSON_AddStringToObject(args, "version", "0.0.1");
    if (!cJSON_AddItemToObject(event, "args", args))
        cJSON_Delete(args);
    cJSON_AddStringToObject(event, "cat", "__metadata");
    cJSON_AddStringToObject(event, "ph", "M");
    cJSON_AddStringToObject(event, "name", "process_name");
    cJSON_AddNumberToObject(event, "pid", 2);
    return event;
}

void write_trace_head(std::fstream &f_w)
{
    cJSON *meta = process_name_event();
    f_w << "{" << "\n";
    f_w.flush();
    f_w << "\"traceEvents\": [" << "\n";
    f_w.flush();
    char *text = cJSON_Print(meta);
    if (text != nullptr) {
        f_w << text;
        f_w.flush();
        cJSON_free(text);
    }
    cJSON_Delete(meta);
}

void write_trace_tail(std::fstream &f_w)
{
    f_w << "]" << "\n";
    f_w.flush();
    f_w << "}";
    f_w.flush();
}
