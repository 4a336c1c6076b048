#include "internal/httpfiles/mediatypes.hpp"

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/testutil/tempdir.hpp"

namespace veskarine::httpfiles {
namespace {

TEST(MediaTypes, BuiltInTableExtendedByTheFile) {
  testutil::TempDir tmp("mediatypes-test");
  std::ofstream(tmp / "mime.types") << "# a comment line\n"
                                       "text/plain\t\ttxt text\n"
                                       "application/x-thing\tTHING thg # the rest is a comment: cmt\n"
                                       "  # indented comment  foo\n"
                                       "application/x-lonely\n"
                                       "text/x-css-again css\n"  // never overrides the built-in types
                                       "image/x-first ext\n"
                                       "image/x-second ext\n";  // the first mention wins
  const MediaTypes types(tmp / "mime.types");
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"a/b/page.HTM", "text/html; charset=utf-8"},
      {"style.css", "text/css; charset=utf-8"},
      {"app.js", "text/javascript; charset=utf-8"},
      {"mod.mjs", "text/javascript; charset=utf-8"},
      {"data.json", "application/json"},
      {"icon.svg", "image/svg+xml"},
      {"PIC.PNG", "image/png"},
      {"m.wasm", "application/wasm"},
      {"notes.txt", "text/plain; charset=utf-8"},
      {"notes.text", "text/plain; charset=utf-8"},
      {"x.thing", "application/x-thing"},
      {"x.thg", "application/x-thing"},
      {"x.cmt", "application/octet-stream"},
      {"x.foo", "application/octet-stream"},
      {"x.ext", "image/x-first"},
      // The extension is from the last "." of the final element.
      {"README", "application/octet-stream"},
      {"dir.css/README", "application/octet-stream"},
      {"archive.tar.json", "application/json"},
      {".json", "application/json"},
      {"style.css.", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(types.Of(c.path), c.type);
  }
}

TEST(MediaTypes, WithoutTheFileTheBuiltInTableServes) {
  const MediaTypes types("/nonexistent/mime.types");
  EXPECT_EQ(types.Of("a.webp"), "image/webp");
  EXPECT_EQ(types.Of("a.txt"), "application/octet-stream");
}

}  // namespace
}  // namespace veskarine::httpfiles
