// Depth-quote adapter: the shape of the standard futures market-data API (an
// API object from a factory, an SPI the application derives from, run-time
// subscriptions by instrument id, a depth-quote callback with prices as
// double on the API's own thread) over libVexoShfeMdApi.so. An application
// includes this header and links libVexoDepthMdApi.so.
#pragma once

#include <cfloat>
#include <cstdint>

#if defined(__GNUC__)
#define VEXO_DEPTH_API_EXPORT __attribute__((visibility("default")))
#else
#define VEXO_DEPTH_API_EXPORT
#endif

// A field that the feed did not fill: no trade yet, an empty book level, or a
// value the quote record does not carry.
#define VEXO_DEPTH_NO_VALUE DBL_MAX

// One depth quote, with the field names and types of the standard
// interface's depth-quote struct, so that a strategy's field accesses compile
// unchanged. Sources, from the card's 176-byte quote record unless said
// otherwise; prices and amounts arrive in hundredths and become value / 100.0;
// a price of 0 in the record means "no price" and becomes DBL_MAX, as does
// every field the record does not carry.
struct VexoDepthMarketDataField {
    char TradingDay[9];         // YYYYMMDD, from UpdateTime's local time: the date itself in the day
                                // session; from 17:00, and before 06:00 for the session that began the
                                // evening before, the next trading day (weekdays that are not in the
                                // holiday file, see GetTradingDay)
    char InstrumentID[31];      // inst_id, all 16 characters when no NUL ends it, always NUL-terminated
    char ExchangeID[9];         // "SHFE" or "INE", from the record's feed (type: 0, 1 SHFE; 2, 3 INE)
    char ExchangeInstID[31];    // the same as InstrumentID: the exchange's id is the instrument's
    double LastPrice;           // last_px
    double PreSettlementPrice;  // not carried: DBL_MAX
    double PreClosePrice;       // not carried: DBL_MAX
    double PreOpenInterest;     // not carried: DBL_MAX
    double OpenPrice;           // not carried: DBL_MAX
    double HighestPrice;        // high_price
    double LowestPrice;         // low_price
    int Volume;                 // volume (cumulative, lots)
    double Turnover;            // turnover / 100.0 (cumulative)
    double OpenInterest;        // open_interest (lots, not scaled)
    double ClosePrice;          // not carried: DBL_MAX
    double SettlementPrice;     // not carried: DBL_MAX
    double UpperLimitPrice;     // from the instrument list the managing channel writes; DBL_MAX until known
    double LowerLimitPrice;     // likewise
    double PreDelta;            // not carried: DBL_MAX
    double CurrDelta;           // not carried: DBL_MAX
    char UpdateTime[9];         // HH:MM:SS: update_time (seconds since the epoch) in local time
    int UpdateMillisec;         // update_milli_sec
    // The book, level by level: bidN_px, bidN_vol, askN_px, askN_vol. A level
    // without a price has DBL_MAX and volume 0.
    double BidPrice1;
    int BidVolume1;
    double AskPrice1;
    int AskVolume1;
    double BidPrice2;
    int BidVolume2;
    double AskPrice2;
    int AskVolume2;
    double BidPrice3;
    int BidVolume3;
    double AskPrice3;
    int AskVolume3;
    double BidPrice4;
    int BidVolume4;
    double AskPrice4;
    int AskVolume4;
    double BidPrice5;
    int BidVolume5;
    double AskPrice5;
    int AskVolume5;
    double AveragePrice;  // turnover / volume as the exchange reports it (includes the contract
                          // multiplier); DBL_MAX while Volume is 0
    char ActionDay[9];    // YYYYMMDD: the local calendar date of UpdateTime
};

// The instrument a subscription response is about.
struct VexoDepthSpecificInstrumentField {
    char InstrumentID[31];
};

// The outcome of a request: ErrorID 0 is success.
struct VexoDepthRspInfoField {
    int ErrorID;
    char ErrorMsg[81];
};

// A login request. There is nothing to log in to on a local card: the
// adapter reads BrokerID and UserID only to echo them in the answer, and
// never reads, keeps or logs the password fields.
struct VexoDepthReqUserLoginField {
    char TradingDay[9];
    char BrokerID[11];
    char UserID[16];
    char Password[41];
    char UserProductInfo[11];
    char InterfaceProductInfo[11];
    char ProtocolInfo[11];
    char MacAddress[21];
    char OneTimePassword[41];
    char ClientIPAddress[16];
    char LoginRemark[36];
};

