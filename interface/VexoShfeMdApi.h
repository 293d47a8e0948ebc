// Public interface of the market-data client library. An application includes
// this header (and VexoShfeMdStruct.h) and links libVexoShfeMdApi.so only.
#pragma once

#include <cstdint>

#include "VexoShfeMdStruct.h"

#if defined(__GNUC__)
#define VEXO_API_EXPORT __attribute__((visibility("default")))
#else
#define VEXO_API_EXPORT
#endif

// The application's callback object. OnMarketData runs inside the receive
// call, on the receiving thread; the record is valid only until it returns.
class CVexoShfeMdSpi {
  public:
    virtual void OnMarketData(const VexoShfeMdType& refSVexoShfeMd) = 0;
};

// A non-owning optional reference.
template <typename T>
class CKivOptional {
  public:
    CKivOptional() : m_pointer(nullptr) {}
    CKivOptional(T& refData) : m_pointer(&refData) {}

    // bOk tells whether the reference may be used. An empty holder returns a
    // reference to inert storage rather than binding a reference to null.
    T& GetData(bool& bOk) const {
        bOk = (m_pointer != nullptr);
        if (bOk) return *m_pointer;
        alignas(T) static unsigned char s_unused[sizeof(T)];
        return *reinterpret_cast<T*>(s_unused);
    }
    bool IsInvalid() const { return m_pointer == nullptr; }
    bool operator==(const CKivOptional& rhs) const { return m_pointer == rhs.m_pointer; }

  private:
    T* m_pointer;
};

// One object serves one DMA channel of the card. Create it with
// CreateVexoShfeMdApi, start it with one form of VexoStart (or VexoRecvStart),
// call a receive operation in a loop until it returns -1, and delete it only
// with DestroyVexoShfeMdApi.
class CVexoShfeMdApi {
  public:
    // Starts in callback mode and receives until stop, exit signal or failed bring-up.
    // -1 when the start failed; 0 when the loop ends.
    virtual int32_t VexoRecvStart(CVexoShfeMdSpi& refVexoShfeMdSpi, const char* lpConfig) = 0;
    // Callback mode. 0 started; -1 lpConfig null; -2 start-up failed.
    virtual int32_t VexoStart(CVexoShfeMdSpi& refVexoShfeMdSpi, const char* lpConfig) = 0;
    // 1 a quote was delivered; 0 none; -1 stopped, exit signal, or bring-up failed.
    virtual int32_t VexoRecv() = 0;
    // Buffer-fetch mode. 0 started; -1 lpConfig null; -2 start-up failed.
    virtual int32_t VexoStart(const char* lpConfig) = 0;
    // As VexoRecv(); in buffer-fetch mode the quote is copied into refSVexoShfeMd.
    virtual int32_t VexoRecv(VexoShfeMdType& refSVexoShfeMd) = 0;
    // The next receive call returns -1. Always 0. May be called from OnMarketData
    // or from another thread.
    virtual int32_t VexoStop() = 0;

    // A reference to a new object; its address is null if memory ran out.
    VEXO_API_EXPORT static CVexoShfeMdApi& CreateVexoShfeMdApi();
    // Deletes an object made by CreateVexoShfeMdApi; a null reference is ignored.
    VEXO_API_EXPORT static void DestroyVexoShfeMdApi(CVexoShfeMdApi& refVexoShfeMdApi);
};
