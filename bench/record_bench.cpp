// Recording: what a receive thread pays per quote to hand it to the recorder
// (Recorder::Push: stamp, copy into the ring) beside the floor of the same
// stamp and copy into a plain array; and how many frames a second the
// writer takes to the file, uncompressed and through zstd. The file goes to
// a temporary directory under /tmp, removed afterwards.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tools/recording/Recorder.h"
#include "tools/recording/RecordingFile.h"

namespace {

class ScratchDir {
  public:
    ScratchDir() {
        char name[] = "/tmp/vexo_record_bench_XXXXXX";
        if (mkdtemp(name) != nullptr) m_path = name;
    }
    ~ScratchDir() {
        if (m_path.empty()) return;
        unlink((m_path + "/bench.vxr").c_str());
        rmdir(m_path.c_str());
    }
    std::string File() const { return m_path + "/bench.vxr"; }

  private:
    std::string m_path;
};

VexoShfeMdType Sample() {
    VexoShfeMdType q;
    std::memset(&q, 0, sizeof q);
    std::memcpy(q.inst_id, "cu2601", 6);
    q.last_px = 7818000;
    q.bid1_px = 7817000;
    q.ask1_px = 7819000;
    q.volume = 196365;
    return q;
}

vexorec::HeaderInfo Header() {
    vexorec::HeaderInfo h;
    h.text = {"tool=record_bench"};
    return h;
}

// The floor: the stamp and the copy a recorder cannot avoid.
void BM_Floor_StampAndCopy(benchmark::State& state) {
    const size_t slots = size_t{1} << 18;
    std::unique_ptr<vexorec::Frame[]> ring(new vexorec::Frame[slots]);
    VexoShfeMdType q = Sample();
    uint64_t i = 0;
    for (auto _ : state) {
        ++q.change_no;
        vexorec::Frame& f = ring[i++ & (slots - 1)];
        timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        f.recv_wall_ns = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
        f.record = q;
        benchmark::DoNotOptimize(f);
    }
    state.SetItemsProcessed(state.iterations());
}

// Push into a ring with room, the writer thread held off while it is timed
// (it empties the ring, untimed, every 65536 pushes): the receive thread's
// cost of a recorded quote, raw (0) or zstd level 3 (the same: the thread
// compresses, not the push).
void BM_RecorderPush(benchmark::State& state) {
    ScratchDir dir;
    vexorec::Recorder recorder;
    std::string error;
    const uint64_t ring = uint64_t{1} << 16;
    recorder.HoldWriterForTest(true);
    if (!recorder.Start(dir.File(), Header(), static_cast<int>(state.range(0)), ring, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    VexoShfeMdType q = Sample();
    uint64_t pushed = 0;
    for (auto _ : state) {
        ++q.change_no;
        recorder.Push(q);
        if (++pushed % ring == 0) {
            state.PauseTiming();
            recorder.HoldWriterForTest(false);
            while (recorder.Recorded() < pushed) usleep(100);
            recorder.HoldWriterForTest(true);
            state.ResumeTiming();
        }
    }
    recorder.HoldWriterForTest(false);
    recorder.Stop(error);
    state.SetItemsProcessed(state.iterations());
    state.counters["lost"] = static_cast<double>(recorder.Dropped());
}

// The writer: frames a second into the file, in batches as the recorder's
// thread hands them over, raw (0) or zstd at the level given.
void BM_WriterFrames(benchmark::State& state) {
    ScratchDir dir;
    vexorec::Writer writer;
    std::string error;
    if (!writer.Open(dir.File(), Header(), static_cast<int>(state.range(0)), error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    std::vector<vexorec::Frame> batch(4096);
    // 300 instruments, each a random walk of its price, volumes and book:
    // closer to a feed than one record repeated (which compresses to nothing).
    constexpr int kInstruments = 300;
    std::vector<VexoShfeMdType> book(kInstruments, Sample());
    for (int i = 0; i < kInstruments; ++i) {
        snprintf(book[i].inst_id, sizeof book[i].inst_id, "%c%c26%02d", 'a' + i % 26, 'a' + i / 26, i % 12);
        book[i].inst_no = static_cast<uint32_t>(i * 3);
    }
    uint64_t rng = 88172645463325252ull;
    const auto next = [&rng] {
        rng ^= rng << 13;
        rng ^= rng >> 7;
        rng ^= rng << 17;
        return rng;
    };
    int64_t t = 1777000000000000000LL;
    for (auto _ : state) {
        for (vexorec::Frame& f : batch) {
            const uint64_t r = next();
            VexoShfeMdType& q = book[r % kInstruments];
            ++q.change_no;
            q.last_px += static_cast<int32_t>((r >> 8) % 5) * 10 - 20;
            q.volume += static_cast<uint32_t>((r >> 16) % 50);
            q.turnover += static_cast<int64_t>(q.last_px) * ((r >> 16) % 50);
            q.bid1_px = q.last_px - 10;
            q.ask1_px = q.last_px + 10;
            q.bid1_vol = static_cast<uint32_t>((r >> 24) % 300);
            q.ask1_vol = static_cast<uint32_t>((r >> 32) % 300);
            q.update_milli_sec = static_cast<uint16_t>((t / 1000000) % 1000);
            f.recv_wall_ns = t += static_cast<int64_t>((r >> 40) % 1000000);
            f.record = q;
        }
        if (!writer.Write(batch.data(), batch.size(), error)) {
            state.SkipWithError(error.c_str());
            break;
        }
    }
    writer.Finish(0, 0, error);
    state.SetItemsProcessed(state.iterations() * batch.size());
    state.counters["bytes_per_frame"] =
        static_cast<double>(writer.BytesOnDisk()) / static_cast<double>(state.iterations() * batch.size());
}

BENCHMARK(BM_Floor_StampAndCopy);
BENCHMARK(BM_RecorderPush)->Arg(0)->Arg(3);
BENCHMARK(BM_WriterFrames)->Arg(0)->Arg(1)->Arg(3);

}  // namespace

BENCHMARK_MAIN();
