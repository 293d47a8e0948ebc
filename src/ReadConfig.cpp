// The configuration model: the record's initial state, loading it from the
// channel's INI file, and the file's fingerprint.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>

#include "public/config/IniReader.h"
#include "src/DeviceKey.h"
#include "src/VexoShfeMdApiImpl.h"

namespace {

const char CONFIG_SECTION[] = "config";
// Every level bit, the register trace (LOG_DEBUG_EX) the highest.
const uint32_t LOG_LEVEL_BITS = LOG_ERROR | LOG_WARNING | LOG_INFO | LOG_DEBUG | LOG_DEBUG_EX;
const long long NET_ROUTE_MAX = 0xF;

// Replaced by tests only: once the guards before it have passed, the real
// checksum never refuses its input.
CVexoShfeMdApiImpl::ConfigCrcFn g_configCrc = &CCrc32::calculate_crc32c;

// Taking the object by reference keeps its full type, so sizeof covers a whole array or record,
// padding included, and not just a pointer.
template <typename T>
void ZeroFill(T& object) {
    // Writing zeros over a type that manages its own storage would destroy its internal state;
    // this check stops such a call at compile time.
    static_assert(std::is_trivially_copyable<T>::value, "only plain records are zero-filled");
    std::memset(static_cast<void*>(&object), 0, sizeof(object));
}

std::string ReadConfigString(CIniReader& reader, const char* key, const char* defaultValue) {
    return reader.ReadString(CONFIG_SECTION, key, defaultValue);
}

// The number a key's text starts with, as the typed reads see it (an
// optional sign, then decimal digits), when it has one. A number too long for
// 64 bits is out of every range and reads as the nearest 64-bit end.
bool LeadingNumber(const std::string& text, long long& value) {
    const char* p = text.c_str();
    while (*p == ' ' || *p == '\t') ++p;
    const char* digits = (*p == '-' || *p == '+') ? p + 1 : p;
    if (*digits < '0' || *digits > '9') return false;
    value = strtoll(p, nullptr, 10);
    return true;
}

// Warns when a present key's number lies outside [lo, hi], naming the key,
// its text and what the conversion made of it (`used`), which stands.
void WarnOutside(const CIniReader& reader, const char* section, const char* key, long long lo, long long hi,
                 long long used, const char* file) {
    std::string text;
    long long value = 0;
    if (!reader.Lookup(section, key, text) || !LeadingNumber(text, value)) return;
    if (value >= lo && value <= hi) return;
    LOGW("%s [%s] in %s is outside %lld to %lld: %lld is used", key, text.c_str(), file, lo, hi, used);
}

// The typed reads of the configuration's numbers, each range-checked.
int32_t ReadInt32Key(const CIniReader& reader, const char* key, int32_t def, const char* file) {
    const int32_t v = reader.ReadInt32(CONFIG_SECTION, key, def);
    WarnOutside(reader, CONFIG_SECTION, key, INT32_MIN, INT32_MAX, v, file);
    return v;
}
uint16_t ReadUInt16Key(const CIniReader& reader, const char* key, uint16_t def, const char* file) {
    const uint16_t v = reader.ReadUInt16(CONFIG_SECTION, key, def);
    WarnOutside(reader, CONFIG_SECTION, key, 0, UINT16_MAX, v, file);
    return v;
}
uint32_t ReadUInt32Key(const CIniReader& reader, const char* key, uint32_t def, const char* file) {
    const uint32_t v = reader.ReadUInt32(CONFIG_SECTION, key, def);
    WarnOutside(reader, CONFIG_SECTION, key, 0, UINT32_MAX, v, file);
    return v;
}

// A switch is on only for a number whose low 16 bits are exactly 1.
bool ReadSwitch(CIniReader& reader, const char* key, const char* file) {
    return ReadUInt16Key(reader, key, 0, file) == 1;
}

// A list longer than its field is cut at an item boundary: a cut item would
// be a shorter prefix and select more instruments than the one named.
std::string FitInstrumentList(const std::string& insts, int32_t channel) {
    // One of the 4096 bytes is kept for the terminating NUL. A change to the field size stops the
    // build here, so the limit is looked at again.
    static_assert(sizeof(CInstrumentListType) == 4096, "the list field holds 4095 characters");
    const size_t capacity = sizeof(CInstrumentListType) - 1;
    // A text of exactly 4095 characters still fits and is returned unchanged.
    if (insts.size() <= capacity) return insts;
    size_t keep = capacity;
    // The text is longer than capacity here, so this index is valid: it is the first character
    // that does not fit. If it is a comma, the first 4095 characters end with a complete item and
    // can all stay.
    if (insts[capacity] != ',') {
        // The search runs backwards from the limit to the last comma that fits. With that comma at
        // index 4090 and an item running from 4091 to 4097, keep becomes 4090 and the item is
        // dropped whole.
        const size_t comma = insts.rfind(',', capacity);
        // Without a comma a single item fills the entire field. It is dropped too, which leaves an
        // empty list, not a prefix that would match other instruments.
        keep = comma == std::string::npos ? 0 : comma;
    }
    while (keep > 0 && insts[keep - 1] == ',') --keep;
    LOGW("channel%d insts is longer than %zu characters: cut to %zu, its partial last item dropped",
         static_cast<int>(channel), capacity, keep);
    // The result has at most 4095 characters, so the caller can copy it into the field together
    // with its NUL.
    return insts.substr(0, keep);
}

}  // namespace

