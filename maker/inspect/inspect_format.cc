#include "maker/inspect/inspect_format.h"

#include <cinttypes>
#include <cstdio>

#include "engine/format/patch_format.h"
#include "maker/printf_string.h"

namespace selfpatch {

namespace {

// An opcode without a case here is named "Write", because Writes take up a run of opcodes rather
// than one. A new kind of command therefore needs its own case here and in both command
// formatters, or it will be listed as a Write.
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
    case CMD_DIFF:
      return "Diff";
    default:
      return "Write";
  }
}

// Gives two lowercase digits for each byte, keeping the leading zero: 0x0a becomes "0a". The
// result holds nothing that JSON would need escaped, so callers put it between quotes as it is.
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

std::string jsonString(const char* text) {
  std::string s = "\"";
  for (const char* p = text; *p; ++p) {
    // Where char is signed, a byte such as 0xC3 would be negative, pass the test for values below
    // 0x20 and be escaped as a control character. The cast keeps it at 195.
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

// "signature: ..." lines of a patch program, signed or not.
std::string formatSignature(const SignatureInfo& info) {
  if (!info.present) return "signature: none\n";
  return printfString("signature: Authenticode, certificate table of %" PRId64 " bytes at %" PRId64
                      " (not checked here: osslsigncode verify does)\n",
                      info.tableSize, info.tableOffset) +
         "signed by: " +
         (info.signer.empty() ? "(no signer certificate in the table)" : info.signer) + "\n";
}

// The member `"signature":{...}`.
std::string formatSignatureJson(const SignatureInfo& info) {
  // "signed" tells only that a certificate table is present, not that the signature holds. This
  // fragment has no leading comma, so the caller writes one.
  if (!info.present) return "\"signature\":{\"signed\":false}";
  return printfString("\"signature\":{\"signed\":true,\"table_offset\":%" PRId64
                      ",\"table_size\":%" PRId64 ",\"signer\":",
                      info.tableOffset, info.tableSize) +
         (info.signer.empty() ? "null" : jsonString(info.signer.c_str())) + "}";
}

// The lines of a file the extension block describes: its length and pieces, and the digests of
// its first and last piece, or of every piece.
std::string formatPieces(const char* name, const FilePieces& f, bool all) {
  const size_t n = f.digests.size();
  std::string s = printfString("%s: %" PRId64 " bytes, %zu piece%s of %" PRId64 " bytes\n", name,
                               f.length, n, n == 1 ? "" : "s", f.pieceSize);
  // Appends straight to s, so the order of the calls is the order of the lines.
  auto piece = [&](size_t i) {
    s += printfString("  piece %zu at %" PRId64 ", %" PRId64 " bytes: sha256 %s\n", i,
                      f.pieceStart(i), f.pieceLength(i), hex(f.digests[i]).c_str());
  };
  // With no pieces the loop prints nothing, and one or two pieces are printed in full. The other
  // branch thus has at least three, which keeps n - 2 positive and the first and last piece
  // distinct: five pieces give piece 0, "3 more between" and piece 4.
  if (all || n <= 2) {
    for (size_t i = 0; i < n; ++i) piece(i);
  } else {
    piece(0);
    s += printfString("  (%zu more between; --pieces lists every piece)\n", n - 2);
    piece(n - 1);
  }
  return s;
}

std::string formatBlock(const InspectReport& r, bool allPieces) {
  if (!r.hasBlock) {
    return "extension block: none (the file is checked by the head checks only, and a stopped "
           "run cannot be finished; patchmaker adopt adds the block)\n";
  }
  const ExtensionBlock& b = r.block;
  return printfString("extension block: %" PRId64 " bytes at offset %" PRId64
                      " (the old and the new file checked whole; a stopped run is finished by a "
                      "rerun)\n",
                      b.length, b.start) +
         formatPieces("old file", b.oldFile, allPieces) +
         formatPieces("new file", b.newFile, allPieces) + "patch digest: sha256 " +
         hex(b.patchDigest) + "\n";
}

std::string formatPiecesJson(const FilePieces& f, bool all) {
  const size_t n = f.digests.size();
  std::string s =
      printfString("{\"length\":%" PRId64 ",\"piece_size\":%" PRId64 ",\"piece_count\":%zu",
                   f.length, f.pieceSize, n);
  // The whole concatenation after the colon belongs to the second branch, so digests is indexed
  // only when it has an entry; n - 1 would wrap around for n = 0. Both members are written either
  // way, as null for a file without pieces, and are equal when there is just one.
  s += n == 0 ? ",\"first_sha256\":null,\"last_sha256\":null"
              : ",\"first_sha256\":\"" + hex(f.digests[0]) + "\",\"last_sha256\":\"" +
                    hex(f.digests[n - 1]) + "\"";
  if (all) {
    s += ",\"pieces\":[";
    // The comma goes before each digest but the first, which also makes an empty list come out as
    // a valid "[]".
    for (size_t i = 0; i < n; ++i) s += (i ? ",\"" : "\"") + hex(f.digests[i]) + "\"";
    s += "]";
  }
  return s + "}";
}

std::string formatBlockJson(const InspectReport& r, bool allPieces) {
  // Both results begin with a comma and so must follow another member. The key is present even
  // without a block, with null as its value.
  if (!r.hasBlock) return ",\"extension\":null";
  const ExtensionBlock& b = r.block;
  return printfString(",\"extension\":{\"offset\":%" PRId64 ",\"length\":%" PRId64, b.start,
                      b.length) +
         ",\"old_file\":" + formatPiecesJson(b.oldFile, allPieces) +
         ",\"new_file\":" + formatPiecesJson(b.newFile, allPieces) + ",\"patch_sha256\":\"" +
         hex(b.patchDigest) + "\"}";
}

}  // namespace

// A negative problemAt means that no offset is known. Zero is a real offset and is printed as "at
// offset 0".
std::string formatProblem(const InspectReport& r) {
  if (r.problemAt < 0) return r.problem;
  return r.problem + printfString(" at offset %" PRId64, r.problemAt);
}

std::string formatContainer(const PatchContainer& c) {
  if (!c.compressed) return "kind: plain (uncompressed)\n";
  char b[512];
  std::snprintf(b, sizeof b,
                "kind: compressed (%s, %" PRIu64 " frames of at most %" PRIu64
                " bytes)\n"
                "compressed length: %" PRIu64 " bytes from offset %" PRId64
                "%s\n"
                "raw patch length: %" PRIu64 " bytes\n",
                c.layout == 2 ? "streams apart, each zstd or LZMA2" : "zstd, one stream", c.frames,
                c.frameSize, c.containerLength(), c.start,
                c.start == 0 ? "" : " (after the program image)", c.rawLength);
  return b;
}

// A plain patch gets "kind" alone, so a script has to look at it before reading the lengths. The
// layout is given here as its number, where the text form puts it in words.
std::string formatContainerJson(const PatchContainer& c) {
  if (!c.compressed) return ",\"kind\":\"plain\"";
  char b[512];
  std::snprintf(b, sizeof b,
                ",\"kind\":\"compressed\",\"compressed_length\":%" PRIu64 ",\"raw_length\":%" PRIu64
                ",\"container_start\":%" PRId64 ",\"frames\":%" PRIu64 ",\"frame_size\":%" PRIu64
                ",\"layout\":%d",
                c.containerLength(), c.rawLength, c.start, c.frames, c.frameSize, c.layout);
  return b;
}

std::string formatReport(const char* path, const InspectReport& r, bool allPieces) {
  std::string s;
  s += printfString("patch: %s\n", path);
  s += formatContainer(r.container);
  s += printfString("version: %u.%u.%u\n", unsigned(r.major), unsigned(r.minor),
                    unsigned(r.revision));
  s += printfString("patch length: %" PRIu64 " bytes\n", r.patchLength);
  // The test for compression comes first because the start is then labelled as a position in the
  // raw patch, not in the file. Only for an uncompressed file does zero mean that no program
  // stands in front.
  s += printfString("patch starts at: %" PRId64 "%s\n", r.patchStart,
                    r.container.compressed ? " (of the raw patch)"
                    : r.patchStart == 0    ? " (raw patch)"
                                           : " (after the program image)");
  if (r.imageLength > 0) {
    s += r.applier.version.empty()
             ? std::string("applier: unknown (no selfpatch applier mark in the program image)\n")
             : printfString("applier: selfpatch %s for %s\n", r.applier.version.c_str(),
                            r.applier.platform.c_str());
  }
  // An uncompressed raw patch without a certificate table gets no signature line at all. A
  // program, or a compressed file, gets "signature: none" when it has no table.
  if (r.patchStart > 0 || r.container.compressed || r.signature.present) {
    s += formatSignature(r.signature);
  }
  s += printfString("head checks: %zu\n", r.headChecks.size());
  // headChecks and headDigests are parallel arrays: entry i of one belongs to entry i of the
  // other, so both need the same length.
  for (size_t i = 0; i < r.headChecks.size(); ++i) {
    s += printfString("  offset %" PRId64 ", length %" PRId64 ", sha256 %s\n", r.headChecks[i].a,
                      r.headChecks[i].b, hex(r.headDigests[i]).c_str());
  }
  uint64_t writes = 0;
  for (uint64_t w : r.writes) writes += w;
  // Diff only where a patch holds one: the line of a 1.0.0 patch stays as it was.
  const std::string diffs =
      r.kinds[CMD_DIFF] > 0 ? printfString(", Diff %" PRIu64, r.kinds[CMD_DIFF]) : std::string();
  // diffs brings its own leading comma, so it fits between Move and Fill, and leaves no gap when
  // it is empty.
  s += printfString("commands: Check %" PRIu64 ", Move %" PRIu64 "%s, Fill %" PRIu64
                    ", Resize %" PRIu64 ", Write %" PRIu64 ", End %" PRIu64 "\n",
                    r.kinds[CMD_CHECK], r.kinds[CMD_MOVE], diffs.c_str(), r.kinds[CMD_FILL],
                    r.kinds[CMD_RESIZE], writes, r.kinds[CMD_END]);
  // Index i stands for opcode CMD_WRITE_FIRST + i. Forms that the patch does not use are left out.
  for (int i = 0; i < 16; ++i) {
    if (r.writes[i] == 0) continue;
    s += printfString("  Write 0x%02X (%s): %" PRIu64 "\n", unsigned(CMD_WRITE_FIRST + i),
                      formName(uint8_t(CMD_WRITE_FIRST + i)).c_str(), r.writes[i]);
  }
  s += printfString("literal bytes: %" PRIu64 "\nmoved bytes: %" PRIu64 "\nfilled bytes: %" PRIu64
                    "\n",
                    r.literalBytes, r.movedBytes, r.filledBytes);
  if (r.kinds[CMD_DIFF] > 0)
    s += printfString("bytes copied with differences: %" PRIu64 "\n", r.diffBytes);
  s += printfString("target length after the patch: %s%" PRId64 "\n",
                    r.targetLengthExact ? "" : "at least ", r.targetLength);
  return s + formatBlock(r, allPieces);
}

// The meaning of a, b and c depends on the opcode. Move and Diff hold source, destination and
// length; Check and Fill hold offset and length; Resize uses only a, the new length; a Write holds
// its place and its count.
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
    case CMD_DIFF:
      return s +
             printfString("Diff %" PRId64 " -> %" PRId64 " length %" PRId64 "\n", c.a, c.b, c.c);
    default:
      // Without a known position, c.a counts from wherever the head checks end. Printing it like a
      // target offset would mislead, so the line spells out the sum.
      if (c.positionKnown) {
        return s + printfString("Write 0x%02X at %" PRId64 " count %" PRId64 "\n",
                                unsigned(c.opcode), c.a, c.b);
      }
      return s + printfString("Write 0x%02X at (position after the head checks) + %" PRId64
                              " count %" PRId64 "\n",
                              unsigned(c.opcode), c.a, c.b);
  }
}

