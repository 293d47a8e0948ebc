// The bring-up controller, the card initialisation with its snapshot wait, and
// the software/card version check. Everything here runs on the managing
// channel's thread (start-up, or a receive call that found the card not up)
// and blocks it for the whole bring-up: seconds, not microseconds.
#include <arpa/inet.h>

#include <map>
#include <string>
#include <vector>

#include "include/Clock.h"
#include "src/SnapshotReach.h"
#include "src/VexoShfeMdApiImpl.h"

namespace {

// Lets every level through, so that the register accesses' LOG_DEBUG_EX lines
// appear whatever the configuration says.
const ELOGLEVEL LOG_MASK_ALL =
    static_cast<ELOGLEVEL>(LOG_ERROR | LOG_WARNING | LOG_INFO | LOG_DEBUG | LOG_DEBUG_EX);

const int64_t NS_PER_SECOND = 1000000000LL;
// Between the two traffic samples of the no-change test.
const int64_t PKT_SAMPLE_INTERVAL_US = 3000000;
// The HBM2 wait drains the stream until more than this many whole seconds have passed.
const int32_t HBM2_WAIT_SECONDS = 5;
const uint32_t NET_ROUTE_MASK = 0xF;
const int32_t NET_ROUTE_COUNT = 4;

// The lowest card hardware version each software version needs.
const char* const SOFT_VERSION_TEXT = "1.1.1.33";
const uint32_t SOFT_VERSION_MIN_HW = 0x20260420;

void SetLogMask(ELOGLEVEL mask) { CCommonLog::GetInstance().SetLogLevel(mask); }

// Whole seconds since startNs on the library's clock.
int32_t WholeSecondsSince(int64_t startNs) {
    return static_cast<int32_t>((vexo::Clock().MonotonicNs() - startNs) / NS_PER_SECOND);
}

// False when a read failed (its counter then holds 0).
bool SamplePktCnt(const CDrvRegEnyx& reg, U50MdPktCnt& sample) {
    int32_t failed = 0;
    failed |= reg.ReadRegister(FUTURE2_INST_PKT_CNT, sample.shfe_2ps_pkts);
    failed |= reg.ReadRegister(ENERGY2_INST_PKT_CNT, sample.en_2ps_pkts);
    failed |= reg.ReadRegister(FUTURE4_INST_PKT_CNT, sample.shfe_4ps_pkts);
    failed |= reg.ReadRegister(ENERGY4_INST_PKT_CNT, sample.en_4ps_pkts);
    failed |= reg.ReadRegister(EVENT_CNT, sample.shfe_event_pkts);
    return failed == 0;
}

bool FeedCountersMoved(const U50MdPktCnt& a, const U50MdPktCnt& b) {
    return a.shfe_2ps_pkts != b.shfe_2ps_pkts || a.en_2ps_pkts != b.en_2ps_pkts ||
           a.shfe_4ps_pkts != b.shfe_4ps_pkts || a.en_4ps_pkts != b.en_4ps_pkts;
}

// Whether any feed bit is set (the keys can set only the 2ps ones).
bool HasEnabledFeed(const U50ConfigInfo& cfg) {
    return (cfg.enabled_mask.enabled_mask &
            (FeedBit(SHFE_2PS) | FeedBit(SHFE_4PS) | FeedBit(INE_2PS) | FeedBit(INE_4PS))) != 0;
}

// A feed, a route and a multicast group for every enabled feed: without
// them no snapshot can ever complete, and every attempt would wait out its
// time-out after resetting the card.
bool SnapshotReachable(const U50ConfigInfo& cfg) {
    if (!HasEnabledFeed(cfg)) return false;
    for (const ReachFinding& f : CheckSnapshotReach(cfg)) {
        if (f.error) return false;
    }
    return true;
}

// The end-of-table markers go in this feed order, enabled or not.
const EMDQPDataType TABLE_DONE_ORDER[FEED_COUNT] = {SHFE_4PS, SHFE_2PS, INE_2PS, INE_4PS};

}  // namespace

