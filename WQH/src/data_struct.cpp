/*
 * A bounded ring of TRACER_RING_SLOTS text slots that producers fill and a consumer drains, every
 * step under the buffer's mutex. Producers wait on repo_not_full and wake the consumer through
 * repo_not_empty; the consumer does the reverse. The end-of-stream text is recognised by its slot,
 * kept in end_slot and cleared when taken. After StopConsumingTracerStrRingBuffer, waiting and
 * later puts return without storing.
 */
#include "data_struct.h"

#include "log.h"

TracerStrRingBuffer gTracerStrRingBuffer;

static bool ring_full(const TracerStrRingBuffer &ir)
{
    // Full one step before the writer reaches the reader: with 4096 slots, write 4095 and read 0
    // is full, so equal positions only ever mean empty.
    return (ir.write_position + 1) % TRACER_RING_SLOTS == ir.read_position;
}

static bool ring_empty(const TracerStrRingBuffer &ir)
{
    return ir.write_position == ir.read_position;
}

void InitTracerStrRingBuffer(TracerStrRingBuffer *ir)
{
    ir->read_position = 0;
    ir->write_position = 0;
    ir->consumer_stopped = false;
    ir->end_slot = TRACER_RING_SLOTS;
}

static void put_text(TracerStrRingBuffer *ir, std::string text, bool end_of_stream)
{
    std::unique_lock<std::mutex> lock(ir->mtx);
    while (ring_full(*ir) && !ir->consumer_stopped) {
        log_log(LOG_DEBUG, "Producer thread is waiting for an empty slot...");
        ir->repo_not_full.wait(lock);
    }
    if (ir->consumer_stopped)
        return;
    // Recorded before the write position advances, so this is the slot the text lands in.
    if (end_of_stream)
        ir->end_slot = ir->write_position;
    ir->item_buffer[ir->write_position] = std::move(text);
    ir->write_position = (ir->write_position + 1) % TRACER_RING_SLOTS;
    ir->repo_not_empty.notify_all();
}

void Produce_data(TracerStrRingBuffer *ir, std::string slice_data)
{
    put_text(ir, std::move(slice_data), false);
}

void Produce_end_of_stream(TracerStrRingBuffer *ir, std::string end_text)
{
    put_text(ir, std::move(end_text), true);
}

std::string Consume_slice_Item(TracerStrRingBuffer *ir, bool *end_of_stream)
{
    std::unique_lock<std::mutex> lock(ir->mtx);
    while (ring_empty(*ir))
        ir->repo_not_empty.wait(lock);
    const bool is_end = ir->read_position == ir->end_slot;
    // TRACER_RING_SLOTS is no position, so a later text in this slot is not taken for the end.
    if (is_end)
        ir->end_slot = TRACER_RING_SLOTS;
    if (end_of_stream != nullptr)
        *end_of_stream = is_end;
    // The text leaves its slot: the slot is left empty instead of keeping a
    // copy of every text it has held, which would pin up to a full ring of
    // batch texts in memory for the rest of the capture.
    std::string item;
    item.swap(ir->item_buffer[ir->read_position]);
    ir->read_position = (ir->read_position + 1) % TRACER_RING_SLOTS;
    ir->repo_not_full.notify_all();
    return item;
}

void StopConsumingTracerStrRingBuffer(TracerStrRingBuffer *ir)
{
    std::lock_guard<std::mutex> lock(ir->mtx);
    ir->consumer_stopped = true;
    ir->repo_not_full.notify_all();
}
