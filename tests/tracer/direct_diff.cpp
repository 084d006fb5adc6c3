/*
 * Runs the consumer over batch texts, compares the tree conversion with the direct one byte for
 * byte, and builds random batches to feed both. run_capture opens dir/t.json, writes its head,
 * resets the shared ring buffer and capture flags, queues every batch, ends the producer's stream
 * and runs the consumer into the JSON file and dir/t.pftrace. run_consumer sets the mode globals
 * for one run and writes every log line to dir/log.txt. compare_in_children runs each conversion
 * in a child process of its own; compare_in_process runs both in this process, one after the
 * other. Generator draws everything from one seeded mt19937, so a seed always gives the same
 * batches.
 */
#include "direct_diff.h"

#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <cctype>
#include <random>

#include "child_process.h"
#include "record_convert.h"
#include "files.h"
#include "log.h"
#include "run_settings.h"
#include "qvtx_ranges.h"
#include "temp_dir.h"
#include "trace_event.h"
#include "trace_files.h"
#include "work_thread.h"

namespace direct_diff {

namespace {

// Every log line of one run as "level text", each ending in a newline; cleared by each
// run_consumer call and written to log.txt.
std::string g_log;

void keep_message(log_Event *ev)
{
    // Longer texts are cut to this buffer by vsnprintf, the same way in both runs.
    char text[65536];
    va_list ap;
    va_copy(ap, ev->ap);
    std::vsnprintf(text, sizeof text, ev->fmt, ap);
    va_end(ap);
    g_log += std::to_string(ev->level) + " " + text + "\n";
}

}  // namespace

// Sets the annotation globals to fixed values, so a second run in the same process starts from the
// same state as the first.
void reset_annotation_state()
{
    Qvtx_Stack = {};
    Qvtx_Map.clear();
    qvtx_map_key = 0;
    QVTX_START_COUNT = 0;
    std::memset(MAX_ARR, 0, sizeof MAX_ARR);
    pre_ts = 0;
    // The two end stamps start at UINT64_MAX, not zero.
    pre_endts = UINT64_MAX;
    pre_tid = 1;
    max_endts = UINT64_MAX;
}

void run_capture(const std::string &dir, const std::vector<std::string> &batches)
{
    TraceOut f;
    open_trace_out(f, dir + "/t.json", 0644);
    write_trace_head(f);
    // The ring buffer and flags are reset before any batch is queued, so nothing from an earlier
    // run is read.
    InitTracerStrRingBuffer(&gTracerStrRingBuffer);
    reset_capture_flags();
    for (const std::string &b : batches)
        Produce_data(&gTracerStrRingBuffer, b);
    // Called after every batch is queued, so its end-of-stream text comes after all of them.
    Produce_data_Task_stream();
    Consumer_slice_Task_P(f, open_perfetto_trace(dir + "/t.pftrace"));
    // The tail is written only once the consumer has returned.
    write_trace_tail(f);
    close_trace_out(f);
}

void run_consumer(const std::string &dir, const std::vector<std::string> &batches, Mode mode,
                  bool direct)
{
    static bool registered = false;
    if (!registered) {
        log_set_filter(0);  // the console stays quiet; the callback sees every level
        log_add_callback(keep_message, nullptr, 0x3F);
        registered = true;
    }
    g_log.clear();
    // These globals pick the conversion path for the run; hash_pid gets the same value each time
    // so both runs can write equal bytes.
    QVTX_ENABLE = mode.qvtx;
    PROTO_ENABLE = mode.proto;
    FLOW_DISABLE = mode.disflow;
    DIRECT_CONVERSION = direct;
    hash_pid = 3;
    run_capture(dir, batches);
    qv_test::write_file(dir + "/log.txt", g_log);
}

namespace {

std::string compare_files(const std::string &tree, const std::string &direct)
{
    // Files are checked in this order and only the first that differs is reported.
    for (const char *name : {"t.json", "t.pftrace", "log.txt"}) {
        const std::string a = qv_test::read_file(tree + "/" + name);
        const std::string b = qv_test::read_file(direct + "/" + name);
        if (a == b)
            continue;
        std::size_t at = 0;
        // at ends at the first unequal byte, or at the shorter length when one file is a prefix of
        // the other.
        while (at < a.size() && at < b.size() && a[at] == b[at])
            ++at;
        // Shows up to 400 bytes of each side starting 200 before the difference: at = 1000 shows
        // bytes 800 to 1199; at = 50 starts at byte 0.
        const std::size_t from = at > 200 ? at - 200 : 0;
        return std::string(name) + " differs at byte " + std::to_string(at) + "\ntree:   " +
               a.substr(from, 400) + "\ndirect: " + b.substr(from, 400);
    }
    return "";
}

}  // namespace

std::string compare_in_children(const std::vector<std::string> &batches, Mode mode)
{
    qv_test::TempDir tree;
    qv_test::TempDir direct;
    for (const qv_test::TempDir *dir : {&tree, &direct}) {
        // The second folder runs the direct conversion.
        const bool on = dir == &direct;
        const int state = qv_test::run_in_child(
            [&] {
                run_consumer(dir->path(), batches, mode, on);
                return 0;
            },
            std::chrono::seconds(60));
        // Stops at the first child with a nonzero state, so a failing tree run skips the direct
        // one.
        if (state != 0)
            return std::string(on ? "direct" : "tree") + " run ended with state " + std::to_string(state);
    }
    return compare_files(tree.path(), direct.path());
}

std::string compare_in_process(const std::string &dir, const std::vector<std::string> &batches,
                               Mode mode)
{
    const std::string tree = dir + "/tree";
    const std::string direct = dir + "/direct";
    // Both runs share this process's globals; the annotation state is reset before each, and
    // run_capture resets the ring buffer and capture flags itself.
    for (const std::string &d : {tree, direct}) {
        // The result is not checked; a folder that already exists is reused.
        mkdir(d.c_str(), 0700);
        reset_annotation_state();
        run_consumer(d, batches, mode, d == direct);
    }
    return compare_files(tree, direct);
}


namespace {

class Generator {
public:
    explicit Generator(uint32_t seed) : rng_(seed) {}

