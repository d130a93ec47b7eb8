#include "config/config_file.h"

#include <gtest/gtest.h>

#include "config/config_testutil.h"
#include "config/validate.h"
#include "support/system_paths.h"

namespace tavel {
namespace {

using testing::TempDir;

// Marks an expected error whose text is the JSON reader's own.
constexpr std::string_view kReaderError = "<reader>";

struct Row {
  std::string_view file;
  Config config;
  std::string_view error;  // "" for none
};

void ExpectOutcome(const LoadedConfig& got, const Row& row) {
  EXPECT_EQ(got.config, row.config) << row.file;
  if (row.error.empty()) {
    EXPECT_TRUE(got.status.ok()) << row.file << ": " << got.status.error().text();
  } else if (row.error == kReaderError) {
    EXPECT_FALSE(got.status.ok()) << row.file;
  } else {
    ASSERT_FALSE(got.status.ok()) << row.file;
    EXPECT_EQ(got.status.error().text(), row.error) << row.file;
  }
}

TEST(FormatConfigFile, FiveIndentedLinesWithoutFinalLineFeed) {
  EXPECT_EQ(FormatConfigFile({"key", "https://api.example.com", "", "/srv/json", "/srv/q"}),
            "{\n"
            "  \"api_key\": \"key\",\n"
            "  \"api_url\": \"https://api.example.com\",\n"
            "  \"pdf_dir\": \"\",\n"
            "  \"json_dir\": \"/srv/json\",\n"
            "  \"quarantine_dir\": \"/srv/q\"\n"
            "}");
  EXPECT_EQ(FormatConfigFile(Config{}),
            "{\n  \"api_key\": \"\",\n  \"api_url\": \"\",\n  \"pdf_dir\": \"\",\n"
            "  \"json_dir\": \"\",\n  \"quarantine_dir\": \"\"\n}");
}

TEST(ConfigDigest, FollowsTheSettingsNotTheirSpelling) {
  const Config cfg{"key", "https://api.example", "", "/srv/json", "/srv/q"};
  EXPECT_EQ(ConfigDigest(cfg).size(), 64u);
  EXPECT_EQ(ConfigDigest(DecodeConfigFile(R"({"JSON_DIR": "/srv/json", "api_key": "key",
      "quarantine_dir": "/srv/q", "api_url": "https://api.example", "extra": 1})")
                             .config),
            ConfigDigest(cfg));
  Config other = cfg;
  other.ApiKey = "new-key";
  EXPECT_NE(ConfigDigest(other), ConfigDigest(cfg));
}

TEST(FormatConfigFile, EscapesValues) {
  struct Case {
    std::string_view value, written;
  } cases[] = {
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string_view("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"<a href>&amp;", R"("\u003ca href\u003e\u0026amp;")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"a\xff\xc3", R"("a\ufffd\ufffd")"},
      {"Störung €😀", "\"Störung €😀\""},
  };
  for (const Case& c : cases) {
    const std::string file = FormatConfigFile({"", "", "", std::string(c.value), ""});
    const std::string line = "  \"json_dir\": " + std::string(c.written) + ",\n";
    EXPECT_NE(file.find(line), std::string::npos) << file;
  }
}

TEST(DecodeConfigFile, TakesTheFiveKeys) {
  const Row rows[] = {
      {R"({"api_key":"k","api_url":" HTTP://h/x ","pdf_dir":" /p ","json_dir":"/j",
           "quarantine_dir":"/q"})",
       {"k", " HTTP://h/x ", " /p ", "/j", "/q"},
       ""},
      {"{}", {}, ""},
      {" null\n", {}, ""},
      {R"({"api_key":null,"pdf_dir":null,"json_dir":"/j"})", {"", "", "", "/j", ""}, ""},
      // Other members are ignored, whatever their type and depth.
      {R"({"jsondir":"/x","other":5,"nested":{"api_key":"n"},"json_dir":"/j"})",
       {"", "", "", "/j", ""},
       ""},
      // Letter case does not matter, by simple lower-casing (U+212A KELVIN SIGN is k).
      {R"({"API_KEY":"k","Api_Url":"u","PDF_DIR":"p","Json_Dir":"j","QUARANTINE_dir":"q"})",
       {"k", "u", "p", "j", "q"},
       ""},
      {R"({"api_\u212Aey":"kelvin"})", {"kelvin", "", "", "", ""}, ""},
      // Escapes are decoded; invalid UTF-8 and lone surrogates become U+FFFD.
      {R"({"api_key":"\u0026\n\"\ud83d\ude00\ud800"})", {"&\n\"😀\uFFFD", "", "", "", ""}, ""},
      {"{\"api_key\":\"a\xff\x62\"}", {"a\uFFFDb", "", "", "", ""}, ""},
  };
  for (const Row& row : rows) ExpectOutcome(DecodeConfigFile(row.file), row);
}