int32_t CVexoShfeMdApiImpl::_ChechAndVexoSubDmaUp() {
    VEXO_LOG_OPERATION("_ChechAndVexoSubDmaUp");
    if (m_u50ConfigInfo.channel_id != MANAGER_CHANNEL || !SnapshotReachable(m_u50ConfigInfo)) {
        // The bring-up proper refuses a configuration that cannot reach the
        // snapshot service, before the traffic samples and without touching
        // the card.
        return _VexoSubDmaUp(0);
    }
    // What is left are warnings: one multicast group of two.
    for (const ReachFinding& f : CheckSnapshotReach(m_u50ConfigInfo)) {
        LOGW("channel%d %s in %s: %s", m_u50ConfigInfo.channel_id, f.what.c_str(), m_configFileName.c_str(),
             f.keys.c_str());
    }

    // The fingerprint depends on this starting value.
    uint32_t configCrc = 0;
    if (_GetConfigCrc(configCrc) != 0) {
        LOGE("Error opening file [%s].", m_configFileName.c_str());
        return -1;
    }

    NoteBringUpStep(vexo::BringUpStep::TrafficSample);
    SetLogMask(LOG_MASK_ALL);
    U50MdPktCnt pkts1;
    U50MdPktCnt pkts2;
    bool sampled = SamplePktCnt(m_drvRegEnyx, pkts1);
    const bool slept = _SleepUnlessStopped(PKT_SAMPLE_INTERVAL_US);
    sampled &= SamplePktCnt(m_drvRegEnyx, pkts2);
    uint32_t lasrtCrc = 0;
    sampled &= m_drvRegEnyx.ReadRegister(CONFIG_CRC, lasrtCrc) == 0;
    SetLogMask(m_u50ConfigInfo.log_level);
    // A stop or a signal during the sample ends the start before the card
    // is reset: the bring-up would only be abandoned after its memory wait.
    if (!slept) return -1;

    // A counter that could not be read would pass for traffic (or for no
    // event): without a whole sample the card is not trusted to be running.
    if (m_u50ConfigInfo.crc_mux_check && !sampled) {
        LOGW("channel%d a traffic counter or CONFIG_CRC could not be read: the card is initialised",
             m_u50ConfigInfo.channel_id);
    } else if (m_u50ConfigInfo.crc_mux_check && lasrtCrc == configCrc) {
        LOGW("crc_mux_check is %d, lasrtCrc is %d , configCrc is %d.", 1, lasrtCrc, configCrc);
        // No feed counter moving means the card hears nothing (outside trading
        // hours, say): its state cannot be trusted, so it is initialised.
        if (FeedCountersMoved(pkts1, pkts2) && pkts1.shfe_event_pkts == pkts2.shfe_event_pkts) {
            LOGW(
                "channel%d %s no changes have occurred, no initialization required, pkts1 [%lu %lu %lu %lu "
                "%lu], "
                "pkts2 [%lu %lu %lu %lu %lu].",
                m_u50ConfigInfo.channel_id, m_configFileName.c_str(), pkts1.shfe_2ps_pkts, pkts1.en_2ps_pkts,
                pkts1.shfe_4ps_pkts, pkts1.en_4ps_pkts, pkts1.shfe_event_pkts, pkts2.shfe_2ps_pkts,
                pkts2.en_2ps_pkts, pkts2.shfe_4ps_pkts, pkts2.en_4ps_pkts, pkts2.shfe_event_pkts);
            m_isAllInitFinished = true;
            return 0;
        }
    }
    return _VexoSubDmaUp(configCrc);
}

