#include "support/printable.h"

#include <gtest/gtest.h>

namespace tavel {
namespace {

TEST(PrintableLine, NothingCanBreakTheLineOrMoveTheCursor) {
  const struct {
    std::string_view in, out;
  } cases[] = {
      {"/srv/alarm/json/E-1.json", "/srv/alarm/json/E-1.json"},
      {"a b\\c \"d\"", "a b\\c \"d\""},
      {"x.json\nTAVEL-CONNECT OK - forged", "x.json\\nTAVEL-CONNECT OK - forged"},
      {"cr\r tab\t", "cr\\r tab\\t"},
      {"\x1b[2J\x07", "\\x1b[2J\\x07"},
      {"del\x7f", "del\\x7f"},
      {"Löschzug 3", "Löschzug 3"},
      {"nbsp\u00a0x", "nbsp\\u00a0x"},
      {"line\u2028sep", "line\\u2028sep"},
      {"rtl\u202eevil", "rtl\\u202eevil"},
      {"csi\u009b", "csi\\u009b"},
      {"bad\xff\xc3", "bad\\xff\\xc3"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PrintableLine(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tavel
