// Contract tables: loading the card's tables from the host's instrument
// tables, each channel's subscriptions, and the instrument static-information
// file. Runs on the managing channel's bring-up thread only; the register
// sequences below take no lock across accesses for that reason.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "include/Clock.h"
#include "src/VexoShfeMdApiImpl.h"

namespace {

const uint32_t ROW_WORDS = 64;

// Word k of a row as the card stores it: bytes 4k..4k+3, little-endian (the host's order).
inline uint32_t RowWord(const SInstTableType& row, uint32_t k) {
    uint32_t word;
    memcpy(&word, reinterpret_cast<const unsigned char*>(&row) + 4 * k, sizeof word);
    return word;
}

inline void SetRowWord(SInstTableType& row, uint32_t k, uint32_t word) {
    memcpy(reinterpret_cast<unsigned char*>(&row) + 4 * k, &word, sizeof word);
}

// The row's id up to its NUL; the field need not hold one.
inline std::string RowInstId(const SInstTableType& row) {
    return std::string(row.inst_id, strnlen(row.inst_id, sizeof row.inst_id));
}

// The feed whose table `readAddrReg` reads, when fast_subscribe holds word 0
// of row `index` of it on the host; -1: the card is accessed directly.
int32_t HeldFeed(const SubscriptionWords& words, uint32_t readAddrReg, int32_t index) {
    if (!words.active || index < 0) return -1;
    for (int32_t feed = 0; feed < FEED_COUNT; ++feed) {
        if (CONTRACT_TABLE_REGS[feed].readAddr == readAddrReg) {
            return static_cast<uint32_t>(index) < words.rows[feed] ? feed : -1;
        }
    }
    return -1;
}

// A pass stores word 0 of a held row: the card would hold it, and the row's
// address and value would be the last in the feed's write registers.
void StoreHeldWord(SubscriptionWords& words, int32_t feed, int32_t index, uint32_t value) {
    words.word[feed][index] = value;
    words.stored[feed] = true;
    words.lastStoredRow[feed] = static_cast<uint32_t>(index);
}

void NoteHeldRead(SubscriptionWords& words, int32_t feed, uint32_t wordAddr) {
    words.readAddrMoved[feed] = true;
    words.readAddr[feed] = wordAddr;
}

}  // namespace

