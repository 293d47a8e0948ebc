// The recording header of a channel, from its configuration file as the
// library reads it.
#pragma once

#include <string>

#include "tools/recording/RecordingFile.h"

namespace vexorec {

// Card, channel, fingerprint, the channel's subscription when the file holds
// its [channelN] section, the host and now. False with `error` when the
// library cannot read the file (its start-up says why in the log).
bool HeaderForConfig(const std::string& config, const std::string& tool, HeaderInfo& out, std::string& error);

}  // namespace vexorec
