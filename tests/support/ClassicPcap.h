// A classic pcap writer and reader of the tests' own, independent of libpcap.
#pragma once

#include <string>
#include <vector>

#include "sim/Exchange.h"

namespace vexosim {

bool WriteClassicPcap(const std::string& path, const std::vector<Frame>& frames, std::string& error);
bool ReadClassicPcap(const std::string& path, std::vector<Frame>& frames, std::string& error);

}  // namespace vexosim