int32_t CVexoShfeMdApiImpl::_WriteContractTable(SInstTableType* refInstTable, bool isEnabled,
                                                uint32_t writeAddrReg, uint32_t writeDataReg,
                                                int32_t instCount, int32_t instMaxCount) {
    VEXO_LOG_OPERATION("_WriteContractTable");
    const U50ConfigInfo& cfg = m_u50ConfigInfo;
    // The host table has instMaxCount rows; a larger count must not reach past it.
    const int32_t rowsInUse = instCount < instMaxCount ? instCount : instMaxCount;

    if (cfg.debug_flag && static_cast<int32_t>(cfg.error_instno) < rowsInUse) {
        NoteAllRowsWritten();
        SInstTableType& row = refInstTable[cfg.error_instno];
        LOGD(
            "error_instno:%d,inst_id:%.16s,price_tick:%d,codec_price:%d,vol_multiple:%u,change_no:%u,"
            "update_mill_sec:%u,updatetime:%u,bid5_price:%d,bid5_vol:%u,bid4_price:%d,bid4_vol:%u,bid3_price:"
            "%d,"
            "bid3_vol:%u,bid2_price:%d,bid2_vol:%u,bid1_price:%d,bid1_vol:%u,ask5_price:%d,ask5_vol:%u,"
            "ask4_price:%d,ask4_vol:%u,ask3_price:%d,ask3_vol:%u,ask2_price:%d,ask2_vol:%u,ask1_price:%d,"
            "ask1_vol:%u,open_interest:%lu,turnover:%lu,volume:%u,last_price:%d,upper_limit_price:%d,"
            "lower_limit_price:%d,bid_volume=%u,bid_amount:%ld,ask_volume=%u,ask_amount:%ld",
            static_cast<int32_t>(cfg.error_instno), row.inst_id, row.price_tick, row.codec_price,
            row.vol_multiple, row.change_no, row.update_mill_sec, row.updatetime, row.bid5_price,
            row.bid5_vol, row.bid4_price, row.bid4_vol, row.bid3_price, row.bid3_vol, row.bid2_price,
            row.bid2_vol, row.bid1_price, row.bid1_vol, row.ask5_price, row.ask5_vol, row.ask4_price,
            row.ask4_vol, row.ask3_price, row.ask3_vol, row.ask2_price, row.ask2_vol, row.ask1_price,
            row.ask1_vol, row.open_interest, row.turnover, row.volume, row.last_price, row.upper_limit_price,
            row.lower_limit_price, row.bid_volume, row.bid_amount, row.ask_volume, row.ask_amount);
        LOGW("debug mode error_case:%d", static_cast<int32_t>(cfg.error_case));
        int32_t priceTmp = 0;
        switch (cfg.error_case) {
            case 0:
                priceTmp = row.bid1_price;
                row.bid1_price = row.bid2_price;
                row.bid2_price = priceTmp;
                priceTmp = row.ask4_price;
                row.ask4_price = row.ask5_price;
                row.ask5_price = priceTmp;
                break;
            case 1: {
                // 64-bit intermediates: a band or a part beyond int32_t would
                // otherwise overflow. From 2^31 on, the part exceeds every band
                // and the shrink is 0, which the cut to int32_t cannot express.
                const int64_t limitDiff =
                    static_cast<int64_t>(row.upper_limit_price) - static_cast<int64_t>(row.lower_limit_price);
                const double nPartF = std::pow(2.0, static_cast<double>(cfg.error_limit_parts));
                const int64_t nPart = nPartF < 2147483648.0 ? static_cast<int32_t>(nPartF) : 0;
                if (nPart != 0) {
                    const int64_t shrink = (limitDiff / nPart) * (nPart - 2) / 2;
                    row.upper_limit_price = static_cast<int32_t>(row.upper_limit_price - shrink);
                    row.lower_limit_price = static_cast<int32_t>(row.lower_limit_price + shrink);
                }
                break;
            }
            case 2:
                row.bid1_price = 0;
                row.bid2_vol = 0;
                break;
            default:
                break;
        }
    }

    for (int32_t index = 0; index < instMaxCount; ++index) {
        // The load stops at an access that failed; the bring-up fails the attempt.
        if (m_isCardAccessFailed) return -1;
        const uint32_t base = static_cast<uint32_t>(index) * ROW_WORDS;
        if (index < rowsInUse) {
            const SInstTableType& row = refInstTable[index];
            if (isEnabled) {
                // The address write stores the word, so the data goes first.
                for (uint32_t k = 0; k < ROW_WORDS; ++k) {
                    _WriteCardRegister(writeDataReg, RowWord(row, k));
                    _WriteCardRegister(writeAddrReg, base + k);
                }
            }
            LOGD(
                "index:%d,inst_id:%.16s,price_tick:%d,codec_price:%d,vol_multiple:%u,change_no:%u,"
                "update_mill_sec:%u,updatetime:%u,bid5_price:%d,bid5_vol:%u,bid4_price:%d,bid4_vol:%u,"
                "bid3_price:%d,bid3_vol:%u,bid2_price:%d,bid2_vol:%u,bid1_price:%d,bid1_vol:%u,ask5_price:%d,"
                "ask5_vol:%u,ask4_price:%d,ask4_vol:%u,ask3_price:%d,ask3_vol:%u,ask2_price:%d,ask2_vol:%u,"
                "ask1_price:%d,ask1_vol:%u,open_interest:%lu,turnover:%lu,volume:%u,last_price:%d,"
                "upper_limit_price:%d,lower_limit_price:%d,bid_volume=%u,bid_amount:%ld,ask_volume=%u,"
                "ask_amount:%ld,high_price:%d,low_price:%d.",
                index, row.inst_id, row.price_tick, row.codec_price, row.vol_multiple, row.change_no,
                row.update_mill_sec, row.updatetime, row.bid5_price, row.bid5_vol, row.bid4_price,
                row.bid4_vol, row.bid3_price, row.bid3_vol, row.bid2_price, row.bid2_vol, row.bid1_price,
                row.bid1_vol, row.ask5_price, row.ask5_vol, row.ask4_price, row.ask4_vol, row.ask3_price,
                row.ask3_vol, row.ask2_price, row.ask2_vol, row.ask1_price, row.ask1_vol, row.open_interest,
                row.turnover, row.volume, row.last_price, row.upper_limit_price, row.lower_limit_price,
                row.bid_volume, row.bid_amount, row.ask_volume, row.ask_amount, row.high_price,
                row.low_price);
        } else {
            // Cleared even for a disabled feed, so no row of an earlier load survives.
            for (uint32_t k = 0; k < ROW_WORDS; ++k) {
                _WriteCardRegister(writeDataReg, 0);
                _WriteCardRegister(writeAddrReg, base + k);
            }
        }
    }
    return 0;
}

