#include "engine/patch/patch_reader.h"

#include <algorithm>
#include <cstring>

#include "engine/patch/pe_signature.h"

namespace selfpatch {

LocateStatus locatePatch(std::unique_ptr<File>* patch, PatchLocation* where, PatchHeader* header,
                         PatchContainer* container) {
  *where = PatchLocation{};
  *header = PatchHeader{};
  PatchContainer ignored;
  if (!container) container = &ignored;
  *container = PatchContainer{};
  int64_t size = 0;
  if (!(*patch)->length(&size)) return LocateStatus::READ_FAILED;
  where->fileSize = size;
  // --- signed programs: a certificate table after the patch is set aside, so the patch ends
  // where the table begins (or just before it); from here on `size` is where the patch ends.
  if (!patchEndBeforeSignature(**patch, size, &size)) return LocateStatus::READ_FAILED;
  // --- end of signed programs

  // --- compressed programs: a container ending there holds the patch, read from here on
  // through the view of the raw patch, which ends at its length.
  switch (openPatchContent(patch, container, size)) {
    case ContainerStatus::COMPRESSED:
      size = int64_t(container->rawLength);
      break;
    case ContainerStatus::PLAIN:
      break;
    case ContainerStatus::DAMAGED:
      return LocateStatus::DAMAGED;
    case ContainerStatus::OUT_OF_MEMORY:
      return LocateStatus::OUT_OF_MEMORY;
    default:
      return LocateStatus::READ_FAILED;
  }
  // --- end of compressed programs
  where->end = size;
  File& file = **patch;

  // Operand storage is zero beforehand, so a file shorter than the footer yields a short L.
  uint8_t footer[FOOTER_SIZE] = {};
  size_t got = 0;
  // A compressed program's last frame, which holds the footer, is checked by this first read.
  auto readFailed = [&] {
    return containerDamaged(file) ? LocateStatus::DAMAGED : LocateStatus::READ_FAILED;
  };
  if (!file.readAt(std::max<int64_t>(size - int64_t(FOOTER_SIZE), 0), footer, FOOTER_SIZE, &got)) {
    return readFailed();
  }
  where->length = loadLE(footer, FOOTER_SIZE);
  // Nothing to read: the header stays zero.
  if (where->length > uint64_t(size)) return LocateStatus::LOCATED;

  where->found = true;
  where->start = size - int64_t(where->length);
  where->bodyStart = where->start + int64_t(HEADER_SIZE);
  where->bodyEnd = size - int64_t(FOOTER_SIZE);
  uint8_t bytes[HEADER_SIZE] = {};
  if (!file.readAt(where->start, bytes, HEADER_SIZE, &got)) return readFailed();
  *header = decodeHeader(bytes);
  where->diffs = header->magic == PATCH_MAGIC && versionHasDiff(packedVersion(*header));
  return LocateStatus::LOCATED;
}

bool PatchReader::rewind() { return seekTo(where_.bodyStart); }

bool PatchReader::seekTo(int64_t offset) {
  pos_ = offset;
  status_ = Status::OK;
  return true;
}

bool PatchReader::refill() {
  if (!buffer_) {
    IoFailure failure = IoFailure::NONE;
    buffer_ = allocateBuffer(BUFFER_SIZE, &failure);
    if (!buffer_) {
      status_ = Status::OUT_OF_MEMORY;
      return false;
    }
  }
  size_t want = size_t(std::min<int64_t>(int64_t(BUFFER_SIZE), where_.bodyEnd - pos_)), got = 0;
  buffered_ = 0;
  if (!patch_.readAt(pos_, buffer_.get(), want, &got)) {
    status_ = Status::READ_FAILED;
    return false;
  }
  bufferStart_ = pos_;
  buffered_ = got;
  return true;
}

const uint8_t* PatchReader::view(size_t n) {
  // The body ends where the footer begins, whatever the file holds after it.
  if (pos_ > where_.bodyEnd || int64_t(n) > where_.bodyEnd - pos_) {
    status_ = Status::CUT_SHORT;
    return nullptr;
  }
  if (pos_ < bufferStart_ || pos_ + int64_t(n) > bufferStart_ + int64_t(buffered_)) {
    if (!refill()) return nullptr;
    if (buffered_ < n) {  // the file shrank under us
      status_ = Status::CUT_SHORT;
      return nullptr;
    }
  }
  return buffer_.get() + (pos_ - bufferStart_);
}

bool PatchReader::readExact(uint8_t* buf, size_t n) {
  if (pos_ >= bufferStart_ && pos_ - bufferStart_ <= int64_t(buffered_) &&
      n <= buffered_ - size_t(pos_ - bufferStart_) && int64_t(n) <= where_.bodyEnd - pos_) {
    std::memcpy(buf, buffer_.get() + (pos_ - bufferStart_), n);  // the common case
    pos_ += int64_t(n);
    return true;
  }
  while (n > 0) {
    size_t k = std::min(n, BUFFER_SIZE);
    const uint8_t* p = view(k);
    if (!p) return false;
    std::memcpy(buf, p, k);
    buf += k;
    n -= k;
    pos_ += int64_t(k);
  }
  return true;
}

bool PatchReader::nextOpcode(uint8_t* opcode) {
  const uint8_t* p = view(1);
  if (!p) return false;
  *opcode = *p;
  ++pos_;
  return true;
}

namespace {

void decodeCheck(const uint8_t* b, Command* cmd) {
  cmd->operand[0] = int64_t(loadLE(b, 8));
  cmd->operand[1] = int64_t(loadLE(b + 8, 8) & CHECK_LENGTH_MASK);
  std::memcpy(cmd->digest.data(), b + 16, DIGEST_SIZE);
}

}  // namespace

bool PatchReader::checkOperands(Command* cmd) {
  const uint8_t* b = view(CHECK_OPERANDS_SIZE);
  if (!b) return false;
  decodeCheck(b, cmd);
  pos_ += int64_t(CHECK_OPERANDS_SIZE);
  return true;
}

namespace {

// The same as *cmd = Command{}, field by field: a real patch is millions of commands, and the
// compilers clear the whole struct at once with a string instruction that costs more than
// decoding the command.
void clear(Command* cmd) {
  cmd->operand[0] = cmd->operand[1] = cmd->operand[2] = 0;
  cmd->value = 0;
  cmd->digest = Digest{};
  cmd->form = WriteForm{1, 1, false};
  cmd->writeOffset = 0;
  cmd->count = 0;
  cmd->dataAt = 0;
}

}  // namespace

bool PatchReader::skip(int64_t n, bool read) {
  // Skipping still proves the data is there.
  if (n > where_.bodyEnd - pos_) {
    status_ = Status::CUT_SHORT;
    return false;
  }
  while (read && n > 0) {
    const size_t k = size_t(std::min<int64_t>(n, int64_t(BUFFER_SIZE)));
    if (!view(k)) return false;
    pos_ += int64_t(k);
    n -= int64_t(k);
  }
  pos_ += n;
  return true;
}

const uint8_t* PatchReader::viewAt(int64_t at, size_t n) {
  if (at < where_.bodyStart || n > BUFFER_SIZE) {
    status_ = Status::CUT_SHORT;
    return nullptr;
  }
  const int64_t keep = pos_;
  pos_ = at;
  const uint8_t* p = view(n);
  pos_ = keep;
  return p;
}

bool PatchReader::next(Command* cmd, uint8_t* data) {
  if (!nextHead(cmd)) return false;
  if (!cmd->carriesData()) return true;
  if (data && cmd->isWrite()) return readExact(data, cmd->count);
  return skip(cmd->count, false);
}

bool PatchReader::nextInPlace(Command* cmd, const uint8_t** data, bool readDiffs) {
  *data = nullptr;
  if (!nextHead(cmd)) return false;
  if (cmd->opcode == CMD_DIFF) return skip(cmd->count, readDiffs);
  if (!cmd->isWrite()) return true;
  // A Write's data is at most BUFFER_SIZE bytes: one view holds it all.
  const uint8_t* p = view(cmd->count);
  if (!p) return false;
  *data = p;
  pos_ += cmd->count;
  return true;
}

bool PatchReader::nextBesidesWrites(Command* cmd) {
  // The longest Write head: opcode, an 8-byte offset and a 2-byte count.
  constexpr size_t LONGEST_WRITE = 1 + 8 + 2;
  for (;;) {
    // Inside the buffer and well before the body's end, a Write is passed over without a look
    // through view(): the longest head fits, and a count past the buffer only ends the stretch.
    if (pos_ >= bufferStart_) {
      const uint8_t* b = buffer_.get();
      const int64_t stop =
          std::min(bufferStart_ + int64_t(buffered_), where_.bodyEnd) - int64_t(LONGEST_WRITE);
      int64_t at = pos_;
      while (at < stop && isWriteOpcode(b[at - bufferStart_])) {
        const uint8_t* head = b + (at - bufferStart_);
        const WriteForm form = decodeWriteForm(*head);
        at += 1 + int64_t(form.operandsSize()) + 1 +
              int64_t(loadLE(head + 1 + form.offsetWidth, form.countWidth));
      }
      if (at > pos_) {
        pos_ = at;
        continue;
      }
    }
    // The longest Write head, where the body is that long.
    const size_t avail =
        pos_ < where_.bodyEnd ? size_t(std::min<int64_t>(where_.bodyEnd - pos_, LONGEST_WRITE)) : 1;
    const uint8_t* b = view(avail);
    if (!b) return false;
    if (!isWriteOpcode(*b)) return next(cmd, nullptr);
    const WriteForm form = decodeWriteForm(*b);
    const size_t head = 1 + form.operandsSize();
    if (head > avail) {
      status_ = Status::CUT_SHORT;
      return false;
    }
    const int64_t count = int64_t(loadLE(b + 1 + form.offsetWidth, form.countWidth)) + 1;
    if (count > where_.bodyEnd - pos_ - int64_t(head)) {
      status_ = Status::CUT_SHORT;
      return false;
    }
    pos_ += int64_t(head) + count;
  }
}

bool PatchReader::nextHead(Command* cmd) {
  clear(cmd);
  cmd->at = pos_;
  // Opcode and operands are decoded in place, from one look at the buffer that covers the
  // longest command head (a Check's) where the body is that long.
  constexpr size_t LONGEST_HEAD = 1 + CHECK_OPERANDS_SIZE;
  const size_t avail =
      pos_ < where_.bodyEnd ? size_t(std::min<int64_t>(where_.bodyEnd - pos_, LONGEST_HEAD)) : 1;
  const uint8_t* b = view(avail);
  if (!b) return false;
  cmd->opcode = *b++;
  size_t operands = 0;
  DiffForm diff{1, 1, 1};
  switch (cmd->opcode) {
    case CMD_END:
      break;
    case CMD_CHECK:
      operands = CHECK_OPERANDS_SIZE;
      break;
    case CMD_MOVE:
      operands = MOVE_OPERANDS_SIZE;
      break;
    case CMD_FILL:
      operands = FILL_OPERANDS_SIZE;
      break;
    case CMD_RESIZE:
      operands = RESIZE_OPERANDS_SIZE;
      break;
    case CMD_DIFF:
      // The form byte says how long the rest is; a form of no command is an unknown one.
      if (where_.diffs && avail < 2) {
        status_ = Status::CUT_SHORT;
        return false;
      }
      if (where_.diffs && decodeDiffForm(b[0], &diff)) {
        operands = diff.operandsSize();
        break;
      }
      ++pos_;
      status_ = Status::UNKNOWN_OPCODE;
      return false;
    default:
      if (!cmd->isWrite()) {
        ++pos_;
        status_ = Status::UNKNOWN_OPCODE;
        return false;
      }
      cmd->form = decodeWriteForm(cmd->opcode);
      operands = cmd->form.operandsSize();
  }
  if (1 + operands > avail) {
    status_ = Status::CUT_SHORT;
    return false;
  }
  pos_ += int64_t(1 + operands);
  switch (cmd->opcode) {
    case CMD_END:
      return true;
    case CMD_CHECK:
      decodeCheck(b, cmd);
      return true;
    case CMD_MOVE:
      cmd->operand[0] = int64_t(loadLE(b, 8));
      cmd->operand[1] = int64_t(loadLE(b + 8, 8));
      cmd->operand[2] = int64_t(loadLE(b + 16, 8));
      return true;
    case CMD_FILL:
      cmd->operand[0] = int64_t(loadLE(b, 8));
      cmd->operand[1] = int64_t(loadLE(b + 8, 8));
      cmd->value = b[16];
      return true;
    case CMD_RESIZE:
      cmd->operand[0] = int64_t(loadLE(b, 8));
      return true;
    case CMD_DIFF: {
      // Absolute like a Move's; a source that wraps comes out negative, which the model refuses.
      b += 1;
      const uint64_t to = loadLE(b, diff.destinationWidth);
      b += diff.destinationWidth;
      const int64_t distance = signExtend(loadLE(b, diff.distanceWidth), diff.distanceWidth);
      b += diff.distanceWidth;
      cmd->operand[0] = int64_t(to + uint64_t(distance));
      cmd->operand[1] = int64_t(to);
      cmd->operand[2] = int64_t(loadLE(b, diff.lengthWidth)) + 1;
      cmd->count = uint32_t(cmd->operand[2]);
      cmd->dataAt = pos_;
      return true;
    }
    default:
      break;
  }
  cmd->writeOffset = int64_t(loadLE(b, cmd->form.offsetWidth));
  cmd->count = uint32_t(loadLE(b + cmd->form.offsetWidth, cmd->form.countWidth)) + 1;
  cmd->dataAt = pos_;
  return true;
}

}  // namespace selfpatch
