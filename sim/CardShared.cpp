/*
 * Lets a process use a simulated card whose state lives in a shared-memory segment run by a
 * daemon, and finds, checks and names such segments. Attaching probes the header, maps the whole
 * segment and takes a request slot. After that, control calls and register reads go through the
 * slot as numbered requests awaiting an answer, register writes are posted to the slot's ring, and
 * a2c messages are consumed in place. Locking the core takes a lease word in the header, and
 * unlocking records how far the holder's writes reach, so that the next holder's accesses are
 * ordered after them. While waiting or polling an empty ring, the daemon's heartbeat and process
 * are looked at, and its loss is remembered and returned by later calls.
 */
#include "sim/CardShared.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "sim/CardHosting.h"

namespace vexosim {

namespace {

// The acquire order pairs with a release store in the other process: once the new value is seen,
// what that process wrote before it is seen too.
template <typename T>
T LoadAcquire(const T& v) {
    return __atomic_load_n(&v, __ATOMIC_ACQUIRE);
}

// The calling thread's hold on each card's core lease, and what its
// accesses come after (the previous holder's posted writes).
struct HoldAfter {
    // The lease token this entry belongs to. After() compares it, so an entry left from an earlier
    // hold has no effect.
    uint64_t token;
    // A position in one slot's posted writes, packed as UnlockCore packs it: slot index in the
    // high 32 bits, posted count in the low 32.
    uint64_t after;
};
// Per thread because LockCore fills it for the thread that took the lease; indexed by card.
thread_local HoldAfter t_holdAfter[kMaxCards];

// The length is bounded by the field, so a name that fills it without a terminator is not read
// past its end.
std::string UniverseOf(const SegmentHeader& header) {
    return std::string(header.universe, strnlen(header.universe, sizeof header.universe));
}

// A card whose state lives in a daemon's segment. The daemon alone runs the
// model; this process consumes its rings, takes the core lease, and posts
// everything else into its request slot.
class SharedCard final : public CardBackend {
  public:
    // Takes over the mapping, which the destructor unmaps. The daemon's pid and start ticks are
    // kept so that CheckDaemon can later tell this daemon from a successor, even one that got the
    // same pid.
    SharedCard(CardSegment* segment, int index) : m_segment(segment), m_index(index) {
        m_daemonPid = m_segment->header.daemon_pid;
        m_daemonTicks = m_segment->header.daemon_start_ticks;
    }

    // Gives back the claimed channels and the slot, then unmaps; the unmapping comes last because
    // the releases write into the segment. The compare-and-swap clears a word only if it still
    // holds this process's id, so a claim that another process has taken since stays intact.
    ~SharedCard() override {
        const uint32_t self = LockOwnerId();
        for (int channel = 0; channel < kCardChannels; ++channel) {
            if (m_claims[channel] == 0) continue;
            uint32_t expected = self;
            __atomic_compare_exchange_n(&m_segment->header.consumer_pid[channel], &expected, 0u, false,
                                        __ATOMIC_RELEASE, __ATOMIC_RELAXED);
        }
        // In a forked child m_slotPid is still the parent's id, so the child leaves the parent's
        // slot alone.
        if (m_slot != nullptr && m_slotPid == self) {
            uint32_t expected = self;
            __atomic_compare_exchange_n(&m_slot->owner_pid, &expected, 0u, false, __ATOMIC_RELEASE,
                                        __ATOMIC_RELAXED);
        }
        munmap(m_segment, sizeof(CardSegment));
    }

    // Whether this process could take a request slot; checked once at attach.
    bool Usable() {
        // OwnSlot needs m_callMutex held. The slot found here is kept for the calls that follow.
        std::lock_guard<std::mutex> lock(m_callMutex);
        return OwnSlot() != nullptr;
    }