int32_t CVexoShfeMdApiImpl::_ContractSubscribeManager(int32_t channelID) {
    VEXO_LOG_OPERATION("_ContractSubscribeManager");
    // One bit per channel in a 32-bit word: anything else has no bit to set.
    if (channelID < 0 || channelID >= CHANNEL_SIZE) {
        return 0;
    }
    uint32_t shfeInstCount = 0;
    uint32_t ineInstCount = 0;
    if (m_subscriptionWords.active) {
        // Read once for all channels when the words were.
        shfeInstCount = m_subscriptionWords.shfeInstCount;
        ineInstCount = m_subscriptionWords.ineInstCount;
    } else {
        _ReadCardRegister(SHFE_INST_CNT, shfeInstCount);
        _ReadCardRegister(INE_INST_CNT, ineInstCount);
    }
    if (shfeInstCount > static_cast<uint32_t>(SHFE_MAX_CNT)) {
        LOGI("if shfeInstCount > %d, set shfeInstCount = %d.", SHFE_MAX_CNT, SHFE_MAX_CNT);
        shfeInstCount = SHFE_MAX_CNT;
    }
    if (ineInstCount > static_cast<uint32_t>(INE_MAX_CNT)) {
        LOGI("if ineInstCount > %d, set ineInstCount = %d.", INE_MAX_CNT, INE_MAX_CNT);
        ineInstCount = INE_MAX_CNT;
    }

    U50InstTable& tables = m_writableInstTable;
    const uint8_t enabled = m_u50ConfigInfo.enabled_mask.enabled_mask;
    const int32_t shfeCount = static_cast<int32_t>(shfeInstCount);
    const int32_t ineCount = static_cast<int32_t>(ineInstCount);
    struct FeedTarget {
        SInstTableType* table;
        bool isEnabled;
        ContractTableRegs regs;
    };
    const FeedTarget feeds[FEED_COUNT] = {
        {tables.shfe2psInstTable, (enabled & FeedBit(SHFE_2PS)) != 0, CONTRACT_TABLE_REGS[SHFE_2PS]},
        {tables.shfe4psInstTable, (enabled & FeedBit(SHFE_4PS)) != 0, CONTRACT_TABLE_REGS[SHFE_4PS]},
        {tables.ine2psInstTable, (enabled & FeedBit(INE_2PS)) != 0, CONTRACT_TABLE_REGS[INE_2PS]},
        {tables.ine4psInstTable, (enabled & FeedBit(INE_4PS)) != 0, CONTRACT_TABLE_REGS[INE_4PS]},
    };

    // Disabled feeds too: a channel must not keep rows of a feed switched off since.
    for (int32_t feed = 0; feed < FEED_COUNT; ++feed) {
        const FeedTarget& f = feeds[feed];
        _ContractUnsubscribe(f.table, f.regs.readAddr, f.regs.readData, f.regs.writeAddr, f.regs.writeData,
                             feed <= SHFE_4PS ? shfeCount : ineCount, channelID);
    }

    std::vector<CInstrumentType> instVec;
    m_u50ConfigInfo.channelInfo[channelID].insts.SplitByChar(instVec, ',');
    for (CInstrumentType& item : instVec) {
        LOGI("shfeInstCount[%u] ineInstCount[%u] listen_insts[%s]", shfeInstCount, ineInstCount,
             item.c_str());
        for (int32_t index = 0; index < shfeCount; ++index) {
            for (int32_t feed = SHFE_2PS; feed <= SHFE_4PS; ++feed) {
                const FeedTarget& f = feeds[feed];
                _ContractSubscribe(f.table, f.isEnabled, f.regs.readAddr, f.regs.readData, f.regs.writeAddr,
                                   f.regs.writeData, index, channelID, item);
            }
        }
        for (int32_t index = 0; index < ineCount; ++index) {
            for (int32_t feed = INE_2PS; feed <= INE_4PS; ++feed) {
                const FeedTarget& f = feeds[feed];
                _ContractSubscribe(f.table, f.isEnabled, f.regs.readAddr, f.regs.readData, f.regs.writeAddr,
                                   f.regs.writeData, index, channelID, item);
            }
        }
    }
    return 0;
}

