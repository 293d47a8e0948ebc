// Records what a channel receives: the receive thread hands each record to
// Push, which stamps it and puts it in a bounded ring without blocking,
// locking or allocating; a writer thread of the recorder's own empties the
// ring into the file. A full ring loses the record and counts it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "tools/recording/RecordingFile.h"

namespace vexorec {

class Recorder {
  public:
    Recorder() = default;
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Opens the file (see Writer::Open), makes a ring of `ring_frames`
    // (rounded up to a power of two) and starts the writer thread.
    bool Start(const std::string& path, const HeaderInfo& header, int zstd_level, size_t ring_frames,
               std::string& error);

    // The receive thread only (one producer). Never blocks.
    void Push(const VexoShfeMdType& record) {
        const uint64_t head = m_head.load(std::memory_order_relaxed);
        if (head - m_tail.load(std::memory_order_acquire) >= m_capacity) {
            m_dropped.store(m_dropped.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
            return;
        }
        Frame& f = m_ring[head & (m_capacity - 1)];
        f.recv_wall_ns = WallNs();
        f.record = record;
        m_head.store(head + 1, std::memory_order_release);
    }

    // Writes what the ring holds and the end frame, and closes the file.
    // False with `error` when a write failed at any time.
    bool Stop(std::string& error);

    uint64_t Recorded() const { return m_written.load(std::memory_order_relaxed); }
    uint64_t Dropped() const { return m_dropped.load(std::memory_order_relaxed); }
    uint64_t BytesOnDisk() const { return m_bytes.load(std::memory_order_relaxed); }

    // Tests: the writer thread takes nothing from the ring while held.
    void HoldWriterForTest(bool hold) { m_hold.store(hold); }

  private:
    static int64_t WallNs();
    void WriterLoop();

    Writer m_writer;
    std::unique_ptr<Frame[]> m_ring;
    uint64_t m_capacity = 0;
    alignas(64) std::atomic<uint64_t> m_head{0};
    alignas(64) std::atomic<uint64_t> m_tail{0};
    alignas(64) std::atomic<uint64_t> m_dropped{0};
    std::atomic<uint64_t> m_written{0};
    std::atomic<uint64_t> m_bytes{0};
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_hold{false};
    std::string m_error;  // the writer thread's first failure; read after the join
    std::thread m_thread;
    bool m_started = false;
};

}  // namespace vexorec
