// Lifecycle, start-up and the receive path of the API object.
#include "src/VexoShfeMdApiImpl.h"

#include <sched.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <type_traits>

#include "include/Clock.h"

#if defined(__SANITIZE_ADDRESS__)
#define VEXO_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VEXO_LEAK_CHECKED 1
#endif
#endif
#ifndef VEXO_LEAK_CHECKED
#define VEXO_LEAK_CHECKED 0
#endif
#if VEXO_LEAK_CHECKED
#include <sanitizer/lsan_interface.h>
#endif

const CBufferType VEXO_U50_VERSION("Apr 30 2026 09:03:14 V1.1.1.33");
const char VEXO_SOFT_VERSION[] = "1.1.1.33";

namespace {

// Raw zero-fill of plain records (the tables, the sessions, the character
// arrays); the void* cast says the type's constructors are deliberately bypassed.
template <typename T>
void ZeroFill(T& object) {
    static_assert(std::is_trivially_copyable<T>::value, "only plain records are zero-filled");
    std::memset(static_cast<void*>(&object), 0, sizeof(object));
}

const ELOGLEVEL LOG_ALL_LEVELS = static_cast<ELOGLEVEL>(31);

}  // namespace

CVexoShfeMdApiImpl::CVexoShfeMdApiImpl()
    : m_drvRegEnyx(CDrvRegEnyx::GetInstance()),
      m_writeDmaShot(CWriteShot::GetInstance()),
      m_isTcpInitFinished(false),
      m_isHBM2InitFinished(false),
      m_isAllInitFinished(false),
      m_u50DstPort(),
      m_u50UserData(),
      m_quotesTaken(0),
      m_quotesPublished(0),
      m_publishPending(false),
      m_quoteTimePending(false),
      m_publishesSinceQuoteTime(0),
      m_pollsUnpublished(0),
      m_u50InitCnt(0),
      m_isStopflag(false),
      m_isStreamOpen(false),
      m_isCardTouched(false),
      m_isCardAccessFailed(false),
      m_quoteQueueHead(0),
      m_quoteQueueCount(0),
      m_droppedNoRecord(0),
      m_droppedQueueFull(0),
      m_droppedShortMsg(0),
      m_loggedNoRecord(false),
      m_loggedQueueFull(false) {
    m_configFileName.Clear();
    m_u50ConfigInfo.Reset();
    ZeroFill(m_writableInstTable);
    ZeroFill(m_u50InstCount);
    ZeroFill(m_sessions);
    ZeroFill(m_usedSessions);
    m_usedSessionCount = 0;
    for (RowSpan& span : m_writtenRows) span = {INT32_MAX, 0};
    ZeroFill(m_u50DstPort);
    ZeroFill(m_finishedMask);
    ZeroFill(m_quoteQueue);
    m_u50UserData.userDataType = CALL_BACK;
    m_u50UserData.lpMdApi = nullptr;
    m_u50UserData.lpMdData = nullptr;
    m_u50UserData.isQuote = false;
}

namespace {

size_t MappedLength(std::size_t size) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return (size + page - 1) / page * page;
}

}  // namespace