int32_t CVexoShfeMdApiImpl::_ContractUnsubscribe(SInstTableType* refInstTable, uint32_t readAddrReg,
                                                 uint32_t readDataReg, uint32_t writeAddrReg,
                                                 uint32_t writeDataReg, int32_t instCount,
                                                 int32_t channelID) {
    VEXO_LOG_OPERATION("_ContractUnsubscribe");
    NoteAllRowsWritten();  // the subscription words of the rows change
    SubscriptionWords& held = m_subscriptionWords;
    const uint32_t unSubVal = SUBSCRIBE_VALID_BIT;
    for (int32_t index = 0; index < instCount && !m_isCardAccessFailed; ++index) {
        SInstTableType& row = refInstTable[index];
        const uint32_t base = static_cast<uint32_t>(index) * ROW_WORDS;
        const int32_t feed = HeldFeed(held, readAddrReg, index);
        if (feed >= 0) {
            // Words 1 to 63 are what this bring-up's table load stored from
            // this very row; only word 0 has changed on the card since.
            row.config = held.word[feed][index];
            NoteHeldRead(held, feed, base + ROW_WORDS - 1);
        } else {
            for (uint32_t k = 0; k < ROW_WORDS; ++k) {
                uint32_t word = 0;
                _WriteCardRegister(readAddrReg, base + k);
                _ReadCardRegister(readDataReg, word);
                SetRowWord(row, k, word);
            }
        }
        const uint32_t unChanVal = row.config & ~(1u << channelID);
        if (feed >= 0) {
            StoreHeldWord(held, feed, index, unChanVal == unSubVal ? 0 : unChanVal);
            continue;
        }
        _WriteCardRegister(writeDataReg, unChanVal);
        // A word whose only bit left is the valid bit means no channel wants the row.
        if (unChanVal == unSubVal) {
            _WriteCardRegister(writeDataReg, 0);
        }
        _WriteCardRegister(writeAddrReg, base);
    }
    return 0;
}