// Of two members for one field the later in the file wins, whatever the
// spellings, also when it is null or the earlier one had the wrong type.
TEST(DecodeConfigFile, DuplicatesAndSpellings) {
  const Row rows[] = {
      {R"({"api_key":"a","api_key":"b"})", {"b", "", "", "", ""}, ""},
      {R"({"api_key":"a","api_key":null})", {}, ""},
      {R"({"api_key":5,"api_key":"b"})", {"b", "", "", "", ""}, ""},
      {R"({"api_key":"exact","API_KEY":"other"})", {"other", "", "", "", ""}, ""},
      {R"({"API_KEY":"other","api_key":"exact"})", {"exact", "", "", "", ""}, ""},
      {R"({"API_KEY":7,"api_key":"exact"})", {"exact", "", "", "", ""}, ""},
      {R"({"api_key":"exact","API_KEY":7})",
       {},
       "cannot read a JSON number into the string field api_key"},
      {R"({"API_KEY":"upper","Api_Key":"mixed"})", {"mixed", "", "", "", ""}, ""},
      {R"({"Api_Key":"mixed","API_KEY":"upper"})", {"upper", "", "", "", ""}, ""},
      {R"({"json_dir":"/a","JSON_DIR":"/b"})", {"", "", "", "/b", ""}, ""},
  };
  for (const Row& row : rows) ExpectOutcome(DecodeConfigFile(row.file), row);
}

TEST(DecodeConfigFile, WrongTypeFailsButKeepsOtherFields) {
  const Row rows[] = {
      {R"({"api_key":5,"api_url":"http://h/x","pdf_dir":"/p","json_dir":"/j","quarantine_dir":"/q"})",
       {"", "http://h/x", "/p", "/j", "/q"},
       "cannot read a JSON number into the string field api_key"},
      {R"({"pdf_dir":true,"json_dir":"/j"})",
       {"", "", "", "/j", ""},
       "cannot read a JSON boolean into the string field pdf_dir"},
      {R"({"Json_Dir":["/j"],"api_key":"k"})",
       {"k", "", "", "", ""},
       "cannot read a JSON array into the string field json_dir"},
      {R"({"quarantine_dir":{},"api_url":"u"})",
       {"", "u", "", "", ""},
       "cannot read a JSON object into the string field quarantine_dir"},
      // The first wrong field in record order is named.
      {R"({"json_dir":[],"api_url":"u","api_key":1})",
       {"", "u", "", "", ""},
       "cannot read a JSON number into the string field api_key"},
      // Too large for a double is still just a number of the wrong type.
      {R"({"api_key":1e999,"json_dir":"/j"})",
       {"", "", "", "/j", ""},
       "cannot read a JSON number into the string field api_key"},
  };
  for (const Row& row : rows) ExpectOutcome(DecodeConfigFile(row.file), row);
}

// Keys other than the five are ignored; only their syntax counts.
TEST(DecodeConfigFile, IgnoredKeysOnlyNeedValidSyntax) {
  const Row rows[] = {
      {R"({"api_key":"k","api_url":"http://h","json_dir":"/tmp","extra":1e999})",
       {"k", "http://h", "", "/tmp", ""},
       ""},
      {R"({"extra":{"deep":[-1e999,{"x":1E+400}]},"json_dir":"/j"})", {"", "", "", "/j", ""}, ""},
      {R"({"extra":1e,"json_dir":"/j"})", {}, kReaderError},
  };
  for (const Row& row : rows) ExpectOutcome(DecodeConfigFile(row.file), row);
}

TEST(DecodeConfigFile, NamesTheIgnoredKeysOnceInFileOrder) {
  const LoadedConfig loaded = DecodeConfigFile(
      R"({"pdfdir":"/p","API_KEY":"k","json-dir":"/j","pdfdir":"/q","Json_Dir":"/j","x":1})");
  EXPECT_EQ(loaded.config, (Config{"k", "", "", "/j", ""}));
  EXPECT_EQ(loaded.unknownKeys, (std::vector<std::string>{"pdfdir", "json-dir", "x"}));
  EXPECT_TRUE(DecodeConfigFile(R"({"api_key":"k","Api_Url":"u"})").unknownKeys.empty());
}