void U50ConfigInfo::Reset() {
    bus_id = 0;
    channel_id = 0;
    cpucore = 0;
    ZeroFill(enabled_mask);
    ZeroFill(multiIpAndPort);
    ZeroFill(topicID);
    ZeroFill(snapTcpPort);
    ZeroFill(maxInstNo);
    last_tick_channel = 0;
    detect_interval = 0;
    board_id = 0;
    log_level = static_cast<ELOGLEVEL>(0);
    ZeroFill(DSTMAC);
    ZeroFill(DSTIP);
    DSTPORT = 0;
    ZeroFill(SRCMAC);
    ZeroFill(SRCIP);
    SRCPORT = 0;
    TARGETROUTE = 0;
    debug_flag = false;
    error_instno = 0;
    error_case = 0;
    error_limit_parts = 0;
    dma_sleep = 0;
    crc_mux_check = false;
    repeat_quote_upload = false;
    price_protect_event_mask = 0;
    ZeroFill(channelInfo);
    wait_snap_timeout = 0;
    init_tcpcnt = 0;
    log_path.clear();
    contract_index_path.clear();
    model_sel = false;
    event_model_sel = false;
    shield_price_check = false;
    dma_data_flag = false;
    fast_subscribe = false;
    counters = true;
    counters_path = "/dev/shm";

    cpucore = -1;
    price_protect_event_mask = 0xFFFFFFFFu;
    wait_snap_timeout = 600;
    init_tcpcnt = 3;
}

