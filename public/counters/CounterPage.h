// The counters page of one API object (common/ChannelCounters.h): created in
// a directory at VexoStart, its name removed at VexoStop, unmapped when the
// object starts again or is destroyed. And the readers' side, for tools.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/ChannelCounters.h"
#include "include/ProcessStart.h"

class CCounterPage {
  public:
    CCounterPage();
    ~CCounterPage();
    CCounterPage(const CCounterPage&) = delete;
    CCounterPage& operator=(const CCounterPage&) = delete;

    // On the thread that starts the object. Replaces the page of an earlier
    // start. The page is a new file of this process in `dir`: a link, FIFO or
    // another process's page at the name is never opened (the name is varied
    // instead). False with `error` set when no page could be made; the
    // counters then go to a record of the object's own, as with Disable.
    bool Create(const std::string& dir, int32_t card, int32_t channel, uint32_t mode, std::string& error);
    // No page: the counters go to the object's own record.
    void Disable();
    // Removes the page's name, from any thread; the mapping stays for the writer.
    void Unlink();
    // The page's file, empty when there is none.
    std::string Path() const;

    // The receive thread's view: never null.
    vexo::ChannelCounters& Counters() { return *m_counters; }

  private:
    void Release();  // unmap and unlink; the writer's thread only

    vexo::ChannelCounters m_private{};
    vexo::ChannelCounters* m_counters;
    void* m_map;
    mutable std::mutex m_nameMutex;  // m_path, between Create/Release and Unlink
    std::string m_path;
};

namespace vexo {

// What a tool reads of one page.
struct CounterPageView {
    std::string path;
    bool live = false;  // its process runs (same pid and start time); else stale
    int32_t card = -1;
    int32_t channel = -1;
    int32_t pid = 0;
    uint32_t mode = 0;
    int64_t created_wall_ns = 0;
    uint32_t state = 0;
    uint32_t step = 0;
    uint64_t quotes_received = 0;
    uint64_t quotes_delivered = 0;
    uint64_t drops_queue_full = 0;
    uint64_t drops_no_record = 0;
    uint64_t drops_short = 0;
    uint64_t last_quote_wall_ns = 0;
    uint64_t events[kEventKinds] = {};
    uint64_t reinits = 0;
    uint64_t last_reinit_start_wall_ns = 0;
    uint64_t last_reinit_duration_ns = 0;
};

// Every page of card `card` in `dir` (every card when card < 0), in name
// order. A file that is not a regular file, is a link, is too short, or
// has no valid header is passed over. Opened read-only, without following a
// link or blocking on a FIFO.
std::vector<CounterPageView> ReadCounterPages(const std::string& dir, int32_t card);
// One page by its path; false when it is not a valid page.
bool ReadCounterPage(const std::string& path, CounterPageView& view);

const char* ChannelStateName(uint32_t state);
const char* BringUpStepName(uint32_t step);
const char* EventKindName(uint32_t kind);

}  // namespace vexo
