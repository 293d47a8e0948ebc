// The bridge between the library's receive thread and a NATS connection.
//
// The receive thread calls Push() from the quote callback: it copies the
// record into a fixed ring and returns; it never blocks, allocates, locks or
// makes a system call. A publisher thread of the bridge takes records from the
// ring and publishes them. When the publisher falls behind (a slow or absent
// server), the ring overwrites its oldest records, and the publisher counts
// every record it never got to as dropped.
#pragma once

#include <nats/nats.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "interface/VexoShfeMdStruct.h"

namespace vexobridge {

struct BridgeOptions {
    std::string prefix = "md";     // subject: <prefix>.<exchange>.<instrument id>
    bool json = false;             // payload: JSON instead of the 176-byte record
    uint32_t pending = 65536;      // ring capacity in records (rounded up to a power of two)
    int64_t flush_ns = 100000000;  // while the ring never empties, a flush round trip this often
    int64_t stats_ns = 0;          // > 0: print the counters this often on stderr
};

struct BridgeCounts {
    uint64_t received = 0;   // records pushed by the receive thread
    uint64_t published = 0;  // records handed to the NATS client
    uint64_t dropped = 0;    // records overwritten in the ring or refused by the client
};

// The subject of a quote: <prefix>.<shfe|ine>.<instrument id>.
constexpr size_t kSubjectSize = 64;
void QuoteSubject(const std::string& prefix, const VexoShfeMdType& quote, char (&out)[kSubjectSize]);

class CQuoteBridge {
  public:
    CQuoteBridge() = default;
    ~CQuoteBridge();
    CQuoteBridge(const CQuoteBridge&) = delete;
    CQuoteBridge& operator=(const CQuoteBridge&) = delete;

    // Sizes the ring and starts the publisher thread on nc (which the caller
    // keeps open until Stop() has returned). False with a reason on failure.
    bool Start(natsConnection* nc, const BridgeOptions& options, std::string& error);

    // Receive thread only.
    void Push(const VexoShfeMdType& quote) noexcept;

    // Publishes what the ring still holds (for at most drain_ns while the
    // server is reachable), flushes and stops the publisher thread.
    void Stop(int64_t drain_ns);

    BridgeCounts Counts() const noexcept;

  private:
    static constexpr size_t kWords = sizeof(VexoShfeMdType) / sizeof(uint64_t);
    static_assert(sizeof(VexoShfeMdType) % sizeof(uint64_t) == 0, "record is whole words");
    // One ring slot: a sequence word (2s+1 while record s is written, 2s+2
    // once it is complete) and the record as words, so that a reader racing a
    // writer that laps it reads a stale but defined value and sees the change.
    struct Slot {
        std::atomic<uint64_t> seq{0};
        std::atomic<uint64_t> words[kWords];
    };

    // The last subject made for each feed's instrument row: a row keeps its
    // instrument through a trading day, so the subject is formatted once.
    struct SubjectEntry {
        char id[16];
        bool valid;
        char subject[kSubjectSize];
    };
    static constexpr uint32_t kRows = 16384;
    const char* SubjectOf(const VexoShfeMdType& quote);

    void Run();
    bool TakeNext(VexoShfeMdType& out);
    void Publish(const VexoShfeMdType& quote);
    void PrintStats(int64_t now, int64_t& last, uint64_t& lastPublished);

    natsConnection* m_nc = nullptr;
    BridgeOptions m_options;
    std::unique_ptr<Slot[]> m_slots;
    std::unique_ptr<SubjectEntry[]> m_subjects;  // 4 feeds x kRows
    uint64_t m_mask = 0;
    // Each side's words on a cache line of their own: the receive thread
    // writes only m_head and the slots.
    alignas(64) std::atomic<uint64_t> m_head{0};
    alignas(64) uint64_t m_tail = 0;                   // publisher thread only, as is m_headSeen
    uint64_t m_headSeen = 0;                           // the head as last loaded
    alignas(64) std::atomic<uint64_t> m_published{0};  // written by the publisher thread only
    std::atomic<uint64_t> m_dropped{0};
    std::atomic<bool> m_running{false};
    std::atomic<int64_t> m_drainUntil{0};
    std::thread m_thread;
};

}  // namespace vexobridge
