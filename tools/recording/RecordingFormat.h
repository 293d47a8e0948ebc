// The recording file: what one channel received, with the host's receive
// time of each record. Written by vexo-md-dump --record, read by
// vexo-card-sim --replay-quotes and by the Python package (python/vexo).
// All integers little-endian; the layout is the same on every host.
//
//   header  kFixedHeaderBytes of the fixed part below, then text_bytes of
//           UTF-8 "key=value" lines, then zeros up to header_bytes (a
//           multiple of 8)
//   frames  frame_bytes each: int64 receive time (ns since the epoch, the
//           host's CLOCK_REALTIME when the receive call returned the
//           record), then the 176-byte quote record as the card wrote it
//   end     one frame whose time is kEndTime and whose record part is an
//           EndRecord; a file without it was cut (a crash, SIGKILL, a full
//           disk) and holds every whole frame before the cut
//
// The whole byte stream may instead be one zstd stream (the file then starts
// with the zstd magic); the writer flushes it at least once a second, so a
// cut stream loses at most the last second.
//
// A reader refuses a format_version it does not know; a new field goes to
// the text lines or to the reserved bytes, and a change of layout takes a
// new version.
#pragma once

#include <cstddef>
#include <cstdint>

#include "interface/VexoShfeMdStruct.h"

namespace vexorec {

constexpr char kMagic[8] = {'V', 'E', 'X', 'O', 'R', 'E', 'C', '\0'};
constexpr uint32_t kFormatVersion = 1;
constexpr size_t kFixedHeaderBytes = 128;
constexpr int64_t kEndTime = -1;
constexpr char kEndMagic[8] = {'V', 'E', 'X', 'O', 'E', 'N', 'D', '\0'};
constexpr uint8_t kZstdMagic[4] = {0x28, 0xB5, 0x2F, 0xFD};

// Header flag bits.
constexpr uint32_t kFlagSubscriptionKnown = 1u;  // the configuration file held the channel's [channelN]
constexpr uint32_t kFlagOptionsRecv = 2u;        // ... with options = recv

#pragma pack(push, 1)
// The fixed part of the header. Written by the recorder, little-endian.
struct FixedHeader {
    char magic[8];                // kMagic
    uint32_t format_version;      // kFormatVersion
    uint32_t header_bytes;        // fixed part + text + padding; frames start here
    uint32_t frame_bytes;         // sizeof(Frame)
    uint32_t record_bytes;        // sizeof(VexoShfeMdType)
    int32_t card;                 // accelerator index (device = xilinx<card>:<channel>)
    int32_t channel;              // channel id
    uint32_t config_fingerprint;  // the configuration file's fingerprint, as the library computes it
    uint32_t flags;               // kFlag*
    int64_t start_wall_ns;        // when recording started, ns since the epoch
    char host[64];                // host name, NUL-padded
    uint32_t text_bytes;          // length of the text lines after this part
    uint8_t reserved[12];         // zero
};
static_assert(sizeof(FixedHeader) == kFixedHeaderBytes, "fixed header is 128 bytes");
static_assert(offsetof(FixedHeader, format_version) == 8, "layout");
static_assert(offsetof(FixedHeader, header_bytes) == 12, "layout");
static_assert(offsetof(FixedHeader, frame_bytes) == 16, "layout");
static_assert(offsetof(FixedHeader, record_bytes) == 20, "layout");
static_assert(offsetof(FixedHeader, card) == 24, "layout");
static_assert(offsetof(FixedHeader, channel) == 28, "layout");
static_assert(offsetof(FixedHeader, config_fingerprint) == 32, "layout");
static_assert(offsetof(FixedHeader, flags) == 36, "layout");
static_assert(offsetof(FixedHeader, start_wall_ns) == 40, "layout");
static_assert(offsetof(FixedHeader, host) == 48, "layout");
static_assert(offsetof(FixedHeader, text_bytes) == 112, "layout");

// One received record. Written by the recorder, little-endian.
struct Frame {
    int64_t recv_wall_ns;
    VexoShfeMdType record;
};
static_assert(sizeof(Frame) == 184, "a frame is 184 bytes");
static_assert(offsetof(Frame, record) == 8, "layout");

// The record part of the end frame. Written by the recorder at a clean close.
struct EndRecord {
    char magic[8];        // kEndMagic
    uint64_t frames;      // frames written before this one
    uint64_t dropped;     // records lost to a full recording ring
    int64_t end_wall_ns;  // when recording stopped
    uint8_t reserved[sizeof(VexoShfeMdType) - 32];
};
static_assert(sizeof(EndRecord) == sizeof(VexoShfeMdType), "the end record fills a record");
#pragma pack(pop)

}  // namespace vexorec
