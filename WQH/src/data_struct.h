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
    // Slot of the end-of-stream text, TRACER_RING_SLOTS while none is queued.
    // The end is told by its slot, not by its words: a batch may say anything.
    std::size_t end_slot = TRACER_RING_SLOTS;
};

extern TracerStrRingBuffer gTracerStrRingBuffer;

// Empties the ring; called before the capture threads exist.
void InitTracerStrRingBuffer(TracerStrRingBuffer *ir);
// Puts a copy of the text, waiting while the ring is full (unless the consumer
// has stopped, in which case the text is dropped).
void Produce_data(TracerStrRingBuffer *ir, std::string slice_data);
// Puts the end-of-stream text, the last text of a capture, like Produce_data.
void Produce_end_of_stream(TracerStrRingBuffer *ir, std::string end_text);
// Takes the oldest text out of its slot (the slot is left empty), waiting
// while the ring is empty. `end_of_stream`, when given, tells whether the text
// taken is the one put by Produce_end_of_stream.
std::string Consume_slice_Item(TracerStrRingBuffer *ir, bool *end_of_stream = nullptr);
// The consumer calls this when it ends, whatever the reason.
void StopConsumingTracerStrRingBuffer(TracerStrRingBuffer *ir);