    std::vector<std::string> batches(int count)
    {
        std::vector<std::string> out;
        for (int i = 0; i < count; ++i)
            out.push_back(batch());
        // In 40% of seeds a broken batch is added last, so every batch before it is still
        // converted.
        if (chance(40))
            out.push_back(broken(batch()));
        return out;
    }

private:
    // Gives a value in [0, n); n must be positive, and pick(1) is always 0.
    int pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }
    // chance(0) is never true and chance(100) always is.
    bool chance(int percent) { return pick(100) < percent; }
    template <std::size_t N>
    const char *one_of(const char *const (&list)[N])
    {
        return list[pick(static_cast<int>(N))];
    }

    std::string space()
    {
        static const char *const kSpace[] = {" ", "\n", "\t", "\r\n  ", "\x01", "\x1f"};
        // Whitespace is added in only one call in ten.
        return chance(90) ? "" : one_of(kSpace);
    }

    std::string awkward_number()
    {
        static const char *const kNumbers[] = {
            "0", "-1", "1", "2147483647", "2147483648", "-2147483648", "-2147483649",
            "4294967295", "4294967296", "9223372036854775807", "-9223372036854775808",
            "9223372036854775808", "18446744073709551616", "1.5", "-0", "007", "1e3", "2E3",
            "1E400", "-0.0", "12.0", "3e-2", "0.1", "65535", "65536", "65541", "256", "-7",
            "00", "1e18", "8640000000000000", "8640000000000001", "4110912000000000000",
            "4110912000000000001"};
        return one_of(kNumbers);
    }