int32_t CVexoShfeMdApiImpl::_VexoSubDmaUp(uint32_t configCrc) {
    VEXO_LOG_OPERATION("_VexoSubDmaUp");
    const int32_t channelId = m_u50ConfigInfo.channel_id;
    if (channelId != MANAGER_CHANNEL) {
        return 0;
    }
    // No snapshot can ever complete: every attempt would wait out its time-out.
    if (!HasEnabledFeed(m_u50ConfigInfo)) {
        LOGE("channel%d no feed is enabled in %s: set shfe2ps = enabled or ine2ps = enabled", channelId,
             m_configFileName.c_str());
        return -1;
    }
    bool unreachable = false;
    for (const ReachFinding& f : CheckSnapshotReach(m_u50ConfigInfo)) {
        if (!f.error) continue;
        LOGE("channel%d %s in %s: %s", channelId, f.what.c_str(), m_configFileName.c_str(), f.keys.c_str());
        unreachable = true;
    }
    if (unreachable) return -1;
    LOGD("channel%d FPGA Init......begin", channelId);
    m_isCardAccessFailed = false;

    if (m_u50ConfigInfo.dma_data_flag) {
        m_writeDmaShot.CloseShotBinLog();
        m_writeDmaShot.CreateShotBinLog();
        m_writeDmaShot.CloseShotPcapLog();
        m_writeDmaShot.CreateShotPcapLog();
    }

    // A bring-up that starts with the snapshot already complete (the version
    // check failed last time) goes straight to the version check.
    // initCnt: the initialisations this bring-up took, should a later
    // register access fail it after all.
    int32_t initCnt = m_u50InitCnt;
    while (!m_isTcpInitFinished) {
        if (m_u50InitCnt >= static_cast<int32_t>(m_u50ConfigInfo.init_tcpcnt)) {
            LOGW("channel%d m_u50InitCnt > %d", channelId, m_u50ConfigInfo.init_tcpcnt);
            return -1;
        }
        const int32_t nRet = _InitFpga();
        if (nRet == 0) {
            initCnt = m_u50InitCnt;
            m_u50InitCnt = 0;
        } else if (nRet == -2) {
            LOGW("channel%d u50 Init time out Cnt == %d", channelId, m_u50InitCnt);
        } else {
            return -1;
        }
    }

    NoteBringUpStep(vexo::BringUpStep::VersionCheck);
    const int32_t versionRet = Chk_SysVersion();
    if (m_isCardAccessFailed) return _AbandonBringUpAttempt(initCnt);
    if (versionRet != 0) {
        LOGE("check version is fail.");
        return -1;
    }

    SetLogMask(LOG_MASK_ALL);
    // 0 comes from a bring-up asked for by an event: the card keeps the
    // fingerprint of the last start-up.
    if (configCrc != 0) {
        (void)_WriteCardRegister(CONFIG_CRC, configCrc);
        LOGD("channel%d update_reg configCrc[%u]", channelId, configCrc);
    }
    SetLogMask(m_u50ConfigInfo.log_level);
    LOGD("channel%d FPGA Init......end", channelId);

    (void)_InstStaticInfoWriteFile();

    const bool fastSubscribe = m_u50ConfigInfo.fast_subscribe;
    NoteBringUpStep(vexo::BringUpStep::Subscriptions);
    if (fastSubscribe) _LoadSubscriptionWords();
    for (int32_t channel = 0; channel < CHANNEL_SIZE; ++channel) {
        LOGI("channel%d subscribe start...", channel);
        (void)_ContractSubscribeManager(channel);
        LOGI("channel%d subscribe end", channel);
    }
    if (fastSubscribe) _StoreSubscriptionWords();
    // Quotes must not start over tables or subscriptions the card did not take.
    if (m_isCardAccessFailed) return _AbandonBringUpAttempt(initCnt);

    SetLogMask(LOG_MASK_ALL);
    const U50MaxInstNo& maxInstNo = m_u50ConfigInfo.maxInstNo;
    (void)_WriteCardRegister(SHFE_2PS_MAX_INST_NO, static_cast<uint32_t>(maxInstNo.shfe2ps_max_inst_no));
    (void)_WriteCardRegister(SHFE_4PS_MAX_INST_NO, static_cast<uint32_t>(maxInstNo.shfe4ps_max_inst_no));
    (void)_WriteCardRegister(INE_2PS_MAX_INST_NO, static_cast<uint32_t>(maxInstNo.ine2ps_max_inst_no));
    (void)_WriteCardRegister(INE_4PS_MAX_INST_NO, static_cast<uint32_t>(maxInstNo.ine4ps_max_inst_no));
    (void)_WriteCardRegister(LAST_TICK_CHANNEL, m_u50ConfigInfo.last_tick_channel);
    LOGI(
        "shfe2ps_max_inst_no[%d] shfe4ps_max_inst_no[%d] ine2ps_max_inst_no[%d] ine4ps_max_inst_no[%d] "
        "lastTickChannel[%u]",
        maxInstNo.shfe2ps_max_inst_no, maxInstNo.shfe4ps_max_inst_no, maxInstNo.ine2ps_max_inst_no,
        maxInstNo.ine4ps_max_inst_no, m_u50ConfigInfo.last_tick_channel);
    (void)_WriteCardRegister(REPEATED_QUOTE_UPLOAD, m_u50ConfigInfo.repeat_quote_upload ? 1u : 0u);
    (void)_WriteCardRegister(MODEL_SEL, m_u50ConfigInfo.model_sel ? 1u : 0u);
    (void)_WriteCardRegister(EVENT_MODEL_SEL, m_u50ConfigInfo.event_model_sel ? 1u : 0u);
    NoteBringUpStep(vexo::BringUpStep::Start);
    (void)_StartDmaUp();
    SetLogMask(m_u50ConfigInfo.log_level);
    if (m_isCardAccessFailed) return _AbandonBringUpAttempt(initCnt);
    return 0;
}

