// The record ring buffer shared by the producer and the consumer of a capture.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>

constexpr std::size_t TRACER_RING_SLOTS = 4096;

// One slot always stays free, so at most TRACER_RING_SLOTS - 1 texts wait at once.
class TracerStrRingBuffer {
public:
    std::string item_buffer[TRACER_RING_SLOTS];
    std::size_t read_position = 0;
    std::size_t write_position = 0;
    std::mutex mtx;
    std::condition_variable repo_not_full;
    std::condition_variable repo_not_empty;
    // Set once nothing will take texts any more (the consumer has ended): puts
    // are then dropped instead of waiting for a slot that never frees.
    bool consumer_stopped = false;
};

extern TracerStrRingBuffer gTracerStrRingBuffer;

// Empties the ring; called before the capture threads exist.
void InitTracerStrRingBuffer(TracerStrRingBuffer *ir);
// Puts a copy of the text, waiting while the ring is full (unless the consumer
// has stopped, in which case the text is dropped).
void Produce_data(TracerStrRingBuffer *ir, std::string slice_data);
// Takes the oldest text out of its slot (the slot is left empty), waiting
// while the ring is empty.
std::string Consume_slice_Item(TracerStrRingBuffer *ir);
// The consumer calls this when it ends, whatever the reason.
void StopConsumingTracerStrRingBuffer(TracerStrRingBuffer *ir);