    // Plain integers at the edges of the widths the conversion reads them in.
    std::string edge_number()
    {
        static const char *const kEdges[] = {
            "0", "-1", "2147483647", "2147483648", "-2147483648", "-2147483649", "4294967295",
            "4294967296", "9223372036854775807", "-9223372036854775808", "65535", "65536", "65541",
            "256", "8640000000000001", "4110912000000000001", "16777215", "16777216"};
        return one_of(kEdges);
    }

    std::string number(long long usual)
    {
        // With odd_ at 0 the awkward list is never used; otherwise 4% of the rest are edge values
        // and the remainder the usual number.
        if (chance(odd_))
            return awkward_number();
        return chance(4) ? edge_number() : std::to_string(usual);
    }

    std::string awkward_text()
    {
        static const char *const kTexts[] = {
            "plain", "caf\xC3\xA9 \xE6\xBC\xA2", "a\\nb", "\\\"q\\\"", "\\u00e9", "\\ud83d\\ude00",
            "\\/", ("raw\x01" "ctl"), "tab\there", "\\t", "", "kernel", "qvLaunchKernel",
            "\x7f\xff\xfe", "x\\u0000y", "\\ud800"};
        // Picks 0 to 2 give long texts of fixed lengths; the other 9 of 12 take one entry of
        // kTexts.
        switch (pick(12)) {
        case 0:
            return std::string(21000, 'n');
        case 1:
            return std::string(20479, 'a') + "\xC3\xA9";
        case 2:
            return std::string(1100, 'c');
        default:
            return one_of(kTexts);
        }
    }

    std::string quoted(const std::string &text) { return "\"" + text + "\""; }

    // Quotes the text without escaping; awkward entries carry their own escapes.
    std::string text(const char *usual) { return quoted(chance(odd_) ? awkward_text() : usual); }

    // A key as given, or now and then in another case.
    std::string key(const char *name)
    {
        std::string k = name;
        // About 3% of keys are upper-cased, e.g. "pid" becomes "PID", so the rules for keys equal
        // but for case are exercised.
        if (chance(3))
            for (char &c : k)
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return quoted(k);
    }

    std::string member(const std::string &k, const std::string &v)
    {
        return space() + k + space() + ":" + space() + v + space();
    }

    std::string object(std::vector<std::string> members)
    {
        // The shuffle draws from rng_, so even reordered members stay fixed by the seed.
        if (chance(30))
            std::shuffle(members.begin(), members.end(), rng_);
        std::string out = "{";
        for (std::size_t i = 0; i < members.size(); ++i)
            out += (i ? "," : "") + members[i];
        return out + "}";
    }

    std::string group()
    {
        // Picks 3 to 7 all give the x, y, z object, so five groups in eight are objects of that
        // shape.
        switch (pick(8)) {
        case 0:
            return "null";
        case 1:
            return "[1," + number(-3) + ",{\"a\":1}]";
        case 2:
            return "{}";
        case 3:
            return "{\"x\":{\"deep\":[true,false,null,{}]},\"y\":\"s\"}";
        default:
            return object({member(key("x"), number(pick(64) + 1)), member(key("y"), number(1)),
                           member(key("z"), number(1))});
        }
    }

