// Capture of the card's DMA traffic during the snapshot phase, for diagnosis:
// a raw file (one hexadecimal line per message) and a pcap file (one record
// per message, Ethernet link type). One instance per process, used only by
// the managing channel's thread during its bring-up, so it takes no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

class CWriteShot {
  public:
    static CWriteShot& GetInstance();

    // The library holds the instance by const reference; the files are the
    // instance's mutable state, so every operation is callable through it.

    // Creates "vexo_u50_dma_<date>_<time>_<count>.bin" in the current directory
    // and writes its 256-byte header line (lost if the open failed). Each file
    // is a new one of this process: when the name is taken (a link, a FIFO,
    // another process's capture) a varied name is used and logged.
    void CreateShotBinLog() const;
    // Creates "vexo_u50_dma_<date>_<time>_<count>.pcap" the same way and
    // writes the global header. A failure is reported on standard error.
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
    // The names last used by the Create operations (the varied one when the
    // dated name was taken), empty before the first.
    std::string BinFileName() const { return m_binFileName; }
    std::string PcapFileName() const { return m_pcapFileName; }

    CWriteShot(const CWriteShot&) = delete;
    CWriteShot& operator=(const CWriteShot&) = delete;

  private:
    CWriteShot() = default;
    ~CWriteShot();

    mutable FILE* m_dmaBinfileStream = nullptr;
    mutable FILE* m_dmaPcapfileStream = nullptr;
    mutable int32_t m_bin_shot_cnt = 0;
    mutable int32_t m_pcap_shot_cnt = 0;
    mutable std::string m_binFileName;
    mutable std::string m_pcapFileName;
};
