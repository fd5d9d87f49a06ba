/*
 * Walks a patch command by command without applying it, adds up what the commands carry and the
 * target length they lead to, and turns the result into text or JSON. inspectPatch checks the
 * patch's place, magic and version, then loops over a PatchReader until End, filling the report
 * and handing accepted commands to the sink as it goes. It follows the write position on the way,
 * because a relative Write can be placed only from where the previous one was left. The formatters
 * keep no state and also work on the report of a failed inspection, where fields not reached hold
 * their defaults.
 */
#include "maker/inspect.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <memory>

#include "engine/file.h"
#include "engine/patch_format.h"
#include "engine/patch_reader.h"
#include "maker/compress.h"

namespace selfpatch {

namespace {

// Only the sign bit is set, so a nonzero AND with it means a negative offset; two offsets ORed
// together can be tested at once.
constexpr int64_t TOP_BIT = INT64_MIN;

// Declared apart from its body because GCC refuses the attribute on a definition; with it the
// compiler checks the arguments against the format.
std::string printfString(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string printfString(const char* fmt, ...) {
  // Room for 511 characters and the terminator; vsnprintf cuts off anything longer, so a new
  // format must stay within that.
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

// Gives the "kind" value of the JSON. Whatever is not listed counts as a Write, which relies on
// inspectPatch having stopped at opcodes the reader does not know.
const char* kindName(uint8_t op) {
  switch (op) {
    case CMD_END:
      return "End";
    case CMD_CHECK:
      return "Check";
    case CMD_MOVE:
      return "Move";
    case CMD_FILL:
      return "Fill";
    case CMD_RESIZE:
      return "Resize";
    default:
      return "Write";
  }
}

std::string hex(const Digest& d) {
  std::string s;
  for (uint8_t b : d) s += printfString("%02x", b);
  return s;
}

std::string formName(uint8_t op) {
  WriteForm f = decodeWriteForm(op);
  return printfString("%s, %u-byte offset, %u-byte count", f.relative ? "relative" : "absolute",
                      unsigned(f.offsetWidth), unsigned(f.countWidth));
}

// A failed read of a compressed program's raw patch may be a frame that fails its checks.
std::string readProblem(File& file) {
  return containerDamaged(file) ? containerProblem(ContainerStatus::DAMAGED) : "read failed";
}

}  // namespace

bool inspectPatch(const char* path, const CommandSink& each, InspectReport* r) {
  *r = InspectReport();
  std::unique_ptr<File> file = openFile(path, "rb");
  if (!file) {
    r->problem = "cannot open the file";
    return false;
  }
  // A compressed program is inspected through the raw patch its container holds.
  ContainerStatus packed = openPatchContent(&file, &r->container);
  // Both statuses go on with `file`, which may by now be a different object than the one opened;
  // all later reads go through it.
  if (packed != ContainerStatus::PLAIN && packed != ContainerStatus::COMPRESSED) {
    r->problem = containerProblem(packed);
    return false;
  }
  PatchLocation where;
  PatchHeader header;
  if (!locatePatch(*file, &where, &header)) {
    r->problem = readProblem(*file);
    return false;
  }
  // Stored before the checks below, so that a refused file still reports its size and the patch
  // length its footer gives.
  r->fileSize = where.fileSize;
  r->patchLength = where.length;
  if (!where.found || where.length < MIN_PATCH_LENGTH || header.magic != PATCH_MAGIC) {
    r->problem = where.found ? "not a patch: no patch header where the footer points"
                             : "not a patch: the footer points outside the file";
    return false;
  }
  r->patchStart = where.start;
  // Filled in before the version is judged, so the report names the version even when it is not
  // supported.
  r->major = header.major;
  r->minor = header.minor;
  r->revision = header.revision;
  if (packedVersion(header) > PATCH_VERSION_MAX) {
    r->problem = printfString("unsupported version %u.%u.%u", unsigned(header.major),
                              unsigned(header.minor), unsigned(header.revision));
    return false;
  }

  PatchReader reader(*file, where);
  if (!reader.rewind()) {
    r->problem = readProblem(*file);
    return false;
  }
  // `head` lasts until the first command that is not a Check. While `known` is false a relative
  // Write cannot be resolved and is reported by its bare offset. `length` starts at 0 because the
  // old file's length is not known here, so it is a lower bound until a Resize.
  bool head = true, known = false;
  int64_t position = 0, length = 0;
  // Always returns false, so that a caller can record the problem and leave in one statement.
  auto damaged = [&](int64_t at, const std::string& why) {
    r->problem = "damaged patch: " + why;
    r->problemAt = at;
    return false;
  };
  for (;;) {
    Command cmd;
    if (!reader.next(&cmd, nullptr)) {
      // cmd.at is used even though next() failed: it places the damage. At or past bodyEnd no
      // command was left to read; before it, one began but did not fit.
      switch (reader.status()) {
        case PatchReader::Status::UNKNOWN_OPCODE:
          return damaged(cmd.at, printfString("unknown command %02X", unsigned(cmd.opcode)));
        case PatchReader::Status::READ_FAILED:
          r->problem = readProblem(*file);
          return false;
        default:
          return damaged(cmd.at, cmd.at >= where.bodyEnd ? "the body ends before End"
                                                         : "the command is cut short");
      }
    }
    InspectedCommand ic;
    ic.at = cmd.at;
    ic.opcode = cmd.opcode;
    // Handled before the switch, whose default would take End for a Write and index `writes` with
    // it.
    if (cmd.opcode == CMD_END) {
      ++r->kinds[CMD_END];
      if (each) each(ic);
      break;
    }
    // A Check after this point is still counted and passed on, but no longer listed among the head
    // checks.
    if (cmd.opcode != CMD_CHECK) head = false;
    switch (cmd.opcode) {
      case CMD_CHECK:
        if (cmd.a & TOP_BIT) return damaged(cmd.at, "Check offset out of range");
        ic.a = cmd.a;
        ic.b = cmd.b;
        if (head) {
          r->headChecks.push_back(ic);
          r->headDigests.push_back(cmd.digest);
        }
        break;
      case CMD_MOVE:
        if ((cmd.a | cmd.b) & TOP_BIT) return damaged(cmd.at, "Move offset out of range");
        ic.a = cmd.a;
        ic.b = cmd.b;
        ic.c = cmd.c;
        // A Move of no bytes, or onto its own source, changes neither position nor length.
        if (cmd.c > 0 && cmd.a != cmd.b) {
          r->movedBytes += uint64_t(cmd.c);
          length = std::max(length, cmd.b + cmd.c);
          // Moving down, the last byte written is the end of the destination. Moving up, the
          // position matches a copy made in chunks from the end, whose last piece lies at the
          // destination's start: for 2.5 chunks, (c - 1) / CHUNK_SIZE is 2, leaving b plus half a
          // chunk. The -1 makes an exact 2 chunks leave one whole chunk, not zero.
          position = cmd.a > cmd.b ? cmd.b + cmd.c
                                   : cmd.b + (cmd.c - CHUNK_SIZE * ((cmd.c - 1) / CHUNK_SIZE));
          known = true;
        }
        break;
      case CMD_FILL:
        if (cmd.a & TOP_BIT) return damaged(cmd.at, "Fill offset out of range");
        ic.a = cmd.a;
        ic.b = cmd.b;
        ic.value = cmd.value;
        // Set even for an empty Fill: one at 100 with length 0 leaves the position at 100 but does
        // not extend the target.
        position = cmd.a;
        if (cmd.b > 0) {
          r->filledBytes += uint64_t(cmd.b);
          position += cmd.b;
          length = std::max(length, position);
        }
        known = true;
        break;
      case CMD_RESIZE:
        if (cmd.a & TOP_BIT) return damaged(cmd.at, "Resize length out of range");
        ic.a = cmd.a;
        // Assigned, not maximised, since a Resize may shrink the target. A later command can raise
        // it again: after Resize 100, 20 bytes written at 90 give 110. The position stays where it
        // was.
        length = cmd.a;
        r->targetLengthExact = true;
        break;
      default: {  // Write
        int64_t at = cmd.writeOffset;
        if (cmd.form.relative) {
          if (known) {
            // With position 50, offset -8 and count 4, the Write lands at 42 and leaves the
            // position at 46.
            at = position + cmd.writeOffset;
            if (at < 0) return damaged(cmd.at, "relative Write before byte 0");
          } else {
            ic.positionKnown = false;
          }
        } else if (at < 0) {
          return damaged(cmd.at, "Write offset out of range");
        }
        ic.a = at;
        ic.b = cmd.count;
        ++r->writes[cmd.opcode - CMD_WRITE_FIRST];
        r->literalBytes += cmd.count;
        // Without a known place the Write adds to the byte totals only; its end cannot be compared
        // with `length`.
        if (ic.positionKnown) {
          position = at + cmd.count;
          length = std::max(length, position);
        }
        break;
      }
    }
    // Reached only by commands that passed their range checks, so a damaged one is neither counted
    // nor handed to the sink. Writes were counted by form above.
    if (cmd.opcode <= CMD_RESIZE) ++r->kinds[cmd.opcode];
    if (each) each(ic);
  }
  // Set only once End is reached; a body that breaks off earlier leaves the report's length at 0.
  r->targetLength = length;
  // A compressed program: the frames past End must hold too.
  if (!checkUnreadFrames(*file)) {
    r->problem = readProblem(*file);
    return false;
  }
  return true;
}

// Does not print `problem`; a caller with a failed report has to show it separately.
std::string formatReport(const char* path, const InspectReport& r) {
  std::string s;
  s += printfString("patch: %s\n", path);
  s += formatContainer(r.container);
  s += printfString("version: %u.%u.%u\n", unsigned(r.major), unsigned(r.minor),
                    unsigned(r.revision));
  s += printfString("patch length: %" PRIu64 " bytes\n", r.patchLength);
  // Compression is tested first, because the start then counts in the raw patch and says nothing
  // about a program image before it.
  s += printfString("patch starts at: %" PRId64 "%s\n", r.patchStart,
                    r.container.compressed ? " (of the raw patch)"
                    : r.patchStart == 0    ? " (raw patch)"
                                           : " (after the program image)");
  s += printfString("head checks: %zu\n", r.headChecks.size());
  // headChecks and headDigests are filled in pairs, so one index serves both.
  for (size_t i = 0; i < r.headChecks.size(); ++i) {
    s += printfString("  offset %" PRId64 ", length %" PRId64 ", sha256 %s\n", r.headChecks[i].a,
                      r.headChecks[i].b, hex(r.headDigests[i]).c_str());
  }
  uint64_t writes = 0;
  for (uint64_t w : r.writes) writes += w;
  s += printfString("commands: Check %" PRIu64 ", Move %" PRIu64 ", Fill %" PRIu64
                    ", Resize %" PRIu64 ", Write %" PRIu64 ", End %" PRIu64 "\n",
                    r.kinds[CMD_CHECK], r.kinds[CMD_MOVE], r.kinds[CMD_FILL], r.kinds[CMD_RESIZE],
                    writes, r.kinds[CMD_END]);
  for (int i = 0; i < 16; ++i) {
    if (r.writes[i] == 0) continue;
    s += printfString("  Write 0x%02X (%s): %" PRIu64 "\n", unsigned(CMD_WRITE_FIRST + i),
                      formName(uint8_t(CMD_WRITE_FIRST + i)).c_str(), r.writes[i]);
  }
  s += printfString("literal bytes: %" PRIu64 "\nmoved bytes: %" PRIu64 "\nfilled bytes: %" PRIu64
                    "\n",
                    r.literalBytes, r.movedBytes, r.filledBytes);
  s += printfString("target length after the patch: %s%" PRId64 "\n",
                    r.targetLengthExact ? "" : "at least ", r.targetLength);
  return s;
}

std::string formatCommand(const InspectedCommand& c) {
  std::string s = printfString("@%" PRId64 " ", c.at);
  switch (c.opcode) {
    case CMD_END:
      return s + "End\n";
    case CMD_CHECK:
      return s + printfString("Check %" PRId64 " +%" PRId64 "\n", c.a, c.b);
    case CMD_MOVE:
      return s +
             printfString("Move %" PRId64 " -> %" PRId64 " length %" PRId64 "\n", c.a, c.b, c.c);
    case CMD_FILL:
      return s + printfString("Fill %" PRId64 " length %" PRId64 " value 0x%02X\n", c.a, c.b,
                              unsigned(c.value));
    case CMD_RESIZE:
      return s + printfString("Resize %" PRId64 "\n", c.a);
    default:
      if (c.positionKnown) {
        return s + printfString("Write 0x%02X at %" PRId64 " count %" PRId64 "\n",
                                unsigned(c.opcode), c.a, c.b);
      }
      // Here `a` is an offset and may be negative, which prints as "+ -8".
      return s + printfString("Write 0x%02X at (position after the head checks) + %" PRId64
                              " count %" PRId64 "\n",
                              unsigned(c.opcode), c.a, c.b);
  }
}

namespace {

std::string jsonString(const char* text) {
  std::string s = "\"";
  for (const char* p = text; *p; ++p) {
    // Where char is signed, a byte such as 0xC3 would be negative and be taken for a control
    // character below.
    unsigned char ch = static_cast<unsigned char>(*p);
    if (ch == '"' || ch == '\\') {
      s += '\\';
      s += char(ch);
    } else if (ch < 0x20) {
      s += printfString("\\u%04x", ch);
    } else {
      s += char(ch);
    }
  }
  return s + "\"";
}

}  // namespace

// With openList the object is left open inside "list": the caller adds the commands with commas
// between them, then closes the array and the object.
std::string formatReportJson(const char* path, const InspectReport& r, bool openList) {
  std::string s = "{";
  s += "\"file\":" + jsonString(path);
  s += printfString(",\"valid\":%s", r.problem.empty() ? "true" : "false");
  s += formatContainerJson(r.container);
  if (!r.problem.empty()) {
    s += ",\"problem\":" + jsonString(r.problem.c_str());
    // -1 means the problem has no single place, and the key is then left out.
    if (r.problemAt >= 0) s += printfString(",\"problem_offset\":%" PRId64, r.problemAt);
  }
  s += printfString(",\"version\":\"%u.%u.%u\"", unsigned(r.major), unsigned(r.minor),
                    unsigned(r.revision));
  s += printfString(",\"patch_length\":%" PRIu64 ",\"patch_start\":%" PRId64, r.patchLength,
                    r.patchStart);
  s += ",\"head_checks\":[";
  for (size_t i = 0; i < r.headChecks.size(); ++i) {
    s += printfString("%s{\"offset\":%" PRId64 ",\"length\":%" PRId64 ",\"sha256\":\"%s\"}",
                      i ? "," : "", r.headChecks[i].a, r.headChecks[i].b,
                      hex(r.headDigests[i]).c_str());
  }
  s += printfString("],\"commands\":{\"check\":%" PRIu64 ",\"move\":%" PRIu64 ",\"fill\":%" PRIu64
                    ",\"resize\":%" PRIu64 ",\"end\":%" PRIu64 "}",
                    r.kinds[CMD_CHECK], r.kinds[CMD_MOVE], r.kinds[CMD_FILL], r.kinds[CMD_RESIZE],
                    r.kinds[CMD_END]);
  s += ",\"writes\":{";
  // The index cannot decide the comma as it does for the head checks, because unused forms are
  // skipped: the first one printed may be form 3.
  bool first = true;
  for (int i = 0; i < 16; ++i) {
    if (r.writes[i] == 0) continue;
    s += printfString("%s\"0x%02X\":%" PRIu64, first ? "" : ",", unsigned(CMD_WRITE_FIRST + i),
                      r.writes[i]);
    first = false;
  }
  s += printfString("},\"literal_bytes\":%" PRIu64 ",\"moved_bytes\":%" PRIu64
                    ",\"filled_bytes\":%" PRIu64,
                    r.literalBytes, r.movedBytes, r.filledBytes);
  s += printfString(",\"target_length\":%" PRId64 ",\"target_length_exact\":%s", r.targetLength,
                    r.targetLengthExact ? "true" : "false");
  if (openList) return s + ",\"list\":[";
  return s + "}\n";
}

// Returns one bare object, without comma or newline, so that it can be an element of the list
// formatReportJson opens.
std::string formatCommandJson(const InspectedCommand& c) {
  std::string s = printfString("{\"at\":%" PRId64 ",\"kind\":\"%s\"", c.at, kindName(c.opcode));
  switch (c.opcode) {
    case CMD_END:
      break;
    case CMD_CHECK:
      s += printfString(",\"offset\":%" PRId64 ",\"length\":%" PRId64, c.a, c.b);
      break;
    case CMD_MOVE:
      s += printfString(",\"source\":%" PRId64 ",\"destination\":%" PRId64 ",\"length\":%" PRId64,
                        c.a, c.b, c.c);
      break;
    case CMD_FILL:
      s += printfString(",\"offset\":%" PRId64 ",\"length\":%" PRId64 ",\"value\":%u", c.a, c.b,
                        unsigned(c.value));
      break;
    case CMD_RESIZE:
      s += printfString(",\"length\":%" PRId64, c.a);
      break;
    default:
      // All Writes share one kind, so the opcode tells the form, and the key itself tells whether
      // `a` is a resolved position or only an offset.
      s += printfString(",\"opcode\":%u,\"%s\":%" PRId64 ",\"count\":%" PRId64, unsigned(c.opcode),
                        c.positionKnown ? "position" : "relative_offset", c.a, c.b);
  }
  return s + "}";
}

}  // namespace selfpatch
