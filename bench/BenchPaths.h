// Our code's paths side by side in one benchmark process (for the programs that link
// Google Benchmark; bench/BenchSupport.h has the rest).
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>

#include "cpu/CpuFeatures.h"

namespace velmora::bench {

// Our code's paths in one process. "ours" rows run on what the process chose at start
// (the processor's AES and vector instructions where it has them, unless VELMORA_CPU=
// portable); the "ours-table", "ours-scalar" and "ours-portable" rows run on the portable
// code, as a processor without those instructions would. Each benchmark sets its path
// when it starts, so the random interleaving of the runs does not mix them.
inline uint32_t ChosenFeatures() {
    static const uint32_t chosen = velmora::cpu::Enabled();
    return chosen;
}

template <void (*Benchmark)(::benchmark::State&)>
void OnChosenPath(::benchmark::State& state) {
    velmora::cpu::Restrict(ChosenFeatures());
    Benchmark(state);
}

template <void (*Benchmark)(::benchmark::State&)>
void OnPortablePath(::benchmark::State& state) {
    velmora::cpu::Restrict(0);
    Benchmark(state);
    velmora::cpu::Restrict(ChosenFeatures());
}

}  // namespace velmora::bench
