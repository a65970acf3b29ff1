// SPDX-License-Identifier: LGPL-3.0-or-later
// Throughput of md5_block over a 1 MiB block (the size of a typical chunk of
// a VM image being checked).
#include <benchmark/benchmark.h>

#include <vector>

#include "lib/md5.h"

static void BM_Md5Block1MiB(benchmark::State& state) {
  std::vector<unsigned char> data(1 << 20);
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<unsigned char>(i * 131 + 7);
  char hex[MD5_HEX_LEN];
  for (auto _ : state) {
    md5_block(data.data(), static_cast<int>(data.size()), hex);
    benchmark::DoNotOptimize(hex);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_Md5Block1MiB);
