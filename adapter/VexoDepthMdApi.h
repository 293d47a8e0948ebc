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

// One depth quote. Sources, from the card's 176-byte quote record unless said
// otherwise; prices and amounts arrive in hundredths and become value / 100.0;
// a price of 0 in the record means "no price" and becomes DBL_MAX.
struct VexoDepthMarketDataField {
    char trading_day[9];     // YYYYMMDD: update_time's local date; from 17:00, and before 06:00 for the
                             // session that began the evening before, the next weekday (no holiday calendar)
    char action_day[9];      // YYYYMMDD: the local calendar date of update_time
    char instrument_id[31];  // inst_id, all 16 characters when no NUL ends it, always NUL-terminated
    char exchange_id[9];     // "SHFE" or "INE", from the record's feed (type: 0, 1 SHFE; 2, 3 INE)
    double last_price;       // last_px
    double pre_settlement_price;  // not carried: DBL_MAX
    double pre_close_price;       // not carried: DBL_MAX
    double pre_open_interest;     // not carried: DBL_MAX
    double open_price;            // not carried: DBL_MAX
    double highest_price;         // high_price
    double lowest_price;          // low_price
    int volume;                   // volume (cumulative, lots)
    double turnover;              // turnover / 100.0 (cumulative)
    double open_interest;         // open_interest (lots, not scaled)
    double close_price;           // not carried: DBL_MAX
    double settlement_price;      // not carried: DBL_MAX
    double upper_limit_price;     // from the instrument list the managing channel writes; DBL_MAX until known
    double lower_limit_price;     // likewise
    double pre_delta;             // not carried: DBL_MAX
    double curr_delta;            // not carried: DBL_MAX
    char update_time[9];          // HH:MM:SS: update_time (seconds since the epoch) in local time
    int update_millisec;          // update_milli_sec
    double bid_price[5];          // bid1_px .. bid5_px; DBL_MAX for a level without a price
    int bid_volume[5];            // bid1_vol .. bid5_vol; 0 for a level without a price
    double ask_price[5];          // ask1_px .. ask5_px; likewise
    int ask_volume[5];            // ask1_vol .. ask5_vol
    double average_price;         // turnover / volume as the exchange reports it (includes the contract
                                  // multiplier); DBL_MAX while volume is 0
};

// The instrument a subscription response is about.
struct VexoDepthSpecificInstrumentField {
    char instrument_id[31];
};

// The outcome of a request: error_id 0 is success.
struct VexoDepthRspInfoField {
    int error_id;
    char error_msg[81];
};

// error_id values of the subscription responses.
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
    // The channel is started and receiving.
    virtual void OnFrontConnected() {}
    // The receive thread ends; reason is an EVexoDepthDisconnectReason. The
    // last callback of the object.
    virtual void OnFrontDisconnected(int nReason) { (void)nReason; }
    // One per id of a SubscribeMarketData call, once the card's instrument
    // list is known; requests are answered in the order they were made.
    // bIsLast marks the call's last id.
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
// Calling order: CreateVexoDepthMdApi, RegisterSpi, Init, then Subscribe /
// UnSubscribe at any time from any thread, Join to wait for the end, Release
// once to stop and delete the object.
class CVexoDepthMdApi {
  public:
    // A new object, or null when memory ran out.
    VEXO_DEPTH_API_EXPORT static CVexoDepthMdApi* CreateVexoDepthMdApi();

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
    // Waits until the receive thread ends and returns its disconnect reason;
    // 0 if the object was never started, -1 when called from a callback.
    virtual int Join() = 0;
    // The trading day, YYYYMMDD, of the latest quote (of the clock before
    // the first one). Valid until the next call on the same thread.
    virtual const char* GetTradingDay() = 0;
    // The application's callback object; set it before Init.
    virtual void RegisterSpi(CVexoDepthMdSpi* pSpi) = 0;
    // Adds ids to the delivered set. 0 queued (answered by
    // OnRspSubMarketData); -1 ppInstrumentID null or nCount below 1.
    virtual int SubscribeMarketData(char* ppInstrumentID[], int nCount) = 0;
    // Removes ids from the delivered set; answered by OnRspUnSubMarketData.
    virtual int UnSubscribeMarketData(char* ppInstrumentID[], int nCount) = 0;

  protected:
    virtual ~CVexoDepthMdApi() = default;
};
