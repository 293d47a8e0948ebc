// Capture of the card's DMA traffic during the snapshot phase, for diagnosis:
// a raw file (one hexadecimal line per message) and a pcap file (one record
// per message, Ethernet link type). One instance per process, used only by
// the managing channel's thread during its bring-up, so it takes no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

class CWriteShot {
  public:
    static CWriteShot& GetInstance();

    // The library holds the instance by const reference; the files are the
    // instance's mutable state, so every operation is callable through it.

    // Opens "vexo_u50_dma_<date>_<time>_<count>.bin" in the current directory
    // for appending and writes its 256-byte header line (lost if the open failed).
    void CreateShotBinLog() const;
    // Opens "vexo_u50_dma_<date>_<time>_<count>.pcap", truncating, and writes
    // the global header. A failure is reported on standard error.
    void CreateShotPcapLog() const;
    // One line of lower-case hex bytes separated by blanks; no effect if closed.
    void WriteShotBinLog(const unsigned char* dma_data, size_t dma_len) const;
    // One record of dma_len bytes stamped with the current second; buffered.
    void WriteShotPcapLog(const unsigned char* dma_data, size_t dma_len) const;
    void CloseShotBinLog() const;
    void CloseShotPcapLog() const;
    // Files opened so far in this process (the count in the last name).
    int32_t GetBinShotCnt() const { return m_bin_shot_cnt; }
    int32_t GetPcapShotCnt() const { return m_pcap_shot_cnt; }
    // The names last tried by the Create operations, empty before the first.
    std::string BinFileName() const { return m_binFileName; }
    std::string PcapFileName() const { return m_pcapFileName; }

    CWriteShot(const CWriteShot&) = delete;
    CWriteShot& operator=(const CWriteShot&) = delete;

  private:
    CWriteShot() = default;
    ~CWriteShot() = default;

    mutable std::ofstream m_dmaBinfileStream;
    mutable std::ofstream m_dmaPcapfileStream;
    mutable int32_t m_bin_shot_cnt = 0;
    mutable int32_t m_pcap_shot_cnt = 0;
    mutable std::string m_binFileName;
    mutable std::string m_pcapFileName;
};