int32_t CVexoShfeMdApiImpl::_ContractSubscribe(SInstTableType* refInstTable, bool isEnabled,
                                               uint32_t readAddrReg, uint32_t readDataReg,
                                               uint32_t writeAddrReg, uint32_t writeDataReg,
                                               int32_t instIndex, int32_t channelID,
                                               CInstrumentType& refInstrument) {
    VEXO_LOG_OPERATION("_ContractSubscribe");
    if (!isEnabled) {
        return 0;
    }
    NoteAllRowsWritten();  // the row's subscription word changes
    SInstTableType& row = refInstTable[instIndex];
    const std::string instId = RowInstId(row);
    const size_t instLength = instId.size();
    const U50ChannelInfo& channel = m_u50ConfigInfo.channelInfo[channelID];
    // Ids longer than 6 characters are options; a channel takes them only when asked to.
    const bool optionsAllowed = instLength <= 6 || channel.options;
    const size_t itemLength = refInstrument.Length();

    bool isflag = false;
    if (m_setPriceErrorInstId.count(instId) != 0) {
        isflag = false;
    } else if (channel.recvall) {
        isflag = optionsAllowed;
    } else if (itemLength == 2 || itemLength == 6) {
        // A product code, or a contract together with the options on it.
        const bool isPrefix = instId.compare(0, itemLength, refInstrument.c_str(), itemLength) == 0;
        isflag = isPrefix && optionsAllowed;
    } else {
        isflag = instId == refInstrument.c_str();
    }
    if (!isflag || m_isCardAccessFailed) {
        return 0;
    }

    SubscriptionWords& held = m_subscriptionWords;
    const int32_t feed = HeldFeed(held, readAddrReg, instIndex);
    const uint32_t addr = static_cast<uint32_t>(instIndex) * ROW_WORDS;
    if (feed >= 0) {
        row.config = held.word[feed][instIndex];
    } else {
        _WriteCardRegister(readAddrReg, addr);
        _ReadCardRegister(readDataReg, row.config);
    }
    if (isShfeTasInst(instId)) {
        row.config |= SUBSCRIBE_TAS_BIT;
    } else {
        row.config &= ~SUBSCRIBE_TAS_BIT;
    }
    const uint32_t newVal = (1u << channelID) | row.config | SUBSCRIBE_VALID_BIT;
    LOGD("subscribe %s %d %u", instId.c_str(), static_cast<int32_t>(addr), newVal);
    if (feed >= 0) {
        // The card stores a word as written, so it would read back newVal.
        StoreHeldWord(held, feed, instIndex, newVal);
        NoteHeldRead(held, feed, addr);
        row.config = held.word[feed][instIndex];
    } else {
        _WriteCardRegister(writeDataReg, newVal);
        _WriteCardRegister(writeAddrReg, addr);
        _WriteCardRegister(readAddrReg, addr);
        _ReadCardRegister(readDataReg, row.config);
    }
    LOGD("subscribe %s %d %u", instId.c_str(), static_cast<int32_t>(addr), row.config);
    return 0;
}

void CVexoShfeMdApiImpl::_LoadSubscriptionWords() {
    SubscriptionWords& held = m_subscriptionWords;
    held.shfeInstCount = 0;
    held.ineInstCount = 0;
    _ReadCardRegister(SHFE_INST_CNT, held.shfeInstCount);
    _ReadCardRegister(INE_INST_CNT, held.ineInstCount);
    const uint32_t shfeRows = held.shfeInstCount < static_cast<uint32_t>(SHFE_MAX_CNT)
                                  ? held.shfeInstCount
                                  : static_cast<uint32_t>(SHFE_MAX_CNT);
    const uint32_t ineRows = held.ineInstCount < static_cast<uint32_t>(INE_MAX_CNT)
                                 ? held.ineInstCount
                                 : static_cast<uint32_t>(INE_MAX_CNT);
    for (int32_t feed = 0; feed < FEED_COUNT; ++feed) {
        const ContractTableRegs& regs = CONTRACT_TABLE_REGS[feed];
        const uint32_t rows = feed <= SHFE_4PS ? shfeRows : ineRows;
        held.rows[feed] = rows;
        held.stored[feed] = false;
        held.readAddrMoved[feed] = false;
        for (uint32_t index = 0; index < rows; ++index) {
            uint32_t word = 0;
            _WriteCardRegister(regs.readAddr, index * ROW_WORDS);
            _ReadCardRegister(regs.readData, word);
            held.word[feed][index] = word;
            held.loaded[feed][index] = word;
        }
    }
    held.active = true;
}

