// The card's event reports on the managing channel: deciding whether the
// card's view of the market can still be relied on. Runs inside the poll on
// the managing channel's receive thread.
#include <cstring>

#include "include/Clock.h"
#include "src/VexoShfeMdApiImpl.h"

namespace {

// Local times (of the latest update) at which the feeds normally fall silent:
// before an opening, at a break, at a close.
bool IsQuietWindow(int hour, int minute) {
    switch (hour) {
        case 8:
        case 20:
            return minute >= 55 && minute <= 59;
        case 9:
        case 21:
            return minute == 0;
        case 10:
            return minute == 15 || (minute >= 25 && minute <= 30);
        case 11:
            return minute == 30;
        case 13:
            return minute >= 25 && minute <= 30;
        case 15:
            return true;
        case 2:
            return minute == 30;
        default:
            return false;
    }
}

}  // namespace

bool CVexoShfeMdApiImpl::_CheckLostUdpPktHandler(const U50Event& refEvent) {
    VEXO_LOG_OPERATION("_CheckLostUdpPktHandler");
    const CDrvRegEnyx& reg = m_drvRegEnyx;
    bool isLost = false;

    if ((refEvent.event_data0 & EVENT0_LOST_BITS) != 0) {
        LOGW("received lost pkt event, event_data0=%08x", refEvent.event_data0);
        isLost = true;
    } else if ((refEvent.event_data1 & EVENT1_PRICE_ERROR_BITS) != 0) {
        LOGW("received px error event, event_data1=%08x", refEvent.event_data1);
        isLost = true;
    } else if ((refEvent.event_data0 & EVENT0_TIMEOUT_BITS) != 0) {
        uint64_t last_update_time[4] = {0, 0, 0, 0};
        time_t max_ts = 0;
        // A failed read leaves its value 0, so it never wins the comparison.
        reg.ReadRegister(SHFE_LAST_TS_2PS, last_update_time[0]);
        reg.ReadRegister(INE_LAST_TS_2PS, last_update_time[1]);
        reg.ReadRegister(SHFE_LAST_TS_4PS, last_update_time[2]);
        reg.ReadRegister(INE_LAST_TS_4PS, last_update_time[3]);
        for (uint64_t value : last_update_time) {
            if (static_cast<time_t>(value) > max_ts) {
                max_ts = static_cast<time_t>(value);
            }
        }
        // Thread-safe conversion: the log and other API objects convert times too.
        const struct tm ts = vexo::LocalTime(max_ts);
        if (IsQuietWindow(ts.tm_hour, ts.tm_min)) {
            LOGI(
                "received pkt timeout event, ignore. event_data0=%08x last_update_time[%lu,%lu,%lu,%lu] "
                "ts[%u,%u]",
                refEvent.event_data0, last_update_time[0], last_update_time[1], last_update_time[2],
                last_update_time[3], static_cast<unsigned>(ts.tm_hour), static_cast<unsigned>(ts.tm_min));
            return false;
        }
        LOGW("received pkt timeout event, event_data0=%08x last_update_time[%lu,%lu,%lu,%lu] ts[%u,%u]",
             refEvent.event_data0, last_update_time[0], last_update_time[1], last_update_time[2],
             last_update_time[3], static_cast<unsigned>(ts.tm_hour), static_cast<unsigned>(ts.tm_min));
        isLost = true;
    } else if ((refEvent.event_data3 & EVENT3_LOST_BITS) != 0) {
        LOGW("received lost pkt event, event_data3=%08x", refEvent.event_data3);
        isLost = true;
    }

    if (isLost) {
        // Enough for the next bring-up to start from a fresh snapshot; the
        // sessions and counts are cleared by the card initialisation itself.
        m_finishedMask.enabled_mask = 0;
        memset(&m_u50DstPort, 0, sizeof m_u50DstPort);
        ClearInstTables();
        m_isTcpInitFinished = false;
        m_isHBM2InitFinished = false;

        // The register access logs each read at LOG_DEBUG_EX: those lines are the dump.
        CCommonLog& log = CCommonLog::GetInstance();
        log.SetLogLevel(static_cast<ELOGLEVEL>(31));
        const uint32_t statusRegs[] = {Fiber_STATUS,  DMA_STATUS,    HBM2_STATUS,  MUX0_2PS_PKTS,
                                       MUX1_2PS_PKTS, MUX0_4PS_PKTS, MUX1_4PS_PKTS};
        for (uint32_t statusReg : statusRegs) {
            uint32_t uRegisterData = 0;
            reg.ReadRegister(statusReg, uRegisterData);
        }
        log.SetLogLevel(m_u50ConfigInfo.log_level);
    }
    return isLost;
}
