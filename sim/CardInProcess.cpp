// The in-process hosting of the card model: the state in private memory, the
// exchange-side frames beside it, and the process-wide registry of cards by
// accelerator index. A card that a running vexo-card-sim daemon serves is
// attached instead (sim/CardShared.h).
#include <sys/mman.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>

#include "sim/CardBackend.h"
#include "sim/CardHosting.h"
#include "sim/CardModel.h"
#include "sim/CardShared.h"

namespace vexosim {

namespace {

// ---- the simulator's clock --------------------------------------------------

std::atomic<vexo::IClock*> g_clock{nullptr};

vexo::IClock& SystemClockInstance() {
    static vexo::SystemClock clock;
    return clock;
}

// The card in this process's memory: polls, Advance and host samples of the
// moving registers move it to the simulator clock's now; it holds the
// exchange side itself.
class InProcessCard final : public HostedCard {
  public:
    // `why`: why no daemon's card was attached, for Hosting.
    static InProcessCard* Create(int index, const std::string& why) {
        void* mem =
            mmap(nullptr, sizeof(CardState), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mem == MAP_FAILED) return nullptr;
        CardState* state = new (mem) CardState;
        InProcessCard* card = new (std::nothrow) InProcessCard(state, index, why);
        if (card == nullptr) {
            munmap(mem, sizeof(CardState));
            return nullptr;
        }
        CardModel(*state).PowerOn(CardOptions());
        return card;
    }

    ~InProcessCard() override { munmap(&State(), sizeof(CardState)); }

    void SetUniverse(const Universe& universe) override {
        SpinGuard g(State().model_lock);
        m_frames.SetUniverse(universe);
    }
    Universe GetUniverse() const override {
        SpinGuard g(State().model_lock);
        return m_frames.CurrentUniverse();
    }
    void SetReplayFrames(EMDQPDataType feed, const std::vector<Frame>& frames) override {
        if (!ValidFeed(feed)) return;
        SpinGuard g(State().model_lock);
        m_frames.SetReplay(feed, frames);
    }
    void ClearReplayFrames(EMDQPDataType feed) override {
        if (!ValidFeed(feed)) return;
        SpinGuard g(State().model_lock);
        m_frames.ClearReplay(feed);
    }
    bool SetQuoteTape(std::shared_ptr<const QuoteTape> tape) override {
        SpinGuard g(State().model_lock);
        m_frames.SetTape(std::move(tape));
        return true;
    }
    int DaemonPid() const override { return 0; }
    bool Hosting(char* text, size_t size) const override {
        std::snprintf(text, size, "card %d is a private in-process card: %s", m_index, m_why.c_str());
        return true;
    }

  protected:
    vexo::IClock& ModelClock() const override { return Clock(); }
    bool AdvancesHere() const override { return true; }
    void AdvanceHeld(int64_t mono_now) override { Model().Advance(mono_now, m_frames); }
    void OptionsChangedHeld() override { m_frames.Invalidate(); }
    bool SharedState() const override { return false; }

  private:
    InProcessCard(CardState* state, int index, const std::string& why)
        : HostedCard(state, &state->model_lock, &m_coreLease), m_frames(*state), m_index(index), m_why(why) {}

    // Guarded by the model lock; mutable because a const observer (GetUniverse)
    // may build the built-in universe on first need.
    mutable ExchangeFrames m_frames;
    uint64_t m_coreLease = 0;
    const int m_index;
    const std::string m_why;
};

// ---- registry ----------------------------------------------------------------

std::atomic<CardBackend*> g_cards[kMaxCards];
std::mutex g_cardsMutex;

}  // namespace

void SetClock(vexo::IClock* clock) { g_clock.store(clock, std::memory_order_release); }

vexo::IClock& Clock() {
    vexo::IClock* clock = g_clock.load(std::memory_order_acquire);
    return clock != nullptr ? *clock : SystemClockInstance();
}

CardBackend& Backend(int accelerator_index) {
    if (accelerator_index < 0 || accelerator_index >= kMaxCards) {
        std::fprintf(stderr, "vexosim: no card at accelerator index %d\n", accelerator_index);
        std::abort();
    }
    std::atomic<CardBackend*>& slot = g_cards[accelerator_index];
    if (CardBackend* card = slot.load(std::memory_order_acquire)) return *card;
    std::lock_guard<std::mutex> lock(g_cardsMutex);
    CardBackend* card = slot.load(std::memory_order_relaxed);
    if (card == nullptr) {
        std::string why;
        card = AttachDaemonCard(accelerator_index, why);
        if (card == nullptr) card = InProcessCard::Create(accelerator_index, why);
        if (card == nullptr) {
            std::fprintf(stderr, "vexosim: cannot allocate the card state\n");
            std::abort();
        }
        slot.store(card, std::memory_order_release);
    }
    return *card;
}

CardBackend* ChosenBackend(int accelerator_index) {
    if (accelerator_index < 0 || accelerator_index >= kMaxCards) return nullptr;
    return g_cards[accelerator_index].load(std::memory_order_acquire);
}

Card& GetCard(int accelerator_index) { return Backend(accelerator_index); }

void ResetCards() {
    std::lock_guard<std::mutex> lock(g_cardsMutex);
    for (std::atomic<CardBackend*>& slot : g_cards) delete slot.exchange(nullptr);
}

}  // namespace vexosim
