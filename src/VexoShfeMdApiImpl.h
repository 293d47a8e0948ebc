// The object behind CVexoShfeMdApi: one per channel, one heap allocation that
// holds the channel's whole state inline (configuration, the four instrument
// tables, the 65536 snapshot sessions, flags and counters). Driven by one
// thread at a time; creates no threads and takes no locks on the receive path.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "common/FpgaDataType.h"
#include "common/FpgaRegisterCommon.h"
#include "common/FpgaStructCommon.h"
#include "interface/VexoShfeMdApi.h"
#include "public/counters/CounterPage.h"
#include "public/crc/Crc32.h"
#include "public/dma/DriveDMAEnyx.h"
#include "public/log/CommonLog.h"
#include "public/reg/DriveRegEnyx.h"
#include "public/signal/SignalProcess.h"
#include "public/string/KivCharArray.h"
#include "public/write_shot/write_shot.h"
#include "src/U50ConfigInfo.h"

// The library's build stamp and version.
extern const CBufferType VEXO_U50_VERSION;
// The software version part of the stamp.
extern const char VEXO_SOFT_VERSION[];

// The subscription words (word 0) of the contract-table rows in use, held on
// the host while the managing channel writes all sixteen channels'
// subscriptions with fast_subscribe on: read from the card once before the
// first channel, written back once after the last. The passes in between see
// and change these words exactly as they would the card's, and note the last
// table addresses they would have left in the access registers.
struct SubscriptionWords {
    bool active;
    uint32_t shfeInstCount;  // SHFE_INST_CNT and INE_INST_CNT as read, before clamping
    uint32_t ineInstCount;
    uint32_t rows[FEED_COUNT];  // rows held per feed
    uint32_t word[FEED_COUNT][SHFE_MAX_CNT];
    uint32_t loaded[FEED_COUNT][SHFE_MAX_CNT];  // as read from the card
    bool stored[FEED_COUNT];                    // a pass stored a word of the feed...
    uint32_t lastStoredRow[FEED_COUNT];         // ...and this row last
    bool readAddrMoved[FEED_COUNT];             // a pass read from the feed's table...
    uint32_t readAddr[FEED_COUNT];              // ...and this word address last
};

// Rows [begin, end) of one feed's table: outside them every row is zero, so
// a clear need not touch the rest of the 10 MB. Empty when end <= begin.
struct RowSpan {
    int32_t begin;
    int32_t end;
    void Add(int32_t row) {
        if (row < begin) begin = row;
        if (row >= end) end = row + 1;
    }
};

class CVexoShfeMdApiImpl : public CVexoShfeMdApi, public CSignalProcess {
  public:
    static const int32_t MANAGER_CHANNEL = 0;
    // Quotes a buffer-fetch poll brought beyond the first wait here for the
    // following receive calls; sized above the most a poll hands over.
    static const uint32_t QUOTE_QUEUE_SIZE = 1024;
    // Distinct snapshot ports remembered between two clears; past this many,
    // a clear resets every session.
    static const uint32_t USED_SESSION_SLOTS = 32;

    CVexoShfeMdApiImpl();
    virtual ~CVexoShfeMdApiImpl();

    // The object (some 16 MB) lives in a mapping of its own, unmapped when
    // it is destroyed. From the heap, its freed memory would stay resident
    // (the allocator raises its thresholds past the object's size after the
    // first free), a whole object's worth per start-up cycle of new objects.
    static void* operator new(std::size_t size);
    static void* operator new(std::size_t size, const std::nothrow_t&) noexcept;
    static void operator delete(void* lpObject, std::size_t size) noexcept;
    // Only when the constructor of a nothrow new-expression throws.
    static void operator delete(void* lpObject, const std::nothrow_t&) noexcept;

    int32_t VexoRecvStart(CVexoShfeMdSpi& refVexoShfeMdSpi, const char* lpConfig) override;
    int32_t VexoStart(CVexoShfeMdSpi& refVexoShfeMdSpi, const char* lpConfig) override;
    int32_t VexoRecv() override;
    int32_t VexoStart(const char* lpConfig) override;
    int32_t VexoRecv(VexoShfeMdType& refSVexoShfeMd) override;
    int32_t VexoStop() override;