int32_t CVexoShfeMdApiImpl::_StartDmaUp() {
    VEXO_LOG_OPERATION("_StartDmaUp");
    const int32_t channelId = m_u50ConfigInfo.channel_id;
    if (channelId == MANAGER_CHANNEL) {
        LOGI("channel%d close read/write channle", channelId);
        for (const EMDQPDataType feed : TABLE_DONE_ORDER) {
            (void)_WriteCardRegister(CONTRACT_TABLE_REGS[feed].writeData, 1);
            (void)_WriteCardRegister(CONTRACT_TABLE_REGS[feed].writeAddr, INST_TABLE_DONE);
        }
        LOGI("channel%d logical start", channelId);
        (void)_WriteCardRegister(LOGICAL_START_2PS, 1);
        (void)_WriteCardRegister(LOGICAL_START_4PS, 1);
    }
    m_isAllInitFinished = true;
    return 0;
}

int32_t CVexoShfeMdApiImpl::_InitFpga() {
    VEXO_LOG_OPERATION("_InitFpga");
    const U50ConfigInfo& cfg = m_u50ConfigInfo;
    ++m_u50InitCnt;
    _Cleandata(*this);
    m_isCardAccessFailed = false;
    NoteBringUpStep(vexo::BringUpStep::MemoryWait);

    SetLogMask(LOG_MASK_ALL);
    (void)_WriteCardRegister(GLOBAL_RST, 1);
    (void)_WriteCardRegister(PRICE_PROTECT_EVENT_MASK, cfg.price_protect_event_mask);

    // Everything the card sends while its memory comes up is thrown away; the
    // wait neither looks at the stop or exit flag nor ends early.
    m_isHBM2InitFinished = false;
    int64_t snapInitStart = vexo::Clock().MonotonicNs();
    uint32_t hbm2Status = 0;
    while (!m_isHBM2InitFinished) {
        const int32_t snapInitIntervelSeconds = WholeSecondsSince(snapInitStart);
        if (snapInitIntervelSeconds > HBM2_WAIT_SECONDS) {
            (void)_ReadCardRegister(HBM2_STATUS, hbm2Status);
            if (m_isCardAccessFailed) return _AbandonBringUpAttempt(m_u50InitCnt);
            if (hbm2Status == HBM2_READY) {
                m_isHBM2InitFinished = true;
                break;
            }
            LOGW("HBM2 init timeout, Please check whether the FPGA is normal.");
            // Without this the widened mask would outlive the failed attempt
            // and every later register access would be logged.
            SetLogMask(cfg.log_level);
            return -1;
        }
        (void)m_drvDMAEnyx.RecvOnce(reinterpret_cast<void*>(_MdClearHandler), &m_u50UserData);
    }
    LOGI("HBM2 init successful.");

    (void)_WriteCardRegister(GLOBAL_DMA_DIRECT, GLOBAL_DMA_DIRECT_SNAPSHOT);
    (void)_WriteCardRegister(SHFE_INST_CNT, 0);
    (void)_WriteCardRegister(INE_INST_CNT, 0);
    (void)_WriteCardRegister(DETECT_INTERVAL_2PS, cfg.detect_interval);
    (void)_WriteCardRegister(DETECT_INTERVAL_4PS, cfg.detect_interval);

    const uint32_t route = static_cast<uint32_t>(cfg.TARGETROUTE) & NET_ROUTE_MASK;
    (void)_WriteCardRegister(NET_ROUTE, route);
    LOGI("route[%d]", static_cast<int32_t>(route));

    // Field numbers of a route's registers (NetRouteReg).
    enum : uint32_t {
        DST_MAC_HIGH = 1,
        DST_MAC_LOW,
        DST_IP,
        DST_PORT,
        SRC_MAC_HIGH,
        SRC_MAC_LOW,
        SRC_IP,
        SRC_PORT
    };

    const MacBytes dstMac = ParseMac(cfg.DSTMAC.c_str());
    for (uint32_t r = 1; r <= NET_ROUTE_COUNT; ++r) {
        (void)_WriteCardRegister(NetRouteReg(r, DST_MAC_HIGH), EncodeMacHigh(dstMac));
        (void)_WriteCardRegister(NetRouteReg(r, DST_MAC_LOW), EncodeMacLow(dstMac));
    }
    const uint32_t dstIp = EncodeIpv4(cfg.DSTIP.c_str());
    for (uint32_t r = 1; r <= NET_ROUTE_COUNT; ++r) {
        (void)_WriteCardRegister(NetRouteReg(r, DST_IP), dstIp);
    }
    for (uint32_t r = 1; r <= NET_ROUTE_COUNT; ++r) {
        (void)_WriteCardRegister(NetRouteReg(r, DST_PORT), cfg.DSTPORT);
    }
    // Each route gets its own source MAC: the configured one plus route - 1.
    const MacBytes srcMac = ParseMac(cfg.SRCMAC.c_str());
    for (uint32_t r = 1; r <= NET_ROUTE_COUNT; ++r) {
        (void)_WriteCardRegister(NetRouteReg(r, SRC_MAC_HIGH), EncodeMacHigh(srcMac));
        (void)_WriteCardRegister(NetRouteReg(r, SRC_MAC_LOW), EncodeMacLow(srcMac, r - 1));
    }
    const uint32_t srcIp = EncodeIpv4(cfg.SRCIP.c_str());
    for (uint32_t r = 1; r <= NET_ROUTE_COUNT; ++r) {
        (void)_WriteCardRegister(NetRouteReg(r, SRC_IP), srcIp);
    }
    for (uint32_t r = 1; r <= NET_ROUTE_COUNT; ++r) {
        (void)_WriteCardRegister(NetRouteReg(r, SRC_PORT), cfg.SRCPORT);
    }

    const U50MultiIpAndPort& groups = cfg.multiIpAndPort;
    const UEnabledMask& mask = cfg.enabled_mask;
    (void)_SetRegIpAndPort(SHFE_2PS_IP_A, SHFE_2PS_PORT_A, groups.shfe2ps_ip_a, mask.shfe2ps);
    (void)_SetRegIpAndPort(SHFE_2PS_IP_B, SHFE_2PS_PORT_B, groups.shfe2ps_ip_b, mask.shfe2ps);
    (void)_SetRegIpAndPort(INE_2PS_IP_A, INE_2PS_PORT_A, groups.ine2ps_ip_a, mask.ine2ps);
    (void)_SetRegIpAndPort(INE_2PS_IP_B, INE_2PS_PORT_B, groups.ine2ps_ip_b, mask.ine2ps);
    (void)_SetRegIpAndPort(SHFE_4PS_IP_A, SHFE_4PS_PORT_A, groups.shfe4ps_ip_a, mask.shfe4ps);
    (void)_SetRegIpAndPort(SHFE_4PS_IP_B, SHFE_4PS_PORT_B, groups.shfe4ps_ip_b, mask.shfe4ps);
    (void)_SetRegIpAndPort(INE_4PS_IP_A, INE_4PS_PORT_A, groups.ine4ps_ip_a, mask.ine4ps);
    (void)_SetRegIpAndPort(INE_4PS_IP_B, INE_4PS_PORT_B, groups.ine4ps_ip_b, mask.ine4ps);

    // No snapshot may be taken over a network side the card did not take.
    if (m_isCardAccessFailed) return _AbandonBringUpAttempt(m_u50InitCnt);

    // The snapshot intake logs at the configured level.
    SetLogMask(cfg.log_level);
    LOGI("listening tcp basement data");
    NoteBringUpStep(vexo::BringUpStep::Snapshot);

    snapInitStart = vexo::Clock().MonotonicNs();
    while (!CSignalProcess::m_isExit.load()) {
        // A failed access of the completion step (the table load) ends the wait too.
        if (m_isTcpInitFinished || m_isStopflag.load() || m_isCardAccessFailed) {
            break;
        }
        if (WholeSecondsSince(snapInitStart) > static_cast<int32_t>(cfg.wait_snap_timeout)) {
            return -2;
        }
        const int32_t handed = m_drvDMAEnyx.RecvOnce(reinterpret_cast<void*>(_TcpHandler), this);
        // The handler runs the completion step on a segment that follows the
        // last feed's final message. A server that sends nothing after it
        // leaves the stream idle: then the wait runs the step itself, once.
        const uint8_t enabled = cfg.enabled_mask.enabled_mask;
        if (handed <= 0 && !m_isTcpInitFinished && enabled != 0 && enabled == m_finishedMask.enabled_mask) {
            (void)_SnapshotCompletionStep(*this);
        }
    }
    // A stop or exit wins even when the snapshot completed during the last poll.
    if (CSignalProcess::m_isExit.load()) {
        return -1;
    }
    if (m_isStopflag.load()) {
        return -1;
    }
    if (m_isCardAccessFailed) return _AbandonBringUpAttempt(m_u50InitCnt);
    LOGI("tcp init finished, start listening udp data");
    return 0;
}

