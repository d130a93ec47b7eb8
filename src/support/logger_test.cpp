#include "support/logger.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace tavel {
namespace {

std::string Text(std::string_view in) {
  std::string out;
  AppendLogText(out, in);
  return out;
}

TEST(LogText, QuotesOnlyWhenNeeded) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "back\\slash"},
      {"tab\there", "\"tab\\there\""},
      {"bell\a\v\f\r\n", "\"bell\\a\\v\\f\\r\\n\""},
      {"ctl\x01", "\"ctl\\x01\""},
      {"del\x7F", "del\x7F"},
      {"del\x7F ", "\"del\\x7f \""},
      {"Löschzug", "Löschzug"},
      {"nbsp\u00A0x", "\"nbsp\\u00a0x\""},
      {"zwsp\u200B", "\"zwsp\\u200b\""},
      {"bad\xFF", "\"bad\\xff\""},
      {"/srv/alarm/json", "/srv/alarm/json"},
  };
  for (const auto& c : cases) EXPECT_EQ(Text(c.in), c.out) << c.in;
}

TEST(LogRecord, FieldsInOrderWithRepeatedKeys) {
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  const auto t = Logger::Clock::from_time_t(1741940813) + std::chrono::microseconds(589999);
  EXPECT_EQ(Logger::Format(t, LogLevel::kInfo, "File watcher started",
                           {{"dir", "/srv/alarm/json"}, {"dir", "/srv/alarm/pdf"}}),
            "time=2025-03-14T09:26:53.589+01:00 level=INFO msg=\"File watcher started\" "
            "dir=/srv/alarm/json dir=/srv/alarm/pdf\n");
  EXPECT_EQ(Logger::Format(t, LogLevel::kWarn, "x y", {{"attempt", 3}, {"error", Error("a: b")}}),
            "time=2025-03-14T09:26:53.589+01:00 level=WARN msg=\"x y\" attempt=3 error=\"a: b\"\n");
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(Logger::Format(t, LogLevel::kError, "m n", {}),
            "time=2025-03-14T08:26:53.589Z level=ERROR msg=\"m n\"\n");
  setenv("TZ", "America/St_Johns", 1);  // a negative offset with minutes
  tzset();
  EXPECT_EQ(Logger::Format(t, LogLevel::kDebug, "m n", {}).substr(0, 34),
            "time=2025-03-14T05:56:53.589-02:30");
  unsetenv("TZ");
  tzset();
}

TEST(LogRecord, DebugIsFilteredAndLinesStayWhole) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Logger log(fds[1]);
  log.Debug("hidden record");
  log.Info("shown record", {{"file", "a b"}});
  close(fds[1]);
  char buf[512];
  const ssize_t n = read(fds[0], buf, sizeof buf);
  close(fds[0]);
  const std::string out(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  EXPECT_EQ(out.find("hidden"), std::string::npos);
  EXPECT_NE(out.find("level=INFO msg=\"shown record\" file=\"a b\"\n"), std::string::npos);
}

}  // namespace
}  // namespace tavel