    // ---- start-up (lifecycle) ------------------------------------------------
    int32_t Init();
    int32_t _BindCpu();
    // Every sleep of the library: ends early, or does not start, once a stop
    // or an exit signal is pending. True when it slept the whole time.
    bool _SleepUnlessStopped(int64_t us);
    // The object's counters page, as the configuration asks; a page that
    // cannot be made is said and the object runs without one.
    void _OpenCounterPage();
    int32_t _ReadConfig();
    int32_t _GetConfigCrc(uint32_t& configCrc);
    // Tests only: the checksum _GetConfigCrc folds the file with, so that its
    // refusal can be seen; nullptr restores CCrc32::calculate_crc32c.
    using ConfigCrcFn = int32_t (*)(uint32_t& crc32c, const uint8_t* buffer, int32_t length);
    static void SetConfigCrcForTest(ConfigCrcFn fn);

    // ---- DMA dispatch ----------------------------------------------------------
    static void _MdHandler(const unsigned char* msg, unsigned int len, void* user_data);
    static void _MdClearHandler(const unsigned char* msg, unsigned int len, void* user_data);
    bool _CheckLostUdpPktHandler(const U50Event& refEvent);

    // ---- bring-up ---------------------------------------------------------------
    int32_t _ChechAndVexoSubDmaUp();
    int32_t _VexoSubDmaUp(uint32_t configCrc);
    int32_t _StartDmaUp();
    int32_t _InitFpga();
    int32_t _SetRegIpAndPort(uint32_t ipReg, uint32_t portReg, const CAddressType& ipAndPort, bool isEnabled);
    int32_t Chk_SysVersion();
    // The bring-up's register accesses (card initialisation, snapshot
    // completion and table load, version check, subscriptions, mode and start
    // registers). A failed access is retried a few times; one that still
    // fails abandons the attempt: it sets m_isCardAccessFailed, after which
    // every access of the attempt is skipped and the controller fails the
    // attempt. 0, or -1 (a failed read leaves value 0).
    int32_t _WriteCardRegister(uint32_t reg, uint32_t value);
    int32_t _ReadCardRegister(uint32_t reg, uint32_t& value);
    // Ends an attempt whose register access failed: the snapshot state is
    // discarded so that the next attempt starts from the card reset, and the
    // attempt counts as one of init_tcpcnt (m_u50InitCnt set to initCnt). -1.
    int32_t _AbandonBringUpAttempt(int32_t initCnt);
    int32_t _InstStaticInfoWriteFile();
    int32_t _WriteContractTable(SInstTableType* refInstTable, bool isEnabled, uint32_t writeAddrReg,
                                uint32_t writeDataReg, int32_t instCount, int32_t instMaxCount);

    // ---- subscriptions ------------------------------------------------------------
    int32_t _ContractSubscribeManager(int32_t channelID);
    int32_t _ContractUnsubscribe(SInstTableType* refInstTable, uint32_t readAddrReg, uint32_t readDataReg,
                                 uint32_t writeAddrReg, uint32_t writeDataReg, int32_t instCount,
                                 int32_t channelID);
    int32_t _ContractSubscribe(SInstTableType* refInstTable, bool isEnabled, uint32_t readAddrReg,
                               uint32_t readDataReg, uint32_t writeAddrReg, uint32_t writeDataReg,
                               int32_t instIndex, int32_t channelID, CInstrumentType& refInstrument);
    // fast_subscribe: around the sixteen channels' _ContractSubscribeManager
    // calls, reads every row's subscription word once and writes back the
    // words that changed, leaving the card as the passes one by one would.
    void _LoadSubscriptionWords();
    void _StoreSubscriptionWords();