std::string formatReportJson(const char* path, const InspectReport& r, bool openList,
                             bool allPieces) {
  std::string s = "{";
  s += "\"file\":" + jsonString(path);
  // This object is closed whatever openList says. A caller must therefore not add commands or a
  // closing "]}" to the report of a patch with a problem.
  if (!r.problem.empty()) {
    return s + ",\"valid\":false,\"problem\":" + jsonString(formatProblem(r).c_str()) + "}\n";
  }
  s += ",\"valid\":true";
  s += formatContainerJson(r.container);
  s += printfString(",\"version\":\"%u.%u.%u\"", unsigned(r.major), unsigned(r.minor),
                    unsigned(r.revision));
  s += printfString(",\"patch_length\":%" PRIu64 ",\"patch_start\":%" PRId64, r.patchLength,
                    r.patchStart);
  // Unlike the text report, this does not ask whether there is a program image: the key is written
  // for raw patches too, with null when no applier version is known.
  s +=
      ",\"applier\":" + (r.applier.version.empty()
                             ? std::string("null")
                             : "{\"version\":" + jsonString(r.applier.version.c_str()) +
                                   ",\"platform\":" + jsonString(r.applier.platform.c_str()) + "}");
  s += "," + formatSignatureJson(r.signature);
  s += ",\"head_checks\":[";
  for (size_t i = 0; i < r.headChecks.size(); ++i) {
    s += printfString("%s{\"offset\":%" PRId64 ",\"length\":%" PRId64 ",\"sha256\":\"%s\"}",
                      i ? "," : "", r.headChecks[i].a, r.headChecks[i].b,
                      hex(r.headDigests[i]).c_str());
  }
  // The leading "]" closes head_checks. "diff" is written even when it is zero, where the text
  // leaves it out, and the Writes follow in an object of their own.
  s += printfString("],\"commands\":{\"check\":%" PRIu64 ",\"move\":%" PRIu64 ",\"diff\":%" PRIu64
                    ",\"fill\":%" PRIu64 ",\"resize\":%" PRIu64 ",\"end\":%" PRIu64 "}",
                    r.kinds[CMD_CHECK], r.kinds[CMD_MOVE], r.kinds[CMD_DIFF], r.kinds[CMD_FILL],
                    r.kinds[CMD_RESIZE], r.kinds[CMD_END]);
  s += ",\"writes\":{";
  // A flag is needed because unused forms are skipped, so i == 0 does not mark the first member.
  // With counts only at 2 and 5, the comma goes before the entry for 5 alone.
  bool first = true;
  for (int i = 0; i < 16; ++i) {
    if (r.writes[i] == 0) continue;
    s += printfString("%s\"0x%02X\":%" PRIu64, first ? "" : ",", unsigned(CMD_WRITE_FIRST + i),
                      r.writes[i]);
    first = false;
  }
  s += printfString("},\"literal_bytes\":%" PRIu64 ",\"moved_bytes\":%" PRIu64
                    ",\"filled_bytes\":%" PRIu64 ",\"diff_bytes\":%" PRIu64,
                    r.literalBytes, r.movedBytes, r.filledBytes, r.diffBytes);
  s += printfString(",\"target_length\":%" PRId64 ",\"target_length_exact\":%s", r.targetLength,
                    r.targetLengthExact ? "true" : "false");
  s += formatBlockJson(r, allPieces);
  // The list has to be the last member, since the caller's commands and closing brackets follow
  // directly.
  if (openList) return s + ",\"list\":[";
  return s + "}\n";
}

// Returns one complete object without a comma or newline; the caller separates them.
std::string formatCommandJson(const InspectedCommand& c) {
  std::string s = printfString("{\"at\":%" PRId64 ",\"kind\":\"%s\"", c.at, kindName(c.opcode));
  switch (c.opcode) {
    case CMD_END:
      break;
    case CMD_CHECK:
      s += printfString(",\"offset\":%" PRId64 ",\"length\":%" PRId64, c.a, c.b);
      break;
    case CMD_MOVE:
    case CMD_DIFF:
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
      // The name of the member tells how to read the number: "position" is a place in the target,
      // "relative_offset" counts from the end of the head checks. The opcode is decimal here but
      // hexadecimal in the keys of "writes", so 0x12 there would be 18 here.
      s += printfString(",\"opcode\":%u,\"%s\":%" PRId64 ",\"count\":%" PRId64, unsigned(c.opcode),
                        c.positionKnown ? "position" : "relative_offset", c.a, c.b);
  }
  return s + "}";
}

}  // namespace selfpatch