    // ---- control interface, through the daemon ----
    void Configure(const CardOptions& options) override {
        Request r(kOpConfigure);
        r.payload = &options;
        r.length = sizeof options;
        Call(r);
    }
    CardOptions Options() const override {
        CardOptions options;
        Request r(kOpOptions);
        r.out = &options;
        r.outLength = sizeof options;
        // If the daemon cannot answer, the options are read straight from the segment. Both paths
        // go through CopyOptions, which brings flags and counts within range.
        if (Call(r) != 0) return CopyOptions(State().options);
        return CopyOptions(options);
    }
    void PowerCycle() override {
        Request r(kOpPowerCycle);
        Call(r);
        // The access record and the c2a messages are kept in this process, out of the daemon's
        // reach, so they are cleared here, whether or not the request succeeded.
        m_process.ClearAccesses();
        m_process.ClearC2a();
    }
    bool InjectA2c(int channel, const void* msg, size_t len) override {
        // The message travels in the slot's payload, so a longer one is refused before anything is
        // posted.
        if (msg == nullptr || len > kRequestPayload) return false;
        Request r(kOpInject);
        r.arg[0] = static_cast<uint32_t>(channel);
        r.payload = msg;
        r.length = static_cast<uint32_t>(len);
        // Two things must hold: the request was answered without an error, and the daemon's result
        // says that the message was taken.
        return Call(r) == 0 && r.result != 0;
    }
    // The ring counters are read directly from the segment, without a request. The temporary
    // CardModel is just a view, holding a reference to the state.
    size_t PendingA2c(int channel) const override { return CardModel(State()).PendingA2c(channel); }
    std::vector<std::vector<uint8_t>> TakeC2a(int channel) override { return m_process.TakeC2a(channel); }
    uint64_t MessagesSent(int channel) const override { return CardModel(State()).SentA2c(channel); }
    uint64_t DroppedA2c(int channel) const override { return CardModel(State()).DroppedA2c(channel); }
    uint64_t ShortfallA2c(int channel) const override { return CardModel(State()).ShortfallA2c(channel); }
    void SetPollBatch(int messages) override {
        Request r(kOpPollBatch);
        r.arg[0] = static_cast<uint32_t>(messages);
        Call(r);
    }
    // Ask gives 0 when the request fails, so a 0 here can be the register's value or a lost
    // daemon.
    uint32_t Reg(uint32_t reg) const override { return Ask(kOpPeek, reg); }
    void SetReg(uint32_t reg, uint32_t value) override {
        Request r(kOpPoke);
        r.arg[0] = reg;
        r.arg[1] = value;
        Call(r);
    }
    uint32_t WrittenReg(uint32_t reg) const override { return Ask(kOpStored, reg); }
    bool CoreLocked() const override {
        return __atomic_load_n(&m_segment->header.core_lease, __ATOMIC_ACQUIRE) != 0;
    }
    void RecordAccesses(bool on) override { m_process.Record(on); }
    std::vector<RegAccess> Accesses() const override { return m_process.Accesses(); }
    void ClearAccesses() override { m_process.ClearAccesses(); }
    uint64_t RegisterAccessCount() const override {
        // Relaxed order is enough for a counter that is read by itself and orders no other data.
        return __atomic_load_n(&State().register_accesses, __ATOMIC_RELAXED);
    }
    SInstTableType ContractRow(EMDQPDataType feed, uint32_t row) const override {
        SInstTableType out;
        // Zeroed first, so that a failed request or a shorter answer leaves zeros and not stray
        // bytes.
        std::memset(&out, 0, sizeof out);
        Request r(kOpContractRow);
        r.arg[0] = static_cast<uint32_t>(feed);
        r.arg[1] = row;
        r.out = &out;
        r.outLength = sizeof out;
        Call(r);
        return out;
    }
    bool TableDone(EMDQPDataType feed) const override {
        return Ask(kOpTableDone, static_cast<uint32_t>(feed)) != 0;
    }
    AccessViolations Violations() const override {
        AccessViolations v;
        std::memset(&v, 0, sizeof v);
        Request r(kOpViolations);
        r.out = &v;
        r.outLength = sizeof v;
        Call(r);
        return v;
    }
    void RaiseEvent(uint32_t d0, uint32_t d1, uint32_t d2, uint32_t d3, int channel) override {
        Request r(kOpRaiseEvent);
        r.arg[0] = d0;
        r.arg[1] = d1;
        r.arg[2] = d2;
        r.arg[3] = d3;
        r.arg[4] = static_cast<uint32_t>(channel);
        Call(r);
    }
    void RaiseTimeout(int64_t wall_seconds) override {
        Request r(kOpRaiseTimeout);
        // The arguments are 32-bit words, so the time is sent as its low half, then its high half:
        // 0x100000002 becomes 2 and 1. Going through the unsigned type keeps the bits of a
        // negative time.
        r.arg[0] = static_cast<uint32_t>(static_cast<uint64_t>(wall_seconds));
        r.arg[1] = static_cast<uint32_t>(static_cast<uint64_t>(wall_seconds) >> 32);
        Call(r);
    }
    // Nothing to do here: the daemon alone moves the card.
    void Advance() override {}

    void SetUniverse(const Universe& /*universe*/) override { Refuse("SetUniverse"); }
    Universe GetUniverse() const override {
        Universe universe;
        // The header holds either the word "builtin" or the path of a CSV file, which this process
        // loads itself at each call. A file it cannot load is reported on stderr.
        const std::string source = UniverseOf(m_segment->header);
        if (source == "builtin") return Universe::BuiltIn();
        std::string error;
        if (!Universe::LoadCsv(source, universe, error)) {
            std::fprintf(stderr, "vexosim: card %d: the daemon's universe: %s\n", m_index, error.c_str());
        }
        return universe;
    }
    void SetReplayFrames(EMDQPDataType /*feed*/, const std::vector<Frame>& /*frames*/) override {
        Refuse("SetReplayFrames");
    }
    void ClearReplayFrames(EMDQPDataType /*feed*/) override { Refuse("ClearReplayFrames"); }
    int DaemonPid() const override { return m_daemonPid; }