// Page-aligned and zero-filled by the kernel; the constructor fills the
// records itself all the same. Under the leak checker the mapping is one of
// its roots: the heap blocks the object points to (its strings, the snapshot
// sessions' buffers) are then not taken for leaks while the object lives.
void* CVexoShfeMdApiImpl::operator new(std::size_t size, const std::nothrow_t&) noexcept {
    void* const lpObject =
        mmap(nullptr, MappedLength(size), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (lpObject == MAP_FAILED) return nullptr;
#if VEXO_LEAK_CHECKED
    __lsan_register_root_region(lpObject, MappedLength(size));
#endif
    return lpObject;
}

void* CVexoShfeMdApiImpl::operator new(std::size_t size) {
    void* const lpObject = operator new(size, std::nothrow);
    if (lpObject == nullptr) throw std::bad_alloc();
    return lpObject;
}

void CVexoShfeMdApiImpl::operator delete(void* lpObject, std::size_t size) noexcept {
    if (lpObject == nullptr) return;
#if VEXO_LEAK_CHECKED
    __lsan_unregister_root_region(lpObject, MappedLength(size));
#endif
    (void)munmap(lpObject, MappedLength(size));
}

void CVexoShfeMdApiImpl::operator delete(void* lpObject, const std::nothrow_t&) noexcept {
    operator delete(lpObject, sizeof(CVexoShfeMdApiImpl));
}

// The streams close with m_drvDMAEnyx. The snapshot sessions' heap buffers are
// released here too, so that destroying an object that was never stopped
// does not leak them.
CVexoShfeMdApiImpl::~CVexoShfeMdApiImpl() { _Cleandata(*this); }

// One allocation for the whole object. The nothrow new-expression releases the
// memory itself and lets the exception pass if the constructor throws. Out of
// memory, the interface hands back a reference whose address is null, which
// the sanitizer would otherwise refuse to bind.
__attribute__((no_sanitize("undefined"))) CVexoShfeMdApi& CVexoShfeMdApi::CreateVexoShfeMdApi() {
    CVexoShfeMdApiImpl* lpImpl = new (std::nothrow) CVexoShfeMdApiImpl();
    CVexoShfeMdApi* lpApi = lpImpl;
    return *lpApi;
}

void CVexoShfeMdApi::DestroyVexoShfeMdApi(CVexoShfeMdApi& refVexoShfeMdApi) {
    CVexoShfeMdApi* lpApi = &refVexoShfeMdApi;
    // The factory hands out a null reference when memory ran out; keep the
    // optimiser from assuming a reference's address is never null.
    asm("" : "+r"(lpApi));
    if (lpApi == nullptr) return;
    delete static_cast<CVexoShfeMdApiImpl*>(lpApi);
}

// Both start forms: forget what a previous start left for delivery, then run
// the start-up. Receive calls are refused until it has opened the streams.
namespace {

void SetState(CVexoShfeMdApiImpl& self, vexo::ChannelState state) {
    self.Counters().state.store(static_cast<uint32_t>(state), std::memory_order_relaxed);
}

int64_t WallNowNs(clockid_t clock) {
    timespec ts;
    clock_gettime(clock, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void PrepareStart(CVexoShfeMdApiImpl& self, const char* lpConfig, EUserDataType mode) {
    self.m_isStreamOpen = false;
    self.m_isCardTouched = false;
    // Attempts used up by an earlier start do not count against this one.
    self.m_u50InitCnt = 0;
    self.m_configFileName.UnSafeCopyFrom(lpConfig);
    self.m_u50UserData.lpMdApi = &self;
    // A record supplied during an earlier start may no longer exist: a quote
    // copied there would write into memory the caller may have freed.
    self.m_u50UserData.lpMdData = nullptr;
    self.m_u50UserData.isQuote = false;
    self.m_u50UserData.userDataType = mode;
    self.m_quoteQueueHead = 0;
    self.m_quoteQueueCount = 0;
    self.m_loggedNoRecord = false;
    self.m_loggedQueueFull = false;
}

// The start-up of both forms, Init's result. A signal that ended it is
// logged here, because no receive call may follow to do it.
int32_t RunStart(CVexoShfeMdApiImpl& self) {
    const int32_t nRet = self.Init();
    if (CSignalProcess::m_isExit.load()) CSignalProcess::LogPendingSignal();
    // Refused before the card was touched: nothing for a receive call to retry.
    if (nRet != 0 && !self.m_isCardTouched) self.m_isStreamOpen = false;
    SetState(self, nRet == 0 ? vexo::ChannelState::Receiving : vexo::ChannelState::Failed);
    return nRet;
}

}  // namespace

int32_t CVexoShfeMdApiImpl::VexoStart(CVexoShfeMdSpi& refVexoShfeMdSpi, const char* lpConfig) {
    VEXO_LOG_OPERATION("VexoStart");
    if (lpConfig == nullptr) {
        // The log is not set up before the configuration is read.
        printf("VexoStart error, lpConfig is nullptr");
        fflush(stdout);
        return -1;
    }
    m_isStopflag.store(false);
    m_vexoShfeMdSpiOptional = CKivOptional<CVexoShfeMdSpi>(refVexoShfeMdSpi);
    PrepareStart(*this, lpConfig, CALL_BACK);
    if (RunStart(*this) != 0) {
        LOGE("_Init error");
        return -2;
    }
    return 0;
}

// Also clears a stop left by an earlier VexoStop, so that a restart in
// buffer-fetch mode receives again.
int32_t CVexoShfeMdApiImpl::VexoStart(const char* lpConfig) {
    VEXO_LOG_OPERATION("VexoStart");
    if (lpConfig == nullptr) {
        LOGE("lpConfig is nullptr");
        return -1;
    }
    m_isStopflag.store(false);
    PrepareStart(*this, lpConfig, BUFF_FETCH);
    if (RunStart(*this) != 0) {
        LOGE("_Init error");
        return -2;
    }
    return 0;
}

int32_t CVexoShfeMdApiImpl::VexoRecvStart(CVexoShfeMdSpi& refVexoShfeMdSpi, const char* lpConfig) {
    // Through the virtual table, so that a derived object's operations are the ones looped.
    CVexoShfeMdApi& refApi = *this;
    if (refApi.VexoStart(refVexoShfeMdSpi, lpConfig) != 0) return -1;
    while (refApi.VexoRecv() != -1) {
    }
    return 0;
}

// The counters page goes with the stop; the receive thread still holds its
// mapping until the object starts again or is destroyed.
int32_t CVexoShfeMdApiImpl::VexoStop() {
    m_isStopflag.store(true);
    m_counterPage.Unlink();
    return 0;
}

void CVexoShfeMdApiImpl::NoteBringUpStep(vexo::BringUpStep step) {
    vexo::ChannelCounters& c = Counters();
    c.step.store(static_cast<uint32_t>(step), std::memory_order_relaxed);
    c.state.store(static_cast<uint32_t>(vexo::ChannelState::BringingUp), std::memory_order_relaxed);
}

namespace {

const uint32_t QUOTE_QUEUE_MASK = CVexoShfeMdApiImpl::QUOTE_QUEUE_SIZE - 1;
static_assert((CVexoShfeMdApiImpl::QUOTE_QUEUE_SIZE & QUOTE_QUEUE_MASK) == 0,
              "the queue's positions wrap with a mask");

// The poll's handlers for a channel whose mode and receiver are known before
// the poll: the per-message path then tests only the message.
void CallbackQuoteHandler(const unsigned char* msg, unsigned int len, void* user_data);
void BufferFetchQuoteHandler(const unsigned char* msg, unsigned int len, void* user_data);

// Polls with quotes between two readings of the clock while quotes keep coming.
// While messages keep coming, the page is brought up to date every
// POLLS_PER_PUBLISH polls and the clock read every QUOTE_TIME_PUBLISHES of those.
const uint32_t POLLS_PER_PUBLISH = 8;
const uint32_t QUOTE_TIME_PUBLISHES = 8;

// The quote counters, from the object's own, with plain stores: every
// POLLS_PER_PUBLISH polls that handed messages over (`streaming`), and at
// the first poll after them that finds nothing. The time of the last quote
// is read there, when the quotes have stopped (so within one poll of the
// last), and now and then while they do not: a stream of quotes pays for
// next to no clock.
__attribute__((noinline)) void PublishQuoteCounts(CVexoShfeMdApiImpl& self, bool streaming) {
    const CVexoShfeMdApiImpl::CounterBase& base = self.m_counterBase;
    vexo::ChannelCounters& c = self.Counters();
    const uint64_t taken = self.m_quotesTaken - base.taken;
    const uint64_t queueFull = self.m_droppedQueueFull - base.queueFull;
    const uint64_t noRecord = self.m_droppedNoRecord - base.noRecord;
    const uint64_t undelivered = queueFull + noRecord + self.m_quoteQueueCount;
    const auto relaxed = std::memory_order_relaxed;
    c.quotes_received.store(taken, relaxed);
    c.quotes_delivered.store(taken >= undelivered ? taken - undelivered : 0, relaxed);
    c.drops_queue_full.store(queueFull, relaxed);
    c.drops_no_record.store(noRecord, relaxed);
    c.drops_short.store(self.m_droppedShortMsg - base.shortMsg, relaxed);
    const bool tookQuotes = self.m_quotesTaken != self.m_quotesPublished;
    bool readClock = !streaming && (tookQuotes || self.m_quoteTimePending);
    if (streaming && tookQuotes) {
        readClock = ++self.m_publishesSinceQuoteTime >= QUOTE_TIME_PUBLISHES;
        self.m_quoteTimePending = !readClock;
    }
    if (readClock) {
        // The coarse clock is read without a system call.
        c.last_quote_wall_ns.store(static_cast<uint64_t>(WallNowNs(CLOCK_REALTIME_COARSE)), relaxed);
        self.m_publishesSinceQuoteTime = 0;
        self.m_quoteTimePending = false;
    }
    self.m_quotesPublished = self.m_quotesTaken;
    self.m_pollsUnpublished = 0;
    self.m_publishPending = self.m_quoteQueueCount != 0 || self.m_quoteTimePending;
}

// The receive call's poll, out of line so that handing out a queued quote
// pays for none of its registers. Channel 0's bring-up runs here first.
__attribute__((noinline)) int32_t PollOnce(CVexoShfeMdApiImpl& self) {
    if (self.m_u50ConfigInfo.channel_id == CVexoShfeMdApiImpl::MANAGER_CHANNEL && !self.m_isAllInitFinished) {
        // Named here rather than at the top: the quote path then pays nothing
        // for it. The poll's handler and the signal line name their own.
        VEXO_LOG_OPERATION("VexoRecv");
        vexo::ChannelCounters& c = self.Counters();
        const int64_t startNs = WallNowNs(CLOCK_REALTIME);
        vexo::Bump(c.reinits);
        c.last_reinit_start_wall_ns.store(static_cast<uint64_t>(startNs), std::memory_order_relaxed);
        c.last_reinit_duration_ns.store(0, std::memory_order_relaxed);
        const int32_t rc = self._VexoSubDmaUp(0);
        c.last_reinit_duration_ns.store(static_cast<uint64_t>(WallNowNs(CLOCK_REALTIME) - startNs),
                                        std::memory_order_relaxed);
        SetState(self, rc == 0 ? vexo::ChannelState::Receiving : vexo::ChannelState::Failed);
        if (rc != 0) {
            // A signal that ended the bring-up: the caller's loop may end on
            // this -1 before another receive call could log it.
            if (CSignalProcess::m_isExit.load()) CSignalProcess::LogPendingSignal();
            LOGE("_VexoSubDmaUp is error");
            return -1;
        }
    }

    U50UserData& refUserData = self.m_u50UserData;
    refUserData.isQuote = false;
    // An empty queue restarts at its first slot, so that the quotes of one
    // poll land in the few slots that stay in cache from poll to poll.
    if (self.m_quoteQueueCount == 0) self.m_quoteQueueHead = 0;
    // Nothing a handler does changes the mode, the receiver or the record:
    // they are looked at once per poll rather than once per message.
    void (*handler)(const unsigned char*, unsigned int, void*) = &CVexoShfeMdApiImpl::_MdHandler;
    if (refUserData.lpMdApi == &self) {
        if (refUserData.userDataType == CALL_BACK && !self.m_vexoShfeMdSpiOptional.IsInvalid()) {
            handler = &CallbackQuoteHandler;
        } else if (refUserData.userDataType == BUFF_FETCH && refUserData.lpMdData != nullptr) {
            handler = &BufferFetchQuoteHandler;
        }
    }
    // Every message a poll hands over counts as a quote taken; the dispatch
    // takes back the ones that are not, so the quote path counts nothing.
    const int32_t handed = self.m_drvDMAEnyx.RecvOnce(reinterpret_cast<void*>(handler), &refUserData);
    if (handed > 0) {
        self.m_quotesTaken += static_cast<uint32_t>(handed);
        if (++self.m_pollsUnpublished >= POLLS_PER_PUBLISH) PublishQuoteCounts(self, true);
    } else if (self.m_quotesTaken != self.m_quotesPublished || self.m_publishPending) {
        // A poll starts with the queue empty: what an earlier poll left
        // queued has been delivered since.
        PublishQuoteCounts(self, false);
    }
    return refUserData.isQuote ? 1 : 0;
}

// A signal or a stop ends the receiving: the signal is logged, the snapshot
// state released, and the call returns -1. Out of line, so that the quote
// path needs no stack frame.
__attribute__((noinline, cold)) int32_t EndReceiving(CVexoShfeMdApiImpl& self, bool isExit) {
    if (isExit) CSignalProcess::LogPendingSignal();
    CVexoShfeMdApiImpl::_Cleandata(self);
    SetState(self, vexo::ChannelState::Stopped);
    return -1;
}

// The receive call shared by both forms. lpRecord is the caller's record of
// the record form, null for VexoRecv(). On the quote path: two flag tests, at
// most one poll, no lock, no allocation, no log line.
inline int32_t RecvCall(CVexoShfeMdApiImpl& self, VexoShfeMdType* lpRecord) {
    const bool isExit = CSignalProcess::m_isExit.load(std::memory_order_relaxed);
    if (__builtin_expect(isExit || self.m_isStopflag.load(std::memory_order_relaxed), 0)) {
        return EndReceiving(self, isExit);
    }
    // The last start never opened its streams, or was refused before its
    // bring-up touched the card: nothing to poll or bring up. A start that
    // failed later leaves the bring-up to the next call.
    if (!self.m_isStreamOpen) return -1;

    U50UserData& refUserData = self.m_u50UserData;
    if (lpRecord != nullptr) refUserData.lpMdData = lpRecord;

    // Quotes held back from an earlier poll go out first, one per call, so
    // that the order of the stream is kept.
    if (self.m_quoteQueueCount != 0 && refUserData.userDataType == BUFF_FETCH &&
        refUserData.lpMdData != nullptr) {
        std::memcpy(refUserData.lpMdData, &self.m_quoteQueue[self.m_quoteQueueHead], sizeof(VexoShfeMdType));
        self.m_quoteQueueHead = (self.m_quoteQueueHead + 1) & QUOTE_QUEUE_MASK;
        --self.m_quoteQueueCount;
        return 1;
    }
    return PollOnce(self);
}

}  // namespace

int32_t CVexoShfeMdApiImpl::VexoRecv() { return RecvCall(*this, nullptr); }

int32_t CVexoShfeMdApiImpl::VexoRecv(VexoShfeMdType& refSVexoShfeMd) {
    return RecvCall(*this, &refSVexoShfeMd);
}

int32_t CVexoShfeMdApiImpl::Init() {
    VEXO_LOG_OPERATION("Init");
    if (_ReadConfig() != 0) {
        printf("Init, _ReadConfig failed \n");
        fflush(stdout);
        return -2;
    }
    LOGI("VEXO_U50_VERSION[%s]", VEXO_U50_VERSION.data());
    (void)CSignalProcess::InitSignal();
    _OpenCounterPage();

    CCommonLog& refLog = CCommonLog::GetInstance();
    refLog.SetLogLevel(m_u50ConfigInfo.log_level);
    (void)_BindCpu();

    if (CDrvRegEnyx::GetInstance().Init(static_cast<uint16_t>(m_u50ConfigInfo.bus_id), CORE_ID) != 0) {
        LOGE("Reg Init failed");
        return -4;
    }

    CFPGADMANameType dmaName("CUSTOM_CHAN");
    dmaName.Append(m_u50ConfigInfo.channel_id);
    dmaName.Append("_DATA");
    if (m_drvDMAEnyx.Init(static_cast<uint16_t>(m_u50ConfigInfo.bus_id), dmaName) != 0) {
        LOGE("DMA Init failed");
        return -3;
    }
    m_isStreamOpen = true;

    // The card's identification is always logged, whatever mask is configured.
    refLog.SetLogLevel(LOG_ALL_LEVELS);
    uint32_t compileDate = 0;
    uint32_t compileVer = 0;
    (void)m_drvRegEnyx.ReadRegister(COMPILE_DATE, compileDate);
    (void)m_drvRegEnyx.ReadRegister(COMPILE_VER, compileVer);
    LOGI("FPGA COMPILE_DATE[%08x] COMPILE_VER[%08x]", compileDate, compileVer);
    refLog.SetLogLevel(m_u50ConfigInfo.log_level);

    // The version verdict reads 0 from a reset until a managing channel has
    // checked the versions: until then a receiving channel gets nothing, and
    // its operator should know why.
    const int32_t channelId = m_u50ConfigInfo.channel_id;
    uint32_t verdict = 0;
    if (channelId != MANAGER_CHANNEL && m_drvRegEnyx.ReadRegister(VERSION_CHECK_RESULT, verdict) == 0 &&
        verdict == 0) {
        LOGW(
            "channel%d waits for channel 0: card %d has not been brought up by its managing channel yet, "
            "quotes come once it has",
            channelId, m_u50ConfigInfo.bus_id);
    }

    return _ChechAndVexoSubDmaUp();
}

// Its lines belong to Init, which calls it.
void CVexoShfeMdApiImpl::_OpenCounterPage() {
    const U50ConfigInfo& cfg = m_u50ConfigInfo;
    if (!cfg.counters) {
        m_counterPage.Disable();
        LOGI("channel%d counters page off (counters = 0)", cfg.channel_id);
        return;
    }
    m_counterBase = {m_quotesTaken, m_droppedQueueFull, m_droppedNoRecord, m_droppedShortMsg};
    m_quotesPublished = m_quotesTaken;
    m_publishPending = false;
    m_quoteTimePending = false;
    m_publishesSinceQuoteTime = 0;
    m_pollsUnpublished = 0;
    std::string error;
    if (!m_counterPage.Create(cfg.counters_path, cfg.bus_id, cfg.channel_id,
                              static_cast<uint32_t>(m_u50UserData.userDataType), error)) {
        LOGW("channel%d counters page not created (counters_path[%s]): %s; the channel runs without one",
             cfg.channel_id, cfg.counters_path.c_str(), error.c_str());
        return;
    }
    LOGI("channel%d counters page %s", cfg.channel_id, m_counterPage.Path().c_str());
}

// Binds the thread that called VexoStart. -1 asks for no binding; any other
// value outside the 1024 CPUs of the set leaves it empty, which the kernel refuses.
int32_t CVexoShfeMdApiImpl::_BindCpu() {
    VEXO_LOG_OPERATION("_BindCpu");
    const int32_t cpucore = m_u50ConfigInfo.cpucore;
    if (cpucore == -1) {
        LOGW("could not set CPU[%d] affinity", cpucore);
        return -1;
    }
    static_assert(sizeof(cpu_set_t) == 128, "a set of 1024 CPUs");
    cpu_set_t cpuSet;
    CPU_ZERO(&cpuSet);
    const uint64_t index = static_cast<uint64_t>(static_cast<int64_t>(cpucore));
    if (index < 1024) CPU_SET(static_cast<size_t>(index), &cpuSet);
    if (sched_setaffinity(0, sizeof(cpuSet), &cpuSet) == 0) {
        LOGD("set CPU[%d] affinity successful.", cpucore);
        return 0;
    }
    LOGW("set CPU[%d] affinity failed.", cpucore);
    return -1;
}

namespace {

bool StopOrExitPending(const void* context) {
    const CVexoShfeMdApiImpl& self = *static_cast<const CVexoShfeMdApiImpl*>(context);
    return CSignalProcess::m_isExit.load() || self.m_isStopflag.load();
}

}  // namespace

bool CVexoShfeMdApiImpl::_SleepUnlessStopped(int64_t us) {
    vexo::Clock().SleepUsUnless(us, &StopOrExitPending, this);
    return !StopOrExitPending(this);
}

namespace {

// Appends to a queue that has room.
inline void PushQuote(CVexoShfeMdApiImpl& self, const unsigned char* record) {
    const uint32_t tail = (self.m_quoteQueueHead + self.m_quoteQueueCount) & QUOTE_QUEUE_MASK;
    std::memcpy(&self.m_quoteQueue[tail], record, sizeof(VexoShfeMdType));
    ++self.m_quoteQueueCount;
}

// A buffer-fetch quote beyond the first of a poll: kept for the next receive
// calls. The queue is empty when a poll starts, so the order is kept.
inline void QueueQuote(CVexoShfeMdApiImpl& self, const unsigned char* record) {
    if (self.m_quoteQueueCount >= CVexoShfeMdApiImpl::QUOTE_QUEUE_SIZE) {
        ++self.m_droppedQueueFull;
        if (!self.m_loggedQueueFull) {
            self.m_loggedQueueFull = true;
            LOGW("channel%d quote queue full (%u), quotes dropped", self.m_u50ConfigInfo.channel_id,
                 CVexoShfeMdApiImpl::QUOTE_QUEUE_SIZE);
        }
        return;
    }
    PushQuote(self, record);
}

// Under every kind whose bits the event carries.
void CountEvent(vexo::ChannelCounters& c, const U50Event& e) {
    bool any = false;
    const auto count = [&](bool has, uint32_t kind) {
        if (!has) return;
        vexo::Bump(c.events[kind]);
        any = true;
    };
    count((e.event_data2 & EVENT2_HBM2_READY_BIT) != 0, vexo::kEventMemoryReady);
    count((e.event_data0 & EVENT0_LOST_BITS) != 0 || (e.event_data3 & EVENT3_LOST_BITS) != 0,
          vexo::kEventLost);
    count((e.event_data1 & EVENT1_PRICE_ERROR_BITS) != 0, vexo::kEventPriceError);
    count((e.event_data0 & EVENT0_TIMEOUT_BITS) != 0, vexo::kEventTimeout);
    if (!any) vexo::Bump(c.events[vexo::kEventOther]);
}

const uint32_t DMA_UDP_TYPE = DMA_UDP;

// Every message the quote path below does not take: events, short or odd
// messages, the drops, the first and last lines of a kind. Named
// "_MdHandler" as a whole, so that its lines and its helpers' carry it.
__attribute__((noinline, cold)) void MdDispatch(const unsigned char* msg, unsigned int len, void* user_data) {
    VEXO_LOG_OPERATION("_MdHandler");
    if (user_data == nullptr) {
        LOGE("user_data is nullptr");
        return;
    }
    U50UserData& refU50UserData = *static_cast<U50UserData*>(user_data);
    if (refU50UserData.lpMdApi == nullptr) {
        LOGE("lpMdApi is nullptr");
        return;
    }
    CVexoShfeMdApiImpl& refApi = *static_cast<CVexoShfeMdApiImpl*>(refU50UserData.lpMdApi);

    uint32_t dmaType = 0;
    // The poll counted every message as a quote taken: this one is not.
    if (msg == nullptr || len < DMA_UDP_MSG_SIZE || std::memcmp(msg, &DMA_UDP_TYPE, sizeof(dmaType)) != 0) {
        --refApi.m_quotesTaken;
    }
    if (msg == nullptr || len < sizeof(dmaType)) {
        ++refApi.m_droppedShortMsg;
        LOGW("channel%d DMA message of %u bytes dropped", refApi.m_u50ConfigInfo.channel_id, len);
        return;
    }
    std::memcpy(&dmaType, msg, sizeof(dmaType));

    if (dmaType == DMA_UDP) {
        if (len < DMA_UDP_MSG_SIZE) {
            ++refApi.m_droppedShortMsg;
            LOGW("channel%d DMA_UDP message of %u bytes dropped, a quote needs %zu",
                 refApi.m_u50ConfigInfo.channel_id, len, DMA_UDP_MSG_SIZE);
            return;
        }
        const unsigned char* record = msg + DMA_UDP_RECORD_OFFSET;
        if (refU50UserData.userDataType == CALL_BACK) {
            // GetData on an empty holder would bind a reference to null: ask first.
            if (refApi.m_vexoShfeMdSpiOptional.IsInvalid()) {
                LOGE("refMdSpi is nullptr");
                return;
            }
            bool bOk = false;
            CVexoShfeMdSpi& refMdSpi = refApi.m_vexoShfeMdSpiOptional.GetData(bOk);
            refU50UserData.isQuote = true;
            refMdSpi.OnMarketData(*reinterpret_cast<const VexoShfeMdType*>(record));
        } else if (refU50UserData.userDataType == BUFF_FETCH) {
            if (refU50UserData.isQuote) {
                QueueQuote(refApi, record);
            } else if (refU50UserData.lpMdData != nullptr) {
                std::memcpy(refU50UserData.lpMdData, record, sizeof(VexoShfeMdType));
                refU50UserData.isQuote = true;
            } else {
                ++refApi.m_droppedNoRecord;
                if (!refApi.m_loggedNoRecord) {
                    refApi.m_loggedNoRecord = true;
                    LOGW("channel%d buffer-fetch quote dropped: no record supplied yet",
                         refApi.m_u50ConfigInfo.channel_id);
                }
            }
        }
        return;
    }

    if (dmaType == DMA_EVENT) {
        if (len < DMA_EVENT_MSG_SIZE) {
            ++refApi.m_droppedShortMsg;
            LOGW("channel%d DMA_EVENT message of %u bytes dropped, an event needs %zu",
                 refApi.m_u50ConfigInfo.channel_id, len, DMA_EVENT_MSG_SIZE);
            return;
        }
        const U50Event& refEvent = *reinterpret_cast<const U50Event*>(msg);
        const int32_t channel = refApi.m_u50ConfigInfo.channel_id;
        CountEvent(refApi.Counters(), refEvent);
        LOGW(
            "channel%d got DMA_EVENT event_data0[%u] event_data1[%u] event_data2[%u] event_data3[%u] "
            "event_data4[%u] event_data5[%u]",
            channel, refEvent.event_data0, refEvent.event_data1, refEvent.event_data2, refEvent.event_data3,
            refEvent.event_data4, refEvent.event_data5);
        if (channel != CVexoShfeMdApiImpl::MANAGER_CHANNEL) {
            LOGW("channel%d receive DMA_EVENT event_data0[%u] event_data1[%u] event_data2[%u]", channel,
                 refEvent.event_data0, refEvent.event_data1, refEvent.event_data2);
            return;
        }
        if (!refApi.m_isHBM2InitFinished && (refEvent.event_data2 & EVENT2_HBM2_READY_BIT) != 0) {
            refApi.m_isHBM2InitFinished = true;
            LOGI("received HBM2 init event, event_data2=%08x", refEvent.event_data2);
            return;
        }
        if (refApi._CheckLostUdpPktHandler(refEvent)) refApi.m_isAllInitFinished = false;
        return;
    }
    // Forwarded snapshot packets matter only to the bring-up's own handler.
}

// A whole quote record: the one message the quote handlers take themselves.
inline bool IsQuoteMessage(const unsigned char* msg, unsigned int len) {
    uint32_t dmaType = 0;
    if (msg == nullptr || len < DMA_UDP_MSG_SIZE) return false;
    std::memcpy(&dmaType, msg, sizeof(dmaType));
    return dmaType == DMA_UDP;
}

// Hands a quote to the callback.
inline void DeliverToCallback(U50UserData& refU50UserData, CVexoShfeMdSpi& refMdSpi,
                              const unsigned char* record) {
    refU50UserData.isQuote = true;
    refMdSpi.OnMarketData(*reinterpret_cast<const VexoShfeMdType*>(record));
}

// Buffer-fetch with the caller's record set: the poll's first quote goes to
// it, the others to the queue. False when the queue is full (the dispatch
// counts and reports the drop).
inline bool TakeBufferFetchQuote(U50UserData& refU50UserData, CVexoShfeMdApiImpl& refApi,
                                 const unsigned char* record) {
    if (!refU50UserData.isQuote) {
        std::memcpy(refU50UserData.lpMdData, record, sizeof(VexoShfeMdType));
        refU50UserData.isQuote = true;
        return true;
    }
    if (refApi.m_quoteQueueCount < CVexoShfeMdApiImpl::QUOTE_QUEUE_SIZE) {
        PushQuote(refApi, record);
        return true;
    }
    return false;
}

// Callback mode with a receiver: user_data is the polling object's context.
void CallbackQuoteHandler(const unsigned char* msg, unsigned int len, void* user_data) {
    if (__builtin_expect(IsQuoteMessage(msg, len), 1)) {
        U50UserData& refU50UserData = *static_cast<U50UserData*>(user_data);
        const CVexoShfeMdApiImpl& refApi = *static_cast<const CVexoShfeMdApiImpl*>(refU50UserData.lpMdApi);
        bool bOk = false;
        DeliverToCallback(refU50UserData, refApi.m_vexoShfeMdSpiOptional.GetData(bOk),
                          msg + DMA_UDP_RECORD_OFFSET);
        return;
    }
    MdDispatch(msg, len, user_data);
}

// Buffer-fetch mode with the caller's record known.
void BufferFetchQuoteHandler(const unsigned char* msg, unsigned int len, void* user_data) {
    if (__builtin_expect(IsQuoteMessage(msg, len), 1)) {
        U50UserData& refU50UserData = *static_cast<U50UserData*>(user_data);
        CVexoShfeMdApiImpl& refApi = *static_cast<CVexoShfeMdApiImpl*>(refU50UserData.lpMdApi);
        if (TakeBufferFetchQuote(refU50UserData, refApi, msg + DMA_UDP_RECORD_OFFSET)) return;
    }
    MdDispatch(msg, len, user_data);
}

}  // namespace

// Runs inside the poll, on the receiving thread. msg belongs to the DMA
// library and is valid only during this call; nothing keeps a pointer to it.
// A well-formed quote that is delivered or queued takes the short path, with
// nothing that logs; every other message goes through MdDispatch.
void CVexoShfeMdApiImpl::_MdHandler(const unsigned char* msg, unsigned int len, void* user_data) {
    if (__builtin_expect(user_data != nullptr && msg != nullptr && len >= DMA_UDP_MSG_SIZE, 1)) {
        U50UserData& refU50UserData = *static_cast<U50UserData*>(user_data);
        CVexoShfeMdApiImpl* lpApi = static_cast<CVexoShfeMdApiImpl*>(refU50UserData.lpMdApi);
        uint32_t dmaType;
        std::memcpy(&dmaType, msg, sizeof(dmaType));
        if (__builtin_expect(dmaType == DMA_UDP && lpApi != nullptr, 1)) {
            const unsigned char* record = msg + DMA_UDP_RECORD_OFFSET;
            if (refU50UserData.userDataType == CALL_BACK) {
                bool bOk = false;
                CVexoShfeMdSpi& refMdSpi = lpApi->m_vexoShfeMdSpiOptional.GetData(bOk);
                if (bOk) {
                    DeliverToCallback(refU50UserData, refMdSpi, record);
                    return;
                }
            } else if (refU50UserData.userDataType == BUFF_FETCH &&
                       (refU50UserData.isQuote || refU50UserData.lpMdData != nullptr)) {
                if (TakeBufferFetchQuote(refU50UserData, *lpApi, record)) return;
            }
        }
    }
    MdDispatch(msg, len, user_data);
}

void CVexoShfeMdApiImpl::_MdClearHandler(const unsigned char*, unsigned int, void*) {}

SInstTableType* CVexoShfeMdApiImpl::FeedTable(int32_t feed) {
    FeedWrittenRows(feed) = {0, FeedRows(feed)};
    return const_cast<SInstTableType*>(static_cast<const CVexoShfeMdApiImpl*>(this)->FeedTable(feed));
}

const SInstTableType* CVexoShfeMdApiImpl::FeedTable(int32_t feed) const {
    switch (feed) {
        case SHFE_2PS:
            return m_u50InstTable.shfe2psInstTable;
        case SHFE_4PS:
            return m_u50InstTable.shfe4psInstTable;
        case INE_2PS:
            return m_u50InstTable.ine2psInstTable;
        default:
            return m_u50InstTable.ine4psInstTable;
    }
}

uint64_t& CVexoShfeMdApiImpl::FeedCount(int32_t feed) {
    switch (feed) {
        case SHFE_2PS:
            return m_u50InstCount.shfe_inst_cnt_2ps;
        case SHFE_4PS:
            return m_u50InstCount.shfe_inst_cnt_4ps;
        case INE_2PS:
            return m_u50InstCount.ine_inst_cnt_2ps;
        default:
            return m_u50InstCount.ine_inst_cnt_4ps;
    }
}

uint16_t& CVexoShfeMdApiImpl::FeedPort(int32_t feed) {
    switch (feed) {
        case SHFE_2PS:
            return m_u50DstPort.port_shfe_2ps;
        case SHFE_4PS:
            return m_u50DstPort.port_shfe_4ps;
        case INE_2PS:
            return m_u50DstPort.port_ine_2ps;
        default:
            return m_u50DstPort.port_ine_4ps;
    }
}
