#include "tools/nats/QuoteBridge.h"

#include <sched.h>
#include <time.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/QuoteFormat.h"
#include "tools/nats/NatsSupport.h"

namespace vexobridge {
namespace {

// Monotonic, so a change of the wall clock cannot stretch or cut the flush, statistics and drain
// intervals.
int64_t NowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The counters have one writer, the publisher thread: a plain store is enough.
void Count(std::atomic<uint64_t>& counter, uint64_t n) {
    counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

void SleepNs(int64_t ns) {
    // tv_nsec must stay below one second, hence the split.
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    nanosleep(&ts, nullptr);
}

int64_t WallUs() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// A failed acknowledgement worth sending again: the client's own time-out or
// no responder (no stream leader for a moment, a server going away), or the
// cluster saying it cannot take the write now. Anything else (the stream's
// limits, a message too large) would fail again.
bool PassingFailure(const jsPubAckErr& e) {
    if (e.ErrCode == 0) return true;
    switch (e.ErrCode) {
        case JSClusterNotActiveErr:
        case JSClusterNotAvailErr:
        case JSClusterNotLeaderErr:
        case JSClusterNotAssignedErr:
        case JSStreamNotFoundErr:  // a stream whose leader is being elected
            return true;
        default:
            return false;
    }
}

}  // namespace

void QuoteSubject(const std::string& prefix, const VexoShfeMdType& quote, char (&out)[kSubjectSize]) {
    // Subject tokens may not hold blanks, '.', '*' or '>': anything but a
    // letter, digit, '-' or '_' in an id becomes '_'.
    const vexotools::InstrumentId id(quote);
    size_t n = static_cast<size_t>(
        snprintf(out, kSubjectSize, "%s.%s.", prefix.c_str(), vexotools::ExchangeOf(quote)));
    // snprintf() returns the length it wanted, not what it wrote. A 32-character prefix with
    // ".shfe." takes 38 of the 63 usable characters, which leaves 25 for the id; a longer id is
    // cut.
    if (n >= kSubjectSize) n = kSubjectSize - 1;
    const size_t idStart = n;
    for (const char* c = id.text; *c != '\0' && n + 1 < kSubjectSize; ++c) {
        const unsigned char b = static_cast<unsigned char>(*c);
        out[n++] = (isalnum(b) != 0 || b == '-' || b == '_') ? static_cast<char>(b) : '_';
    }
    // An empty id would leave the subject ending in '.', an empty token that NATS does not accept.
    if (n == idStart && n + 1 < kSubjectSize) out[n++] = '_';
    out[n] = '\0';
}

CQuoteBridge::~CQuoteBridge() {
    Stop(0);
    if (m_js != nullptr) {
        // Records still waiting for an acknowledgement are taken back, so
        // that no acknowledgement callback reaches the bridge once it is gone.
        natsMsgList pending;
        if (js_PublishAsyncGetPendingList(&pending, m_js) == NATS_OK) natsMsgList_Destroy(&pending);
        jsCtx_Destroy(m_js);
    }
    for (natsMsg* m : m_retry) natsMsg_Destroy(m);
}

bool CQuoteBridge::Start(natsConnection* nc, const BridgeOptions& options, std::string& error) {
    if (nc == nullptr) {
        error = "no connection";
        return false;
    }
    if (options.pending == 0 || options.pending > (1u << 24)) {
        error = "the pending capacity must be 1 to 16777216 quotes";
        return false;
    }
    if (options.prefix.empty() || options.prefix.size() > 32) {
        error = "the subject prefix must be 1 to 32 characters";
        return false;
    }
    uint64_t capacity = 1;
    while (capacity < options.pending) capacity <<= 1;
    m_slots.reset(new (std::nothrow) Slot[capacity]);
    if (!m_slots) {
        error = "out of memory for the pending ring";
        return false;
    }
    m_subjects.reset(new (std::nothrow) SubjectEntry[4 * kRows]());
    if (!m_subjects) {
        error = "out of memory for the subject cache";
        return false;
    }
    m_mask = capacity - 1;
    m_nc = nc;
    m_options = options;
    m_run = std::to_string(WallUs());
    m_source = std::to_string(options.card) + "/" + std::to_string(options.channel);
    m_idStem = std::to_string(options.card) + "-" + std::to_string(options.channel) + "-" + m_run + "-";
    m_reconnectsSeen = Reconnects();
    m_ackSeenAt = NowNs();
    if (options.stream) {
        if (options.ack_window == 0) {
            error = "the acknowledgement window must hold at least one record";
            return false;
        }
        // A record waiting for its acknowledgement keeps its ring slot's
        // bookkeeping: no more wait than the ring has slots.
        if (m_options.ack_window > capacity) m_options.ack_window = static_cast<uint32_t>(capacity);
        m_sentSeq.reset(new (std::nothrow) uint64_t[capacity]());
        m_sentAt.reset(new (std::nothrow) int64_t[capacity]());
        m_doneSeq.reset(new (std::nothrow) std::atomic<uint64_t>[capacity]());
        if (!m_sentSeq || !m_sentAt || !m_doneSeq) {
            error = "out of memory for the acknowledgement bookkeeping";
            return false;
        }
        jsOptions jo;
        jsOptions_Init(&jo);
        // The client's own limit stays above the bridge's window, which is
        // what holds the publisher back.
        jo.PublishAsync.MaxPending = static_cast<int64_t>(options.ack_window) * 2;
        jo.PublishAsync.AckHandler = OnAck;
        jo.PublishAsync.AckHandlerClosure = this;
        jo.PublishAsync.StallWait = 1;
        const natsStatus s = natsConnection_JetStream(&m_js, nc, &jo);
        if (s != NATS_OK) {
            error = std::string("no JetStream context: ") + natsStatus_GetText(s);
            return false;
        }
    }
    m_running.store(true, std::memory_order_release);
    m_thread = std::thread([this] { Run(); });
    return true;
}

void CQuoteBridge::Push(const VexoShfeMdType& quote) noexcept {
    const uint64_t s = m_head.load(std::memory_order_relaxed);
    Slot& slot = m_slots[s & m_mask];
    uint64_t words[kWords];
    memcpy(words, &quote, sizeof words);
    // Release stores of the words (plain stores on x86) order the odd
    // sequence before them, without a fence that ThreadSanitizer cannot model.
    slot.seq.store(2 * s + 1, std::memory_order_relaxed);
    for (size_t i = 0; i < kWords; ++i) slot.words[i].store(words[i], std::memory_order_release);
    slot.seq.store(2 * s + 2, std::memory_order_release);
    m_head.store(s + 1, std::memory_order_release);
}

bool CQuoteBridge::TakeNext(VexoShfeMdType& out, uint64_t& seq) {
    const uint64_t capacity = m_mask + 1;
    for (;;) {
        // The head is loaded again only when the records seen so far are
        // taken, so the receive thread's line is not pulled over per record.
        if (m_tail == m_headSeen) {
            m_headSeen = m_head.load(std::memory_order_acquire);
            if (m_tail == m_headSeen) return false;
        }
        if (m_headSeen - m_tail > capacity) {
            Count(m_dropped, m_headSeen - capacity - m_tail);
            m_tail = m_headSeen - capacity;
        }
        const uint64_t t = m_tail++;
        Slot& slot = m_slots[t & m_mask];
        const uint64_t before = slot.seq.load(std::memory_order_acquire);
        uint64_t words[kWords];
        // Acquire loads keep the second sequence load after the words.
        for (size_t i = 0; i < kWords; ++i) words[i] = slot.words[i].load(std::memory_order_acquire);
        const uint64_t after = slot.seq.load(std::memory_order_relaxed);
        if (before != 2 * t + 2 || after != before) {
            // The writer lapped this slot while it was read: the record is gone.
            Count(m_dropped, 1);
            m_headSeen = m_head.load(std::memory_order_acquire);
            continue;
        }
        memcpy(&out, words, sizeof out);
        seq = t + 1;
        return true;
    }
}

const char* CQuoteBridge::SubjectOf(const VexoShfeMdType& quote) {
    static thread_local char uncached[kSubjectSize];
    if (quote.inst_no >= kRows || quote.type >= 4) {
        QuoteSubject(m_options.prefix, quote, uncached);
        return uncached;
    }
    SubjectEntry& e = m_subjects[quote.type * kRows + quote.inst_no];
    // The id is compared as well as the row, so a row that gets another instrument gets a new
    // subject.
    if (!e.valid || memcmp(e.id, quote.inst_id, sizeof e.id) != 0) {
        memcpy(e.id, quote.inst_id, sizeof e.id);
        QuoteSubject(m_options.prefix, quote, e.subject);
        e.valid = true;
    }
    return e.subject;
}

void CQuoteBridge::Publish(const VexoShfeMdType& quote, uint64_t seq) {
    const char* subject = SubjectOf(quote);
    char seqText[24];
    snprintf(seqText, sizeof seqText, "%llu", static_cast<unsigned long long>(seq));
    natsMsg* msg = nullptr;
    natsStatus s;
    if (m_options.json) {
        char json[kJsonBytes];
        const int head =
            snprintf(json, sizeof json, "{\"seq\":%s,\"source\":\"%s\",", seqText, m_source.c_str());
        // QuoteJson's object without its opening brace follows the bridge's fields.
        const size_t len =
            vexotools::QuoteJson(quote, json + head - 1, sizeof json - static_cast<size_t>(head) + 1);
        json[head - 1] = ',';
        s = len == 0 ? NATS_INSUFFICIENT_BUFFER
                     : natsMsg_Create(&msg, subject, nullptr, json, static_cast<int>(len) + head - 1);
    } else {
        s = natsMsg_Create(&msg, subject, nullptr, reinterpret_cast<const char*>(&quote),
                           static_cast<int>(sizeof quote));
    }
    if (s == NATS_OK) s = natsMsgHeader_Set(msg, kSeqHeader, seqText);
    if (s == NATS_OK) s = natsMsgHeader_Set(msg, kSourceHeader, m_source.c_str());
    if (s == NATS_OK) s = natsMsgHeader_Set(msg, kRunHeader, m_run.c_str());
    if (s == NATS_OK && m_js != nullptr) {
        const std::string id = m_idStem + seqText;
        jsPubOptions po;
        jsPubOptions_Init(&po);
        po.MsgId = id.c_str();
        m_sentSeq[seq & m_mask] = seq;
        m_sentAt[seq & m_mask] = NowNs();
        m_nextSeq = seq + 1;
        s = js_PublishMsgAsync(m_js, &msg, &po);
        if (s != NATS_OK && msg != nullptr && natsMsgHeader_Set(msg, "Nats-Msg-Id", id.c_str()) == NATS_OK) {
            // Not taken now (the connection went away under it): it is the
            // record's turn again once the connection is back.
            std::lock_guard<std::mutex> hold(m_retryLock);
            m_retry.push_back(msg);
            msg = nullptr;
            s = NATS_OK;
        }
    } else if (s == NATS_OK) {
        s = natsConnection_PublishMsg(m_nc, msg);
    }
    natsMsg_Destroy(msg);
    if (s == NATS_OK) {
        Count(m_published, 1);
    } else {
        Count(m_dropped, 1);
        PublishFailed(s);
    }
}

void CQuoteBridge::PublishFailed(natsStatus s) {
    // One line a second at most, with the count since the last one.
    ++m_failuresSinceLine;
    const int64_t now = NowNs();
    if (now - m_lastFailureLine < 1000000000) return;
    const char* last = nats_GetLastError(nullptr);
    fprintf(stderr, "vexo-md-bridge: publishing failed (%s%s%s); %llu quote(s) dropped\n",
            natsStatus_GetText(s), last != nullptr && *last != '\0' ? ": " : "", last != nullptr ? last : "",
            static_cast<unsigned long long>(m_failuresSinceLine));
    m_lastFailureLine = now;
    m_failuresSinceLine = 0;
}

void CQuoteBridge::OnAck(jsCtx*, natsMsg* msg, jsPubAck* pa, jsPubAckErr* pae, void* closure) {
    CQuoteBridge& self = *static_cast<CQuoteBridge*>(closure);
    const uint64_t seq = self.SeqOf(msg);
    if (pa != nullptr) {
        self.m_doneSeq[seq & self.m_mask].store(seq, std::memory_order_release);
        self.m_acknowledged.fetch_add(1, std::memory_order_relaxed);
    } else if (pae != nullptr && PassingFailure(*pae)) {
        // Sent again by the publisher thread, after a pause so that a stream
        // without a leader is not asked again at once.
        std::lock_guard<std::mutex> hold(self.m_retryLock);
        self.m_retry.push_back(msg);
        if (self.m_retryAfter.load(std::memory_order_relaxed) == 0)
            self.m_retryAfter.store(NowNs() + 100000000, std::memory_order_relaxed);
        return;
    } else {
        self.m_doneSeq[seq & self.m_mask].store(seq, std::memory_order_release);
        self.m_refused.fetch_add(1, std::memory_order_relaxed);
        const char* seq = nullptr;
        natsMsgHeader_Get(msg, kSeqHeader, &seq);
        fprintf(stderr, "vexo-md-bridge: the stream refused quote %s: %s (JetStream error %d)\n",
                seq != nullptr ? seq : "?", pae != nullptr && pae->ErrText != nullptr ? pae->ErrText : "?",
                pae != nullptr ? static_cast<int>(pae->ErrCode) : 0);
    }
    natsMsg_Destroy(msg);
}

uint64_t CQuoteBridge::SeqOf(natsMsg* msg) const {
    const char* text = nullptr;
    if (natsMsgHeader_Get(msg, kSeqHeader, &text) != NATS_OK || text == nullptr) return 0;
    return strtoull(text, nullptr, 10);
}

void CQuoteBridge::AgeAcknowledgements(int64_t now) {
    while (m_oldest < m_nextSeq) {
        const uint64_t slot = m_oldest & m_mask;
        // A number never sent (dropped), or sent and done with, is passed.
        if (m_sentSeq[slot] == m_oldest && m_doneSeq[slot].load(std::memory_order_acquire) != m_oldest) break;
        ++m_oldest;
    }
    if (m_oldest == m_nextSeq) return;
    const int64_t wait = m_options.ack_wait_ms * 1000000;
    if (now - m_sentAt[m_oldest & m_mask] < wait || now - m_lastTakeBack < wait) return;
    m_lastTakeBack = now;
    TakeBackUnacknowledged();
}

void CQuoteBridge::TakeBackUnacknowledged() {
    // What went to the server that is gone may never be acknowledged: take
    // it back from the client and send it again; the stream drops what it
    // had already stored, by message id.
    natsMsgList pending;
    if (js_PublishAsyncGetPendingList(&pending, m_js) != NATS_OK) return;
    {
        std::lock_guard<std::mutex> hold(m_retryLock);
        for (int i = 0; i < pending.Count; ++i) {
            m_retry.push_back(pending.Msgs[i]);
            pending.Msgs[i] = nullptr;
        }
    }
    natsMsgList_Destroy(&pending);
    m_retryAfter.store(1, std::memory_order_relaxed);
}

bool CQuoteBridge::Resend(int64_t now) {
    const int64_t after = m_retryAfter.load(std::memory_order_relaxed);
    if (after == 0 || now < after) return false;
    std::vector<natsMsg*> batch;
    {
        std::lock_guard<std::mutex> hold(m_retryLock);
        batch.swap(m_retry);
        m_retryAfter.store(0, std::memory_order_relaxed);
    }
    size_t i = 0;
    for (; i < batch.size(); ++i) {
        const uint64_t seq = SeqOf(batch[i]);
        if (seq != 0 && m_sentSeq[seq & m_mask] == seq) m_sentAt[seq & m_mask] = now;
        if (js_PublishMsgAsync(m_js, &batch[i], nullptr) != NATS_OK) break;
    }
    if (i < batch.size()) {
        std::lock_guard<std::mutex> hold(m_retryLock);
        for (; i < batch.size(); ++i) {
            if (batch[i] != nullptr) m_retry.push_back(batch[i]);
        }
        m_retryAfter.store(now + 100000000, std::memory_order_relaxed);
    }
    return !batch.empty();
}

uint64_t CQuoteBridge::Outstanding() const noexcept {
    return m_published.load(std::memory_order_relaxed) - m_acknowledged.load(std::memory_order_relaxed) -
           m_refused.load(std::memory_order_relaxed);
}

void CQuoteBridge::PrintStats(int64_t now, int64_t& last, uint64_t& lastPublished) {
    if (m_options.stats_ns <= 0 || now - last < m_options.stats_ns) return;
    const BridgeCounts c = Counts();
    const double rate = (c.published - lastPublished) * 1e9 / static_cast<double>(now - last);
    fprintf(stderr, "vexo-md-bridge: %s, %.0f quotes/s\n", CountsText(c, m_options.stream).c_str(), rate);
    last = now;
    lastPublished = c.published;
}

void CQuoteBridge::Run() {
    int64_t lastFlush = NowNs();
    int64_t lastStats = lastFlush;
    uint64_t statsPublished = 0;
    bool unflushed = false;
    int idle = 0;
    VexoShfeMdType quote;
    for (;;) {
        const bool running = m_running.load(std::memory_order_acquire);
        int64_t now = NowNs();
        if (!running && now >= m_drainUntil.load(std::memory_order_relaxed)) break;
        PrintStats(now, lastStats, statsPublished);
        if (natsConnection_Status(m_nc) != NATS_CONN_STATUS_CONNECTED) {
            // Away: leave the records in the ring, where the newest overwrite
            // the oldest, rather than fill the client's reconnect buffer.
            if (!running) break;
            SleepNs(1000000);
            continue;
        }
        int taken = 0;
        if (m_js != nullptr) {
            const uint64_t moves = Reconnects();
            if (moves != m_reconnectsSeen) {
                m_reconnectsSeen = moves;
                TakeBackUnacknowledged();
            }
            if (Resend(now)) taken = 1;
            AgeAcknowledgements(now);
            // A pause in the acknowledgements while records wait for them
            // (a server or the stream's leader lost) is told when it ends.
            const uint64_t acked = m_acknowledged.load(std::memory_order_relaxed);
            if (acked != m_ackSeen) {
                if (now - m_ackSeenAt > 500000000)
                    fprintf(stderr, "vexo-md-bridge: acknowledgements resumed after %.0f ms without one\n",
                            (now - m_ackSeenAt) / 1e6);
                m_ackSeen = acked;
                m_ackSeenAt = now;
            } else if (Outstanding() == 0) {
                m_ackSeenAt = now;
            }
        }
        uint64_t seq = 0;
        while (taken < 256 && (m_js == nullptr || Outstanding() < m_options.ack_window) &&
               TakeNext(quote, seq)) {
            Publish(quote, seq);
            ++taken;
        }
        if (taken > 0) {
            unflushed = true;
            idle = 0;
        } else if (!running && (m_js == nullptr || Outstanding() == 0)) {
            break;
        }
        now = NowNs();
        // Flush when the ring is empty (a quiet moment costs one round trip
        // and gets the last quotes out now) or at the interval while busy.
        if (unflushed && (taken == 0 || now - lastFlush >= m_options.flush_ns)) {
            natsConnection_FlushTimeout(m_nc, 1000);
            lastFlush = NowNs();
            unflushed = false;
        }
        if (taken == 0) {
            if (m_js != nullptr && idle > 2000) {
                SleepNs(1000000);  // waiting for acknowledgements
            } else if (++idle < 2000) {
                sched_yield();
            } else {
                SleepNs(50000);
            }
        }
    }
    if (unflushed && natsConnection_Status(m_nc) == NATS_CONN_STATUS_CONNECTED)
        natsConnection_FlushTimeout(m_nc, 2000);
    // What the ring still holds now is never published.
    const uint64_t head = m_head.load(std::memory_order_acquire);
    if (head > m_tail) Count(m_dropped, head - m_tail);
    m_tail = head;
    m_headSeen = head;
    if (m_options.stats_ns > 0) PrintStats(lastStats + m_options.stats_ns, lastStats, statsPublished);
}

void CQuoteBridge::Stop(int64_t drain_ns) {
    if (!m_thread.joinable()) return;
    // Must come before the release store of m_running, which publishes it to Run().
    m_drainUntil.store(NowNs() + drain_ns, std::memory_order_relaxed);
    m_running.store(false, std::memory_order_release);
    m_thread.join();
}

BridgeCounts CQuoteBridge::Counts() const noexcept {
    BridgeCounts c;
    c.received = m_head.load(std::memory_order_acquire);
    c.published = m_published.load(std::memory_order_relaxed);
    c.acknowledged = m_acknowledged.load(std::memory_order_relaxed);
    c.refused = m_refused.load(std::memory_order_relaxed);
    c.dropped = m_dropped.load(std::memory_order_relaxed);
    return c;
}

std::string CountsText(const BridgeCounts& c, bool stream) {
    char text[256];
    if (stream) {
        snprintf(text, sizeof text, "received %llu, sent %llu, acknowledged %llu, dropped %llu",
                 static_cast<unsigned long long>(c.received), static_cast<unsigned long long>(c.published),
                 static_cast<unsigned long long>(c.acknowledged), static_cast<unsigned long long>(c.dropped));
    } else {
        snprintf(text, sizeof text, "received %llu, sent %llu, dropped %llu",
                 static_cast<unsigned long long>(c.received), static_cast<unsigned long long>(c.published),
                 static_cast<unsigned long long>(c.dropped));
    }
    return text;
}

}  // namespace vexobridge
