// Writes the streams a compressed program codes apart (commands, literals, differences, and
// what lies outside the body) of a raw patch to four files, each stream whole across frames, so
// that what each stream is made of can be measured with other coders and larger windows
// (bench/stream_gap.sh).
//
// usage: split_streams RAW_PATCH OUT_PREFIX [FRAME_BYTES]
// writes OUT_PREFIX.commands, .literals, .differences, .outside and prints their sizes.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine/format/container_format.h"
#include "maker/emit/stream_split.h"

namespace {

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s RAW_PATCH OUT_PREFIX [FRAME_BYTES]\n", argv[0]);
    return 2;
  }
  // The frame the maker cuts by default: the split follows the commands across frames either
  // way, so the streams barely depend on it.
  const size_t frame = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 3670016;
  FilePtr in(std::fopen(argv[1], "rb"));
  if (!in || frame == 0) {
    std::perror(argv[1]);
    return 1;
  }
  const char* names[selfpatch::STREAM_COUNT] = {"commands", "literals", "differences", "outside"};
  FilePtr out[selfpatch::STREAM_COUNT];
  for (size_t i = 0; i < selfpatch::STREAM_COUNT; ++i) {
    const std::string path = std::string(argv[2]) + "." + names[i];
    out[i].reset(std::fopen(path.c_str(), "wb"));
    if (!out[i]) {
      std::perror(path.c_str());
      return 1;
    }
  }
  selfpatch::StreamSplitter splitter;
  selfpatch::FrameStreams streams;
  std::vector<uint8_t> raw(frame);
  uint64_t sizes[selfpatch::STREAM_COUNT] = {};
  for (size_t n; (n = std::fread(raw.data(), 1, frame, in.get())) > 0;) {
    splitter.split(raw.data(), n, &streams);
    for (size_t i = 0; i < selfpatch::STREAM_COUNT; ++i) {
      const std::vector<uint8_t>& b = streams.bytes[i];
      if (!b.empty() && std::fwrite(b.data(), 1, b.size(), out[i].get()) != b.size()) {
        std::perror("write");
        return 1;
      }
      sizes[i] += b.size();
    }
  }
  for (size_t i = 0; i < selfpatch::STREAM_COUNT; ++i) {
    std::printf("%s %llu\n", names[i], static_cast<unsigned long long>(sizes[i]));
  }
  return 0;
}
