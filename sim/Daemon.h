// The serving side of a shared card: the segment of one accelerator index,
// the exchange side (universe, snapshot frames), the thread that moves the
// card in time and the thread that serves the hosts' requests. The model
// runs only here, under a lock of this process: no other process can hold
// the card's state. Used by the vexo-card-sim program; the hosting rules
// are in SimControl.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "sim/CardHosting.h"
#include "sim/CardShared.h"

namespace vexosim {

struct DaemonSettings {
    int accelerator_index = 0;
    CardOptions card;
    Universe universe;
    std::string universe_source = "builtin";  // "builtin" or the CSV file's absolute path
    int64_t idle_sleep_us = 100;              // the thread's pause when a step moved nothing
    std::shared_ptr<const QuoteTape> tape;    // quotes to replay in place of made-up ones (QuoteReplay.h)
};

class ServedCard;

class CardDaemon {
  public:
    // Makes the index's segment, replacing a stale one (a daemon that died or
    // hangs, or a segment that does not validate), powers the card on with
    // the settings and starts the thread. Null with `error` set when a live
    // daemon serves the index already or the segment cannot be made.
    static std::unique_ptr<CardDaemon> Start(const DaemonSettings& settings, std::string& error);
    ~CardDaemon();
    CardDaemon(const CardDaemon&) = delete;
    CardDaemon& operator=(const CardDaemon&) = delete;

    // Stops the threads, marks the segment stopping and removes its name
    // (unless a newer daemon has replaced it). Processes attached keep their
    // mapping. Idempotent.
    void Stop();

    const std::string& Segment() const { return m_name; }
    // Whether Stop removed the segment's name (not when a newer daemon took it).
    bool Removed() const { return m_removed; }
    // What replacing took away, for the operator: empty when nothing stood there.
    const std::string& Replaced() const { return m_replaced; }
    uint64_t MessagesSent(int channel) const;
    uint64_t Dropped(int channel) const;
    // Time the card's thread spent in steps that produced messages, and
    // those messages (pushed or lost to a full ring).
    uint64_t WorkNs() const;
    uint64_t WorkMessages() const;
    uint64_t Shortfall(int channel) const;
    // Where quote making or a replay stands (see QuoteGenState).
    QuoteGenState Quotes();

  private:
    CardDaemon(int fd, CardSegment* segment, std::string name);
    void Run(int64_t idle_sleep_us);
    void Serve();
    bool Drain(int index, uint32_t upto, int depth);
    void After(uint64_t after, int depth);

    int m_fd;  // holds an exclusive flock for the daemon's life
    CardSegment* m_segment;
    std::string m_name;
    std::string m_replaced;
    ExchangeFrames m_frames;
    uint32_t m_modelLock = 0;  // this process's threads only
    std::unique_ptr<ServedCard> m_card;
    std::atomic<bool> m_stop{false};
    std::atomic<uint64_t> m_workNs{0};
    std::atomic<uint64_t> m_workMessages{0};
    std::thread m_thread;
    std::thread m_server;
    bool m_stopped = false;
    bool m_removed = false;
};

}  // namespace vexosim