    std::string args(int cls, const std::string &name)
    {
        std::vector<std::string> m;
        const bool launches = chance(60);
        // Class 1 records are the ones given a thread id and, when launching, "flow_start"; other
        // classes get "flow_end".
        if (cls == 1 && chance(80))
            m.push_back(member(key("thread_id"), number(4711)));
        if (launches || chance(10)) {
            // In 5% the flow flag comes without a co_id.
            if (!chance(5))
                m.push_back(member(key("co_id"), number(co_id_)));
            m.push_back(member(key(cls == 1 ? "flow_start" : "flow_end"), "true"));
        }
        // Classes 2 and 3 carry the device fields.
        if (cls >= 2) {
            m.push_back(member(key("device_id"), number(pick(3))));
            m.push_back(member(key(chance(20) ? "queue_id" : "stream_id"), number(pick(5))));
            m.push_back(member(key("kind"), number(chance(50) ? 1 : 4)));
        }
        if (name == "memcpy" || name == "memset" || chance(5)) {
            m.push_back(member(key("copy_kind"), number(name == "memset" ? 11 : pick(13))));
            m.push_back(member(key("src_kind"), number(pick(9))));
            m.push_back(member(key("dst_kind"), number(pick(9))));
            m.push_back(member(key("bytes"), number(16384)));
        }
        if (name.find("kernel") != std::string::npos || chance(5)) {
            static const char *const kMangled[] = {"_Z10vector_addPKfS0_Pfm", "_Z3fooi",
                                                   "plain_kernel", "_Zbad"};
            m.push_back(member(key("kernel_name"), text(one_of(kMangled))));
            if (!chance(15))
                m.push_back(member(key("grid"), group()));
            if (!chance(15))
                m.push_back(member(key("block"), group()));
        }
        if (chance(10))
            m.push_back(member(key("mem"), group()));
        // A member naming a group that may be missing stops the scan with --proto.
        if (chance(10))
            m.insert(m.begin() + pick(static_cast<int>(m.size()) + 1),
                     member(key(chance(50) ? "blockgrid" : "memless"), "null"));
        if (chance(odd_))
            m.push_back(member(quoted(awkward_text()), chance(50) ? awkward_number() : text("v")));
        if (chance(10))
            m.push_back(member(key("launch"), chance(50) ? "true" : "false"));
        if (chance(5))
            m.push_back(member(key("co_id"), number(co_id_)));  // twice
        if (chance(5))
            m.push_back(member(key("x"), "[]"));
        return object(m);
    }

    std::string timed_record()
    {
        static const char *const kNames[] = {"qvLaunchKernel", "qvMalloc", "kernel", "vec_kernel",
                                             "memcpy", "memset", "sync", "qvMemcpy"};
        // co_id_ and ts_ advance for every record, even when the members using them are dropped,
        // so later values never repeat.
        int cls = pick(4);
        const std::string name = one_of(kNames);
        ++co_id_;
        ts_ += 1000;
        std::vector<std::string> m;
        std::string pid = std::to_string(cls);
        if (chance(4))
            pid = chance(odd_) ? awkward_number() : "\"2\"";
        // Each member is left out in 2% of records.
        if (!chance(2))
            m.push_back(member(key("pid"), pid));
        if (!chance(2))
            m.push_back(member(key("tid"), number(cls == 1 ? 4711 : pick(4))));
        if (!chance(2))
            m.push_back(member(key("name"), chance(3) ? "7" : text(name.c_str())));
        if (!chance(2))
            m.push_back(member(key("cat"), text(chance(50) ? "qvRuntime" : "kernel")));
        if (!chance(2))
            m.push_back(member(key("ph"), text(chance(5) ? "A" : "X")));
        if (!chance(2))
            m.push_back(member(key("ts"), chance(3) ? "\"t\"" : number(static_cast<long long>(ts_))));
        if (!chance(2))
            m.push_back(member(key("dur"), number(1000 + pick(5000))));
        if (!chance(2)) {
            static const char *const kOdd[] = {"5", "[1,2]", "\"s\"", "null"};
            m.push_back(member(key("args"), chance(3) ? one_of(kOdd) : args(cls, name)));
        }
        // Adds a second "name" or a "Pid" member after the first.
        if (chance(3))
            m.push_back(member(key(chance(50) ? "name" : "Pid"), text("again")));
        return object(m);
    }