int32_t CVexoShfeMdApiImpl::_SetRegIpAndPort(uint32_t ipReg, uint32_t portReg, const CAddressType& ipAndPort,
                                             bool isEnabled) {
    VEXO_LOG_OPERATION("_SetRegIpAndPort");
    if (!isEnabled) {
        (void)_WriteCardRegister(ipReg, 0);
        (void)_WriteCardRegister(portReg, 0);
        return 0;
    }
    std::vector<CKivCharArray<256>> resVec;
    ipAndPort.SplitByChar(resVec, ':');
    if (resVec.size() < 2) {
        LOGE("_SetRegIpAndPort failed");
        return -1;
    }
    const int32_t port = resVec[1].ToInt32();
    LOGI("%u[%s] %u[%d]", ipReg, resVec[0].c_str(), portReg, port);
    (void)_WriteCardRegister(ipReg, EncodeIpv4(resVec[0].c_str()));
    (void)_WriteCardRegister(portReg, static_cast<uint32_t>(port));
    return 0;
}

namespace {

// Pauses before the retries of a failed bring-up register access: a served
// card's daemon may be busy or stopped for a few seconds.
const int64_t CARD_ACCESS_RETRY_PAUSE_US[] = {1000, 10000, 100000, 1000000, 2000000};
const int32_t CARD_ACCESS_RETRIES =
    static_cast<int32_t>(sizeof CARD_ACCESS_RETRY_PAUSE_US / sizeof CARD_ACCESS_RETRY_PAUSE_US[0]);

// False when a stop or a signal is pending: the attempt ends anyway.
bool PauseBeforeRetry(const CVexoShfeMdApiImpl& self, int32_t retry) {
    if (CSignalProcess::m_isExit.load() || self.m_isStopflag.load()) return false;
    vexo::Clock().SleepUs(CARD_ACCESS_RETRY_PAUSE_US[retry]);
    return true;
}

}  // namespace