// The answer to a login: the request's BrokerID and UserID, the trading day
// (GetTradingDay's), the local time of the answer as LoginTime, SHFETime and
// INETime, and SystemName "VexoDepthMdApi"; the other fields are empty or 0.
struct VexoDepthRspUserLoginField {
    char TradingDay[9];
    char LoginTime[9];
    char BrokerID[11];
    char UserID[16];
    char SystemName[41];
    int FrontID;
    int SessionID;
    char MaxOrderRef[13];
    char SHFETime[9];
    char DCETime[9];
    char CZCETime[9];
    char FFEXTime[9];
    char INETime[9];
};

// A logout request, and its answer (the request's fields echoed).
struct VexoDepthUserLogoutField {
    char BrokerID[11];
    char UserID[16];
};

// ErrorID values of the responses.
enum EVexoDepthError : int {
    VEXO_DEPTH_OK = 0,
    // The id is empty or longer than an instrument id can be (16 characters).
    VEXO_DEPTH_ERROR_INVALID_ID = 1,
    // The channel's card subscription cannot deliver the id: the channel's
    // list in its configuration file does not select it.
    VEXO_DEPTH_ERROR_NOT_IN_CARD_SUBSCRIPTION = 2,
    // The id is not in the card's instrument list (the managing channel's
    // contract index file): the card has no such instrument.
    VEXO_DEPTH_ERROR_NOT_IN_INSTRUMENT_LIST = 3,
    // A login or logout request came without its field (a null pointer);
    // answered by OnRspError.
    VEXO_DEPTH_ERROR_NO_REQUEST_FIELD = 4,
};

// OnFrontDisconnected reasons.
enum EVexoDepthDisconnectReason : int {
    // Release stopped the channel.
    VEXO_DEPTH_DISCONNECT_RELEASED = 1,
    // SIGINT or SIGTERM reached the process: every channel of the process stops.
    VEXO_DEPTH_DISCONNECT_SIGNAL = 2,
    // The managing channel had to bring the card up again and that failed.
    VEXO_DEPTH_DISCONNECT_BRINGUP_FAILED = 3,
    // The channel did not start: configuration unreadable, card or streams
    // not opened, or (managing channel) the first bring-up failed.
    VEXO_DEPTH_DISCONNECT_START_FAILED = 4,
};

// The application's callbacks. All of them run on the API object's receive
// thread, one at a time. A pointer passed in is valid only during the call,
// and what it points to is the adapter's: read it, do not write into it.
class CVexoDepthMdSpi {
  public:
    virtual ~CVexoDepthMdSpi() = default;
    // The channel is started and receiving. Where a program for the standard
    // interface logs in (ReqUserLogin).
    virtual void OnFrontConnected() {}
    // The receive thread ends; reason is an EVexoDepthDisconnectReason. The
    // last callback of the object.
    virtual void OnFrontDisconnected(int nReason) { (void)nReason; }
    // Never called: the card is local, there is no connection to keep alive.
    virtual void OnHeartBeatWarning(int nTimeLapse) { (void)nTimeLapse; }
    // The answer to ReqUserLogin: always success (ErrorID 0), with the
    // request's id, on the receive thread after the requests made before it.
    virtual void OnRspUserLogin(VexoDepthRspUserLoginField* pRspUserLogin, VexoDepthRspInfoField* pRspInfo,
                                int nRequestID, bool bIsLast) {
        (void)pRspUserLogin, (void)pRspInfo, (void)nRequestID, (void)bIsLast;
    }
    // The answer to ReqUserLogout: always success. Logging out changes
    // nothing: the subscriptions stay and quotes go on.
    virtual void OnRspUserLogout(VexoDepthUserLogoutField* pUserLogout, VexoDepthRspInfoField* pRspInfo,
                                 int nRequestID, bool bIsLast) {
        (void)pUserLogout, (void)pRspInfo, (void)nRequestID, (void)bIsLast;
    }
    // A request that has no answer of its own to carry its error: a login or
    // logout request without its field (VEXO_DEPTH_ERROR_NO_REQUEST_FIELD).
    virtual void OnRspError(VexoDepthRspInfoField* pRspInfo, int nRequestID, bool bIsLast) {
        (void)pRspInfo, (void)nRequestID, (void)bIsLast;
    }
    // One per id of a SubscribeMarketData call, once the card's instrument
    // list is known; requests are answered in the order they were made.
    // bIsLast marks the call's last id; nRequestID is 0.
    virtual void OnRspSubMarketData(VexoDepthSpecificInstrumentField* pSpecificInstrument,
                                    VexoDepthRspInfoField* pRspInfo, int nRequestID, bool bIsLast) {
        (void)pSpecificInstrument, (void)pRspInfo, (void)nRequestID, (void)bIsLast;
    }
    // One per id of an UnSubscribeMarketData call.
    virtual void OnRspUnSubMarketData(VexoDepthSpecificInstrumentField* pSpecificInstrument,
                                      VexoDepthRspInfoField* pRspInfo, int nRequestID, bool bIsLast) {
        (void)pSpecificInstrument, (void)pRspInfo, (void)nRequestID, (void)bIsLast;
    }
    // One quote of a subscribed instrument.
    virtual void OnRtnDepthMarketData(VexoDepthMarketDataField* pDepthMarketData) { (void)pDepthMarketData; }
};

