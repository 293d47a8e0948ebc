// One named pair of DMA streams on the card: a2c (card to host) polled
// without waiting, c2a (host to card). Borrows the accelerator handle from the
// process-wide register access, which must be initialised first.
#pragma once

#include <cstdint>

#include "platform/enyx_hw.h"
#include "public/string/KivCharArray.h"

class CDrvRegEnyx;

class CDrvDMAEnyx {
  public:
    CDrvDMAEnyx();
    virtual ~CDrvDMAEnyx();

    // 0, or -1 (no accelerator, or the streams could not be opened).
    virtual int32_t Init(uint16_t nBusId, const CFPGADMANameType& refDMAName);
    // 0, or -1 (longer than the c2a MTU, no stream, or the library failed).
    virtual int32_t Send(const void* data, uint32_t nSize);
    // One poll; func is an enyx_hw_a2c_handler called for each message with
    // param. Returns the poll's result; -1 without a stream.
    virtual int32_t RecvOnce(void* func, void* param);
    virtual void Destory();

    CDrvDMAEnyx(const CDrvDMAEnyx&) = delete;
    CDrvDMAEnyx& operator=(const CDrvDMAEnyx&) = delete;

  private:
    int32_t _InitDma(const CFPGADMANameType& refDMAName);

    enyx_hw_accelerator* m_lpAcc;
    enyx_hw_a2c_stream* m_lpA2c;
    enyx_hw_c2a_stream* m_lpC2a;
    uint32_t m_nA2cMtu;
    uint32_t m_nC2aMtu;
    int m_nPollErrno = 0;  // the reason of the failing poll last logged; 0 once one delivers
    const CDrvRegEnyx& m_drvRegEnyx;
};