    // ---- snapshot intake ---------------------------------------------------------
    static void _TcpHandler(const unsigned char* lpPacket, unsigned int length, void* user_data);
    static int32_t _InitTcpSession(tcp_session_t& refSession, int32_t dstPort);
    static uint16_t TcpCheckSum(void* buffer, int32_t length);
    static void ResetSession(tcp_session_t& refSession);
    static void _Cleandata(CVexoShfeMdApiImpl& refShfeMdApiImpl);
    // Zeroes every table row that may be non-zero: the written spans only.
    void ClearInstTables();
    // A writer that may change any row of any table (the contract-table
    // passes, a caller holding FeedTable's pointer) widens the spans to all.
    void NoteAllRowsWritten();
    // The session of this port is about to change: the next clear resets it.
    void NoteSessionUsed(uint16_t port);
    // Rows of a feed's table (feeds as FeedTable takes them).
    static int32_t FeedRows(int32_t feed) { return feed <= SHFE_4PS ? SHFE_MAX_CNT : INE_MAX_CNT; }
    // The written span kept for the table FeedTable(feed) gives.
    RowSpan& FeedWrittenRows(int32_t feed) {
        return m_writtenRows[feed >= SHFE_2PS && feed <= INE_2PS ? feed : INE_4PS];
    }
    // The completion step run for every checksum-valid snapshot segment: true
    // lets the handler go on with the segment, false drops it.
    static bool _SnapshotCompletionStep(CVexoShfeMdApiImpl& refShfeMdApiImpl);
    // End of a feed's snapshot, after the decoder walked a message with flag 0x01.
    static void _FinishFeedSnapshot(CVexoShfeMdApiImpl& refShfeMdApiImpl, EMDQPDataType feed,
                                    uint16_t dstport);

    static int32_t _ParseMdqp(mdqp_t* mdqp, uint16_t dstport, CVexoShfeMdApiImpl& refShfeMdApiImpl);
    static bool _ProtectInstNo(const EMDQPDataType& refMDQPDataType, int32_t& inst_no);
    static int32_t _FieldID1004(packet_no_t& refPktNo, const EMDQPDataType& refMDQPDataType,
                                CVexoShfeMdApiImpl& refShfeMdApiImpl);
    static int32_t _FieldID0101(inst_info_t& refInstInfo, const EMDQPDataType& refMDQPDataType,
                                CVexoShfeMdApiImpl& refShfeMdApiImpl);
    static int32_t _FieldID0102(deal_info_t& refDealInfo, const EMDQPDataType& refMDQPDataType,
                                CVexoShfeMdApiImpl& refShfeMdApiImpl);
    static int32_t _FieldID0103(price_detail_t& refPriceDetail, const EMDQPDataType& refMDQPDataType,
                                CVexoShfeMdApiImpl& refShfeMdApiImpl, int dstport, bool flag);
    static int32_t _FieldID0104(order_statistics_info_t& refOrderStatisticsInfo,
                                const EMDQPDataType& refMDQPDataType, CVexoShfeMdApiImpl& refShfeMdApiImpl);

    // ---- snapshot price check ------------------------------------------------------
    static int32_t ShfePriceCheck(CVexoShfeMdApiImpl& refShfeMdApiImpl);
    static int32_t ShfeInstPriceCheck(SInstTableType* PinstTable, int32_t instIndex,
                                      CVexoShfeMdApiImpl& refShfeMdApiImpl);
    static int32_t CheckPrice(std::vector<int32_t>& _price, int32_t& upper_limit_price,
                              int32_t& lower_limit_price);
    static bool isShfeTasInst(const std::string& refShfeInstId);

    // Per-feed access by EMDQPDataType. The writable table counts as written
    // all over; readers take the const one.
    SInstTableType* FeedTable(int32_t feed);
    const SInstTableType* FeedTable(int32_t feed) const;
    uint64_t& FeedCount(int32_t feed);
    uint16_t& FeedPort(int32_t feed);

