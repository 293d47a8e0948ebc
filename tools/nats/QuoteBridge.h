// The bridge between the library's receive thread and a NATS connection.
//
// The receive thread calls Push() from the quote callback: it copies the
// record into a fixed ring and returns; it never blocks, allocates, locks or
// makes a system call. A publisher thread of the bridge takes records from the
// ring and publishes them. When the publisher falls behind (a slow or absent
// server), the ring overwrites its oldest records, and the publisher counts
// every record it never got to as dropped.
//
// Record n pushed (from 1) is published with sequence number n in the header
// kSeqHeader, so a record the bridge dropped leaves a gap that a subscriber
// sees. Into a JetStream stream, records go out with asynchronous publish
// acknowledgements in a bounded window and a message id unique to the record
// (card, channel, the bridge's run and the sequence), so that the stream's
// duplicate window removes a record sent twice: records not acknowledged when
// the connection moves, or whose acknowledgement is late or failed for a
// reason that passes (no stream leader for a moment), are sent again. The
// bridge ages the acknowledgements itself (the oldest record still waiting,
// by sequence number) and takes late records back from the client, rather
// than have the client time each message out.
#pragma once

#include <nats/nats.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "interface/VexoShfeMdStruct.h"

namespace vexobridge {

// The headers every message carries: the sequence number (decimal), the card
// and channel ("<card>/<channel>") and the bridge's run (decimal, the
// microseconds since the epoch at its start), which tells a restarted
// bridge's sequence from the one before.
constexpr const char* kSeqHeader = "Vexo-Seq";
constexpr const char* kSourceHeader = "Vexo-Source";
constexpr const char* kRunHeader = "Vexo-Run";
// What the headers of a message and JetStream's message id take at most, so
// that a server's max_payload can be checked against a whole message.
constexpr int kHeaderBytes = 192;
// The longest JSON form of a record (QuoteJson's buffer).
constexpr int kJsonBytes = 1024;

struct BridgeOptions {
    std::string prefix = "md";  // subject: <prefix>.<exchange>.<instrument id>
    uint16_t card = 0;          // where the records come from, for the headers
    int32_t channel = 0;
    bool stream = false;           // publish into JetStream with acknowledgements
    uint32_t ack_window = 4096;    // records sent and not yet acknowledged, at most
    int64_t ack_wait_ms = 1000;    // an acknowledgement not back by then: the record is sent again
    bool json = false;             // payload: JSON instead of the 176-byte record
    uint32_t pending = 65536;      // ring capacity in records (rounded up to a power of two)
    int64_t flush_ns = 100000000;  // while the ring never empties, a flush round trip this often
    int64_t stats_ns = 0;          // > 0: print the counters this often on stderr
};

// received = published + dropped at every moment the publisher is between
// records. A record sent again counts once.
struct BridgeCounts {
    uint64_t received = 0;      // records pushed by the receive thread
    uint64_t published = 0;     // records handed to the NATS client ("sent")
    uint64_t acknowledged = 0;  // of those, stored by the stream (acknowledged), with --stream
    uint64_t refused = 0;       // of those, refused by the stream for good (never stored)
    uint64_t dropped = 0;       // records overwritten in the ring or refused by the client
};

// "received R, sent S[, acknowledged A], dropped D" (acknowledged with a stream).
std::string CountsText(const BridgeCounts& c, bool stream);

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
    bool TakeNext(VexoShfeMdType& out, uint64_t& seq);
    void Publish(const VexoShfeMdType& quote, uint64_t seq);
    void PublishFailed(natsStatus s);
    // Stream only: sends again what waits for it; false when nothing did.
    bool Resend(int64_t now);
    void TakeBackUnacknowledged();
    uint64_t SeqOf(natsMsg* msg) const;
    // Stream only: the oldest record sent and not yet done with, moved on.
    void AgeAcknowledgements(int64_t now);
    uint64_t Outstanding() const noexcept;
    void PrintStats(int64_t now, int64_t& last, uint64_t& lastPublished);
    static void OnAck(jsCtx* js, natsMsg* msg, jsPubAck* pa, jsPubAckErr* pae, void* closure);

    natsConnection* m_nc = nullptr;
    jsCtx* m_js = nullptr;
    std::string m_run;     // the run, as text
    std::string m_idStem;  // "<card>-<channel>-<run>-"
    std::string m_source;  // "<card>/<channel>"
    uint64_t m_reconnectsSeen = 0;
    uint64_t m_ackSeen = 0;   // acknowledgements as last seen, and when they last moved
    int64_t m_ackSeenAt = 0;  // (or when nothing was waiting for one)
    // Per ring slot, for the sequence number it last carried: which it was
    // and when it was last sent (publisher thread), and which was last done
    // with, acknowledged or refused (acknowledgement callback).
    std::unique_ptr<uint64_t[]> m_sentSeq;
    std::unique_ptr<int64_t[]> m_sentAt;
    std::unique_ptr<std::atomic<uint64_t>[]> m_doneSeq;
    uint64_t m_oldest = 1;   // no record before it waits for an acknowledgement
    uint64_t m_nextSeq = 1;  // one past the highest sequence number sent
    int64_t m_lastTakeBack = 0;
    int64_t m_lastFailureLine = 0;
    uint64_t m_failuresSinceLine = 0;
    // Messages to send again, put here by the acknowledgement callback (a
    // client thread) and by the publisher; the receive thread never sees it.
    std::mutex m_retryLock;
    std::vector<natsMsg*> m_retry;
    std::atomic<int64_t> m_retryAfter{0};
    std::atomic<uint64_t> m_acknowledged{0};
    std::atomic<uint64_t> m_refused{0};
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
