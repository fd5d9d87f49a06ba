#include "maker/emit/encoder.h"

#include <algorithm>
#include <vector>

#include "engine/format/patch_format.h"
#include "engine/format/target_model.h"

namespace selfpatch {

namespace {

unsigned narrowest(uint64_t v) {
  if (v < (uint64_t(1) << 8)) return 1;
  if (v < (uint64_t(1) << 16)) return 2;
  if (v < (uint64_t(1) << 32)) return 4;
  return 8;
}

// Width of a two's complement field: -128 still fits one byte, while 128 takes two, since one
// signed byte ends at 127.
unsigned signedNarrowest(int64_t v) {
  if (v >= -0x80 && v < 0x80) return 1;
  if (v >= -0x8000 && v < 0x8000) return 2;
  if (v >= -0x80000000LL && v < 0x80000000LL) return 4;
  return 8;
}

class Emitter {
 public:
  Emitter(ByteSink* sink, EncodeStats* stats) : sink_(sink), stats_(stats) {}

  bool ok() const { return ok_; }

  // The length grows even without a sink, which is what makes measuring work. After the first
  // failed write nothing more reaches the sink and ok() stays false, so callers need to ask only
  // once, at the end.
  void raw(const void* p, size_t n) {
    stats_->length += n;
    if (sink_ != nullptr && ok_) ok_ = sink_->write(p, n);
    if (sink_ != nullptr) hash_.update(p, n);
  }

  // The block names the patch by the digest of everything written before it.
  void extension(const PatchExtension& ext) {
    // Finishing works on a copy, so hash_ itself can go on. While measuring, nothing has been
    // hashed, and only the block's size counts.
    Sha256 sofar = hash_;
    std::vector<uint8_t> b = encodeExtensionBlock(ext.oldFile, ext.newFile, sofar.finish());
    raw(b.data(), b.size());
  }

  void header(uint64_t length, bool diffs) {
    PatchHeader h;
    h.magic = PATCH_MAGIC;
    h.major = 1;
    // Only a patch that needs it is of the version an applier of 1.0.0 refuses.
    h.minor = diffs ? uint8_t(PATCH_VERSION_DIFF >> 8 & 0xFF) : 0;
    // The measuring pass gives 0 as the length and the unsigned difference wraps; those bytes are
    // counted but not written.
    h.lengthWithoutFooter = length - FOOTER_SIZE;
    uint8_t b[HEADER_SIZE];
    encodeHeader(h, b);
    raw(b, sizeof b);
  }

  void check(const CheckRegion& c) {
    uint8_t b[1 + CHECK_OPERANDS_SIZE];
    b[0] = CMD_CHECK;
    storeLE(b + 1, uint64_t(c.offset), 8);
    storeLE(b + 9, uint64_t(c.length), 8);
    std::copy(c.digest.begin(), c.digest.end(), b + 17);
    raw(b, sizeof b);
    ++stats_->commands[CMD_CHECK];
  }

  void resize(int64_t length) {
    uint8_t b[1 + RESIZE_OPERANDS_SIZE];
    b[0] = CMD_RESIZE;
    storeLE(b + 1, uint64_t(length), 8);
    raw(b, sizeof b);
    ++stats_->commands[CMD_RESIZE];
  }

  void move(const MoveCommand& m) {
    uint8_t b[1 + MOVE_OPERANDS_SIZE];
    b[0] = CMD_MOVE;
    storeLE(b + 1, uint64_t(m.source), 8);
    storeLE(b + 9, uint64_t(m.destination), 8);
    storeLE(b + 17, uint64_t(m.length), 8);
    raw(b, sizeof b);
    ++stats_->commands[CMD_MOVE];
    stats_->movedBytes += uint64_t(m.length);
    // Where the applier's copy leaves the target, by the applier's own rule.
    const Command cmd = Command::block(CMD_MOVE, m.source, m.destination, m.length);
    TargetModel model{position_, 0};
    int64_t unused = 0;
    // An empty Move, one onto itself or one the model refuses leaves position_ and known_ as they
    // were, so later Writes are still encoded from the earlier position.
    if (model.step(cmd, &unused) && m.length > 0 && m.source != m.destination) {
      position_ = model.position;
      known_ = true;
    }
  }

