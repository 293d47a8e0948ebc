// Every line the library writes names one of its operations, whatever helper
// wrote it: a whole bring-up through faulty snapshot connections, quotes, an
// event that asks for a new bring-up from a receive call, and a stop, with the
// log taking everything but the register trace.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "interface/VexoShfeMdApi.h"
#include "public/log/CommonLog.h"
#include "sim/SimControl.h"
#include "support/TestSupport.h"

namespace {

// The operations of the library that write log lines.
const std::set<std::string> kOperations = {
    "VexoStart",
    "VexoRecv",
    "Init",
    "_BindCpu",
    "InitSignal",
    "SignalHandler",
    "_ReadConfig",
    "_GetConfigCrc",
    "_DrvEnyxCoreGetAcc",
    "_GetCore",
    "ReadRegister",
    "WriteRegister",
    "_InitDma",
    "Send",
    "_ChechAndVexoSubDmaUp",
    "_VexoSubDmaUp",
    "_InitFpga",
    "_SetRegIpAndPort",
    "_StartDmaUp",
    "Chk_SysVersion",
    "_ContractSubscribeManager",
    "_ContractSubscribe",
    "_WriteContractTable",
    "_InstStaticInfoWriteFile",
    "_TcpHandler",
    "_InitTcpSession",
    "_ParseMdqp",
    "_ProtectInstNo",
    "_MdHandler",
    "_CheckLostUdpPktHandler",
    "ShfePriceCheck",
    "ShfeInstPriceCheck",
    "CheckPrice",
    "CreateShotBinLog",
    "CreateShotPcapLog",
};

// Ties the API object's lifetime to a scope, so that an ASSERT that returns from the test early
// still destroys it. Don't copy it: the copy's destructor would destroy the same object a second
// time.
struct ApiObject {
    CVexoShfeMdApi& api = CVexoShfeMdApi::CreateVexoShfeMdApi();
    ~ApiObject() { CVexoShfeMdApi::DestroyVexoShfeMdApi(api); }
};

// Only counts quotes and ignores their contents; the receive loops use the count to tell how far
// the stream has got.
class Collector : public CVexoShfeMdSpi {
  public:
    void OnMarketData(const VexoShfeMdType&) override { ++quotes; }
    size_t quotes = 0;
};

// Builds a small universe from the built-in one: for each of the two feeds, the perFeed
// instruments with the lowest inst_no. A feed with fewer gives all it has, so a perFeed of 40
// yields at most 80 instruments.
vexosim::Universe FirstOfEachFeed(size_t perFeed) {
    const vexosim::Universe all = vexosim::Universe::BuiltIn();
    vexosim::Universe small;
    for (EMDQPDataType feed : {SHFE_2PS, INE_2PS}) {
        std::vector<const vexosim::Instrument*> ofFeed = all.ForFeed(feed);
        // Sorting first makes the choice depend on inst_no alone, not on the order in which
        // ForFeed lists the instruments.
        std::sort(ofFeed.begin(), ofFeed.end(),
                  [](const vexosim::Instrument* a, const vexosim::Instrument* b) {
                      return a->inst_no < b->inst_no;
                  });
        // Pushes copies, since the sorted pointers refer to instruments of a universe that is
        // local to this function.
        for (size_t i = 0; i < ofFeed.size() && i < perFeed; ++i) small.instruments.push_back(*ofFeed[i]);
    }
    return small;
}

// An operation that starts writing log lines has to be added to kOperations, or this test fails as
// soon as the run reaches it.
TEST(LogOperationTest, EveryLineNamesOneOfTheLibrarysOperations) {
    vexotest::TempDir dir;
    vexotest::VirtualClockScope clockScope;
    CCommonLog::GetInstance().ResetForTest();
    vexosim::Card& card = vexosim::GetCard(0);
    vexosim::CardOptions options;
    options.quote_rate = 20000;
    options.snapshot[SHFE_2PS].faults.reorder_window = 8;
    options.snapshot[SHFE_2PS].faults.duplicate_every = 5;
    options.snapshot[SHFE_2PS].faults.corrupt_checksum_every = 4;
    options.snapshot[INE_2PS].faults.lose_every = 10;
    card.Configure(options);
    card.PowerCycle();
    card.SetUniverse(FirstOfEachFeed(40));

    vexotest::ConfigText config;
    // The device names card 0 and channel 0, so the library opens the same card that GetCard(0)
    // configured above.
    config.Set("device", "xilinx0:0")
        .Set("log_level", "15")
        .Set("log_path", dir.path())
        .Set("contract_index_path", dir.path())
        .Set("cpucore", "-1")
        .Set("dma_data_flag", "1")
        .Set("shfe2ps", "enabled")
        .Set("ine2ps", "enabled")
        .Set("shfe2ps_ip_a", "239.3.42.71:21000")
        .Set("ine2ps_ip_a", "239.3.52.71:25000")
        .UsableRoute()
        .Set("TARGETROUTE", "1")
        .Set("wait_snap_timeout", "5")
        .Set("init_tcpcnt", "3");
    config.Channel(0, "all", true);
    const std::string path = dir.File("manager.ini");
    ASSERT_TRUE(vexotest::WriteTextFile(path, config.Text()));
    vexotest::ScopedChdir inDir(dir.path());

    {
        // The inner block ends the object's life before the log is read, so lines written while it
        // is destroyed are checked too.
        ApiObject object;
        Collector collector;
        ASSERT_EQ(0, object.api.VexoStart(collector, path.c_str()));
        // The loop is bounded by a number of calls, not by time, and a negative return ends the
        // test at once.
        for (int i = 0; i < 5000000 && collector.quotes < 20; ++i) ASSERT_GE(object.api.VexoRecv(), 0);
        card.RaiseEvent(0x80, 0, 0, 0);  // lost packets: the receive calls bring the card up again
        // The count restarts from here, so quotes received before the event can't satisfy the
        // check: with 20 so far, at least 40 are needed.
        const size_t before = collector.quotes;
        for (int i = 0; i < 5000000 && collector.quotes < before + 20; ++i)
            ASSERT_GE(object.api.VexoRecv(), 0);
        EXPECT_GE(collector.quotes, before + 20);
        object.api.VexoStop();
        // After a stop a receive call reports -1, where the running loops accept only zero or
        // more.
        EXPECT_EQ(-1, object.api.VexoRecv());
    }

    std::string log;
    for (const std::string& name : vexotest::ListDir(dir.path())) {
        // The directory also holds the configuration file, hence the filter. The length test comes
        // first because size() - 4 would wrap around for a shorter name and compare would throw.
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0) {
            log += vexotest::ReadTextFile(dir.File(name));
        }
    }
    CCommonLog::GetInstance().ResetForTest();

