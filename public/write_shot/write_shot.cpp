/*
 * Captures DMA data in two forms, a text file of hex lines and a pcap file, each with its own
 * stream, counter and file name. Creating a capture closes the stream before it, opens a new file
 * named by local time and count, and writes a header. The write calls then add one line or one
 * record per buffer, so a create must have succeeded first; without an open stream the data is
 * dropped.
 */
#include "public/write_shot/write_shot.h"

#include <unistd.h>

#include <cstdio>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "include/Clock.h"
#include "public/log/CommonLog.h"
#include "public/log/NewFile.h"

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
// Precedes the bytes of each packet: incl_len is how many are stored in the file, orig_len how
// long the packet was.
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

// The struct tm year counts from 1900 and the month from 0, hence the offsets. For 5 March 2024,
// 14:07:09, count 2 and "bin" the name is vexo_u50_dma_20240305_140709_2.bin.
std::string ShotFileName(const struct tm& now, int32_t count, const char* extension) {
    char file_name[kNameSize];
    snprintf(file_name, sizeof(file_name), "vexo_u50_dma_%04d%02d%02d_%02d%02d%02d_%d.%s", now.tm_year + 1900,
             now.tm_mon + 1, now.tm_mday, now.tm_hour, now.tm_min, now.tm_sec, count, extension);
    return file_name;
}

// A new file of this process at `name`, or a varied name when that one is
// taken; null with errno set when nothing could be created.
FILE* CreateShotFile(const std::string& name, bool append, std::string& opened) {
    const int fd = vexo::OpenNewFile(name, append, opened);
    if (fd < 0) return nullptr;
    FILE* file = fdopen(fd, append ? "a" : "w");
    if (file == nullptr) {
        // A failed fdopen leaves the descriptor with this function, so it is closed here; errno is
        // saved first because close may change it.
        const int err = errno;
        close(fd);
        errno = err;
        return nullptr;
    }
    if (opened != name) LOGW("dma file [%s] exists, [%s] opened instead", name.c_str(), opened.c_str());
    return file;
}

// Takes the pointer by reference and nulls it, so closing twice is harmless and the write calls
// can see that no file is open.
void CloseFile(FILE*& file) {
    if (file != nullptr) {
        fclose(file);
        file = nullptr;
    }
}

}  // namespace

CWriteShot& CWriteShot::GetInstance() {
    static CWriteShot instance;
    return instance;
}

CWriteShot::~CWriteShot() {
    CloseFile(m_dmaBinfileStream);
    CloseFile(m_dmaPcapfileStream);
}

void CWriteShot::CreateShotBinLog() const {
    VEXO_LOG_OPERATION("CreateShotBinLog");
    const struct tm now = vexo::LocalTime(vexo::WallSeconds());
    // Counted before the open, so a failed attempt also uses up its number.
    ++m_bin_shot_cnt;
    const std::string name = ShotFileName(now, m_bin_shot_cnt, "bin");

    // The previous capture ends here even if the new file cannot be created.
    CloseFile(m_dmaBinfileStream);
    std::string opened;
    m_dmaBinfileStream = CreateShotFile(name, true, opened);
    // After a failure the requested name is kept, so the log line below can still say which file
    // was meant.
    m_binFileName = m_dmaBinfileStream != nullptr ? opened : name;
    if (m_dmaBinfileStream != nullptr) {
        LOGI("open dma file [%s] is success.", m_binFileName.c_str());
    } else {
        LOGI("open dma file [%s] is fail.", m_binFileName.c_str());
        return;  // the header line would go nowhere
    }

    // The whole zero-padded buffer is written, NULs included.
    char dma_data[kHeaderLineSize] = {};
    snprintf(dma_data, sizeof(dma_data),
             "***********Tcp shot start, %04d%02d%02d_%02d%02d%02d, shot cnt is %d.************",
             now.tm_year + 1900, now.tm_mon + 1, now.tm_mday, now.tm_hour, now.tm_min, now.tm_sec,
             m_bin_shot_cnt);
    fwrite(dma_data, 1, sizeof(dma_data), m_dmaBinfileStream);
    fputc('\n', m_dmaBinfileStream);
    fflush(m_dmaBinfileStream);
}

void CWriteShot::CreateShotPcapLog() const {
    VEXO_LOG_OPERATION("CreateShotPcapLog");
    const struct tm now = vexo::LocalTime(vexo::WallSeconds());
    ++m_pcap_shot_cnt;
    const std::string name = ShotFileName(now, m_pcap_shot_cnt, "pcap");

    CloseFile(m_dmaPcapfileStream);
    std::string opened;
    m_dmaPcapfileStream = CreateShotFile(name, false, opened);
    m_pcapFileName = m_dmaPcapfileStream != nullptr ? opened : name;
    if (m_dmaPcapfileStream == nullptr) {
        fprintf(stderr, "Error opening file %s\n", m_pcapFileName.c_str());
        return;
    }
    // The magic number lets a reader detect the byte order and marks microsecond timestamps;
    // format version 2.4 and link type 1, Ethernet, follow.
    const PcapFileHeader header{0xA1B2C3D4u, 2, 4, 0, 0, 65535, 1};
    fwrite(&header, sizeof(header), 1, m_dmaPcapfileStream);
}

void CWriteShot::WriteShotBinLog(const unsigned char* dma_data, size_t dma_len) const {
    if (m_dmaBinfileStream == nullptr) return;
    static const char kHex[] = "0123456789abcdef";
    std::string line;
    // Two digits per byte, a space between bytes and the newline come to three characters per
    // byte, so the string does not regrow. Bytes 0x0A 0xFF give "0a ff"; an empty buffer gives a
    // bare newline.
    line.reserve(dma_len * 3 + 1);
    for (size_t i = 0; i < dma_len; ++i) {
        if (i != 0) line.push_back(' ');
        line.push_back(kHex[dma_data[i] >> 4]);
        line.push_back(kHex[dma_data[i] & 0x0F]);
    }
    line.push_back('\n');
    fwrite(line.data(), 1, line.size(), m_dmaBinfileStream);
    // Flushed per line, so the text leaves the stdio buffer before the call returns.
    fflush(m_dmaBinfileStream);
}

void CWriteShot::WriteShotPcapLog(const unsigned char* dma_data, size_t dma_len) const {
    if (m_dmaPcapfileStream == nullptr) {
        fprintf(stderr, "PCAP file is not open.\n");
        return;
    }
    const uint32_t len = static_cast<uint32_t>(dma_len);
    // The microsecond field is 0, so packets written within the same second carry equal timestamps
    // and only their order in the file tells them apart.
    const PcapPacketHeader record{static_cast<uint32_t>(vexo::WallSeconds()), 0, len, len};
    fwrite(&record, sizeof(record), 1, m_dmaPcapfileStream);
    if (dma_len != 0) fwrite(dma_data, 1, dma_len, m_dmaPcapfileStream);
}

void CWriteShot::CloseShotBinLog() const { CloseFile(m_dmaBinfileStream); }

// Pcap records are not flushed one by one; closing the stream writes out what is still buffered.
void CWriteShot::CloseShotPcapLog() const { CloseFile(m_dmaPcapfileStream); }