int32_t CVexoShfeMdApiImpl::_WriteCardRegister(uint32_t reg, uint32_t value) {
    if (m_isCardAccessFailed) return -1;
    m_isCardTouched = true;
    for (int32_t retry = 0;; ++retry) {
        if (m_drvRegEnyx.WriteRegister(reg, value) == 0) return 0;
        if (retry == CARD_ACCESS_RETRIES || !PauseBeforeRetry(*this, retry)) {
            m_isCardAccessFailed = true;
            LOGE("channel%d register 0x%04x: write of 0x%08x failed %d times, bring-up attempt abandoned",
                 m_u50ConfigInfo.channel_id, reg, value, retry + 1);
            return -1;
        }
    }
}

int32_t CVexoShfeMdApiImpl::_ReadCardRegister(uint32_t reg, uint32_t& value) {
    value = 0;
    if (m_isCardAccessFailed) return -1;
    for (int32_t retry = 0;; ++retry) {
        if (m_drvRegEnyx.ReadRegister(reg, value) == 0) return 0;
        if (retry == CARD_ACCESS_RETRIES || !PauseBeforeRetry(*this, retry)) {
            m_isCardAccessFailed = true;
            LOGE("channel%d register 0x%04x: read failed %d times, bring-up attempt abandoned",
                 m_u50ConfigInfo.channel_id, reg, retry + 1);
            return -1;
        }
    }
}

