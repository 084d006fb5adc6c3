#include "trace_event.h"

#include <string>
#include <vector>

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

// Room for "," + a printed event + LF, reused for every event of the thread:
// a typical event is a few hundred bytes, and one that does not fit is
// printed the ordinary way (and makes the room grow for the next).
static const std::size_t kEventRoom = 16384;
static thread_local std::vector<char> t_event_room(kEventRoom);

// Prints the event after a ',' into the room. Returns the length of ","
// + the event, or 0 when it does not fit or cannot be printed at all.
static std::size_t print_into_room(cJSON *event)
{
    std::vector<char> &room = t_event_room;
    room[0] = ',';
    // One byte stays free at the end for the LF.
    const int length = static_cast<int>(room.size() - 2);
    if (!cJSON_PrintPreallocated(event, room.data() + 1, length, 1))
        return 0;
    return 1 + std::strlen(room.data() + 1);
}

// The ordinary print, for an event larger than the room: its text goes out in
// the same pieces, and the room grows so that the next such event fits.
static void write_printed_event(std::fstream &f_w, cJSON *event)
{
    char *text = cJSON_Print(event);
    if (text == nullptr) {
        log_log(LOG_ERROR, "Trace event can not be printed, it is left out");
        return;
    }
    f_w << "," << text << "\n";
    f_w.flush();
    const std::size_t needed = std::strlen(text) + 3;
    if (needed > t_event_room.size())
        t_event_room.resize(2 * needed);
    cJSON_free(text);
}

// Writes "," + the formatted event + LF and flushes; an event that cannot be
// printed is left out so that the file stays valid JSON.
static void write_event(std::fstream &f_w, cJSON *event)
{
    const std::size_t length = print_into_room(event);
    if (length == 0) {
        write_printed_event(f_w, event);
    } else {
        t_event_room[length] = '\n';
        f_w.write(t_event_room.data(), static_cast<std::streamsize>(length + 1));
        f_w.flush();
    }
    cJSON_Delete(event);
}

// Members of an event tree. The keys are literals and the texts stay in the
// event record until the event is written and its tree freed, so neither is
// copied into the tree (the bytes printed are the same).
static void add_member(cJSON *event, const char *key, cJSON *value)
{
    if (!cJSON_AddItemToObjectCS(event, key, value))
        cJSON_Delete(value);
}

static void add_text(cJSON *event, const char *key, const char *text)
{
    add_member(event, key, cJSON_CreateStringReference(text));
}

static bool lane_has_category(uint16_t pid)
{
    return pid != 1 && pid != 5;
}

void To_JsonFile(std::fstream &f_w, SLICE_DATA &slice_data, cJSON *args, cJSON *payload)
{
    cJSON *event = cJSON_CreateObject();
    if (payload != nullptr && !cJSON_AddItemToObjectCS(args, "payload", payload))
        cJSON_Delete(payload);
    add_member(event, "args", args);
    add_text(event, "ph", slice_data.ph);
    add_member(event, "ts", cJSON_CreateLongLong(static_cast<long long>(slice_data.ts)));
    add_member(event, "dur", cJSON_CreateLongLong(static_cast<long long>(slice_data.dur)));
    add_text(event, "name", slice_data.name);
    add_member(event, "pid", cJSON_CreateNumber(slice_data.pid));
    if (lane_has_category(slice_data.pid))
        add_text(event, "cat", slice_data.cat);
    add_member(event, "tid", cJSON_CreateNumber(slice_data.tid));
    write_event(f_w, event);
}

void Flow_To_JsonFile(std::fstream &f_w, SLICE_DATA &slice_data)
{
    cJSON *event = cJSON_CreateObject();
    add_text(event, "ph", slice_data.ph);
    add_member(event, "id", cJSON_CreateNumber(static_cast<double>(slice_data.id)));
    add_member(event, "ts", cJSON_CreateLongLong(static_cast<long long>(slice_data.ts)));
    add_text(event, "name", slice_data.name);
    add_member(event, "pid", cJSON_CreateNumber(slice_data.pid));
    if (std::strcmp(slice_data.ph, "f") == 0)
        add_text(event, "bp", slice_data.bp);
    add_text(event, "cat", slice_data.cat);
    add_member(event, "tid", cJSON_CreateNumber(slice_data.tid));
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
