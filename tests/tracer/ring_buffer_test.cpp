// The record ring buffer: capacity, order across the wrap, waits, and the
// drop of puts once the consumer has stopped.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "data_struct.h"
#include "log.h"

namespace {

std::atomic<int> g_waiting_lines{0};

void count_waiting(log_Event *ev)
{
    if (std::string(ev->fmt) == "Producer thread is waiting for an empty slot...")
        ++g_waiting_lines;
}

// Blocks until the putting side has logged that it waits for a slot.
void until_producer_waits(int lines)
{
    while (g_waiting_lines.load() < lines)
        std::this_thread::yield();
}

void fill(TracerStrRingBuffer &ring, int count)
{
    for (int i = 0; i < count; ++i)
        Produce_data(&ring, "batch " + std::to_string(i));
}

}  // namespace

TEST(RingBuffer, HoldsAtMost4095TextsAndTheNextPutWaitsForATake)
{
    log_add_callback(count_waiting, nullptr, LOG_DEBUG);
    static TracerStrRingBuffer ring;
    InitTracerStrRingBuffer(&ring);
    fill(ring, 4095);
    EXPECT_EQ(g_waiting_lines.load(), 0);
    EXPECT_EQ(ring.write_position, 4095u);

    std::thread late_put([] { Produce_data(&ring, "batch 4095"); });
    until_producer_waits(1);
    EXPECT_EQ(Consume_slice_Item(&ring), "batch 0");
    late_put.join();
    EXPECT_EQ(ring.write_position, 0u);
    for (int i = 1; i <= 4095; ++i)
        ASSERT_EQ(Consume_slice_Item(&ring), "batch " + std::to_string(i));
    EXPECT_EQ(ring.read_position, 0u);
}

TEST(RingBuffer, KeepsOrderAcrossTheWrap)
{
    static TracerStrRingBuffer ring;
    InitTracerStrRingBuffer(&ring);
    // Put 3000, take 3000, then 4096 more in and out: positions wrap past 4095.
    fill(ring, 3000);
    for (int i = 0; i < 3000; ++i)
        ASSERT_EQ(Consume_slice_Item(&ring), "batch " + std::to_string(i));
    for (int round = 0; round < 2; ++round) {
        fill(ring, 2048);
        for (int i = 0; i < 2048; ++i)
            ASSERT_EQ(Consume_slice_Item(&ring), "batch " + std::to_string(i));
    }
    EXPECT_EQ(ring.read_position, (3000u + 4096u) % 4096u);
    EXPECT_EQ(ring.write_position, ring.read_position);
}

TEST(RingBuffer, FourThousandNinetySixInAndOutComesBackToZero)
{
    static TracerStrRingBuffer ring;
    InitTracerStrRingBuffer(&ring);
    for (int i = 0; i < 4096; ++i) {
        Produce_data(&ring, std::to_string(i));
        ASSERT_EQ(Consume_slice_Item(&ring), std::to_string(i));
    }
    EXPECT_EQ(ring.read_position, 0u);
    EXPECT_EQ(ring.write_position, 0u);
}

TEST(RingBuffer, TakeFromAnEmptyRingWaitsForTheNextPut)
{
    static TracerStrRingBuffer ring;
    InitTracerStrRingBuffer(&ring);
    std::string taken;
    std::thread consumer([&] { taken = Consume_slice_Item(&ring); });
    Produce_data(&ring, "[{\"pid\":1}]");
    consumer.join();
    EXPECT_EQ(taken, "[{\"pid\":1}]");
    EXPECT_EQ(ring.read_position, ring.write_position);
}

TEST(RingBuffer, PutsAreDroppedOnceTheConsumerHasStopped)
{
    log_add_callback(count_waiting, nullptr, LOG_DEBUG);
    static TracerStrRingBuffer ring;
    InitTracerStrRingBuffer(&ring);
    fill(ring, 4095);
    // A put waiting on the full ring is released when the consumer stops.
    std::thread waiting_put([] { Produce_data(&ring, "late"); });
    until_producer_waits(1);
    StopConsumingTracerStrRingBuffer(&ring);
    waiting_put.join();
    // Later puts return at once, full ring or not.
    Produce_data(&ring, "later");
    EXPECT_EQ(ring.write_position, 4095u);
    EXPECT_EQ(Consume_slice_Item(&ring), "batch 0");

    // A new capture starts with a consumer again.
    InitTracerStrRingBuffer(&ring);
    Produce_data(&ring, "next capture");
    EXPECT_EQ(Consume_slice_Item(&ring), "next capture");
}

TEST(RingBuffer, OnlyTheTextQueuedAsTheEndEndsTheStream)
{
    static TracerStrRingBuffer ring;
    InitTracerStrRingBuffer(&ring);
    // Past the wrap, so that the end's slot number is not a fresh ring's.
    fill(ring, 4000);
    for (int i = 0; i < 4000; ++i)
        Consume_slice_Item(&ring);
    const struct {
        const char *text;
        bool end;
    } queued[] = {{"Failed", false}, {"[{\"name\":\"retryFailedJobs\"}]", false}, {"", false},
                  {"[]", true}, {"[]", false}};
    for (const auto &q : queued) {
        if (q.end)
            Produce_end_of_stream(&ring, q.text);
        else
            Produce_data(&ring, q.text);
    }
    for (const auto &q : queued) {
        bool end = !q.end;
        EXPECT_EQ(Consume_slice_Item(&ring, &end), q.text);
        EXPECT_EQ(end, q.end) << q.text;
    }
    // A new capture forgets an end that was never taken.
    Produce_end_of_stream(&ring, "end");
    InitTracerStrRingBuffer(&ring);
    Produce_data(&ring, "[]");
    bool end = true;
    Consume_slice_Item(&ring, &end);
    EXPECT_FALSE(end);
}
