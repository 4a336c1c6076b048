// What the build was made from: the version and the commit, for the
// programs' --version and their logs.
//
// The values live in a source the build writes (cmake/buildinfo.cmake) and
// rewrites only when they change, so a new commit recompiles this library
// alone and relinks the programs that link it; nothing else includes them.
#pragma once

#include <string>
#include <string_view>

namespace veskarine::buildinfo {

// The version of this build, e.g. "1.337" (project(VERSION) in CMakeLists.txt).
std::string_view Version();
// The commit the build was made from: 12 hex digits, with "-dirty" when
// tracked files had changes; outside a git checkout the VESKARINE_COMMIT
// given at configure time, else "unknown".
std::string_view Commit();
// "<program> <version> (commit <commit>)", the line --version prints.
std::string VersionLine(std::string_view program);

}  // namespace veskarine::buildinfo
