// Quotes replayed by the simulated card in place of the ones it makes up: a
// recorded day, delivered record for record to the channels whose
// subscription word holds the record's row, with the recorded spacing.
// The exchange side of the hosting process holds the tape (the daemon's, for
// a served card); the card's state holds only how far it has got.
#pragma once

#include <cstdint>
#include <vector>

#include "interface/VexoShfeMdStruct.h"
#include "sim/Exchange.h"

namespace vexosim {

struct TapeQuote {
    int64_t at_ns = 0;  // after the first quote of the tape
    VexoShfeMdType record;
};

// How the card replays: from the logical start that follows a reset (the
// bring-up), quote i goes out at start + at_ns / speed, in tape order. A
// speed of 0 sends them as fast as the channels take them: a quote waits
// until every ring it goes to has room, so a subscribed channel that is not
// polled holds the replay up. Paced, a full ring loses the quote there, as a
// card's would (DroppedA2c). A record goes to the row of its feed (its type,
// 0 to 3) and inst_no whose id it carries, or failing that to the first feed
// whose row inst_no carries it; a record whose row holds another instrument
// (or none) is passed over and counted. The record's bytes go out unchanged;
// the feed's packet counter and last-update register move as for a made-up
// quote. A tape played to its end leaves the feeds silent until the next
// reset and start, which play it again from the first quote.
struct QuoteTape {
    std::vector<TapeQuote> quotes;
    double speed = 1;
};

// A universe whose snapshot puts each instrument of the tape at its row
// (feed from the record's type, SHFE 2ps when that is no feed number; row
// inst_no), so that the bring-up loads the contract tables the records were
// made against. Static data (tick, multiple, limits, option fields) comes
// from the instrument of `base` with the same id where there is one; the
// book, prices and volumes from the instrument's first record. Limits are
// widened to hold every price the tape carries for it, and a book that
// would fail the price check is left out of the snapshot.
Universe ReplayUniverse(const QuoteTape& tape, const Universe& base);

}  // namespace vexosim