    // ---- the host's side ----
    int HostRead(uint32_t reg, uint64_t token, uint32_t& value) override {
        Request r(kOpHostRead);
        r.arg[0] = reg;
        r.token = token;
        // Makes the read wait for the writes that the previous holder of the lease had posted but
        // that may not yet be applied.
        r.after = After(token);
        const int err = Call(r);
        // On failure `value` is left as it was and the access is not recorded.
        if (err != 0) return err;
        value = static_cast<uint32_t>(r.result);
        m_process.Add(reg, value, false);
        return 0;
    }
    // Posted: appended to the slot's writes and not waited for, unless the
    // slot holds kPostedWrites not yet applied. A write of a hold that was
    // taken over meanwhile is refused by the daemon (the unlock then fails).
    int HostWrite(uint32_t reg, uint64_t token, uint32_t value) override {
        int err = __atomic_load_n(&m_lost, __ATOMIC_RELAXED);
        if (err != 0) return err;
        const SegmentHeader& h = m_segment->header;
        // Token 0 is a write made without the lease and skips this check. Otherwise the lease must
        // still be this hold's, so a hold already taken over fails here without posting.
        if (token != 0 && LoadAcquire(h.core_lease) != token) return ENOLCK;
        std::lock_guard<std::mutex> lock(m_callMutex);
        RequestSlot* slot = OwnSlot();
        if (slot == nullptr) return EAGAIN;
        // Both counts run freely and wrap at 32 bits; their unsigned difference is still the
        // number of writes outstanding. With posted 2 and applied 0xFFFFFFFE it is 4.
        const uint32_t posted = slot->posted;
        // The daemon's count is read only when the ring may be full: it
        // stays in the daemon's cache meanwhile.
        if (posted - m_appliedSeen >= kPostedWrites) {
            m_appliedSeen = LoadAcquire(slot->applied);
            if (posted - m_appliedSeen >= kPostedWrites) {
                // Ring still full after the fresh look: a flush request is sent and its answer
                // awaited before an entry is reused. CallLocked is used because m_callMutex is
                // already held and is not recursive.
                Request flush(kOpFlush);
                err = CallLocked(flush, *slot);
                if (err != 0) return err;
                m_appliedSeen = LoadAcquire(slot->applied);
            }
        }
        slot->writes[posted % kPostedWrites] = PostedWrite{reg, value, token, After(token)};
        // The entry is filled before the count is stored, so a reader that sees the new count sees
        // the whole entry. Sequential consistency also keeps this store ahead of the load of
        // server_sleeping in RingDoorbell; otherwise a daemon just going to sleep could be missed.
        __atomic_store_n(&slot->posted, posted + 1, __ATOMIC_SEQ_CST);
        RingDoorbell();
        // Recorded when posted, which may be before the daemon has applied it.
        m_process.Add(reg, value, true);
        return 0;
    }
    int LockCore(uint64_t& token) override {
        const int lost = __atomic_load_n(&m_lost, __ATOMIC_RELAXED);
        if (lost != 0) return lost;
        SegmentHeader& h = m_segment->header;
        uint64_t takenFrom = 0;
        const int err = LeaseAcquire(h.core_lease, token, &takenFrom);
        if (err != 0) return err;
        // The lease was taken over from another hold. Its token goes into a ring of four, so that
        // writes still posted under it can be told from valid ones; the fifth such token replaces
        // the first.
        if (takenFrom != 0) {
            const uint32_t at = __atomic_fetch_add(&h.revoked_next, 1u, __ATOMIC_RELAXED);
            __atomic_store_n(&h.revoked[at % 4], takenFrom, __ATOMIC_SEQ_CST);
        }
        // Read after the lease is acquired: UnlockCore stores lease_release before it gives up the
        // lease, so the new holder sees the previous holder's final position.
        t_holdAfter[m_index] = HoldAfter{token, __atomic_load_n(&h.lease_release, __ATOMIC_ACQUIRE)};
        return 0;
    }
    // The next holder's accesses are applied after this hold's posted writes.
    int UnlockCore(uint64_t token) override {
        SegmentHeader& h = m_segment->header;
        // A hold that has already lost the lease must not overwrite the position recorded by a
        // later holder.
        if (token != 0 && __atomic_load_n(&h.core_lease, __ATOMIC_ACQUIRE) == token) {
            std::lock_guard<std::mutex> lock(m_callMutex);
            // Without a slot of its own, as in a forked child that has made no request yet, this
            // process has posted nothing and the recorded position stays.
            if (m_slot != nullptr && m_slotPid == LockOwnerId()) {
                // Example: slot 3 with 17 writes posted is stored as 0x300000011.
                const uint64_t index = static_cast<uint64_t>(m_slot - m_segment->slots);
                __atomic_store_n(&h.lease_release, (index << 32) | m_slot->posted, __ATOMIC_RELEASE);
            }
        }
        // EPERM tells the caller that the lease was no longer held under this token.
        return LeaseRelease(h.core_lease, token) ? 0 : EPERM;
    }
    // No lock and no system call: the ring is read in place; every 256th
    // poll that finds it empty looks at the daemon's heartbeat.
    int Poll(int channel, enyx_hw_a2c_handler handler, void* opaque) override {
        if (channel < 0 || channel >= kCardChannels) {
            errno = EINVAL;
            return -1;
        }
        int batch = __atomic_load_n(&State().options.poll_batch, __ATOMIC_RELAXED);
        if (batch < 1) batch = 1;  // the segment's word, whatever it holds
        A2cCursor& cursor = m_cursors[channel];
        // The plain load comes first so that an ordinary poll does not write to the flag. The
        // exchange then clears it for one poll, and a cursor that is not ready takes its indices
        // from the ring's published words again.
        if (__atomic_load_n(&m_claimedAfresh[channel], __ATOMIC_ACQUIRE) != 0 &&
            __atomic_exchange_n(&m_claimedAfresh[channel], 0u, __ATOMIC_ACQ_REL) != 0) {
            cursor.ready = false;
        }
        bool runStarted = false;
        const int n = CardModel(State()).ConsumeA2c(channel, batch, handler, opaque, cursor, &runStarted);
        if (runStarted) {
            std::fprintf(stderr,
                         "vexosim: card %d channel %d: the a2c ring in %s does not validate (indices or a "
                         "record header damaged); what it held is discarded (%llu times so far)\n",
                         m_index, channel, SegmentName(m_index).c_str(),
                         static_cast<unsigned long long>(cursor.discarded));
        }
        // Messages come before errors, so what the ring still holds is delivered even after the
        // daemon is lost.
        if (n != 0) return n;
        int err = __atomic_load_n(&m_lost, __ATOMIC_RELAXED);
        // Counts the thread's empty polls over all channels and cards it polls. In between the
        // looks, a loss already stored in m_lost is still returned at once; a merely stale
        // heartbeat is not stored there, so it fails just the poll that looked.
        thread_local unsigned t_emptyPolls = 0;
        if ((++t_emptyPolls & 255u) == 0) err = CheckDaemon(MonotonicNowNs());
        if (err == 0) return 0;
        errno = err;
        return -1;
    }
    bool SendC2a(int channel, const void* data, uint32_t size) override {
        return m_process.SendC2a(channel, data, size);
    }
    // Words of the segment, brought within what the card can be set to.
    uint32_t A2cMtu() const override {
        const uint32_t mtu = __atomic_load_n(&State().options.a2c_mtu, __ATOMIC_RELAXED);
        // Capped at the longest message a ring takes: a quarter of 1 MiB, 262144 bytes.
        return mtu < kA2cMaxMessage ? mtu : static_cast<uint32_t>(kA2cMaxMessage);
    }
    uint32_t C2aMtu() const override { return __atomic_load_n(&State().options.c2a_mtu, __ATOMIC_RELAXED); }
    uint16_t ChannelMask() const override {
        return __atomic_load_n(&State().options.channel_mask, __ATOMIC_RELAXED);
    }
    uint32_t AccessCostNs(bool write) const override {
        const CardState& state = State();
        const uint32_t ns = __atomic_load_n(
            write ? &state.options.mmio_write_ns : &state.options.mmio_read_ns, __ATOMIC_RELAXED);
        // Capped at one second, so a damaged word of the segment cannot ask for a longer delay.
        return ns < 1000000000u ? ns : 1000000000u;
    }
    bool Hosting(char* text, size_t size) const override {
        std::snprintf(text, size, "card %d is served by vexo-card-sim pid %d (%s)", m_index, m_daemonPid,
                      SegmentName(m_index).c_str());
        return false;
    }