void CVexoShfeMdApiImpl::_StoreSubscriptionWords() {
    SubscriptionWords& held = m_subscriptionWords;
    if (!held.active) return;
    held.active = false;
    for (int32_t feed = 0; feed < FEED_COUNT; ++feed) {
        const ContractTableRegs& regs = CONTRACT_TABLE_REGS[feed];
        const uint32_t rows = held.rows[feed];
        for (uint32_t index = 0; index < rows; ++index) {
            const bool last = held.stored[feed] && index == held.lastStoredRow[feed];
            if (held.word[feed][index] != held.loaded[feed][index] && !last) {
                _WriteCardRegister(regs.writeData, held.word[feed][index]);
                _WriteCardRegister(regs.writeAddr, index * ROW_WORDS);
            }
        }
        // The row stored last goes last, changed or not, so that the write
        // registers end as the passes one by one leave them; so does the read address.
        if (held.stored[feed]) {
            const uint32_t index = held.lastStoredRow[feed];
            _WriteCardRegister(regs.writeData, held.word[feed][index]);
            _WriteCardRegister(regs.writeAddr, index * ROW_WORDS);
        }
        const uint32_t loadedReadAddr = rows > 0 ? (rows - 1) * ROW_WORDS : 0;
        if (held.readAddrMoved[feed] && (rows == 0 || held.readAddr[feed] != loadedReadAddr)) {
            _WriteCardRegister(regs.readAddr, held.readAddr[feed]);
        }
    }
}

