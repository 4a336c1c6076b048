// The manual pages the build makes with help2man (cmake/manpage.cmake):
// each renders with man, with its NAME, SYNOPSIS and the options of the
// program's own help.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/text.hpp"
#include "tests/testutil/run.hpp"
#include "tests/testutil/tempdir.hpp"

namespace veskarine {
namespace {

using ::testing::HasSubstr;

struct Page {
  std::string page, program, helpOption, name;
};

// man/pages.txt of the build: "page|program|help option|name" lines.
std::vector<Page> pages() {
  std::vector<Page> out;
  const std::string list = testutil::readFileText(VK_MAN_PAGE_LIST);
  for (std::string_view line : core::split(list, "\n")) {
    const auto f = core::split(line, "|");
    if (f.size() == 4) out.push_back({std::string(f[0]), std::string(f[1]), std::string(f[2]), std::string(f[3])});
  }
  return out;
}

// The first option the help lists: the first word of its first line that
// starts, after blanks, with "-".
std::string firstOption(const std::string& help) {
  for (std::string_view line : core::split(help, "\n")) {
    const std::string_view t = core::trimSpace(line);
    if (line.starts_with(" ") && t.starts_with("-")) return std::string(t.substr(0, t.find_first_of(" ,=")));
  }
  return "";
}

TEST(ManPages, EachRendersWithNameSynopsisAndTheHelpsOptions) {
  const std::vector<Page> all = pages();
  if (all.empty()) GTEST_SKIP() << "no manual pages were made: help2man was not found when the build was configured";
  testutil::TempDir tmp("manpages");
  if (testutil::runProgram(tmp.path(), {"sh", "-c", "command -v man"}).status != 0) {
    GTEST_SKIP() << "man is not installed (Debian package man-db; scripts/install-deps installs it)";
  }
  for (const Page& p : all) {
    SCOPED_TRACE(p.page);
    std::vector<std::string> helpCall = {p.program};  // help2man splits the option at blanks too ("help --all")
    for (std::string_view word : core::split(p.helpOption, " ")) {
      if (!word.empty()) helpCall.emplace_back(word);
    }
    const auto help = testutil::runProgram(tmp.path(), helpCall);
    ASSERT_EQ(help.status, 0) << help.err;
    const std::string option = firstOption(help.out);
    ASSERT_NE(option, "") << help.out;

    // Not a terminal: man prints plain text, no pager.
    const auto shown =
        testutil::runProgram(tmp.path(), {"man", "-l", p.page}, {"MANWIDTH=80", "MANPAGER=cat", "PAGER=cat"});
    ASSERT_EQ(shown.status, 0) << shown.err;
    std::string text;  // without the overstrikes of bold and underlined text, should man leave them
    for (std::size_t i = 0; i < shown.out.size(); ++i) {
      if (i + 1 < shown.out.size() && shown.out[i + 1] == '\b') {
        ++i;
        continue;
      }
      text += shown.out[i];
    }
    const std::string program = p.page.substr(p.page.rfind('/') + 1, p.page.rfind('.') - p.page.rfind('/') - 1);
    EXPECT_THAT(text, HasSubstr("NAME\n       " + program + " - " + p.name + "\n")) << text;
    EXPECT_THAT(text, HasSubstr("\nSYNOPSIS\n       " + program + " ")) << text;
    EXPECT_THAT(text, HasSubstr("\nOPTIONS\n")) << text;
    EXPECT_THAT(text, HasSubstr("\n       " + option)) << text;
  }
}

}  // namespace
}  // namespace veskarine