  // One Diff of the narrowest form; its differences are NEW's bytes minus OLD's.
  void diff(const MoveCommand& m, ByteView old, ByteView neu) {
    const int64_t distance = m.source - m.destination;
    const unsigned toWidth = narrowest(uint64_t(m.destination));
    const unsigned byWidth = signedNarrowest(distance);
    const uint64_t count = uint64_t(m.length - 1);
    const unsigned lengthWidth = count < 0x100 ? 1 : count < 0x10000 ? 2 : 3;
    uint8_t b[2 + 8 + 8 + 3];
    b[0] = CMD_DIFF;
    b[1] = encodeDiffForm(toWidth, byWidth, lengthWidth);
    size_t n = 2;
    storeLE(b + n, uint64_t(m.destination), toWidth);
    n += toWidth;
    storeLE(b + n, uint64_t(distance), byWidth);
    n += byWidth;
    storeLE(b + n, count, lengthWidth);
    n += lengthWidth;
    raw(b, n);
    if (sink_ == nullptr) {
      stats_->length += uint64_t(m.length);  // measuring: the values do not matter
    } else {
      const uint8_t* to = neu.data + m.destination;
      const uint8_t* from = old.data + m.origin;
      uint8_t d[4096];
      for (int64_t done = 0; done < m.length;) {
        const size_t k = size_t(std::min<int64_t>(m.length - done, int64_t(sizeof d)));
        for (size_t i = 0; i < k; ++i)
          d[i] = uint8_t(to[done + int64_t(i)] - from[done + int64_t(i)]);
        raw(d, k);
        done += int64_t(k);
      }
      // Each byte of the pair is read once here: their pages can go.
      old.done(m.origin, m.length);
      neu.done(m.destination, m.length);
    }
    ++stats_->commands[CMD_DIFF];
    stats_->diffBytes += uint64_t(m.length);
    position_ = m.destination + m.length;
    known_ = true;
  }

  void fill(const LiteralRun& r) {
    uint8_t b[1 + FILL_OPERANDS_SIZE];
    b[0] = CMD_FILL;
    storeLE(b + 1, uint64_t(r.offset), 8);
    storeLE(b + 9, uint64_t(r.length), 8);
    b[17] = r.value;
    raw(b, sizeof b);
    ++stats_->commands[CMD_FILL];
    stats_->filledBytes += uint64_t(r.length);
    position_ = r.offset + r.length;
    known_ = true;
  }

  // One Write of 1 to LITERAL_BUFFER_SIZE bytes, relative to the position when that is at
  // least as narrow as the absolute offset.
  void write(int64_t offset, const uint8_t* data, size_t count) {
    unsigned countWidth = count <= 256 ? 1 : 2;
    unsigned width = narrowest(uint64_t(offset));
    bool relative = false;
    uint64_t field = uint64_t(offset);
    // With the position at 69990, offset 70000 takes four bytes as an absolute field but one as
    // the relative field 10. A tie goes to the relative form. An offset behind the position has to
    // be absolute, as the field is unsigned.
    if (known_ && offset >= position_ && narrowest(uint64_t(offset - position_)) <= width) {
      relative = true;
      field = uint64_t(offset - position_);
      width = narrowest(field);
    }
    uint8_t b[1 + 8 + 2];
    b[0] = encodeWriteOpcode(width, countWidth, relative);
    storeLE(b + 1, field, width);
    // One less than the count is stored, which is why 256 bytes still get a one-byte count. An
    // empty Write cannot be expressed.
    storeLE(b + 1 + width, count - 1, countWidth);
    raw(b, 1 + width + countWidth);
    raw(data, count);
    ++stats_->writes[b[0] - CMD_WRITE_FIRST];
    stats_->literalBytes += count;
    position_ = offset + int64_t(count);
    known_ = true;
  }

