#include "maker/emit/appliers.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>

#include "app/applier_mark.h"
#include "engine/format/patch_format.h"
#include "engine/io/env.h"
#include "engine/io/file.h"
#include "engine/patch/patch_reader.h"

namespace selfpatch {

namespace {

std::string dirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool isFile(const std::string& path) { return access(path.c_str(), R_OK) == 0; }

// The source directory of the CMake build tree at buildDir, as its cache records it; empty
// when buildDir is not one.
std::string sourceDirOf(const std::string& buildDir) {
  std::ifstream cache(buildDir + "/CMakeCache.txt");
  const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
  for (std::string line; std::getline(cache, line);) {
    if (line.compare(0, key.size(), key) == 0) return line.substr(key.size());
  }
  return "";
}

// The mark's first word, put together here (app/applier_mark.h says why).
std::string markWord() { return APPLIER_MARK_LEAD + std::string(SELFPATCH_APPLIER_MARK_TAIL); }

// The longest stretch a mark takes: its word, VERSION "/" PLATFORM and the zero byte.
size_t markSpan() { return markWord().size() + APPLIER_MARK_MAX_DETAIL + 1; }

// No applier comes near this; a larger file is not read whole to look for a mark.
constexpr int64_t MAX_APPLIER_LENGTH = 64 << 20;

// VERSION "/" PLATFORM ended by a zero byte, at p, of at most n bytes.
bool parseDetail(const uint8_t* p, size_t n, ApplierMark* mark) {
  const uint8_t* limit = p + std::min<size_t>(n, APPLIER_MARK_MAX_DETAIL + 1);
  const uint8_t* end = std::find(p, limit, 0);
  if (end == limit) return false;
  const std::string detail(p, end);
  const size_t slash = detail.find('/');
  if (slash == 0 || slash == std::string::npos || slash + 1 == detail.size()) return false;
  for (size_t i = 0; i < detail.size(); ++i) {
    const char c = detail[i];
    const bool ok = i < slash ? (c >= '0' && c <= '9') || c == '.'
                              : i == slash || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  mark->version = detail.substr(0, slash);
  mark->platform = detail.substr(slash + 1);
  return true;
}

}  // namespace

bool findApplierMark(const uint8_t* data, size_t n, ApplierMark* mark) {
  const std::string word = markWord();
  const uint8_t* end = data + n;
  for (const uint8_t* p = data;; ++p) {
    p = std::search(p, end, word.begin(), word.end());
    if (p == end) return false;
    const uint8_t* detail = p + word.size();
    if (parseDetail(detail, size_t(end - detail), mark)) return true;
  }
}

bool findApplierMarkIn(File& file, int64_t end, ApplierMark* mark) {
  // Pieces that overlap by a mark's span, so that a mark across two of them is seen whole.
  const size_t span = markSpan(), piece = 1 << 20;
  std::vector<uint8_t> buf(piece + span);
  for (int64_t at = 0; at < end; at += int64_t(piece)) {
    const size_t want = size_t(std::min<int64_t>(end - at, int64_t(buf.size())));
    size_t got = 0;
    if (!file.readAt(at, buf.data(), want, &got)) return false;
    if (findApplierMark(buf.data(), got, mark)) return true;
    if (got < want) return false;
  }
  return false;
}

bool loadApplier(const std::string& path, std::vector<uint8_t>* bytes, ApplierMark* mark,
                 std::string* error) {
  SystemError unused;
  std::unique_ptr<File> file = platformEnv().open(path.c_str(), "rb", &unused);
  int64_t length = 0;
  if (!file) {
    *error = path + ": cannot open the applier: " + std::strerror(errno);
    return false;
  }
  if (!file->length(&length)) {
    *error = path + ": cannot read the applier";
    return false;
  }
  // The bytes first: the patch locator may put a view of a compressed patch in the file's place.
  if (length <= MAX_APPLIER_LENGTH) {
    bytes->resize(size_t(length));
    size_t got = 0;
    if (!file->readAt(0, bytes->data(), bytes->size(), &got) || got != bytes->size()) {
      *error = path + ": cannot read the applier";
      return false;
    }
  }
  PatchLocation where;
  PatchHeader header;
  PatchContainer container;
  const LocateStatus located = locatePatch(&file, &where, &header, &container);
  const bool patched = located == LocateStatus::DAMAGED ||
                       (located == LocateStatus::LOCATED && where.found &&
                        where.length >= MIN_PATCH_LENGTH && header.magic == PATCH_MAGIC);
  if (patched) {
    *error = path +
             " already carries a patch: name the applier alone (selfpatch, selfpatch.exe), not a "
             "patch program";
    return false;
  }
  if (located != LocateStatus::LOCATED) {
    *error = path + ": cannot read the applier";
    return false;
  }
  if (length > MAX_APPLIER_LENGTH || !findApplierMark(bytes->data(), bytes->size(), mark)) {
    *error = path +
             " is not a selfpatch applier (it carries no applier mark): name selfpatch or "
             "selfpatch.exe as built from this project";
    return false;
  }
  return true;
}

const char* markPlatform(ApplierPlatform platform) {
  return platform == ApplierPlatform::WINDOWS ? "windows" : "linux";
}

const char* platformName(ApplierPlatform platform) {
  return platform == ApplierPlatform::WINDOWS ? "Windows" : "Linux";
}

ApplierSearch findApplier(ApplierPlatform platform, const std::string& selfPath) {
  const bool windows = platform == ApplierPlatform::WINDOWS;
  const std::string name = windows ? "selfpatch.exe" : "selfpatch";
  ApplierSearch s;
  std::string here = selfPath.empty() ? "." : dirOf(selfPath);
  s.tried.push_back(here + "/" + name);
  // The build tree puts patchmaker in maker/ below its top, beside the native applier's folder.
  std::string buildDir = dirOf(here);
  std::string source = sourceDirOf(buildDir);
  if (!source.empty()) {
    s.tried.push_back(windows ? source + "/build-win32/" + name : buildDir + "/" + name);
  }
  for (const std::string& path : s.tried) {
    if (isFile(path)) {
      s.found = path;
      break;
    }
  }
  return s;
}

std::string applierMissingMessage(ApplierPlatform platform, const ApplierSearch& search) {
  std::string places;
  for (size_t i = 0; i < search.tried.size(); ++i) {
    places += (i == 0 ? "" : i + 1 == search.tried.size() ? " and " : ", ") + search.tried[i];
  }
  std::string how = platform == ApplierPlatform::WINDOWS
                        ? "scripts/test-win32.sh builds it as build-win32/selfpatch.exe (see "
                          "docs/windows.md); or make a Linux patch program with --for linux"
                        : "building the project makes it as build/selfpatch";
  return std::string("no ") + platformName(platform) + " applier found (looked for " + places +
         "): " + how + ", name an applier with --applier, or write the patch alone with --raw";
}

}  // namespace selfpatch