    // ---- state (public so the handlers, tests and tools can see it) -------------
    CKivOptional<CVexoShfeMdSpi> m_vexoShfeMdSpiOptional;
    CConfigFileNameType m_configFileName;
    CDrvDMAEnyx m_drvDMAEnyx;
    const CDrvRegEnyx& m_drvRegEnyx;
    CCrc32 m_crc32;
    const CWriteShot& m_writeDmaShot;
    U50ConfigInfo m_u50ConfigInfo;
    // The four instrument tables. Written only by the library's own writers,
    // each noting its rows in m_writtenRows; everyone else reads them through
    // m_u50InstTable and writes through FeedTable(), so the clears can trust
    // the spans.
    U50InstTable m_writableInstTable;
    const U50InstTable& m_u50InstTable{m_writableInstTable};
    // Per feed, the rows any writer may have made non-zero since the last clear.
    RowSpan m_writtenRows[FEED_COUNT];
    bool m_isTcpInitFinished;
    bool m_isHBM2InitFinished;
    bool m_isAllInitFinished;
    U50InstCount m_u50InstCount;
    tcp_session_t m_sessions[MAX_SESSION_CNT];
    // The ports whose sessions may differ from the reset state since the last
    // clear (the rest are all zeros); a full list means any may.
    uint16_t m_usedSessions[USED_SESSION_SLOTS];
    uint32_t m_usedSessionCount;
    U50DstPort m_u50DstPort;
    UEnabledMask m_finishedMask;
    U50UserData m_u50UserData;
    // Quote messages the handlers took (delivered, queued or dropped), beside
    // the context they touch anyway; the counters page gets them once per poll.
    uint64_t m_quotesTaken;
    uint64_t m_quotesPublished;  // m_quotesTaken as last published
    bool m_publishPending;    // the page still lacks the delivery of queued quotes or the last quote's time
    bool m_quoteTimePending;  // the last quote's time is yet to be read
    uint32_t m_publishesSinceQuoteTime;
    uint32_t m_pollsUnpublished;  // polls that handed messages over since the page was brought up to date
    int32_t m_u50InitCnt;
    std::set<std::string> m_setPriceErrorInstId;
    std::atomic<bool> m_isStopflag;

    // Receive calls poll only while this is set, and a managing channel's
    // receive call retries a failed bring-up only then. Set once the last
    // VexoStart opened the channel's streams (its configuration, the
    // registers and the DMA channel); cleared again when that start failed
    // before its bring-up touched the card (m_isCardTouched), so that a start
    // refused on its configuration, fingerprint, feeds or routes behaves as
    // one whose streams never opened.
    bool m_isStreamOpen;
    // The bring-up of the last VexoStart, or of a receive call since, wrote
    // to the card (set by the first _WriteCardRegister). Cleared by VexoStart.
    bool m_isCardTouched;
    // A register access of the running bring-up attempt failed after its
    // retries: the attempt is abandoned. Cleared when an attempt begins.
    bool m_isCardAccessFailed;
    // Buffer-fetch quotes waiting for the next receive calls (ring). On a
    // cache line, so that no 16-byte move of a record straddles two lines.
    alignas(64) VexoShfeMdType m_quoteQueue[QUOTE_QUEUE_SIZE];
    uint32_t m_quoteQueueHead;
    uint32_t m_quoteQueueCount;
    // Quotes that could not be delivered: no record supplied, queue full, short message.
    uint64_t m_droppedNoRecord;
    uint64_t m_droppedQueueFull;
    uint64_t m_droppedShortMsg;
    // One log line per kind of drop, not one per quote.
    bool m_loggedNoRecord;
    bool m_loggedQueueFull;
    // fast_subscribe's words, active only inside the bring-up's subscription step.
    SubscriptionWords m_subscriptionWords{};
    // The object's counters for the operator's tools: written by the thread
    // that starts the object and calls the receive calls, nowhere else.
    CCounterPage m_counterPage;
    // The object's own counts when the page was made: the page counts from its start.
    struct CounterBase {
        uint64_t taken, queueFull, noRecord, shortMsg;
    } m_counterBase{};
    vexo::ChannelCounters& Counters() { return m_counterPage.Counters(); }
    // The bring-up has reached `step` (managing channel).
    void NoteBringUpStep(vexo::BringUpStep step);
};

static_assert(std::atomic<bool>::is_always_lock_free, "stop flag must be lock-free");