    std::string annotation()
    {
        static const char *const kApis[] = {"qvtxRangePushA", "qvtxRangePop", "qvtxRangeStartA",
                                            "qvtxRangeEnd", "qvtxMarkA", "qvtxDomainRangePushEx",
                                            "qvtxRangeStartEx", "qvtxOther"};
        ts_ += 1000;
        std::vector<std::string> m;
        // Annotation records always carry pid 5, a name and a timestamp.
        m.push_back(member(key("pid"), "5"));
        m.push_back(member(key("name"), chance(3) ? "1" : text(one_of(kApis))));
        m.push_back(member(key("ts"), number(static_cast<long long>(ts_))));
        if (!chance(5)) {
            std::vector<std::string> a;
            // The id is 0 to 5, or 30000 in 5% of records.
            a.push_back(member(key("id"), number(chance(5) ? 30000 : pick(6))));
            if (chance(60))
                a.push_back(member(key("name"), text("range")));
            m.push_back(member(key("args"), chance(3) ? "7" : object(a)));
        }
        if (chance(30)) {
            static const char *const kPayloads[] = {"3", "\"p\"", "{\"type\":1,\"value\":25}",
                                                    "[1,2]", "null"};
            m.push_back(member(key("payload"), chance(odd_) ? quoted(awkward_text()) : one_of(kPayloads)));
        }
        return object(m);
    }

    std::string record()
    {
        static const char *const kOther[] = {"42", "\"x\"", "[]", "null", "{}"};
        // Of 100 picks, 0 to 1 give a value that is no object, 2 to 4 an object with one of the
        // listed pids, 5 to 29 an annotation and 30 to 99 a timed record.
        const int what = pick(100);
        if (what < 2)
            return one_of(kOther);
        if (what < 5) {
            static const char *const kInvalid[] = {"4", "7", "65541", "1.9", "-1"};
            return "{\"pid\":" + std::string(one_of(kInvalid)) +
                   ",\"name\":\"n\",\"cat\":\"c\",\"ph\":\"X\",\"ts\":5,\"dur\":5,\"args\":{}}";
        }
        if (what < 30)
            return annotation();
        return timed_record();
    }

    std::string batch()
    {
        // Most batches hold no value that sends them whole to the tree
        // conversion, so that the direct one is compared on most records.
        static const int kOddRates[] = {0, 0, 1, 8};
        // Half of the batches get no awkward values, a quarter 1% and a quarter 8%.
        odd_ = kOddRates[pick(4)];
        std::string out = space() + "[";
        // Each batch holds 1 to 40 records.
        const int records = 1 + pick(40);
        for (int i = 0; i < records; ++i)
            out += (i ? "," : "") + space() + record() + space();
        out += "]";
        // In 5% extra text follows the closing bracket.
        if (chance(5))
            out += chance(50) ? "  trailing" : "]";
        if (chance(2))
            out = "\xEF\xBB\xBF" + out;
        return out;
    }

    std::string broken(const std::string &batch)
    {
        // Case 0 keeps 7 plus pick(size - 7) bytes, between 7 and size - 1, so it needs size above
        // 8; a batch of 20 bytes is cut to 7 to 19 bytes.
        if (batch.size() <= 8)
            return "[1,";
        switch (pick(4)) {
        case 0:
            return batch.substr(0, 7 + static_cast<std::size_t>(pick(static_cast<int>(batch.size()) - 7)));
        case 1:
            return "{\"pid\":1,\"name\":\"top object\"}";
        case 2:
            return "[{\"pid\":1,\"name\":\"bad escape \\x\"}]";
        default:
            return "[1,2,,3]";
        }
    }

    std::mt19937 rng_;
    // Advanced by 1000 for every timed record and annotation.
    uint64_t ts_ = 1733990000000000000ULL;
    long long co_id_ = 0;
    int odd_ = 0;  // percent of values made awkward
};

}  // namespace

std::vector<std::string> generate_batches(uint32_t seed, int count)
{
    // A fresh Generator per call, so the same seed and count give the same batches.
    return Generator(seed).batches(count);
}

}  // namespace direct_diff
