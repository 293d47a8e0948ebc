#include "public/write_shot/write_shot.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "include/Clock.h"
#include "public/log/CommonLog.h"

namespace {

// libpcap's classic file format, written in host (little-endian) order.
#pragma pack(push, 1)
struct PcapFileHeader {
    uint32_t magic_number;
    uint16_t version_major;
    uint16_t version_minor;
    int32_t thiszone;
    uint32_t sigfigs;
    uint32_t snaplen;
    uint32_t network;
};
struct PcapPacketHeader {
    uint32_t ts_sec;
    uint32_t ts_usec;
    uint32_t incl_len;
    uint32_t orig_len;
};
#pragma pack(pop)
static_assert(sizeof(PcapFileHeader) == 24, "pcap global header");
static_assert(sizeof(PcapPacketHeader) == 16, "pcap record header");

constexpr size_t kNameSize = 256;
constexpr size_t kHeaderLineSize = 256;

std::string ShotFileName(const struct tm& now, int32_t count, const char* extension) {
    char file_name[kNameSize];
    snprintf(file_name, sizeof(file_name), "vexo_u50_dma_%04d%02d%02d_%02d%02d%02d_%d.%s", now.tm_year + 1900,
             now.tm_mon + 1, now.tm_mday, now.tm_hour, now.tm_min, now.tm_sec, count, extension);
    return file_name;
}

}  // namespace

CWriteShot& CWriteShot::GetInstance() {
    static CWriteShot instance;
    return instance;
}

void CWriteShot::CreateShotBinLog() const {
    VEXO_LOG_OPERATION("CreateShotBinLog");
    const struct tm now = vexo::LocalTime(vexo::WallSeconds());
    ++m_bin_shot_cnt;
    m_binFileName = ShotFileName(now, m_bin_shot_cnt, "bin");

    m_dmaBinfileStream.open(m_binFileName, std::ios::out | std::ios::app);
    if (m_dmaBinfileStream.is_open()) {
        LOGI("open dma file [%s] is success.", m_binFileName.c_str());
    } else {
        LOGI("open dma file [%s] is fail.", m_binFileName.c_str());
    }

    // The whole zero-padded buffer is written, NULs included.
    char dma_data[kHeaderLineSize] = {};
    snprintf(dma_data, sizeof(dma_data),
             "***********Tcp shot start, %04d%02d%02d_%02d%02d%02d, shot cnt is %d.************",
             now.tm_year + 1900, now.tm_mon + 1, now.tm_mday, now.tm_hour, now.tm_min, now.tm_sec,
             m_bin_shot_cnt);
    m_dmaBinfileStream.write(dma_data, sizeof(dma_data));
    m_dmaBinfileStream << '\n';
    m_dmaBinfileStream.flush();
}

void CWriteShot::CreateShotPcapLog() const {
    VEXO_LOG_OPERATION("CreateShotPcapLog");
    const struct tm now = vexo::LocalTime(vexo::WallSeconds());
    ++m_pcap_shot_cnt;
    m_pcapFileName = ShotFileName(now, m_pcap_shot_cnt, "pcap");

    m_dmaPcapfileStream.open(m_pcapFileName, std::ios::out | std::ios::binary | std::ios::trunc);
    if (!m_dmaPcapfileStream.is_open()) {
        fprintf(stderr, "Error opening file %s\n", m_pcapFileName.c_str());
        return;
    }
    const PcapFileHeader header{0xA1B2C3D4u, 2, 4, 0, 0, 65535, 1};
    m_dmaPcapfileStream.write(reinterpret_cast<const char*>(&header), sizeof(header));
}

void CWriteShot::WriteShotBinLog(const unsigned char* dma_data, size_t dma_len) const {
    static const char kHex[] = "0123456789abcdef";
    std::string line;
    line.reserve(dma_len * 3 + 1);
    for (size_t i = 0; i < dma_len; ++i) {
        if (i != 0) line.push_back(' ');
        line.push_back(kHex[dma_data[i] >> 4]);
        line.push_back(kHex[dma_data[i] & 0x0F]);
    }
    line.push_back('\n');
    m_dmaBinfileStream.write(line.data(), static_cast<std::streamsize>(line.size()));
    m_dmaBinfileStream.flush();
}

void CWriteShot::WriteShotPcapLog(const unsigned char* dma_data, size_t dma_len) const {
    if (!m_dmaPcapfileStream.is_open()) {
        fprintf(stderr, "PCAP file is not open.\n");
        return;
    }
    const uint32_t len = static_cast<uint32_t>(dma_len);
    const PcapPacketHeader record{static_cast<uint32_t>(vexo::WallSeconds()), 0, len, len};
    m_dmaPcapfileStream.write(reinterpret_cast<const char*>(&record), sizeof(record));
    if (dma_len != 0)
        m_dmaPcapfileStream.write(reinterpret_cast<const char*>(dma_data),
                                  static_cast<std::streamsize>(dma_len));
}

void CWriteShot::CloseShotBinLog() const {
    if (m_dmaBinfileStream.is_open()) m_dmaBinfileStream.close();
}

void CWriteShot::CloseShotPcapLog() const {
    if (m_dmaPcapfileStream.is_open()) m_dmaPcapfileStream.close();
}
