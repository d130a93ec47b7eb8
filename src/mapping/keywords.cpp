#include "mapping/keywords.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <unordered_set>

#include "support/unicode.h"

namespace tavel {

// Quiet: RE2 would otherwise write its own diagnostics to standard error.
const RE2 casenumberRe(R"re(^(\w)\s+\d+\.\d+\s+(\d{6})\s+(\d+)$)re", RE2::Quiet);
const RE2 keywordRe(
    R"re((?i)\b(B|THL|RD|SON(?:STIGES)?|INF)\s*([1-9]|BMA|WASSER(?:NOT)?(?:\s*[1-9])?|FIRST\s*RESPONDER|SICHERHEITSWACHE|HILFE|PSNV(?:\s*\([A-Z]\))?)?\b)re",
    RE2::Quiet);

std::string extractNormalizedKeywords(std::string_view text) {
  std::string joined;
  // Alarms name one or two keywords, which a scan of a short list finds
  // fastest; but whitespace inside a qualifier is kept, so a long text can
  // hold very many distinct ones, and past a few the set takes over.
  std::array<std::string, 8> few;
  std::size_t fewCount = 0;
  std::unordered_set<std::string> many;
  auto firstTime = [&](const std::string& keyword) {
    if (many.empty()) {
      const auto end = few.begin() + static_cast<std::ptrdiff_t>(fewCount);
      if (std::find(few.begin(), end, keyword) != end) return false;
      if (fewCount < few.size()) {
        few[fewCount++] = keyword;
        return true;
      }
      many.insert(std::make_move_iterator(few.begin()), std::make_move_iterator(few.end()));
    }
    return many.insert(keyword).second;
  };
  const re2::StringPiece input(text);
  re2::StringPiece groups[3];
  std::size_t pos = 0;
  // Each search continues in the same text rather than a shortened copy, so
  // that \b still sees the character before `pos`. A match is never empty,
  // so none can start at the end.
  while (pos < text.size() &&
         keywordRe.Match(input, pos, text.size(), RE2::UNANCHORED, groups, 3)) {
    const std::size_t end =
        static_cast<std::size_t>(groups[0].data() - text.data()) + groups[0].size();
    pos = end > pos ? end : pos + 1;  // never loop in place
    std::string keyword = unicode::SimpleUpper(groups[1]);
    if (keyword == "SON") keyword = "SONSTIGES";
    const std::string qualifier = unicode::SimpleUpper(unicode::TrimWhiteSpace(groups[2]));
    if (!qualifier.empty()) keyword.append(" ").append(qualifier);
    if (!firstTime(keyword)) continue;
    if (!joined.empty()) joined.append(" / ");
    joined.append(keyword);
  }
  return joined;
}

std::string extractShortId(std::string_view id) {
  re2::StringPiece groups[4];
  if (!casenumberRe.Match(re2::StringPiece(id), 0, id.size(), RE2::UNANCHORED, groups, 4)) {
    return std::string(id);
  }
  std::string shortId(groups[1]);
  shortId.append(groups[3].data(), groups[3].size());
  return shortId;
}

std::string buildIncidentId(std::string_view id, const json::Value& incidentStart) {
  std::string result = extractShortId(id);
  const std::string date = extractDate(incidentStart);
  if (!date.empty()) result.append(" ").append(date);
  return result;
}

namespace {

// Recognised by hand: the accepted forms mix RFC 3339 with a one-digit hour,
// a comma fraction and an optional zone, which no date-time parser here
// accepts exactly.
class DateTimeScanner {
 public:
  explicit DateTimeScanner(std::string_view text) : text_(text) {}

  bool Accepts() {
    int year, month, day;
    if (!Number(4, year) || !Char('-') || !Number(2, month) || !Char('-') || !Number(2, day)) {
      return false;
    }
    if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) return false;
    if (AtEnd()) return true;
    int hour, minute, second;
    if (!Char('T') || !Hour(hour) || !Char(':') || !Number(2, minute) || !Char(':') ||
        !Number(2, second) || hour > 23 || minute > 59 || second > 59) {
      return false;
    }
    if (Char('.') || Char(',')) {
      if (!Digit()) return false;
      while (Digit()) {
      }
    }
    if (AtEnd()) return true;
    if (Char('Z')) return AtEnd();
    int zoneHours, zoneMinutes;
    return (Char('+') || Char('-')) && Number(2, zoneHours) && Char(':') &&
           Number(2, zoneMinutes) && zoneHours <= 24 && zoneMinutes <= 60 && AtEnd();
  }

 private:
  static int DaysInMonth(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    return month == 2 && leap ? 29 : kDays[month - 1];
  }

  bool AtEnd() const { return pos_ == text_.size(); }

  bool Char(char c) {
    if (AtEnd() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  bool Digit(int* value = nullptr) {
    if (AtEnd() || text_[pos_] < '0' || text_[pos_] > '9') return false;
    if (value != nullptr) *value = *value * 10 + (text_[pos_] - '0');
    ++pos_;
    return true;
  }

  bool Number(int digits, int& value) {
    value = 0;
    for (int i = 0; i < digits; ++i) {
      if (!Digit(&value)) return false;
    }
    return true;
  }

  bool Hour(int& value) {
    value = 0;
    if (!Digit(&value)) return false;
    Digit(&value);
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::string extractDate(const json::Value& v) {
  if (!v.is_string()) return "";
  const std::string& text = v.as_string();
  if (!DateTimeScanner(text).Accepts()) return "";
  return text.substr(0, 10);
}

}  // namespace tavel