    // Matches the part of a line that gives source file, line number and operation: "]
    // [Foo.cpp:12][Init]" captures "Init". The capture may be empty, so a line with an empty
    // operation is still found and reported.
    const std::regex prefix(R"(\] \[[A-Za-z0-9_.]+:[0-9]+\]\[([^\]]*)\])");
    std::set<std::string> seen;
    size_t lines = 0;
    for (std::sregex_iterator it(log.begin(), log.end(), prefix), end; it != end; ++it) {
        ++lines;
        const std::string op = (*it)[1];
        // The insert runs only for an unknown name and succeeds once, so each unknown name is
        // reported a single time however many lines carry it. ADD_FAILURE doesn't stop the loop,
        // so one run lists them all.
        if (kOperations.count(op) == 0 && seen.insert(op).second) {
            ADD_FAILURE() << "a line names [" << op << "]: " << it->str();
        }
        // Records the known names too, which the check of the reached paths below looks up.
        seen.insert(op);
    }
    // Catches lines the pattern missed, which the loop can't see: 100 newlines with 99 matches
    // means some line lacks the prefix, for example a message that contains a line break.
    EXPECT_EQ(static_cast<size_t>(std::count(log.begin(), log.end(), '\n')), lines);
    // The faults and the event reached the paths whose helpers log.
    for (const char* op : {"_TcpHandler", "_ParseMdqp", "_CheckLostUdpPktHandler", "_MdHandler"})
        EXPECT_EQ(1u, seen.count(op)) << op << "\n" << log.substr(0, 20000);
}

}  // namespace