TEST(ClosestConfigKey, TheKeyMeantByAMisspeltName) {
  const struct {
    std::string_view name;
    std::string_view meant;  // "" for no suggestion
  } cases[] = {
      {"pdfdir", "pdf_dir"},   // "_" left out
      {"PDF-Dir", "pdf_dir"},  // case and "-" folded away
      {"apiKey", "api_key"},
      {"api_uri", "api_url"},    // one wrong
      {"json_dri", "json_dir"},  // two swapped
      {"jsondirs", "json_dir"},  // one too many
      {"quarentine_dir", "quarantine_dir"},
      {"quarantine", "quarantine_dir"},  // 3 off, a third of 10
      {"quarantine_directory", ""},      // 6 off, more than a third of 13
      {"pdf", ""},                       // 3 off, more than a third of 3
      {"url", ""},
      {"key", ""},
      {"apiurlkey", ""},      // 3 from api_url and from api_key
      {"api_uky", ""},        // 2 from api_url and from api_key: a guess
      {"jsfdir", ""},         // 2 from pdf_dir and from json_dir
      {"apikez", "api_key"},  // 1 from api_key, 3 from api_url
      {"comment", ""},
      {"_", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(closestConfigKey(c.name).value_or(""), c.meant) << c.name;
  }
}

TEST(ClosestConfigKey, TheWarningNamesTheKeyAndTheSuggestion) {
  EXPECT_EQ(unknownKeyWarning("pdfdir"),
            R"(unknown key "pdfdir" ignored; did you mean "pdf_dir"?)");
  EXPECT_EQ(unknownKeyWarning("comment"), R"(unknown key "comment" ignored)");
  EXPECT_EQ(unknownKeyWarning("a\"b\n\x1b[2J"), R"(unknown key "a\"b\n\u001b[2J" ignored)");
}

TEST(DecodeConfigFile, SyntaxOrTopLevelErrorLeavesRecordEmpty) {
  const std::string_view files[] = {
      "",
      " ",
      "{",
      R"({"api_key":"k","api_url":})",
      R"({"api_key":"k",})",
      "\xef\xbb\xbf{\"api_key\":\"k\"}",
      R"({"api_key":"k"} {})",
      R"({"api_key":"k"}x)",
      "// note\n{\"api_key\":\"k\"}",
      "{'api_key':'k'}",
      "{\"api_key\":\"k\x01\"}",
      "[]",
      R"([{"api_key":"k"}])",
      R"("api_key")",
      "5",
      "true",
  };
  for (std::string_view file : files)
    ExpectOutcome(DecodeConfigFile(file), {file, {}, kReaderError});
}

class LoadConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = systemPaths().config_file;
    systemPaths().config_file = tmp_ / "morrik-tavel-connect.json";
  }
  void TearDown() override { systemPaths().config_file = saved_; }

  LoadedConfig Load(std::string_view content) {
    tmp_.Write("morrik-tavel-connect.json", content);
    return LoadConfig();
  }

  TempDir tmp_;
  std::string saved_;
};

TEST_F(LoadConfigTest, Outcomes) {
  const Row rows[] = {
      {R"({"api_key":"k","api_url":" HTTPS://u:p@Api.Example.com:8443/x/?q#f ","pdf_dir":" /p ",
           "json_dir":"/j","quarantine_dir":"/q"})",
       {"k", "https://Api.Example.com:8443", " /p ", "/j", "/q"},
       ""},
      {"{}", {}, "api_url is invalid: scheme must be http or https"},
      {"null", {}, "api_url is invalid: scheme must be http or https"},
      {R"({"api_key":"k","api_url":"ftp://h/x","json_dir":"/j"})",
       {"k", "ftp://h/x", "", "/j", ""},
       "api_url is invalid: scheme must be http or https"},
      {R"({"api_key":"k","api_url":"http:/api"})",
       {"k", "http:/api", "", "", ""},
       "api_url is invalid: host is missing"},
      // A type error leaves ApiUrl as written.
      {R"({"api_key":5,"api_url":"HTTP://h/x","json_dir":"/j"})",
       {"", "HTTP://h/x", "", "/j", ""},
       "cannot read a JSON number into the string field api_key"},
      {R"({"api_key":true,"api_url":"ftp://h"})",
       {"", "ftp://h", "", "", ""},
       "cannot read a JSON boolean into the string field api_key"},
      {R"({"api_key":"k","api_url":"http://h",})", {}, kReaderError},
      {"[]", {}, kReaderError},
  };
  for (const Row& row : rows) ExpectOutcome(Load(row.file), row);
}

TEST_F(LoadConfigTest, MissingFileGivesTheReadError) {
  const LoadedConfig got = LoadConfig();
  EXPECT_EQ(got.config, Config{});
  ASSERT_FALSE(got.status.ok());
  EXPECT_EQ(got.status.error().text(),
            "open " + systemPaths().config_file + ": no such file or directory");
  EXPECT_TRUE(got.status.error().IsNotFound());
}

TEST_F(LoadConfigTest, UnreadableFileGivesTheReadError) {
  const LoadedConfig got = LoadConfigFile(tmp_.path());
  EXPECT_EQ(got.config, Config{});
  ASSERT_FALSE(got.status.ok());
  EXPECT_EQ(got.status.error().text(), "read " + tmp_.path() + ": is a directory");
}

TEST_F(LoadConfigTest, WrittenFileReadsBackUnchanged) {
  const Config cfg{"k&<key>\"\\\n\t\u2028\u00e9\x01", "https://Api.Example.com:8443",
                   " /srv/pdf & more ", "/srv/json", ""};
  const std::string written = FormatConfigFile(cfg);
  EXPECT_NE(written.find(R"(k\u0026\u003ckey\u003e)"), std::string::npos) << written;
  const LoadedConfig got = Load(written);
  ASSERT_TRUE(got.status.ok()) << got.status.error().text();
  EXPECT_EQ(got.config, cfg);
}

}  // namespace
}  // namespace tavel
