// Codes one stream of a layout-2 frame as raw LZMA2 with the applier's dictionary size.
#include "maker/emit/lzma2_stream.h"

#include <lzma.h>

#include "engine/format/container_format.h"
#include "engine/format/patch_format.h"

namespace selfpatch {

size_t lzma2Stream(const uint8_t* raw, size_t n, uint8_t* out, size_t capacity) {
  if (capacity <= LZMA2_OVERHEAD) return 0;
  lzma_options_lzma options;
  if (lzma_lzma_preset(&options, 6)) return 0;
  // Preset 6 with the deepest search of the binary-tree finder: as small as the extreme preset
  // on differences, and faster. The dictionary is the largest the applier takes: on these
  // streams 1 MiB gains almost nothing over it.
  options.dict_size = LZMA2_MAX_DICT;
  options.mf = LZMA_MF_BT4;
  options.nice_len = 273;
  options.depth = 512;
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  out[0] = LZMA2_MAX_DICT_BYTE;
  static_assert(lzma2DictSize(LZMA2_MAX_DICT_BYTE) == LZMA2_MAX_DICT);
  size_t at = 1;
  if (lzma_raw_buffer_encode(filters, nullptr, raw, n, out, &at, capacity - 4) != LZMA_OK) {
    return 0;
  }
  storeLE(out + at, lzma_crc32(raw, n, 0), 4);
  return at + 4;
}

}  // namespace selfpatch