// Each start reads into a freshly reset record, so that keys a channel does
// not read keep their initial values on a restart too.
int32_t CVexoShfeMdApiImpl::_ReadConfig() {
    VEXO_LOG_OPERATION("_ReadConfig");
    CIniReader reader;
    if (!reader.ReadConfig(m_configFileName.data())) {
        // The log is not set up before the configuration names its directory.
        printf("ReadConfig is %s failed \n", m_configFileName.data());
        printf("configuration file [%s] %s\n", m_configFileName.data(), reader.Error().c_str());
        fflush(stdout);
        return -1;
    }
    U50ConfigInfo& cfg = m_u50ConfigInfo;
    cfg.Reset();

    const char* file = m_configFileName.data();

    // Checked once the log knows its directory.
    cfg.log_level = static_cast<ELOGLEVEL>(reader.ReadInt32(CONFIG_SECTION, "log_level", 15));
    cfg.cpucore = reader.ReadInt32(CONFIG_SECTION, "cpucore", -1);
    std::string device;
    const bool deviceGiven = reader.Lookup(CONFIG_SECTION, "device", device);
    if (!deviceGiven) device = "xilinx0:0";
    cfg.log_path = ReadConfigString(reader, "log_path", "");
    cfg.contract_index_path = ReadConfigString(reader, "contract_index_path", "");

    CCommonLog::GetInstance().SetLogPath(cfg.log_path);

    WarnOutside(reader, CONFIG_SECTION, "log_level", INT32_MIN, INT32_MAX, cfg.log_level, file);
    WarnOutside(reader, CONFIG_SECTION, "cpucore", INT32_MIN, INT32_MAX, cfg.cpucore, file);
    LOGD("log_level[%d]", static_cast<int32_t>(cfg.log_level));
    if ((static_cast<uint32_t>(cfg.log_level) & ~LOG_LEVEL_BITS) != 0) {
        LOGW("log_level [%d] in %s %s", static_cast<int32_t>(cfg.log_level), file,
             cfg.log_level < 0 ? "is negative: every level is on, the register trace included"
                               : "sets bits above the register trace (16), which no level uses");
    }
    LOGD("cpucore[%d]", cfg.cpucore);
    if (!deviceGiven) {
        // The commonest way for a receiving process to become the manager.
        LOGW("device is not set in %s: the default xilinx0:0, the managing channel of card 0, is used", file);
    }

    // Only an absent key means card 0's managing channel: a mistyped one must
    // never make a receiving process reset the card, nor wrap to another card.
    uint16_t card = 0;
    int32_t channel = 0;
    if (!ParseDeviceKey(device.c_str(), card, channel)) {
        LOGE("device[%s] in %s is not xilinx<card>:<channel> (card 0-65535, channel 0-%d)", device.c_str(),
             m_configFileName.data(), DEVICE_MAX_CHANNEL);
        return -1;
    }
    cfg.bus_id = card;
    cfg.channel_id = channel;
    LOGD("bus_id[%d] channel_id[%d]", cfg.bus_id, cfg.channel_id);
    cfg.counters = reader.ReadUInt16(CONFIG_SECTION, "counters", 1) == 1;
    cfg.counters_path = ReadConfigString(reader, "counters_path", "/dev/shm");

    // Only the managing channel brings the card up and needs the rest.
    if (cfg.channel_id != MANAGER_CHANNEL) return 0;

    cfg.enabled_mask.shfe2ps = ReadConfigString(reader, "shfe2ps", "enabled") == "enabled" ? 1 : 0;
    cfg.enabled_mask.shfe4ps = 0;
    cfg.enabled_mask.ine2ps = ReadConfigString(reader, "ine2ps", "disabled") == "enabled" ? 1 : 0;
    cfg.enabled_mask.ine4ps = 0;
    cfg.enabled_mask.reserved = 0;

    U50MultiIpAndPort& ips = cfg.multiIpAndPort;
    ips.shfe2ps_ip_a.UnSafeCopyFrom(ReadConfigString(reader, "shfe2ps_ip_a", "239.3.42.71:21000").c_str());
    ips.shfe2ps_ip_b.UnSafeCopyFrom(ReadConfigString(reader, "shfe2ps_ip_b", "239.4.42.72:21000").c_str());
    ips.shfe4ps_ip_a.UnSafeCopyFrom(ReadConfigString(reader, "shfe4ps_ip_a", "239.3.2.3:21101").c_str());
    ips.shfe4ps_ip_b.UnSafeCopyFrom(ReadConfigString(reader, "shfe4ps_ip_b", "239.4.2.4:21101").c_str());
    ips.ine2ps_ip_a.UnSafeCopyFrom(ReadConfigString(reader, "ine2ps_ip_a", "239.3.52.71:25000").c_str());
    ips.ine2ps_ip_b.UnSafeCopyFrom(ReadConfigString(reader, "ine2ps_ip_b", "239.4.52.72:25000").c_str());
    ips.ine4ps_ip_a.UnSafeCopyFrom(ReadConfigString(reader, "ine4ps_ip_a", "239.3.151.91:25101").c_str());
    ips.ine4ps_ip_b.UnSafeCopyFrom(ReadConfigString(reader, "ine4ps_ip_b", "239.4.151.92:25101").c_str());

    cfg.topicID.shfe2ps_topic_id = ReadInt32Key(reader, "shfe2ps_topic_id", 1000, file);
    cfg.topicID.shfe4ps_topic_id = ReadInt32Key(reader, "shfe4ps_topic_id", 1101, file);
    cfg.topicID.ine2ps_topic_id = ReadInt32Key(reader, "ine2ps_topic_id", 5000, file);
    cfg.topicID.ine4ps_topic_id = ReadInt32Key(reader, "ine4ps_topic_id", 5101, file);

    cfg.snapTcpPort.shfe2ps_snap_port = ReadUInt16Key(reader, "shfe2ps_snap_port", 33022, file);
    cfg.snapTcpPort.shfe4ps_snap_port = ReadUInt16Key(reader, "shfe4ps_snap_port", 22000, file);
    cfg.snapTcpPort.ine2ps_snap_port = ReadUInt16Key(reader, "ine2ps_snap_port", 33022, file);
    cfg.snapTcpPort.ine4ps_snap_port = ReadUInt16Key(reader, "ine4ps_snap_port", 22000, file);

    cfg.maxInstNo.shfe2ps_max_inst_no = ReadInt32Key(reader, "shfe2ps_max_inst_no", 81000, file);
    cfg.maxInstNo.shfe4ps_max_inst_no = ReadInt32Key(reader, "shfe4ps_max_inst_no", 81101, file);
    cfg.maxInstNo.ine2ps_max_inst_no = ReadInt32Key(reader, "ine2ps_max_inst_no", 85000, file);
    cfg.maxInstNo.ine4ps_max_inst_no = ReadInt32Key(reader, "ine4ps_max_inst_no", 85101, file);

    // The card's register holds 16 bits.
    cfg.last_tick_channel = reader.ReadUInt32(CONFIG_SECTION, "last_tick_channel", 0) & 0xFFFFu;
    WarnOutside(reader, CONFIG_SECTION, "last_tick_channel", 0, UINT16_MAX, cfg.last_tick_channel, file);
    // No key sets the detect interval: the card always gets the widest one.
    cfg.detect_interval = 0xFFFFFFFFu;
    cfg.board_id = ReadInt32Key(reader, "board_id", 0, file);

    cfg.DSTMAC.UnSafeCopyFrom(ReadConfigString(reader, "DSTMAC", "").c_str());
    cfg.DSTIP.UnSafeCopyFrom(ReadConfigString(reader, "DSTIP", "").c_str());
    cfg.DSTPORT = ReadUInt16Key(reader, "DSTPORT", 0, file);
    cfg.SRCMAC.UnSafeCopyFrom(ReadConfigString(reader, "SRCMAC", "").c_str());
    cfg.SRCIP.UnSafeCopyFrom(ReadConfigString(reader, "SRCIP", "").c_str());
    cfg.SRCPORT = ReadUInt16Key(reader, "SRCPORT", 0, file);
    cfg.TARGETROUTE = reader.ReadInt32(CONFIG_SECTION, "TARGETROUTE", 0);
    // The card takes the route's low 4 bits.
    WarnOutside(reader, CONFIG_SECTION, "TARGETROUTE", 0, NET_ROUTE_MAX, cfg.TARGETROUTE & NET_ROUTE_MAX,
                file);

    cfg.crc_mux_check = ReadSwitch(reader, "crc_mux_check", file);
    cfg.repeat_quote_upload = ReadSwitch(reader, "repeat_quote_upload", file);
    cfg.price_protect_event_mask = ReadUInt32Key(reader, "price_protect_event_mask", 0x0C0C0C0Cu, file);
    cfg.debug_flag = ReadSwitch(reader, "debug_flag", file);
    cfg.error_instno = ReadUInt16Key(reader, "error_instno", 0, file);
    cfg.error_case = ReadUInt16Key(reader, "error_case", 65535, file);
    cfg.error_limit_parts = static_cast<uint16_t>(reader.ReadInt32(CONFIG_SECTION, "error_limit_parts", 4));
    WarnOutside(reader, CONFIG_SECTION, "error_limit_parts", 0, UINT16_MAX, cfg.error_limit_parts, file);
    // A negative pause would wrap to more than an hour per segment.
    const int32_t dmaSleep = reader.ReadInt32(CONFIG_SECTION, "dma_sleep", 0);
    cfg.dma_sleep = dmaSleep < 0 ? 0u : static_cast<uint32_t>(dmaSleep);
    WarnOutside(reader, CONFIG_SECTION, "dma_sleep", 0, INT32_MAX, cfg.dma_sleep, file);
    cfg.model_sel = ReadSwitch(reader, "model_sel", file);
    cfg.event_model_sel = ReadSwitch(reader, "event_model_sel", file);
    cfg.shield_price_check = ReadSwitch(reader, "shield_price_check", file);
    cfg.dma_data_flag = ReadSwitch(reader, "dma_data_flag", file);
    cfg.fast_subscribe = ReadSwitch(reader, "fast_subscribe", file);

    if (cfg.debug_flag) {
        LOGW("error_instno[%d]", cfg.error_instno);
        LOGW("error_case[%d]", cfg.error_case);
        LOGW("error_limit_parts[%d]", cfg.error_limit_parts);
        LOGW("dma_sleep[%d]", static_cast<int32_t>(cfg.dma_sleep));
    }

    LOGD("enabled_mask[%d]", cfg.enabled_mask.enabled_mask);
    LOGD("shfe2ps_ip_a[%s]", ips.shfe2ps_ip_a.data());
    LOGD("shfe2ps_ip_b[%s]", ips.shfe2ps_ip_b.data());
    LOGD("shfe4ps_ip_a[%s]", ips.shfe4ps_ip_a.data());
    LOGD("shfe4ps_ip_b[%s]", ips.shfe4ps_ip_b.data());
    LOGD("ine2ps_ip_a[%s]", ips.ine2ps_ip_a.data());
    LOGD("ine2ps_ip_b[%s]", ips.ine2ps_ip_b.data());
    LOGD("ine4ps_ip_a[%s]", ips.ine4ps_ip_a.data());
    LOGD("ine4ps_ip_b[%s]", ips.ine4ps_ip_b.data());
    LOGD("shfe2ps_topic_id[%d]", cfg.topicID.shfe2ps_topic_id);
    LOGD("shfe4ps_topic_id[%d]", cfg.topicID.shfe4ps_topic_id);
    LOGD("ine2ps_topic_id[%d]", cfg.topicID.ine2ps_topic_id);
    LOGD("ine4ps_topic_id[%d]", cfg.topicID.ine4ps_topic_id);
    LOGD("shfe2ps_snap_port[%d]", cfg.snapTcpPort.shfe2ps_snap_port);
    LOGD("shfe4ps_snap_port[%d]", cfg.snapTcpPort.shfe4ps_snap_port);
    LOGD("ine2ps_snap_port[%d]", cfg.snapTcpPort.ine2ps_snap_port);
    LOGD("ine4ps_snap_port[%d]", cfg.snapTcpPort.ine4ps_snap_port);
    LOGD("shfe2ps_max_inst_no[%d]", cfg.maxInstNo.shfe2ps_max_inst_no);
    LOGD("shfe4ps_max_inst_no[%d]", cfg.maxInstNo.shfe4ps_max_inst_no);
    LOGD("ine2ps_max_inst_no[%d]", cfg.maxInstNo.ine2ps_max_inst_no);
    LOGD("ine4ps_max_inst_no[%d]", cfg.maxInstNo.ine4ps_max_inst_no);
    LOGD("last_tick_channel[%u]", cfg.last_tick_channel);
    LOGD("detect_interval[%u]", cfg.detect_interval);
    LOGD("board_id[%d]", cfg.board_id);
    LOGD("DSTMAC[%s]", cfg.DSTMAC.data());
    LOGD("DSTIP[%s]", cfg.DSTIP.data());
    LOGD("DSTPORT[%d]", cfg.DSTPORT);
    LOGD("SRCMAC[%s]", cfg.SRCMAC.data());
    LOGD("SRCIP[%s]", cfg.SRCIP.data());
    LOGD("SRCPORT[%d]", cfg.SRCPORT);
    LOGD("TARGETROUTE[%d]", cfg.TARGETROUTE);
    LOGD("crc_mux_check[%d]", cfg.crc_mux_check);
    LOGD("price_protect_event_mask[%u]", cfg.price_protect_event_mask);
    LOGD("repeat_quote_upload[%d]", cfg.repeat_quote_upload);
    LOGD("model_sel[%d]", cfg.model_sel);
    LOGD("event_model_sel[%d]", cfg.event_model_sel);
    LOGD("shield_price_check[%d]", cfg.shield_price_check);
    LOGD("dma_data_flag[%d]", cfg.dma_data_flag);
    LOGD("fast_subscribe[%d]", cfg.fast_subscribe);

    // The managing channel subscribes on behalf of every channel.
    for (int32_t i = 0; i < CHANNEL_SIZE; ++i) {
        CChannelNameType section("channel");
        section.Append(i);
        const std::string insts = FitInstrumentList(reader.ReadString(section.data(), "insts", ""), i);
        const std::string options = reader.ReadString(section.data(), "options", "norecv");
        U50ChannelInfo& info = cfg.channelInfo[i];
        info.insts.UnSafeCopyFrom(insts.c_str());
        info.options = options == "recv";
        info.recvall = insts == "all";
    }

    cfg.wait_snap_timeout = ReadUInt16Key(reader, "wait_snap_timeout", 600, file);
    cfg.init_tcpcnt = ReadUInt16Key(reader, "init_tcpcnt", 3, file);
    LOGI("wait_snap_timeout = [%d]", cfg.wait_snap_timeout);
    LOGI("init_tcpcnt = [%d]", cfg.init_tcpcnt);
    return 0;
}

