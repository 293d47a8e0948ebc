#include "tools/nats/QuoteBridge.h"

#include <sched.h>
#include <time.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "tools/QuoteFormat.h"

namespace vexobridge {
namespace {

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
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    nanosleep(&ts, nullptr);
}

}  // namespace

void QuoteSubject(const std::string& prefix, const VexoShfeMdType& quote, char (&out)[kSubjectSize]) {
    // Subject tokens may not hold blanks, '.', '*' or '>': anything but a
    // letter, digit, '-' or '_' in an id becomes '_'.
    const vexotools::InstrumentId id(quote);
    size_t n = static_cast<size_t>(
        snprintf(out, kSubjectSize, "%s.%s.", prefix.c_str(), vexotools::ExchangeOf(quote)));
    if (n >= kSubjectSize) n = kSubjectSize - 1;
    const size_t idStart = n;
    for (const char* c = id.text; *c != '\0' && n + 1 < kSubjectSize; ++c) {
        const unsigned char b = static_cast<unsigned char>(*c);
        out[n++] = (isalnum(b) != 0 || b == '-' || b == '_') ? static_cast<char>(b) : '_';
    }
    if (n == idStart && n + 1 < kSubjectSize) out[n++] = '_';
    out[n] = '\0';
}

CQuoteBridge::~CQuoteBridge() { Stop(0); }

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

bool CQuoteBridge::TakeNext(VexoShfeMdType& out) {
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
    if (!e.valid || memcmp(e.id, quote.inst_id, sizeof e.id) != 0) {
        memcpy(e.id, quote.inst_id, sizeof e.id);
        QuoteSubject(m_options.prefix, quote, e.subject);
        e.valid = true;
    }
    return e.subject;
}

void CQuoteBridge::Publish(const VexoShfeMdType& quote) {
    const char* subject = SubjectOf(quote);
    natsStatus s;
    if (m_options.json) {
        char json[1024];
        const size_t len = vexotools::QuoteJson(quote, json, sizeof json);
        s = natsConnection_Publish(m_nc, subject, json, static_cast<int>(len));
    } else {
        s = natsConnection_Publish(m_nc, subject, &quote, static_cast<int>(sizeof quote));
    }
    if (s == NATS_OK) {
        Count(m_published, 1);
    } else {
        Count(m_dropped, 1);
    }
}

void CQuoteBridge::PrintStats(int64_t now, int64_t& last, uint64_t& lastPublished) {
    if (m_options.stats_ns <= 0 || now - last < m_options.stats_ns) return;
    const BridgeCounts c = Counts();
    const double rate = (c.published - lastPublished) * 1e9 / static_cast<double>(now - last);
    fprintf(stderr, "vexo-md-bridge: received %llu, published %llu, dropped %llu, %.0f quotes/s\n",
            static_cast<unsigned long long>(c.received), static_cast<unsigned long long>(c.published),
            static_cast<unsigned long long>(c.dropped), rate);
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
        while (taken < 256 && TakeNext(quote)) {
            Publish(quote);
            ++taken;
        }
        if (taken > 0) {
            unflushed = true;
            idle = 0;
        } else if (!running) {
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
            if (++idle < 2000) {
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
    m_drainUntil.store(NowNs() + drain_ns, std::memory_order_relaxed);
    m_running.store(false, std::memory_order_release);
    m_thread.join();
}

BridgeCounts CQuoteBridge::Counts() const noexcept {
    BridgeCounts c;
    c.received = m_head.load(std::memory_order_acquire);
    c.published = m_published.load(std::memory_order_relaxed);
    c.dropped = m_dropped.load(std::memory_order_relaxed);
    return c;
}

}  // namespace vexobridge
