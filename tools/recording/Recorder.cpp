/*
 * Runs the consuming side of the recording ring. Start opens the file, allocates the ring and
 * launches WriterLoop, which copies runs of frames from the ring to the Writer and moves the tail
 * on. Stop lets the loop drain the ring, joins the thread and only then finishes the file, so the
 * Writer is used by one thread at a time.
 */
#include "tools/recording/Recorder.h"

#include <time.h>

#include <new>

namespace vexorec {

namespace {

// The compressor is flushed at least this often, which bounds what a cut loses.
constexpr int64_t kFlushEveryNs = 1000000000;
// Push does not wake the writer thread, so an empty ring is polled at this interval.
constexpr long kIdleSleepNs = 1000000;

}  // namespace

int64_t Recorder::WallNs() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

Recorder::~Recorder() {
    std::string ignored;
    Stop(ignored);
}

bool Recorder::Start(const std::string& path, const HeaderInfo& header, int zstd_level, size_t ring_frames,
                     std::string& error) {
    if (m_started) {
        error = "the recorder is started already";
        return false;
    }
    // The slot is found by masking the position, which needs a power of two: 100000 frames asked
    // for become 131072.
    uint64_t capacity = 1;
    while (capacity < ring_frames) capacity <<= 1;
    m_ring.reset(new (std::nothrow) Frame[capacity]);
    if (m_ring == nullptr) {
        error = "out of memory for a recording ring of " + std::to_string(capacity) + " frames";
        return false;
    }
    m_capacity = capacity;
    if (!m_writer.Open(path, header, zstd_level, error)) return false;
    m_bytes.store(m_writer.BytesOnDisk());
    m_started = true;
    m_thread = std::thread([this] { WriterLoop(); });
    return true;
}

void Recorder::WriterLoop() {
    int64_t lastFlush = WallNs();
    bool dirty = false;
    for (;;) {
        // Read before m_head: once the stop is seen, the head loaded after it covers every push
        // made before Stop was called. In the other order, a late record could be left in the
        // ring.
        const bool stopping = m_stop.load(std::memory_order_acquire);
        const uint64_t tail = m_tail.load(std::memory_order_relaxed);
        const uint64_t head = m_hold.load() && !stopping ? tail : m_head.load(std::memory_order_acquire);
        if (head == tail) {
            if (stopping) return;
            if (dirty && WallNs() - lastFlush >= kFlushEveryNs) {
                if (m_error.empty()) m_writer.Flush(m_error);
                m_bytes.store(m_writer.BytesOnDisk(), std::memory_order_relaxed);
                lastFlush = WallNs();
                dirty = false;
            }
            const timespec pause = {0, kIdleSleepNs};
            nanosleep(&pause, nullptr);
            continue;
        }
        // At most two runs: up to the ring's end, then from its start.
        uint64_t at = tail;
        while (at != head) {
            // With a capacity of 16, tail 14 and head 19, the first run is 2 frames from slot 14
            // and the second 3 frames from slot 0.
            const uint64_t slot = at & (m_capacity - 1);
            uint64_t run = m_capacity - slot;
            if (run > head - at) run = head - at;
            // After a failed write the ring is still emptied, so that the
            // receive thread never waits; those records are not counted.
            if (m_error.empty() && m_writer.Write(&m_ring[slot], run, m_error)) {
                m_written.fetch_add(run, std::memory_order_relaxed);
            }
            at += run;
        }
        // Released only after the writes, which read straight from the ring; moving the tail
        // earlier would let Push overwrite frames still being written.
        m_tail.store(head, std::memory_order_release);
        m_bytes.store(m_writer.BytesOnDisk(), std::memory_order_relaxed);
        dirty = true;
        if (WallNs() - lastFlush >= kFlushEveryNs) {
            if (m_error.empty()) m_writer.Flush(m_error);
            lastFlush = WallNs();
            dirty = false;
        }
    }
}

bool Recorder::Stop(std::string& error) {
    if (!m_started) return true;
    m_started = false;
    m_stop.store(true, std::memory_order_release);
    if (m_thread.joinable()) m_thread.join();
    // m_error has no lock; the join above makes it readable here. After a failure the file is
    // closed without an end frame, so a reader sees it as cut.
    bool ok = m_error.empty();
    if (ok) {
        ok = m_writer.Finish(Dropped(), WallNs(), m_error);
    } else {
        m_writer.Close();
    }
    m_bytes.store(m_writer.BytesOnDisk());
    if (!ok) error = m_error;
    return ok;
}

}  // namespace vexorec
