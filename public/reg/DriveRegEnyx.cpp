#include "public/reg/DriveRegEnyx.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "public/log/CommonLog.h"

namespace {

// Guards the mapping and tree (Init, Destory); the accesses take no lock of
// their own, the core lock of the hardware library serialises them.
std::mutex REG_mutex;

// Register numbers are word indices; the library wants a byte offset, made in
// 64 bits so that no register number overflows.
enyx_hw_register_description RegDesc(uint32_t reg) {
    enyx_hw_register_description desc;
    desc.byte_offset = static_cast<uint64_t>(reg) * 4u;
    desc.bit_offset = 0;
    desc.bit_width = 32;
    return desc;
}

// Every access holds the core lock for exactly itself. An access whose lock
// was refused is not made: another host may be in the middle of a table access.
bool LockCore(enyx_hw_core* core) {
    if (enyx_hw_core_lock(core) != 0) {
        const int err = errno;
        LOGE("enyx_hw_core_lock failed. err:%s", strerror(err));
        return false;
    }
    return true;
}

// What a lookup that did not find exactly one accelerator at `index` found
// instead, so that a `device` naming a card the host lacks says which it has.
// Accelerators are numbered from 0, so a count names them all.
std::string WhichAccelerators(ssize_t found, uint16_t index) {
    char text[160];
    if (found > 1) {
        snprintf(text, sizeof text, " (device xilinx%u: %zd accelerators answer to index %u)", index, found,
                 index);
        return text;
    }
    if (found != 0) return std::string();
    ssize_t total = -1;
    if (enyx_hw_filter* all = enyx_hw_filter_create()) {
        total = enyx_hw_enumerate_accelerators(all, nullptr, 0);
        enyx_hw_filter_destroy(all);
    }
    if (total > 0) {
        snprintf(text, sizeof text, " (device xilinx%u: no accelerator %u; this host has %zd, %s)", index,
                 index, total,
                 total == 1 ? "index 0" : ("indices 0 to " + std::to_string(total - 1)).c_str());
    } else if (total == 0) {
        snprintf(text, sizeof text, " (device xilinx%u: this host has no accelerator)", index);
    } else {
        snprintf(text, sizeof text, " (device xilinx%u: no accelerator %u)", index, index);
    }
    return text;
}

// EPERM from the unlock of a lock this thread took means the lock is no
// longer its hold: another holder took it over (its lease ran out while this
// access held it, e.g. this process was stopped or descheduled). The access
// itself stands as its own call reported it; the line says so.
void UnlockCore(enyx_hw_core* core, bool accessDone) {
    if (enyx_hw_core_unlock(core) != 0) {
        const int err = errno;
        if (err == EPERM) {
            LOGE(
                "enyx_hw_core_unlock failed. err:%s (the core lock was taken over by another holder while "
                "this "
                "access held it past its lease; the %s)",
                strerror(err), accessDone ? "access itself succeeded" : "access had already failed");
        } else {
            LOGE("enyx_hw_core_unlock failed. err:%s", strerror(err));
        }
    }
}

}  // namespace

// Never destroyed: the mapping and the tree are the process's until it ends,
// and other threads may still use them during exit.
CDrvRegEnyx& CDrvRegEnyx::GetInstance() {
    static CDrvRegEnyx* const instance = new CDrvRegEnyx();
    return *instance;
}

enyx_hw_accelerator* CDrvRegEnyx::GetHwAccelerator(uint16_t nBusId) const {
    return _DrvEnyxCoreGetAcc(nBusId);
}

