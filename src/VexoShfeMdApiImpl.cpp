// Lifecycle, start-up and the receive path. (placeholder: being written)
#include "src/VexoShfeMdApiImpl.h"

#include <new>

const CBufferType VEXO_U50_VERSION("Apr 30 2026 09:03:14 V1.1.1.33");
const char VEXO_SOFT_VERSION[] = "1.1.1.33";

CVexoShfeMdApiImpl::CVexoShfeMdApiImpl()
    : m_drvRegEnyx(CDrvRegEnyx::GetInstance()), m_writeDmaShot(CWriteShot::GetInstance()), m_isStopflag(false) {}
CVexoShfeMdApiImpl::~CVexoShfeMdApiImpl() {}

CVexoShfeMdApi& CVexoShfeMdApi::CreateVexoShfeMdApi() {
    CVexoShfeMdApiImpl* p = new (std::nothrow) CVexoShfeMdApiImpl();
    return *p;
}
void CVexoShfeMdApi::DestroyVexoShfeMdApi(CVexoShfeMdApi& refVexoShfeMdApi) {
    delete static_cast<CVexoShfeMdApiImpl*>(&refVexoShfeMdApi);
}
int32_t CVexoShfeMdApiImpl::VexoRecvStart(CVexoShfeMdSpi&, const char*) { return -1; }
int32_t CVexoShfeMdApiImpl::VexoStart(CVexoShfeMdSpi&, const char*) { return -1; }
int32_t CVexoShfeMdApiImpl::VexoRecv() { return -1; }
int32_t CVexoShfeMdApiImpl::VexoStart(const char*) { return -1; }
int32_t CVexoShfeMdApiImpl::VexoRecv(VexoShfeMdType&) { return -1; }
int32_t CVexoShfeMdApiImpl::VexoStop() { return 0; }
int32_t CVexoShfeMdApiImpl::Init() { return -1; }
int32_t CVexoShfeMdApiImpl::_BindCpu() { return -1; }
void CVexoShfeMdApiImpl::_MdHandler(const unsigned char*, unsigned int, void*) {}
void CVexoShfeMdApiImpl::_MdClearHandler(const unsigned char*, unsigned int, void*) {}
SInstTableType* CVexoShfeMdApiImpl::FeedTable(int32_t feed) {
    switch (feed) {
        case SHFE_2PS: return m_u50InstTable.shfe2psInstTable;
        case SHFE_4PS: return m_u50InstTable.shfe4psInstTable;
        case INE_2PS: return m_u50InstTable.ine2psInstTable;
        default: return m_u50InstTable.ine4psInstTable;
    }
}
uint64_t& CVexoShfeMdApiImpl::FeedCount(int32_t feed) {
    switch (feed) {
        case SHFE_2PS: return m_u50InstCount.shfe_inst_cnt_2ps;
        case SHFE_4PS: return m_u50InstCount.shfe_inst_cnt_4ps;
        case INE_2PS: return m_u50InstCount.ine_inst_cnt_2ps;
        default: return m_u50InstCount.ine_inst_cnt_4ps;
    }
}
uint16_t& CVexoShfeMdApiImpl::FeedPort(int32_t feed) {
    switch (feed) {
        case SHFE_2PS: return m_u50DstPort.port_shfe_2ps;
        case SHFE_4PS: return m_u50DstPort.port_shfe_4ps;
        case INE_2PS: return m_u50DstPort.port_ine_2ps;
        default: return m_u50DstPort.port_ine_4ps;
    }
}
