#include "maker/emit/appliers.h"

#include <unistd.h>

#include <fstream>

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

}  // namespace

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