    // Claims are counted within the process and owned across processes by the pid in the segment,
    // so one process at a time consumes a channel. Each successful claim needs its own
    // ReleaseChannel.
    bool ClaimChannel(int channel) override {
        if (channel < 0 || channel >= kCardChannels) return false;
        std::lock_guard<std::mutex> lock(m_claimMutex);
        if (m_claims[channel] > 0) {
            ++m_claims[channel];
            return true;
        }
        uint32_t& word = m_segment->header.consumer_pid[channel];
        const uint32_t self = LockOwnerId();
        // A lost compare-and-swap means that the word changed since it was read, so the owner is
        // judged afresh. After eight losses the channel counts as busy.
        for (int attempt = 0; attempt < 8; ++attempt) {
            uint32_t owner = LoadAcquire(word);
            // The claim of a process that has ended is taken over. Where ProcessGone cannot tell,
            // it says false and the channel stays busy.
            if (owner != 0 && owner != self && !ProcessGone(owner)) {
                errno = EBUSY;
                return false;
            }
            if (owner == self ||
                __atomic_compare_exchange_n(&word, &owner, self, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) {
                m_claims[channel] = 1;
                // Another process may have consumed the ring since this one last did.
                __atomic_store_n(&m_claimedAfresh[channel], 1u, __ATOMIC_RELEASE);
                return true;
            }
        }
        errno = EBUSY;
        return false;
    }
    void ReleaseChannel(int channel) override {
        if (channel < 0 || channel >= kCardChannels) return;
        std::lock_guard<std::mutex> lock(m_claimMutex);
        // A release without a claim is ignored, and nested claims just count down; the last one
        // clears the word in the segment.
        if (m_claims[channel] == 0 || --m_claims[channel] > 0) return;
        uint32_t expected = LockOwnerId();
        __atomic_compare_exchange_n(&m_segment->header.consumer_pid[channel], &expected, 0u, false,
                                    __ATOMIC_RELEASE, __ATOMIC_RELAXED);
    }

  private:
    // One request as the caller sees it; CallLocked copies it into the slot. `payload` and `out`
    // are borrowed pointers and must stay valid until the call returns.
    struct Request {
        explicit Request(RequestOp o) : op(o) {}
        RequestOp op;
        uint64_t token = 0;
        // By default a request waits for no other slot's writes; HostRead sets a position from its
        // hold.
        uint64_t after = kNothingBefore;
        uint32_t arg[6] = {};
        const void* payload = nullptr;
        uint32_t length = 0;
        void* out = nullptr;  // receives the answer's payload, at most outLength bytes
        uint32_t outLength = 0;
        uint64_t result = 0;
    };

    CardState& State() const { return m_segment->state; }

    // Meant for requests with one argument and a 32-bit answer; a failure is folded into 0.
    uint32_t Ask(RequestOp op, uint32_t arg) const {
        Request r(op);
        r.arg[0] = arg;
        return Call(r) == 0 ? static_cast<uint32_t>(r.result) : 0u;
    }

    // This process's slot: taken at attach, and again by a forked child,
    // which must not share its parent's. Called with m_callMutex held.
    RequestSlot* OwnSlot() const {
        // The pid is compared at each use, which is how a fork is noticed: the child inherits
        // m_slot but not the id stored beside it.
        const uint32_t self = LockOwnerId();
        if (m_slot != nullptr && m_slotPid == self) return m_slot;
        m_slot = nullptr;
        // Free slots are tried first, so that processes are examined only when none is left. A
        // slot bearing this process's own id is passed over too, since another object of the
        // process may be using it.
        for (int pass = 0; pass < 2 && m_slot == nullptr; ++pass) {
            for (RequestSlot& slot : m_segment->slots) {
                uint32_t owner = LoadAcquire(slot.owner_pid);
                // The second pass takes over the slots of processes that ended.
                if (owner != 0 && (pass == 0 || owner == self || !ProcessGone(owner))) continue;
                if (!__atomic_compare_exchange_n(&slot.owner_pid, &owner, self, false, __ATOMIC_ACQ_REL,
                                                 __ATOMIC_RELAXED)) {
                    continue;
                }
                // The slot is reused, not rebuilt: its counts go on from where the daemon stands.
                // With request equal to response and posted equal to applied, nothing is
                // outstanding; a former owner's posted 12 against applied 9 starts again at 9.
                __atomic_store_n(&slot.waiting, 0u, __ATOMIC_RELAXED);
                __atomic_store_n(&slot.posted, LoadAcquire(slot.applied), __ATOMIC_RELEASE);
                __atomic_store_n(&slot.request, LoadAcquire(slot.response), __ATOMIC_RELEASE);
                m_appliedSeen = LoadAcquire(slot.applied);
                m_slot = &slot;
                break;
            }
        }
        // Set even when no slot was found; m_slot is then null, so the next call searches again.
        m_slotPid = self;
        return m_slot;
    }

    // What the accesses of the calling thread's hold `token` come after.
    uint64_t After(uint64_t token) const {
        // A thread using a token that it did not obtain through LockCore itself finds no match and
        // gets kNothingBefore.
        const HoldAfter& hold = t_holdAfter[m_index];
        return token != 0 && hold.token == token ? hold.after : kNothingBefore;
    }

    void RingDoorbell() const {
        SegmentHeader& h = m_segment->header;
        // The system call is spent only on a daemon that says it sleeps. The doorbell is changed
        // before the wake, so a daemon about to wait on the old value returns at once.
        if (__atomic_load_n(&h.server_sleeping, __ATOMIC_SEQ_CST) != 0) {
            __atomic_add_fetch(&h.doorbell, 1u, __ATOMIC_SEQ_CST);
            FutexWake(h.doorbell);
        }
    }

    // Posts `r` and waits for the answer, bounded and interruptible: 0, or
    // the errno value of the refusal, the daemon's loss, a time-out or a signal.
    int Call(Request& r) const {
        const int err = __atomic_load_n(&m_lost, __ATOMIC_RELAXED);
        if (err != 0) return err;
        // The process has one slot for this card, and the slot carries one request at a time, so
        // the mutex is held until the answer is in.
        std::lock_guard<std::mutex> lock(m_callMutex);
        RequestSlot* slot = OwnSlot();
        if (slot == nullptr) return EAGAIN;
        return CallLocked(r, *slot);
    }

    int CallLocked(Request& r, RequestSlot& slot) const {
        // The fields are filled before the new request number is stored, since that number is what
        // announces them. r.length must not exceed kRequestPayload; nothing here shortens it.
        slot.op = r.op;
        slot.token = r.token;
        slot.after = r.after;
        std::memcpy(slot.arg, r.arg, sizeof slot.arg);
        slot.length = r.length;
        if (r.length != 0) std::memcpy(slot.payload, r.payload, r.length);
        const uint32_t seq = LoadAcquire(slot.request) + 1;
        __atomic_store_n(&slot.request, seq, __ATOMIC_SEQ_CST);
        RingDoorbell();
        const int err = Await(slot, seq);
        // On this path r.result and r.out are left untouched, so callers that return `out` preset
        // it.
        if (err != 0) return err;
        r.result = slot.result;
        if (r.out != nullptr) {
            // The shorter of the answer and the caller's buffer is copied, so neither is overrun.
            const uint32_t n = slot.length < r.outLength ? slot.length : r.outLength;
            std::memcpy(r.out, slot.payload, n);
        }
        return slot.error;
    }

    // Spins briefly (an answer takes about a microsecond when both sides
    // run), then yields the processor, which the daemon may be waiting for
    // on a loaded machine, then sleeps on the word.
    int Await(RequestSlot& slot, uint32_t seq) const {
        // The first 4000 rounds pause and the next 2000 yield; after that the thread sleeps.
        for (int spin = 0; spin < 6000; ++spin) {
            if (__atomic_load_n(&slot.response, __ATOMIC_ACQUIRE) == seq) return 0;
            if (spin < 4000) {
                __builtin_ia32_pause();
            } else {
                sched_yield();
            }
        }
        const int64_t start = MonotonicNowNs();
        for (;;) {
            // `waiting` is raised before the response is read again, so an answer arriving from
            // here on can be followed by a wake. If it lands between the read and the sleep, the
            // word differs from `seen` and the futex does not sleep.
            __atomic_store_n(&slot.waiting, 1u, __ATOMIC_SEQ_CST);
            const uint32_t seen = __atomic_load_n(&slot.response, __ATOMIC_SEQ_CST);
            int err = 0;
            // Sleeps are cut at 2 ms, so that the daemon's health and the overall limit are looked
            // at even if no wake comes.
            if (seen != seq) err = FutexWait(slot.response, seen, 2000000);
            __atomic_store_n(&slot.waiting, 0u, __ATOMIC_RELAXED);
            // Looked at before the error, so an answer that arrives together with a signal or a
            // time-out is still taken.
            if (__atomic_load_n(&slot.response, __ATOMIC_ACQUIRE) == seq) return 0;
            if (err == EINTR) return EINTR;
            const int64_t now = MonotonicNowNs();
            err = CheckDaemon(now);
            // A stale heartbeat does not end the wait, because a daemon that was merely stopped
            // may resume; kHostWaitNs bounds it instead.
            if (err != 0 && err != ETIMEDOUT) return err;
            if (now - start >= kHostWaitNs) return ETIMEDOUT;
        }
    }

    // 0 while the daemon serves; ETIMEDOUT while its heartbeat is stale but
    // its process lives (stopped, or hanging); ENODEV once it has ended or
    // stopped; ESTALE, for good, once another daemon serves the card. The
    // daemon's process and the segment's name are looked at (system calls)
    // only when its heartbeat is late, and at most every kLookNs.
    int CheckDaemon(int64_t now) const {
        constexpr int64_t kLookNs = 100000000;
        const int lost = __atomic_load_n(&m_lost, __ATOMIC_RELAXED);
        // ESTALE is final. ENODEV is not: a new daemon may come to serve the card later, which
        // turns it into ESTALE.
        if (lost == ESTALE) return lost;
        const SegmentHeader& h = m_segment->header;
        const bool stopping = LoadAcquire(h.phase) == kPhaseStopping;
        const int64_t age = now - LoadAcquire(h.heartbeat_ns);
        // The usual way out, without a system call: no loss known, not stopping, and a heartbeat
        // at most 100 ms old.
        if (lost == 0 && !stopping && age <= kLookNs) return 0;
        const int late = age > kDaemonStaleNs ? ETIMEDOUT : 0;
        // Looked less than 100 ms ago: the answer is the known loss or, failing that, just what
        // the heartbeat's age says.
        if (now - __atomic_load_n(&m_lastLook, __ATOMIC_RELAXED) < kLookNs) return lost != 0 ? lost : late;
        __atomic_store_n(&m_lastLook, now, __ATOMIC_RELAXED);

        int fd = -1;
        SegmentHeader other;
        // The name is opened afresh, because this process's mapping goes on showing the old
        // segment even when the name leads to a new one. `other` is compared only when the probe
        // says Live.
        const bool replaced = ProbeSegment(m_index, false, fd, other) == SegmentCheck::Live &&
                              (other.daemon_pid != m_daemonPid || other.daemon_start_ticks != m_daemonTicks);
        if (fd >= 0) close(fd);
        int err = replaced ? ESTALE : 0;
        // Once lost, the daemon stays lost even if a later look finds its process running.
        if (err == 0 && (stopping || lost != 0 || !ProcessRuns(m_daemonPid, m_daemonTicks))) err = ENODEV;
        if (err == 0) return late;
        // The message is printed when the verdict changes, not at each look.
        if (err != lost) {
            __atomic_store_n(&m_lost, err, __ATOMIC_RELAXED);
            if (replaced) {
                std::fprintf(stderr,
                             "vexosim: card %d: vexo-card-sim pid %d was replaced by pid %d; this process "
                             "stays on the old card, which no longer moves: restart it to attach\n",
                             m_index, m_daemonPid, other.daemon_pid);
            } else {
                std::fprintf(stderr,
                             "vexosim: card %d: vexo-card-sim pid %d has %s; the card no longer moves\n",
                             m_index, m_daemonPid, stopping ? "stopped" : "ended");
            }
        }
        return err;
    }

    void Refuse(const char* what) const {
        std::fprintf(
            stderr,
            "vexosim: card %d is served by vexo-card-sim (pid %d): %s is not available here; give the "
            "universe and the snapshot on the daemon's command line\n",
            m_index, m_daemonPid, what);
    }

    // Owned: the mapping lives as long as this object.
    CardSegment* m_segment;
    const int m_index;
    int m_daemonPid = 0;
    uint64_t m_daemonTicks = 0;
    mutable int m_lost = 0;  // ENODEV once the daemon is lost, ESTALE once it is replaced
    mutable int64_t m_lastLook = 0;
    // Guards the slot, its pid, posting and requests. It is mutable, like the fields it guards,
    // because const queries also go through the slot.
    mutable std::mutex m_callMutex;
    mutable RequestSlot* m_slot = nullptr;
    mutable uint32_t m_slotPid = 0;
    mutable uint32_t m_appliedSeen = 0;  // the slot's applied count as last read; guarded by m_callMutex
    // What stays local to this process: the recorded register accesses and the c2a messages.
    ProcessSide m_process;
    std::mutex m_claimMutex;
    // Nested claims of this process per channel, guarded by m_claimMutex; above 0 means that the
    // segment's consumer word was taken.
    int m_claims[kCardChannels] = {};
    // The consumer side of each ring, in this process's memory: a damaged
    // word of the segment never moves it back.
    A2cCursor m_cursors[kCardChannels];
    // Set by ClaimChannel and cleared by the next Poll, so the cursor itself is touched by the
    // polling thread alone.
    uint32_t m_claimedAfresh[kCardChannels] = {};
};

}  // namespace

std::string SegmentName(int accelerator_index) {
    // A namespace lets several builds or CI jobs on one host run their own
    // daemons side by side without attaching to each other's cards.
    const char* ns = getenv("VEXO_SIM_NAMESPACE");
    std::string name = "/vexo_card_sim_";
    if (ns != nullptr && *ns != '\0') {
        // Characters other than letters and digits become '_', which also keeps out further
        // slashes: namespace "ci-7" and card 0 give "/vexo_card_sim_ci_7_0". Names that differ
        // just in such characters coincide. The limit counts the 15-character prefix, so 49
        // characters of the namespace are used.
        for (const char* c = ns; *c != '\0' && name.size() < 64; ++c) {
            name += (isalnum(static_cast<unsigned char>(*c)) != 0) ? *c : '_';
        }
        name += '_';
    }
    return name + std::to_string(accelerator_index);
}

const char* Describe(SegmentCheck check) {
    switch (check) {
        case SegmentCheck::Live:
            return "served by a live daemon";
        case SegmentCheck::Missing:
            return "no segment";
        case SegmentCheck::NotOurs:
            return "owned by another user or open to others";
        case SegmentCheck::Invalid:
            return "not a card segment of this layout";
        case SegmentCheck::Starting:
            return "not serving yet";
        case SegmentCheck::Gone:
            return "its daemon has ended";
        case SegmentCheck::Stale:
            return "its daemon's heartbeat is stale";
        case SegmentCheck::Stopping:
            return "its daemon is stopping";
    }
    // Reached only by a value outside the enumeration.
    return "?";
}

// Returns 0 when woken or when the word no longer holds `expected`, otherwise an errno value such
// as ETIMEDOUT or EINTR. A wake may be spurious, so callers check their condition again. The
// timeout is relative, and the futex is not a private one, since the word is shared between
// processes.
int FutexWait(uint32_t& word, uint32_t expected, int64_t ns) {
    const timespec timeout = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    if (syscall(SYS_futex, &word, FUTEX_WAIT, expected, &timeout, nullptr, 0) == 0) return 0;
    return errno == EAGAIN ? 0 : errno;
}

// Wakes all waiters on the word.
void FutexWake(uint32_t& word) { syscall(SYS_futex, &word, FUTEX_WAKE, INT32_MAX, nullptr, nullptr, 0); }

// The monotonic clock is common to the processes of the host, so the result can be compared with
// the daemon's heartbeat.
int64_t MonotonicNowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The start ticks tell the daemon from a later process that was given the same pid. Where either
// tick value is 0, that is unknown, the live pid alone decides.
bool ProcessRuns(int pid, uint64_t start_ticks) {
    if (pid <= 0 || ProcessGone(static_cast<uint32_t>(pid))) return false;
    if (start_ticks == 0) return true;
    const uint64_t now = ProcessStartTicks(pid);
    return now == 0 || now == start_ticks;
}

SegmentCheck CheckHeader(const SegmentHeader& h, int index, int64_t now_ns) {
    // A magic of 0 is a header not yet completed, so it means "starting"; another wrong value is
    // some other content.
    if (h.magic != kSegmentMagic) return h.magic == 0 ? SegmentCheck::Starting : SegmentCheck::Invalid;
    // The layout is settled before phase, pid and heartbeat are judged, as they mean something
    // only in this layout.
    if (h.layout_version != kSegmentLayoutVersion || h.header_bytes != kSegmentHeaderBytes ||
        h.segment_bytes != sizeof(CardSegment) || h.state_bytes != sizeof(CardState) ||
        h.accelerator_index != index) {
        return SegmentCheck::Invalid;
    }
    if (h.phase == kPhaseStarting) return SegmentCheck::Starting;
    if (h.phase != kPhaseServing)
        return h.phase == kPhaseStopping ? SegmentCheck::Stopping : SegmentCheck::Invalid;
    // The process is checked before the heartbeat: an ended daemon's heartbeat grows old as well
    // and would otherwise be reported as merely stale.
    if (!ProcessRuns(h.daemon_pid, h.daemon_start_ticks)) return SegmentCheck::Gone;
    if (now_ns - h.heartbeat_ns > kDaemonStaleNs) return SegmentCheck::Stale;
    return SegmentCheck::Live;
}

// Opens the card's segment by name and judges its header. `fd` is open only when the result is
// Live, and the caller must close it; on other results it is -1. `header` receives a copy, left
// zeroed if the header could not be read.
SegmentCheck ProbeSegment(int index, bool writable, int& fd, SegmentHeader& header) {
    fd = -1;
    std::memset(&header, 0, sizeof header);
    const std::string name = SegmentName(index);
    const int f = shm_open(name.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC, 0);
    if (f < 0) {
        if (errno == ENOENT) return SegmentCheck::Missing;
        return errno == EACCES ? SegmentCheck::NotOurs : SegmentCheck::Invalid;
    }
    struct stat st;
    if (fstat(f, &st) != 0) {
        close(f);
        return SegmentCheck::Invalid;
    }
    // The card's state steers this process: only our own segment, closed to others.
    if (st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        close(f);
        return SegmentCheck::NotOurs;
    }
    // Checked before mapping, since touching a page beyond the end of the object raises SIGBUS.
    // Size 0 is a segment created but not yet given its length.
    if (static_cast<uint64_t>(st.st_size) < kSegmentHeaderBytes) {
        close(f);
        return st.st_size == 0 ? SegmentCheck::Starting : SegmentCheck::Invalid;
    }
    void* page = mmap(nullptr, kSegmentHeaderBytes, PROT_READ, MAP_SHARED, f, 0);
    if (page == MAP_FAILED) {
        close(f);
        return SegmentCheck::Invalid;
    }
    const SegmentHeader& mapped = *static_cast<const SegmentHeader*>(page);
    // The magic is stored last: seen, it vouches for the rest.
    header.magic = LoadAcquire(mapped.magic);
    // The plain copy below would overwrite the magic with a later read, so the value read first,
    // with acquire order, is put back.
    const uint64_t magic = header.magic;
    std::memcpy(&header, &mapped, sizeof header);
    header.magic = magic;
    // The daemon may change these two while the header is copied, so they are read again as whole
    // words.
    header.phase = LoadAcquire(mapped.phase);
    header.heartbeat_ns = LoadAcquire(mapped.heartbeat_ns);
    munmap(page, kSegmentHeaderBytes);
    header.universe[sizeof header.universe - 1] = '\0';

    SegmentCheck check = CheckHeader(header, index, MonotonicNowNs());
    // The caller maps a full CardSegment, so the object must have exactly that size, whatever its
    // header claims.
    if (check == SegmentCheck::Live && static_cast<uint64_t>(st.st_size) != sizeof(CardSegment)) {
        check = SegmentCheck::Invalid;
    }
    if (check != SegmentCheck::Live) {
        close(f);
        return check;
    }
    fd = f;
    return check;
}

// Returns a card that the caller owns, or null with the reason in `why`. A missing segment is not
// reported on stderr, unlike one that exists but cannot be used.
CardBackend* AttachDaemonCard(int index, std::string& why) {
    int fd = -1;
    SegmentHeader header;
    const std::string name = SegmentName(index);
    const SegmentCheck check = ProbeSegment(index, true, fd, header);
    if (check != SegmentCheck::Live) {
        if (check == SegmentCheck::Missing) {
            why = "no vexo-card-sim serves " + name;
        } else {
            why = name + " is not attached (" + Describe(check) + ")";
            std::fprintf(stderr, "vexosim: card %d: %s; using an in-process card\n", index, why.c_str());
        }
        return nullptr;
    }
    void* mem = mmap(nullptr, sizeof(CardSegment), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // The mapping stays valid after the descriptor is closed.
    close(fd);
    if (mem == MAP_FAILED) {
        why = "cannot map " + name + ": " + std::strerror(errno);
        std::fprintf(stderr, "vexosim: card %d: %s; using an in-process card\n", index, why.c_str());
        return nullptr;
    }
    CardSegment* segment = static_cast<CardSegment*>(mem);
    SharedCard* card = new (std::nothrow) SharedCard(segment, index);
    if (card == nullptr) {
        // No object took the mapping over, so it is unmapped here; in the case below, deleting the
        // card does that.
        munmap(mem, sizeof(CardSegment));
        why = "out of memory";
        return nullptr;
    }
    if (!card->Usable()) {
        delete card;
        why = name + " has no request slot free (" + std::to_string(kRequestSlots) + " processes attached)";
        std::fprintf(stderr, "vexosim: card %d: %s; using an in-process card\n", index, why.c_str());
        return nullptr;
    }
    std::fprintf(stderr, "vexosim: card %d attached to vexo-card-sim pid %d (%s)\n", index, header.daemon_pid,
                 SegmentName(index).c_str());
    return card;
}

// Tells whether a live daemon serves the card, without mapping its state or taking a slot. `info`
// may be null and is filled only on success. The answer holds for the moment of the probe.
bool FindDaemon(int accelerator_index, DaemonInfo* info) {
    if (accelerator_index < 0 || accelerator_index >= kMaxCards) return false;
    int fd = -1;
    SegmentHeader header;
    if (ProbeSegment(accelerator_index, false, fd, header) != SegmentCheck::Live) return false;
    close(fd);
    if (info != nullptr) {
        info->pid = header.daemon_pid;
        info->segment = SegmentName(accelerator_index);
        info->universe = UniverseOf(header);
    }
    return true;
}

}  // namespace vexosim