  void end() {
    uint8_t b = CMD_END;
    raw(&b, 1);
    ++stats_->commands[CMD_END];
  }

  void footer() {
    uint8_t b[FOOTER_SIZE];
    // The count does not yet include the footer, so its size is added to give the length of the
    // whole patch.
    storeLE(b, stats_->length + FOOTER_SIZE, 8);
    raw(b, sizeof b);
  }

 private:
  ByteSink* sink_;
  EncodeStats* stats_;
  Sha256 hash_;
  bool ok_ = true;
  bool known_ = false;  // after the head Checks the position depends on the target
  int64_t position_ = 0;
};

// Sets a view's sweep mark for as long as it lives, then puts back the one before.
class SweepsAt {
 public:
  SweepsAt(ByteView view, int64_t bytes) : meter_(view.meter) {
    if (meter_ != nullptr) before_ = meter_->sweepAt.exchange(bytes);
  }
  SweepsAt(const SweepsAt&) = delete;
  SweepsAt& operator=(const SweepsAt&) = delete;
  ~SweepsAt() {
    if (meter_ != nullptr) meter_->sweepAt.store(before_);
  }

 private:
  ReadMeter* meter_;
  int64_t before_ = 0;
};

void encodeBody(const Plan& plan, ByteView neu, Emitter* e) {
  for (const CheckRegion& c : plan.checks) e->check(c);
  if (plan.newSize > plan.oldSize) e->resize(plan.newSize);
  for (const MoveCommand& m : plan.moves) {
    if (m.isDiff()) {
      e->diff(m, plan.old, neu);
    } else {
      e->move(m);
    }
  }
  if (plan.newSize < plan.oldSize || plan.parkedBytes > 0) e->resize(plan.newSize);
  int64_t released = 0;
  for (const LiteralRun& r : plan.literals) {
    if (r.fill) {
      e->fill(r);
      continue;
    }
    for (int64_t done = 0; done < r.length;) {
      size_t n = size_t(std::min<int64_t>(r.length - done, int64_t(LITERAL_BUFFER_SIZE)));
      e->write(r.offset + done, neu.data + r.offset + done, n);
      done += int64_t(n);
    }
    if (r.offset + r.length - released >= LITERAL_RELEASE_EVERY) {
      neu.release(released, r.offset + r.length - released);
      released = r.offset + r.length;
    }
  }
  for (const MoveCommand& m : plan.copies) e->move(m);
  e->end();
}

}  // namespace

bool encodePatch(const Plan& plan, ByteView neu, ByteSink* sink, EncodeStats* stats,
                 const PatchExtension* ext) {
  // The header holds the length, so measure first, then write.
  EncodeStats measured;
  Emitter counter(nullptr, &measured);
  counter.header(0, false);
  encodeBody(plan, neu, &counter);
  if (ext) counter.extension(*ext);
  uint64_t length = measured.length + FOOTER_SIZE;
  if (sink == nullptr) {
    *stats = measured;
    stats->length = length;
    return true;
  }

  *stats = EncodeStats();
  // The Diffs read both files in no order, from one thread: sweeping more often costs only
  // its own reads again, and leaves the room to the compressor's workers.
  ByteView old = plan.old;
  SweepsAt oldSweeps(old, ENCODE_SWEEP_BYTES), newSweeps(neu, ENCODE_SWEEP_BYTES);
  Emitter out(sink, stats);
  out.header(length, measured.commands[CMD_DIFF] > 0);
  encodeBody(plan, neu, &out);
  if (ext) out.extension(*ext);
  out.footer();
  return out.ok();
}

}  // namespace selfpatch