// The first accelerator found is kept for the life of the process, whatever
// bus id later callers name: the DMA channels borrow exactly this handle.
enyx_hw_accelerator* CDrvRegEnyx::_DrvEnyxCoreGetAcc(uint16_t nBusId) const {
    VEXO_LOG_OPERATION("_DrvEnyxCoreGetAcc");
    if (m_lpHwAccelerator != nullptr) return m_lpHwAccelerator;

    enyx_hw_accelerator_descriptor* acc_desc[1] = {nullptr};
    enyx_hw_filter* acc_filter = enyx_hw_filter_create();
    if (acc_filter == nullptr) {
        LOGE("Could not create filter for DMA. err:%s", strerror(errno));
        return nullptr;
    }
    if (enyx_hw_filter_set_index(acc_filter, nBusId) != 0) {
        const int err = errno;
        LOGE("Could not set filter id. err:%s", strerror(err));
        enyx_hw_filter_destroy(acc_filter);
        return nullptr;
    }
    const ssize_t found = enyx_hw_enumerate_accelerators(acc_filter, acc_desc, 1);
    if (found != 1) {
        const int err = errno;
        const std::string which = WhichAccelerators(found, nBusId);
        LOGE("Could not find accelerator. err:%s%s", strerror(err), which.c_str());
        enyx_hw_filter_destroy(acc_filter);
        // Several matches still fill the one slot we offered.
        if (acc_desc[0] != nullptr) enyx_hw_free_accelerator_descriptors(acc_desc, 1);
        return nullptr;
    }
    enyx_hw_filter_destroy(acc_filter);

    enyx_hw_accelerator* accelerator = enyx_hw_accelerator_get(acc_desc[0]);
    const int err = errno;
    enyx_hw_free_accelerator_descriptors(acc_desc, 1);
    if (accelerator == nullptr) {
        LOGE("Could not get accelerator. err:%s", strerror(err));
        return nullptr;
    }
    // The simulator says whether this process runs on a private card instead
    // of a shared one; the hardware's own library has no such call.
    if (enyx_hw_sim_describe_accelerator != nullptr) {
        char hosting[256];
        const int isPrivate = enyx_hw_sim_describe_accelerator(accelerator, hosting, sizeof hosting);
        if (isPrivate == 1) {
            LOGW("%s", hosting);
        } else if (isPrivate == 0) {
            LOGI("%s", hosting);
        }
    }
    m_lpHwAccelerator = accelerator;
    return m_lpHwAccelerator;
}

// The first Init maps the card and builds the core tree; a repeated one (a
// restart, another API object) reuses them, because another object's thread
// may be inside an access through them. Every Init resets the cores from the
// root and selects the core again. A failure releases only what this call
// created: a mapping an earlier Init left stays in use.
enyx_hw_core* CDrvRegEnyx::_GetCore(uint16_t nBusId, uint16_t nCoreId) {
    VEXO_LOG_OPERATION("_GetCore");
    enyx_hw_accelerator* accelerator = _DrvEnyxCoreGetAcc(nBusId);
    if (accelerator == nullptr) {
        LOGE("Get accelerator Failed");
        return nullptr;
    }

    std::lock_guard<std::mutex> lock(REG_mutex);
    enyx_hw_mmio* mmio = m_lpMmio;
    enyx_hw_core_tree* core_tree = m_lpCoreTree;
    const bool reuse = mmio != nullptr && core_tree != nullptr;
    if (!reuse) {
        enyx_hw_filter* mmio_filter = enyx_hw_filter_create();
        if (mmio_filter == nullptr) {
            LOGE("enyx_hw_filter_create failed. err:%s", strerror(errno));
            return nullptr;
        }
        if (enyx_hw_filter_set_index(mmio_filter, 0) != 0) {
            const int err = errno;
            LOGE("enyx_hw_filter_set_index failed. err:%s", strerror(err));
            enyx_hw_filter_destroy(mmio_filter);
            return nullptr;
        }
        enyx_hw_mmio_descriptor* mmio_descs[1] = {nullptr};
        if (enyx_hw_accelerator_enumerate_mmios(accelerator, mmio_filter, mmio_descs, 1) != 1) {
            const int err = errno;
            LOGE("enyx_hw_accelerator_enumerate_mmios failed. err:%s", strerror(err));
            enyx_hw_filter_destroy(mmio_filter);
            if (mmio_descs[0] != nullptr) enyx_hw_free_mmio_descriptors(mmio_descs, 1);
            return nullptr;
        }
        enyx_hw_filter_destroy(mmio_filter);

        mmio = enyx_hw_mmio_create(mmio_descs[0]);
        const int mmioErr = errno;
        enyx_hw_free_mmio_descriptors(mmio_descs, 1);
        if (mmio == nullptr) {
            LOGE("enyx_hw_mmio_create failed. err:%s", strerror(mmioErr));
            return nullptr;
        }

        core_tree = enyx_hw_enumerate_cores(mmio);
        if (core_tree == nullptr) {
            const int err = errno;
            LOGE("enyx_hw_enumerate_cores failed. err:%s", strerror(err));
            enyx_hw_mmio_destroy(mmio);
            return nullptr;
        }
    }
    // Releases what this call created; nothing an earlier Init left.
    const auto releaseNew = [&]() {
        if (reuse) return;
        enyx_hw_mmio_destroy(mmio);
        enyx_hw_destroy_tree(core_tree);
    };

    enyx_hw_core* core_root = enyx_hw_core_tree_get_root(core_tree);
    if (core_root == nullptr) {
        const int err = errno;
        LOGE("enyx_hw_core_tree_get_root failed. err:%s", strerror(err));
        releaseNew();
        return nullptr;
    }
    (void)enyx_hw_core_reset(core_root);

    enyx_hw_core* core = nullptr;
    const ssize_t nSize = enyx_hw_core_enumerate(core_root, nCoreId, &core, 1);
    if (nSize == -1 || nSize == 0 || core == nullptr) {
        const int err = errno;
        if (nSize == -1) {
            LOGE("enyx_hw_core_enumerate failed. err:%s", strerror(err));
        } else {
            LOGE("enyx_hw_core_enumerate found no core [%u]", static_cast<unsigned>(nCoreId));
        }
        releaseNew();
        return nullptr;
    }

    m_lpMmio = mmio;
    m_lpCoreTree = core_tree;
    m_lpHwCore.store(core, std::memory_order_release);
    return core;
}

