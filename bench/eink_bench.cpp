// Whole-screen operations of the display layer against a plain memset of the
// same mapped framebuffer memory (600 x 800 x 16 bits on the fake driver).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "display/eink.h"
#include "fake_eink/fake_eink.h"

namespace {

fake_eink::Mapping OpenScreen() {
    fake_eink::Config config;  // 600 x 800 x 16
    config.frames = false;
    fake_eink::reset(config);
    if (eink_init() != 0) {
        fprintf(stderr, "eink_bench: the framebuffer did not open\n");
        exit(1);
    }
    return fake_eink::last_mapping();
}

fake_eink::Mapping screen;

// One pass over the whole screen's memory.
template <typename Pass>
void BM_screen(benchmark::State& state, Pass pass) {
    for (auto _ : state) {
        pass();
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * screen.length);
}

BENCHMARK_CAPTURE(BM_screen, memset, [] { memset(screen.address, 0xFF, screen.length); });
// Reads and writes every byte, as eink_mask does: the ceiling for a pass in place.
BENCHMARK_CAPTURE(BM_screen, memmove_in_place, [] {
    memmove(static_cast<char*>(screen.address) + 64, screen.address, screen.length - 64);
});
BENCHMARK_CAPTURE(BM_screen, eink_set_screen, [] { eink_set_screen(0xFFFF); });
BENCHMARK_CAPTURE(BM_screen, eink_mask, [] { eink_mask(0xFF); });

// Prints as usual and keeps each benchmark's time per iteration.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) m_times[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    void PrintRatio(const std::string& name, const std::string& base) {
        if (m_times.count(name) && m_times.count(base) && m_times[base] > 0)
            printf("%s / %s: %.2f\n", name.c_str(), base.c_str(), m_times[name] / m_times[base]);
    }

  private:
    std::map<std::string, double> m_times;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    screen = OpenScreen();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatio("BM_screen/eink_set_screen", "BM_screen/memset");
    reporter.PrintRatio("BM_screen/eink_mask", "BM_screen/memset");
    reporter.PrintRatio("BM_screen/eink_mask", "BM_screen/memmove_in_place");
    eink_deinit();
    benchmark::Shutdown();
    return 0;
}
