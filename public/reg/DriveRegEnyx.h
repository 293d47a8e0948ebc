// Process-wide register access to the card's market-data core through the
// hardware access library: 32-bit locked reads and writes by register number.
#pragma once

#include <cstdint>
#include <atomic>
#include <mutex>

#include "platform/enyx_hw.h"

class CDrvRegEnyx {
  public:
    static CDrvRegEnyx& GetInstance();

    // Finds the card by bus index, maps its first MMIO space, builds the core
    // tree and selects the core with hardware id nCoreId. A repeated Init
    // reuses the mapping and tree; a failed one releases nothing an earlier
    // one left. 0, or -1.
    int32_t Init(uint16_t nBusId, uint16_t nCoreId);
    // 0, or -1 (not initialised, or the library failed). Logged at LOG_DEBUG_EX.
    int32_t WriteRegister(uint32_t reg, uint32_t value) const;
    int32_t ReadRegister(uint32_t reg, uint64_t& val) const;
    // Returns the inner read's status (a failed read leaves val 0).
    int32_t ReadRegister(uint32_t reg, uint32_t& val) const;
    // The accelerator handle, cached once obtained whatever bus id is asked for later.
    enyx_hw_accelerator* GetHwAccelerator(uint16_t nBusId) const;
    // Releases the MMIO mapping and the core tree; keeps the accelerator. Only
    // for a process that knows no other thread is inside an access.
    void Destory();

    CDrvRegEnyx(const CDrvRegEnyx&) = delete;
    CDrvRegEnyx& operator=(const CDrvRegEnyx&) = delete;

  private:
    CDrvRegEnyx() = default;
    ~CDrvRegEnyx() = default;
    enyx_hw_accelerator* _DrvEnyxCoreGetAcc(uint16_t nBusId) const;
    enyx_hw_core* _GetCore(uint16_t nBusId, uint16_t nCoreId);

    mutable enyx_hw_accelerator* m_lpHwAccelerator = nullptr;
    // Atomic: the accesses read it without REG_mutex, while another API
    // object's Init may select the core again.
    std::atomic<enyx_hw_core*> m_lpHwCore{nullptr};
    enyx_hw_mmio* m_lpMmio = nullptr;
    enyx_hw_core_tree* m_lpCoreTree = nullptr;
};
