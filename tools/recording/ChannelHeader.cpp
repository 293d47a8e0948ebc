/*
 * Fills a recording's header by running the library's own configuration reader on the file and
 * copying card, channel and fingerprint from what it parsed. The same file is then read a second
 * time through CIniReader, only to learn whether the channel's section is really there. The header
 * is put together in a local and assigned to the caller's at the end, so a failed call leaves the
 * caller's header as it was.
 */
#include "tools/recording/ChannelHeader.h"

#include <time.h>
#include <unistd.h>

#include <memory>
#include <new>

#include "public/config/IniReader.h"
#include "src/VexoShfeMdApiImpl.h"

namespace vexorec {

bool HeaderForConfig(const std::string& config, const std::string& tool, HeaderInfo& out,
                     std::string& error) {
    std::unique_ptr<CVexoShfeMdApiImpl> impl(new (std::nothrow) CVexoShfeMdApiImpl());
    if (impl == nullptr) {
        error = "out of memory";
        return false;
    }
    if (config.size() >= impl->m_configFileName.Size()) {
        error = config + ": the name is too long for the library";
        return false;
    }
    impl->m_configFileName.UnSafeCopyFrom(config.c_str());
    // Read quietly: the start-up proper logs the same lines.
    CCommonLog& log = CCommonLog::GetInstance();
    // The log is one instance shared by the whole process, so its level is saved here and put back
    // before the results are looked at; the error return below therefore restores it too.
    const int32_t mask = log.GetLogLevel();
    log.SetLogLevel(static_cast<ELOGLEVEL>(0));
    uint32_t crc = 0;
    const int32_t read = impl->_ReadConfig();
    // The fingerprint is asked for only after a good read; a failed read passes its own code on.
    const int32_t crcRc = read == 0 ? impl->_GetConfigCrc(crc) : read;
    log.SetLogLevel(static_cast<ELOGLEVEL>(mask));
    if (read != 0 || crcRc != 0) {
        error = config + ": the library cannot read it";
        return false;
    }
    const U50ConfigInfo& cfg = impl->m_u50ConfigInfo;
    HeaderInfo h;
    h.card = cfg.bus_id;
    h.channel = cfg.channel_id;
    h.config_fingerprint = crc;
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    h.start_wall_ns = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    // The zeroed buffer is offered with one byte less than its size, so even a name that fills it
    // ends in a zero.
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) == 0) h.host = host;
    if (h.host.size() > 63) h.host.resize(63);
    h.text.push_back("config=" + config);
    // The library reads every [channelN] with defaults; only a section that
    // is present tells the channel's subscription.
    CIniReader reader;
    const std::string section = "channel" + std::to_string(cfg.channel_id);
    // Serves as the default and is compared by address, not by text: the question is whether
    // ReadString handed back this very pointer.
    const char* absent = "\x01";
    // The range test comes first because channel_id indexes channelInfo below. A channel without a
    // section is no error: the header just lacks the flag and the insts and options lines.
    if (cfg.channel_id >= 0 && cfg.channel_id < CHANNEL_SIZE && reader.ReadConfig(config) &&
        reader.ReadString(section.c_str(), "insts", absent) != absent) {
        const U50ChannelInfo& ch = cfg.channelInfo[cfg.channel_id];
        h.flags |= kFlagSubscriptionKnown;
        if (ch.options) h.flags |= kFlagOptionsRecv;
        h.text.push_back(std::string("insts=") + ch.insts.data());
        h.text.push_back(std::string("options=") + (ch.options ? "recv" : "norecv"));
    }
    h.text.push_back("tool=" + tool);
    out = h;
    return true;
}

}  // namespace vexorec
