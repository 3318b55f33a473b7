// Times whole in-memory conversions of WebP files stage by stage, with their critical path.
//
//   convert_bench [--runs N] FILE...   wall time, CPU time, per-stage breakdown, critical path
//   convert_bench --to-png IN OUT      one conversion from file to file (for peak memory)
//
// Built against the library with its stage timing compiled in; the stage
// clocks cost a few per cent, so absolute times here run a little above the
// service's.
#include <libdeflate.h>
#include <sys/resource.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "lumaro/convert/convert.h"
#include "lumaro/convert/stage_timing.h"
#include "lumaro/convert/testing/png_inspect.h"

namespace {

using lumaro::Stage;
using lumaro::StageSpan;

std::string readFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

double msOf(int64_t ns) { return static_cast<double>(ns) / 1e6; }

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return sec(usage.ru_utime) + sec(usage.ru_stime);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

const char* stageName(Stage stage) {
  switch (stage) {
    case Stage::decode:
      return "decode";
    case Stage::colourConversion:
      return "colour conversion";
    case Stage::filtering:
      return "filtering";
    case Stage::deflate:
      return "deflate";
    case Stage::bandJoin:
      return "joining: band ends, checksums";
    case Stage::finalJoin:
      return "joining: one PNG";
    case Stage::band:
      return "whole bands";
  }
  return "?";
}

// One timed conversion: its wall clock and the spans the library recorded.
struct Run {
  int64_t startNs = 0;
  int64_t endNs = 0;
  std::vector<StageSpan> spans;

  int64_t totalOf(Stage stage) const {
    int64_t total = 0;
    for (const auto& s : spans) {
      if (s.Kind == stage) total += s.EndNs - s.StartNs;
    }
    return total;
  }
};

// The chain of waits that decides when the PNG is done: the band that
// finished last, back through its wait for a worker and for its rows.
void printCriticalPath(const Run& run) {
  const StageSpan* last = nullptr;
  const StageSpan* join = nullptr;
  int64_t decodeEnd = run.startNs;
  size_t bands = 0;
  for (const auto& s : run.spans) {
    if (s.Kind == Stage::band) {
      ++bands;
      if (!last || s.EndNs > last->EndNs) last = &s;
    }
    if (s.Kind == Stage::finalJoin) join = &s;
    if (s.Kind == Stage::decode) decodeEnd = std::max(decodeEnd, s.EndNs);
  }
  if (!last || !join) return;
  auto at = [&](int64_t ns) { return msOf(ns - run.startNs); };
  std::printf("  critical path (ms from the call; %zu bands):\n", bands);
  std::printf("    %7.1f  decoding ends\n", at(decodeEnd));
  std::printf("    %7.1f  the last band's rows are ready\n", at(last->ReadyNs));
  std::printf("    %7.1f  a worker takes it (waited %.1f)\n", at(last->StartNs),
              msOf(last->StartNs - last->ReadyNs));
  std::printf("    %7.1f  it is filtered and deflated (%.1f)\n", at(last->EndNs),
              msOf(last->EndNs - last->StartNs));
  std::printf("    %7.1f  the bands are joined into one PNG (%.1f)\n", at(join->EndNs),
              msOf(join->EndNs - join->StartNs));
  std::printf("    %7.1f  the call returns\n", at(run.endNs));
}

// The same image data as one stream, single-threaded, for the size that
// splitting into bands costs.
void compareOneStream(const std::string& png) {
  const auto inspected = lumaro::testing::inspectPng(png);
  const std::vector<uint8_t>& data = inspected.ImageData;
  uLongf zlibSize = compressBound(static_cast<uLong>(data.size()));
  std::vector<Bytef> out(zlibSize);
  compress2(out.data(), &zlibSize, data.data(), static_cast<uLong>(data.size()), 6);
  libdeflate_compressor* c = libdeflate_alloc_compressor(6);
  std::vector<char> dout(libdeflate_zlib_compress_bound(c, data.size()));
  const size_t ldSize =
      libdeflate_zlib_compress(c, data.data(), data.size(), dout.data(), dout.size());
  libdeflate_free_compressor(c);
  std::printf("  image data %zu bytes; as one stream: zlib 6 %lu bytes, libdeflate 6 %zu bytes\n",
              data.size(), static_cast<unsigned long>(zlibSize), ldSize);
}

int benchFile(const char* path, int runs) {
  const std::string webp = readFile(path);
  std::vector<Run> timed;
  std::string png;
  const double cpuBefore = cpuSeconds();
  for (int r = 0; r < runs; ++r) {
    (void)lumaro::takeStageSpans();
    Run run;
    run.startNs = lumaro::stageClockNs();
    auto result = lumaro::convertWebpToPng(webp);
    run.endNs = lumaro::stageClockNs();
    run.spans = lumaro::takeStageSpans();
    if (result.Failure) {
      std::printf("%s: conversion failed: %s\n", path, result.Message.c_str());
      return 1;
    }
    png = std::move(result.Png);
    timed.push_back(std::move(run));
  }
  const double cpu = (cpuSeconds() - cpuBefore) / runs;

  std::vector<double> walls;
  for (const auto& run : timed) walls.push_back(msOf(run.endNs - run.startNs));
  const double wall = median(walls);
  std::printf(
      "%s: median %.1f ms, best %.1f ms over %d runs; %.3f CPU s per conversion; PNG %zu bytes\n",
      path, wall, *std::min_element(walls.begin(), walls.end()), runs, cpu, png.size());
  std::printf("  %-30s %10s\n", "stage (median over runs)", "thread ms");
  for (Stage stage : {Stage::decode, Stage::colourConversion, Stage::filtering, Stage::deflate,
                      Stage::bandJoin, Stage::finalJoin, Stage::band}) {
    std::vector<double> totals;
    for (const auto& run : timed) totals.push_back(msOf(run.totalOf(stage)));
    std::printf("  %-30s %10.1f\n", stageName(stage), median(totals));
  }
  std::printf(
      "  (thread ms: summed over every thread; the stages of a band run on the workers\n"
      "   and the caller in parallel, decoding and the final join on the caller alone)\n");
  // The run whose wall time is the median one.
  const auto medianRun = std::find_if(timed.begin(), timed.end(), [&](const Run& run) {
    return msOf(run.endNs - run.startNs) == wall;
  });
  printCriticalPath(*medianRun);
  compareOneStream(png);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--to-png") == 0) {
    lumaro::warmUpWebpDecoder();
    const std::string webp = readFile(argv[2]);
    const auto result = lumaro::convertWebpToPng(webp);
    if (result.Failure) return 1;
    std::ofstream(argv[3], std::ios::binary) << result.Png;
    return 0;
  }
  int runs = 15;
  int first = 1;
  if (argc > 2 && std::strcmp(argv[1], "--runs") == 0) {
    runs = std::max(1, std::atoi(argv[2]));
    first = 3;
  }
  lumaro::warmUpWebpDecoder();
  for (int i = first; i < argc; ++i) {
    if (benchFile(argv[i], runs) != 0) return 1;
  }
  return 0;
}