// The whole file, byte for byte, folded into configCrc. The buffer and the
// file are released on every path; configCrc is untouched on failure.
int32_t CVexoShfeMdApiImpl::_GetConfigCrc(uint32_t& configCrc) {
    // The checks form one chain, so each step runs only if those before it passed, and every path
    // after the open reaches the release at the end. The codes are -1 for the open, -2 for an
    // empty file, -3 for memory, -4 for a failed size or read, and -5 for a file too long or a
    // refused checksum.
    VEXO_LOG_OPERATION("_GetConfigCrc");
    int32_t nRet = 0;
    const char* fileName = m_configFileName.data();
    FILE* fp = fopen(fileName, "rb");
    if (fp == nullptr) {
        nRet = -1;
        // The code is logged as unsigned, so -1 appears as 4294967295 and -2 as 4294967294.
        LOGE("Error opening file [%s] [%u].", fileName, static_cast<uint32_t>(nRet));
        return nRet;
    }
    uint8_t* buffer = nullptr;
    // Starting at -1 makes a failed seek take the same branch as a failed ftell.
    long file_size = -1;
    if (fseek(fp, 0, SEEK_END) == 0) file_size = ftell(fp);
    if (file_size == 0) {
        nRet = -2;
        LOGE("file is empty [%s] [%u].", fileName, static_cast<uint32_t>(nRet));
    } else if (file_size < 0) {
        // Not a seekable file: nothing can be read as a whole.
        nRet = -4;
        LOGE("error reading certificate file[%s] [%u].", fileName, static_cast<uint32_t>(nRet));
    } else if (file_size > std::numeric_limits<int32_t>::max()) {
        // The checksum takes a 32-bit length.
        nRet = -5;
        // The largest accepted file has 2147483647 bytes; one more would not fit the signed length
        // passed to the checksum.
        LOGE("calculate_crc32c failed file[%s] [%u].", fileName, static_cast<uint32_t>(nRet));
    } else if ((buffer = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(file_size) + 1))) == nullptr) {
        nRet = -3;
        LOGE("Error allocating memory for file[%s] [%u].", fileName, static_cast<uint32_t>(nRet));
    } else if (fseek(fp, 0, SEEK_SET) != 0 ||
               fread(buffer, 1, static_cast<size_t>(file_size), fp) != static_cast<size_t>(file_size)) {
        // A short read also ends here, for instance when the file shrinks after it was measured,
        // so the checksum never runs over a partly filled buffer.
        nRet = -4;
        LOGE("error reading certificate file[%s] [%u].", fileName, static_cast<uint32_t>(nRet));
    } else if (g_configCrc(configCrc, buffer, static_cast<int32_t>(file_size)) != 0) {
        nRet = -5;
        LOGE("calculate_crc32c failed file[%s] [%u].", fileName, static_cast<uint32_t>(nRet));
    }
    // On paths that never allocated, buffer is still null, and free does nothing with a null
    // pointer.
    std::free(buffer);
    fclose(fp);
    return nRet;
}

// The pointer is shared by all API objects in the process, so a replacement stays in force until
// it is set again. Passing null restores the real checksum. Call it only while no _GetConfigCrc is
// running, as nothing guards the pointer.
void CVexoShfeMdApiImpl::SetConfigCrcForTest(ConfigCrcFn fn) {
    g_configCrc = fn != nullptr ? fn : &CCrc32::calculate_crc32c;
}