int32_t CDrvRegEnyx::Init(uint16_t nBusId, uint16_t nCoreId) {
    VEXO_LOG_OPERATION("Init");
    if (_GetCore(nBusId, nCoreId) == nullptr) {
        LOGE("_GetCore is nullptr!");
        return -1;
    }
    return 0;
}

int32_t CDrvRegEnyx::WriteRegister(uint32_t reg, uint32_t value) const {
    VEXO_LOG_OPERATION("WriteRegister");
    enyx_hw_core* const core = m_lpHwCore.load(std::memory_order_acquire);
    if (core == nullptr) {
        LOGE("m_lpHwCore is nullptr, please check if the CDrvRegEnyx has been initialized");
        return -1;
    }
    const enyx_hw_register_description reg_desc = RegDesc(reg);
    if (!LockCore(core)) return -1;
    if (enyx_hw_write(core, &reg_desc, static_cast<uint64_t>(value)) != 0) {
        LOGE("enyx_hw_write failed");
        UnlockCore(core, false);
        return -1;
    }
    UnlockCore(core, true);
    LOGX("0x%04x: wrote 0x%08x (%u)", reg, value, value);
    return 0;
}

int32_t CDrvRegEnyx::ReadRegister(uint32_t reg, uint64_t& val) const {
    VEXO_LOG_OPERATION("ReadRegister");
    enyx_hw_core* const core = m_lpHwCore.load(std::memory_order_acquire);
    if (core == nullptr) {
        LOGE("m_lpHwCore is nullptr, please check if the CDrvRegEnyx has been initialized");
        return -1;
    }
    const enyx_hw_register_description reg_desc = RegDesc(reg);
    if (!LockCore(core)) return -1;
    if (enyx_hw_read(core, &reg_desc, &val) != 0) {
        LOGE("enyx_hw_read failed");
        UnlockCore(core, false);
        return -1;
    }
    UnlockCore(core, true);
    const uint32_t low = static_cast<uint32_t>(val);
    LOGX("0x%04x: read 0x%08x (%u)", reg, low, low);
    return 0;
}

// Unlike the 64-bit overload's callers, users of this one may check the
// status; a failed read never hands back what the library left behind.
int32_t CDrvRegEnyx::ReadRegister(uint32_t reg, uint32_t& val) const {
    uint64_t value = 0;
    const int32_t nRet = ReadRegister(reg, value);
    val = nRet == 0 ? static_cast<uint32_t>(value) : 0u;
    return nRet;
}

void CDrvRegEnyx::Destory() {
    std::lock_guard<std::mutex> lock(REG_mutex);
    if (m_lpMmio != nullptr) {
        enyx_hw_mmio_destroy(m_lpMmio);
        m_lpMmio = nullptr;
    }
    if (m_lpCoreTree != nullptr) {
        enyx_hw_destroy_tree(m_lpCoreTree);
        m_lpCoreTree = nullptr;
    }
    m_lpHwCore.store(nullptr);
}
