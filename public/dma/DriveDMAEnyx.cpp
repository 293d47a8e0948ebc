#include "public/dma/DriveDMAEnyx.h"

#include <cerrno>
#include <cstring>
#include <mutex>

#include "public/log/CommonLog.h"
#include "public/reg/DriveRegEnyx.h"

namespace {

// Guards Destory only; the poll and the sends of a channel are one thread's.
std::mutex DMA_mutex;

// What _InitDma still holds while it opens the streams: each item is released
// exactly once, whichever step fails.
struct DmaOpenState {
    enyx_hw_filter* filter = nullptr;
    enyx_hw_a2c_stream_descriptor* a2c_descs[1] = {nullptr};
    enyx_hw_c2a_stream_descriptor* c2a_descs[1] = {nullptr};

    void ReleaseFilter() {
        if (filter != nullptr) {
            enyx_hw_filter_destroy(filter);
            filter = nullptr;
        }
    }
    void ReleaseA2cDescs() {
        if (a2c_descs[0] != nullptr) {
            enyx_hw_free_a2c_stream_descriptors(a2c_descs, 1);
            a2c_descs[0] = nullptr;
        }
    }
    void ReleaseC2aDescs() {
        if (c2a_descs[0] != nullptr) {
            enyx_hw_free_c2a_stream_descriptors(c2a_descs, 1);
            c2a_descs[0] = nullptr;
        }
    }
    ~DmaOpenState() {
        ReleaseFilter();
        ReleaseA2cDescs();
        ReleaseC2aDescs();
    }
};

}  // namespace

CDrvDMAEnyx::CDrvDMAEnyx()
    : m_lpAcc(nullptr),
      m_lpA2c(nullptr),
      m_lpC2a(nullptr),
      m_nA2cMtu(0),
      m_nC2aMtu(0),
      m_drvRegEnyx(CDrvRegEnyx::GetInstance()) {}

CDrvDMAEnyx::~CDrvDMAEnyx() {
    if (m_lpA2c != nullptr) {
        enyx_hw_a2c_stream_destroy(m_lpA2c);
        m_lpA2c = nullptr;
    }
    if (m_lpC2a != nullptr) {
        enyx_hw_c2a_stream_destroy(m_lpC2a);
        m_lpC2a = nullptr;
    }
}

// A repeated Init (a restart after VexoStop) first closes the streams of the
// previous one, so that they are neither leaked nor opened twice.
int32_t CDrvDMAEnyx::Init(uint16_t nBusId, const CFPGADMANameType& refDMAName) {
    VEXO_LOG_OPERATION("Init");
    Destory();
    m_nA2cMtu = 0;
    m_nC2aMtu = 0;
    m_lpAcc = m_drvRegEnyx.GetHwAccelerator(nBusId);
    if (m_lpAcc == nullptr) {
        LOGE("GetHwAccelerator failed!");
        return -1;
    }
    if (_InitDma(refDMAName) != 0) {
        LOGE("Init DMA failed!");
        return -1;
    }
    LOGI("Init DMA success! DMAName:%s", refDMAName.data());
    return 0;
}

// A stream created before a later step fails stays in its field; Destory or
// the destructor closes it.
int32_t CDrvDMAEnyx::_InitDma(const CFPGADMANameType& refDMAName) {
    VEXO_LOG_OPERATION("_InitDma");
    DmaOpenState st;

    st.filter = enyx_hw_filter_create();
    if (st.filter == nullptr) {
        LOGE("Could not create dma filter. err:%s", strerror(errno));
        return -1;
    }
    if (enyx_hw_filter_set_name(st.filter, refDMAName.data()) != 0) {
        const int err = errno;
        LOGE("Could not set dma filter name: %s. err:%s", refDMAName.data(), strerror(err));
        return -1;
    }

    if (enyx_hw_accelerator_enumerate_a2c_streams(m_lpAcc, st.filter, st.a2c_descs, 1) != 1) {
        const int err = errno;
        LOGE("Could not find a2c stream. err:%s", strerror(err));
        return -1;
    }
    m_lpA2c = enyx_hw_a2c_stream_create(st.a2c_descs[0], nullptr);
    const int a2cErr = errno;
    st.ReleaseA2cDescs();
    if (m_lpA2c == nullptr) {
        LOGE("Could not create a2c stream. err:%s", strerror(a2cErr));
        return -1;
    }

    if (enyx_hw_accelerator_enumerate_c2a_streams(m_lpAcc, st.filter, st.c2a_descs, 1) != 1) {
        const int err = errno;
        LOGE("Could not find c2a stream. err:%s", strerror(err));
        return -1;
    }
    m_lpC2a = enyx_hw_c2a_stream_create(st.c2a_descs[0], nullptr);
    const int c2aErr = errno;
    st.ReleaseC2aDescs();
    if (m_lpC2a == nullptr) {
        LOGE("Could not create c2a stream. err:%s", strerror(c2aErr));
        return -1;
    }

    st.ReleaseFilter();

    if (enyx_hw_a2c_stream_get_mtu(m_lpA2c, &m_nA2cMtu) != 0) {
        const int err = errno;
        LOGE("Could not get a2c mtu. err:%s", strerror(err));
        return -1;
    }
    if (enyx_hw_c2a_stream_get_mtu(m_lpC2a, &m_nC2aMtu) != 0) {
        const int err = errno;
        LOGE("Could not get c2a mtu. err:%s", strerror(err));
        return -1;
    }
    return 0;
}

int32_t CDrvDMAEnyx::Send(const void* data, uint32_t nSize) {
    VEXO_LOG_OPERATION("Send");
    if (nSize > m_nC2aMtu) {
        LOGE("send error, exceed c2amtu, sendsize:%u, mtu:%u", nSize, m_nC2aMtu);
        return -1;
    }
    if (m_lpC2a == nullptr) {
        LOGE("send error, c2a stream not open, sendsize:%u, mtu:%u", nSize, m_nC2aMtu);
        return -1;
    }
    if (enyx_hw_c2a_stream_send(m_lpC2a, data, nSize) != 0) {
        LOGE("send error, enyx_hw_c2a_stream_send failed, sendsize:%u, mtu:%u", nSize, m_nC2aMtu);
        return -1;
    }
    return 0;
}

// The hot path: one test and one library call; the handler runs inside it.
// A failing stream is logged when its reason changes, not at every poll:
// callers poll in tight loops and ignore the result. A poll that delivers
// ends the failure.
int32_t CDrvDMAEnyx::RecvOnce(void* func, void* param) {
    if (m_lpA2c == nullptr) return -1;
    const int rc = enyx_hw_a2c_stream_poll_once(m_lpA2c, reinterpret_cast<enyx_hw_a2c_handler>(func), param);
    if (__builtin_expect(rc < 0, 0)) {
        const int err = errno;
        if (err != m_nPollErrno) {
            m_nPollErrno = err;
            LOGE("enyx_hw_a2c_stream_poll_once failed. err:%s", strerror(err));
        }
    } else if (rc > 0) {
        m_nPollErrno = 0;
    }
    return rc;
}

void CDrvDMAEnyx::Destory() {
    std::lock_guard<std::mutex> lock(DMA_mutex);
    if (m_lpA2c != nullptr) {
        enyx_hw_a2c_stream_destroy(m_lpA2c);
        m_lpA2c = nullptr;
    }
    if (m_lpC2a != nullptr) {
        enyx_hw_c2a_stream_destroy(m_lpC2a);
        m_lpC2a = nullptr;
    }
}