int32_t CVexoShfeMdApiImpl::_InstStaticInfoWriteFile() {
    VEXO_LOG_OPERATION("_InstStaticInfoWriteFile");
    const time_t time_now = vexo::WallSeconds();
    const struct tm tm_now = vexo::LocalTime(time_now);
    // The channels that read the list name the same directory in their files.
    std::string dir =
        m_u50ConfigInfo.contract_index_path.empty() ? "/tmp" : m_u50ConfigInfo.contract_index_path;
    if (dir.back() != '/') dir += '/';
    char baseName[64];
    snprintf(baseName, sizeof baseName, ".shfe_%04d%02d%02d%s", tm_now.tm_year + 1900, tm_now.tm_mon + 1,
             tm_now.tm_mday, tm_now.tm_hour <= 16 ? "_am" : "_pm");
    const std::string nameText = dir + baseName;
    const char* const contractIndexFileName = nameText.c_str();

    uint32_t shfeInstCount = 0;
    uint32_t ineInstCount = 0;
    _ReadCardRegister(SHFE_INST_CNT, shfeInstCount);
    _ReadCardRegister(INE_INST_CNT, ineInstCount);
    if (shfeInstCount == 0 && ineInstCount == 0) {
        LOGW("shfeInstCount:%u, ineInstCount:%u, not write contract index file %s", shfeInstCount,
             ineInstCount, contractIndexFileName);
        return -1;
    }
    // The counts come from the card; the tables end where they end.
    if (shfeInstCount > static_cast<uint32_t>(SHFE_MAX_CNT)) {
        LOGW("shfeInstCount:%u above the table size, %d rows written", shfeInstCount, SHFE_MAX_CNT);
        shfeInstCount = SHFE_MAX_CNT;
    }
    if (ineInstCount > static_cast<uint32_t>(INE_MAX_CNT)) {
        LOGW("ineInstCount:%u above the table size, %d rows written", ineInstCount, INE_MAX_CNT);
        ineInstCount = INE_MAX_CNT;
    }

    const uint8_t finished = m_finishedMask.enabled_mask;
    const SInstTableType* lpShfeInstTable = nullptr;
    if ((finished & FeedBit(SHFE_4PS)) != 0) {
        lpShfeInstTable = m_u50InstTable.shfe4psInstTable;
    } else if ((finished & FeedBit(SHFE_2PS)) != 0) {
        lpShfeInstTable = m_u50InstTable.shfe2psInstTable;
    }
    const SInstTableType* lpIneInstTable = nullptr;
    if ((finished & FeedBit(INE_4PS)) != 0) {
        lpIneInstTable = m_u50InstTable.ine4psInstTable;
    } else if ((finished & FeedBit(INE_2PS)) != 0) {
        lpIneInstTable = m_u50InstTable.ine2psInstTable;
    }

    // The directory (/tmp by default) may be shared with every user: the content goes to a new file of our
    // own (O_EXCL, kept from programs we start), renamed over the name at the
    // end. rename() replaces a link planted at the name instead of following
    // it, and readers see either the earlier file or the whole new one.
    const std::string tmpTemplate = dir + ".shfe_tmp_XXXXXX";
    std::vector<char> tmpBuffer(tmpTemplate.begin(), tmpTemplate.end());
    tmpBuffer.push_back('\0');
    char* const tmpName = tmpBuffer.data();
    const int fd = mkostemp(tmpName, O_CLOEXEC);
    FILE* fileContractIndexStream = fd >= 0 && fchmod(fd, 0644) == 0 ? fdopen(fd, "w") : nullptr;
    if (fileContractIndexStream == nullptr) {
        const int err = errno;
        if (fd >= 0) {
            close(fd);
            unlink(tmpName);
        }
        // The reason names what an operator must mend: a missing directory, its permissions.
        LOGW("open contract index file failed %s: no new file in %s: %s", contractIndexFileName, dir.c_str(),
             strerror(err));
        return -1;
    }

    fputs(
        "contract_no,contract_name,change_no,open_interest,last_price,turnover,volume,price_tick,codec_price,"
        "vol_multiple,upper_limit_price,lower_limit_price\n",
        fileContractIndexStream);
    const auto writeRows = [fileContractIndexStream](const SInstTableType* table, uint32_t count) {
        for (uint32_t i = 0; i < count; ++i) {
            const SInstTableType& row = table[i];
            fprintf(fileContractIndexStream, "%d,%.16s,%u,%lu,%d,%lu,%u,%d,%d,%u,%d,%d\n",
                    static_cast<int32_t>(i), row.inst_id, row.change_no, row.open_interest, row.last_price,
                    row.turnover, row.volume, row.price_tick, row.codec_price, row.vol_multiple,
                    row.upper_limit_price, row.lower_limit_price);
        }
    };
    if (lpShfeInstTable != nullptr) {
        writeRows(lpShfeInstTable, shfeInstCount);
    }
    if (lpIneInstTable != nullptr) {
        writeRows(lpIneInstTable, ineInstCount);
    }

    // A file that did not get all its lines must not replace a complete one
    // (a full disk shows only here, at a write or the close's flush).
    const bool writeFailed = ferror(fileContractIndexStream) != 0;
    const int writeErr = errno;
    const bool closeFailed = fclose(fileContractIndexStream) != 0;
    const int closeErr = errno;
    if (writeFailed || closeFailed) {
        unlink(tmpName);
        LOGW("write contract index file failed %s: %s", contractIndexFileName,
             strerror(writeFailed ? writeErr : closeErr));
        return -1;
    }
    if (rename(tmpName, contractIndexFileName) != 0) {
        const int err = errno;
        unlink(tmpName);
        // Whatever lies at the name (a directory, one not ours to replace) stays, and so does the reason.
        LOGW("write contract index file failed %s: it cannot replace what is at that name: %s",
             contractIndexFileName, strerror(err));
        return -1;
    }
    return 0;
}
