/*
 * Writes the JSON trace file: the head opens the traceEvents array with a process-name metadata
 * event, the writers append timed and flow events composed in a per-thread buffer, and the tail
 * closes the array and the object.
 */
#include "trace_event.h"

#include <string>

#include "event_printer.h"
#include "record_view.h"

void copy_text_field(char *field, std::size_t field_size, const char *text)
{
    if (field_size == 0)
        return;
    std::size_t len = text ? std::strlen(text) : 0;
    if (len >= field_size) {
        // Example: "aé" is 'a', 0xC3, 0xA9 and goes into a 3-byte field, so len starts at 2;
        // text[2] is a continuation byte, so len drops to 1 and only "a" is copied.
        len = field_size - 1;
        // Do not leave half of a multi-byte character at the cut.
        while (len > 0 && (static_cast<unsigned char>(text[len]) & 0xC0) == 0x80)
            --len;
    }
    if (len > 0)
        std::memcpy(field, text, len);
    field[len] = '\0';
}

// The events printed by the writers below: only the consumer thread, and the
// tests' threads, write them.
static thread_local EventText t_event_text;

void To_JsonFile(TraceOut &f_w, SLICE_DATA &slice_data, cJSON *args, cJSON *payload)
{
    // On success args owns payload, and the closing cJSON_Delete(args) frees both; otherwise
    // payload is freed here at once.
    if (payload != nullptr && !cJSON_AddItemToObjectCS(args, "payload", payload))
        cJSON_Delete(payload);
    print_timed_event(t_event_text, slice_data, [&](EventText &out) {
        print_value<Layout::Formatted>(out, TreeView{}, args, 1);
        return true;
    });
    write_event_text(f_w, t_event_text);
    cJSON_Delete(args);
}

void Flow_To_JsonFile(TraceOut &f_w, SLICE_DATA &slice_data)
{
    print_flow_event(t_event_text, slice_data);
    write_event_text(f_w, t_event_text);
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

template <std::size_t N>
static void write_text(TraceOut &f_w, const char (&text)[N])
{
    // N - 1 leaves out the literal's terminating null: "{\n" has N = 3 and writes 2 bytes.
    write_all(f_w, text, N - 1);
}

void write_trace_head(TraceOut &f_w)
{
    cJSON *meta = process_name_event();
    write_text(f_w, "{\n");
    write_text(f_w, "\"traceEvents\": [\n");
    char *text = cJSON_Print(meta);
    // cJSON_Print gives null when it cannot allocate; the head is then written without its
    // metadata event.
    if (text != nullptr) {
        write_all(f_w, text, std::strlen(text));
        cJSON_free(text);
    }
    cJSON_Delete(meta);
}

void write_trace_tail(TraceOut &f_w)
{
    write_text(f_w, "]\n");
    write_text(f_w, "}");
}
