#include "engine/patch_reader.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "engine/pe_signature.h"

namespace selfpatch {

bool locatePatch(File& patch, PatchLocation* where, PatchHeader* header) {
  *where = PatchLocation{};
  *header = PatchHeader{};
  int64_t size = 0;
  if (!patch.seekEnd(&size)) return false;
  where->fileSize = size;
  // --- signed programs: a certificate table after the patch is set aside, so the patch ends
  // where the table begins (or just before it); from here on `size` is where the patch ends.
  if (!patchEndBeforeSignature(patch, size, &size)) return false;
  where->end = size;
  // --- end of signed programs

  // Operand storage is zero beforehand, so a file shorter than the footer yields a short L.
  uint8_t footer[FOOTER_SIZE] = {};
  size_t got = 0;
  if (size >= int64_t(FOOTER_SIZE)) {
    if (!patch.seek(size - int64_t(FOOTER_SIZE))) return false;
  } else if (!patch.seek(0)) {
    return false;
  }
  if (!patch.read(footer, FOOTER_SIZE, &got)) return false;
  where->length = loadLE(footer, FOOTER_SIZE);
  if (where->length > uint64_t(size)) return true;  // nothing to read: the header stays zero

  where->found = true;
  where->start = size - int64_t(where->length);
  where->bodyStart = where->start + int64_t(HEADER_SIZE);
  where->bodyEnd = size - int64_t(FOOTER_SIZE);
  uint8_t bytes[HEADER_SIZE] = {};
  if (!patch.seek(where->start) || !patch.read(bytes, HEADER_SIZE, &got)) return false;
  *header = decodeHeader(bytes);
  return true;
}

bool PatchReader::rewind() { return seekTo(where_.bodyStart); }

bool PatchReader::seekTo(int64_t offset) {
  pos_ = offset;
  status_ = Status::OK;
  return true;
}

bool PatchReader::refill() {
  if (!buffer_) {
    buffer_.reset(new (std::nothrow) uint8_t[BUFFER_SIZE]);
    if (!buffer_) {
      status_ = Status::READ_FAILED;
      return false;
    }
  }
  size_t want = size_t(std::min<int64_t>(int64_t(BUFFER_SIZE), where_.bodyEnd - pos_)), got = 0;
  buffered_ = 0;
  if (!patch_.seek(pos_) || !patch_.read(buffer_.get(), want, &got)) {
    status_ = Status::READ_FAILED;
    return false;
  }
  if (got == 0) {  // the file shrank under us
    status_ = Status::CUT_SHORT;
    return false;
  }
  bufferStart_ = pos_;
  buffered_ = got;
  return true;
}

bool PatchReader::readExact(void* buf, size_t n) {
  // The body ends where the footer begins, whatever the file holds after it.
  if (pos_ > where_.bodyEnd || int64_t(n) > where_.bodyEnd - pos_) {
    status_ = Status::CUT_SHORT;
    return false;
  }
  uint8_t* out = static_cast<uint8_t*>(buf);
  while (n > 0) {
    if (pos_ < bufferStart_ || pos_ >= bufferStart_ + int64_t(buffered_)) {
      if (!refill()) return false;
    }
    size_t at = size_t(pos_ - bufferStart_);
    size_t k = std::min(n, buffered_ - at);
    std::memcpy(out, buffer_.get() + at, k);
    out += k;
    n -= k;
    pos_ += int64_t(k);
  }
  return true;
}

bool PatchReader::nextOpcode(uint8_t* opcode) { return readExact(opcode, 1); }

bool PatchReader::checkOperands(Command* cmd) {
  uint8_t b[CHECK_OPERANDS_SIZE];
  if (!readExact(b, sizeof b)) return false;
  cmd->a = int64_t(loadLE(b, 8));
  cmd->b = int64_t(loadLE(b + 8, 8) & CHECK_LENGTH_MASK);
  std::memcpy(cmd->digest.data(), b + 16, DIGEST_SIZE);
  return true;
}

bool PatchReader::next(Command* cmd, uint8_t* data) {
  *cmd = Command{};
  cmd->at = pos_;
  if (!nextOpcode(&cmd->opcode)) return false;
  uint8_t b[MOVE_OPERANDS_SIZE];
  switch (cmd->opcode) {
    case CMD_END:
      return true;
    case CMD_CHECK:
      return checkOperands(cmd);
    case CMD_MOVE:
      if (!readExact(b, MOVE_OPERANDS_SIZE)) return false;
      cmd->a = int64_t(loadLE(b, 8));
      cmd->b = int64_t(loadLE(b + 8, 8));
      cmd->c = int64_t(loadLE(b + 16, 8));
      return true;
    case CMD_FILL:
      if (!readExact(b, FILL_OPERANDS_SIZE)) return false;
      cmd->a = int64_t(loadLE(b, 8));
      cmd->b = int64_t(loadLE(b + 8, 8));
      cmd->value = b[16];
      return true;
    case CMD_RESIZE:
      if (!readExact(b, RESIZE_OPERANDS_SIZE)) return false;
      cmd->a = int64_t(loadLE(b, 8));
      return true;
    default:
      break;
  }
  if (!cmd->isWrite()) {
    status_ = Status::UNKNOWN_OPCODE;
    return false;
  }
  cmd->form = decodeWriteForm(cmd->opcode);
  if (!readExact(b, cmd->form.operandsSize())) return false;
  cmd->writeOffset = int64_t(loadLE(b, cmd->form.offsetWidth));
  cmd->count = uint32_t(loadLE(b + cmd->form.offsetWidth, cmd->form.countWidth)) + 1;
  cmd->dataAt = pos_;
  if (data) return readExact(data, cmd->count);
  // Skipping still proves the data is there.
  if (int64_t(cmd->count) > where_.bodyEnd - pos_) {
    status_ = Status::CUT_SHORT;
    return false;
  }
  pos_ += cmd->count;
  return true;
}

}  // namespace selfpatch