int32_t CVexoShfeMdApiImpl::_AbandonBringUpAttempt(int32_t initCnt) {
    _Cleandata(*this);
    m_isAllInitFinished = false;
    m_u50InitCnt = initCnt;
    SetLogMask(m_u50ConfigInfo.log_level);
    return -1;
}

int32_t CVexoShfeMdApiImpl::Chk_SysVersion() {
    VEXO_LOG_OPERATION("Chk_SysVersion");
    std::map<std::string, uint32_t> VerMap;
    VerMap[SOFT_VERSION_TEXT] = SOFT_VERSION_MIN_HW;

    // The register takes the first dotted component in its top byte; the
    // first line shows the word as it lies in memory, the second as written.
    const uint32_t cfgipNum = SoftVersionMemoryWord(VEXO_SOFT_VERSION);
    LOGI("master channel addr 0x102, litte Endian  0x%08x.", cfgipNum);
    const uint32_t softVersionReg = htonl(cfgipNum);
    (void)_WriteCardRegister(SOFT_VERSION, softVersionReg);
    LOGI("master channel addr 0x102, big Endian  0x%08x.", softVersionReg);

    uint32_t hwVersion = 0;
    (void)_ReadCardRegister(EVENT_MODEL_SEL, hwVersion);

    const std::map<std::string, uint32_t>::const_iterator str_it = VerMap.find(VEXO_SOFT_VERSION);
    if (str_it == VerMap.end()) {
        // Only a build whose version the table has not caught up with.
        LOGE("soft version %s has no minimum hardware version.", VEXO_SOFT_VERSION);
        return -1;
    }
    LOGI("str_it->second is %x, hwVersion is %x.", str_it->second, hwVersion);
    if (str_it->second > hwVersion) {
        LOGE("you will need to update your hardware version.");
        LOGE("soft version %s, hwVersion is %x > fpga hwVersion is %x.", VEXO_SOFT_VERSION, str_it->second,
             hwVersion);
        return -1;
    }
    LOGI("hardware version check is success.");

    uint32_t iCheckRst = 0;
    (void)_ReadCardRegister(VERSION_CHECK_RESULT, iCheckRst);
    switch (iCheckRst) {
        case 0:
            LOGI("soft version write is fail.");
            return -1;
        case 1:
            LOGI("hardware and soft version check is success.");
            return 0;
        case 2:
            LOGI("you will need to update your soft version.");
            LOGI("iCheckRst == %d, soft  error.", 2);
            return -1;
        default:
            LOGI("iCheckRst is %d error.", static_cast<int32_t>(iCheckRst));
            return -1;
    }
}
