#include "internal/buildinfo/buildinfo.hpp"

namespace veskarine::buildinfo {

std::string VersionLine(std::string_view program) {
  std::string line(program);
  line += ' ';
  line += Version();
  line += " (commit ";
  line += Commit();
  line += ')';
  return line;
}

}  // namespace veskarine::buildinfo