// One channel of the card, received on a thread of the object's own.
// Calling order: CreateVexoDepthMdApi, RegisterSpi, RegisterFront and Init()
// (or Init(file, cpu)), then requests at any time from any thread, Join to
// wait for the end, Release once to stop and delete the object.
class CVexoDepthMdApi {
  public:
    // A new object, or null when memory ran out.
    VEXO_DEPTH_API_EXPORT static CVexoDepthMdApi* CreateVexoDepthMdApi();
    // "VexoDepthMdApi <version>", the project's version.
    VEXO_DEPTH_API_EXPORT static const char* GetApiVersion();

    // Stops the receive thread and deletes the object. From another thread it
    // returns when the thread has ended (after OnFrontDisconnected); from a
    // callback it returns at once and the object is deleted when that
    // callback has returned. Call it once; the object is gone afterwards.
    virtual void Release() = 0;
    // Starts the receive thread: it starts the channel named by the
    // configuration file (the library's INI file of that channel), bound to
    // nCpu (-1: no binding; the file's cpucore binds the bring-up if set).
    // 0 started; -1 no file name, or already started; -2 the thread or the
    // channel object could not be created.
    virtual int Init(const char* pszConfigFile, int nCpu) = 0;
    // Init with the file given to RegisterFront, unbound: -1 when none was registered.
    virtual int Init() = 0;
    // The "front" of a local card is the channel's configuration file: the
    // file Init() starts. A later call replaces an earlier one; null or empty
    // clears it. No network address is taken.
    virtual void RegisterFront(char* pszFrontAddress) = 0;
    // Waits until the receive thread ends and returns its disconnect reason;
    // 0 if the object was never started, -1 when called from a callback.
    virtual int Join() = 0;
    // The trading day, YYYYMMDD, of the latest quote (of the clock before
    // the first one). Valid until the next call on the same thread. Trading
    // days are weekdays, less the dates of the holiday file that the
    // environment variable VEXO_DEPTH_HOLIDAYS names (read at Init; one date
    // YYYYMMDD or YYYY-MM-DD per line, '#' starts a comment).
    virtual const char* GetTradingDay() = 0;
    // The application's callback object; set it before Init.
    virtual void RegisterSpi(CVexoDepthMdSpi* pSpi) = 0;
    // Nothing to log in to: answered by OnRspUserLogin with success, on the
    // receive thread in request order (before Init: once it has started).
    // 0 queued. A null field is answered by OnRspError.
    virtual int ReqUserLogin(VexoDepthReqUserLoginField* pReqUserLoginField, int nRequestID) = 0;
    // Answered by OnRspUserLogout with success; subscriptions stay. 0 queued.
    virtual int ReqUserLogout(VexoDepthUserLogoutField* pUserLogout, int nRequestID) = 0;
    // Adds ids to the delivered set. 0 queued (answered by
    // OnRspSubMarketData); -1 ppInstrumentID null or nCount below 1.
    virtual int SubscribeMarketData(char* ppInstrumentID[], int nCount) = 0;
    // Removes ids from the delivered set; answered by OnRspUnSubMarketData.
    virtual int UnSubscribeMarketData(char* ppInstrumentID[], int nCount) = 0;

  protected:
    virtual ~CVexoDepthMdApi() = default;
};
