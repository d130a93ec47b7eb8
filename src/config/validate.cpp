#include "config/validate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "support/durable_file.h"
#include "support/files.h"
#include "support/system_paths.h"
#include "support/unicode.h"

namespace tavel {

LoadedConfig LoadConfig() { return LoadConfigFile(systemPaths().config_file); }

LoadedConfig LoadConfigFile(const std::string& path) {
  Result<std::string> bytes = ReadFile(path);
  if (!bytes.ok()) return {Config{}, std::move(bytes).error()};
  LoadedConfig loaded = DecodeConfigFile(*bytes);
  if (!loaded.status.ok()) return loaded;
  loaded.status = NormalizeConfig(loaded.config);
  return loaded;
}

Status NormalizeConfig(Config& cfg) {
  Result<std::string> url = normalizeBaseURL(cfg.ApiUrl);
  if (!url.ok()) return Error::Wrap("api_url is invalid", std::move(url).error());
  cfg.ApiUrl = std::move(url).value();
  return OkStatus();
}

namespace {

bool isBlank(std::string_view text) { return unicode::TrimWhiteSpace(text).empty(); }

// The first byte of `key` that no request header can carry, described for
// a person: every control character but the tab, and DEL. A key with one
// fails every request before it is sent, so every alarm would go to the
// quarantine after its retries.
std::optional<std::string> headerBreakingByte(std::string_view key) {
  for (std::size_t i = 0; i < key.size(); ++i) {
    const auto b = static_cast<unsigned char>(key[i]);
    if ((b >= 0x20 && b != 0x7F) || b == '\t') continue;
    std::string what;
    switch (b) {
      case '\r':
        what = "a carriage return";
        break;
      case '\n':
        what = "a line feed";
        break;
      case '\0':
        what = "a NUL byte";
        break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        what = std::string("the byte 0x") + kHex[b >> 4] + kHex[b & 0xF];
      }
    }
    return what + " at position " + std::to_string(i + 1);
  }
  return std::nullopt;
}

// The problems of the record; `checkDir` judges each configured directory,
// and its failure is reported after the key and `dirProblem`.
Status validateWith(const Config& cfg, Status (*checkDir)(const std::string&),
                    std::string_view dirProblem) {
  std::vector<std::string> problems;

  if (isBlank(cfg.ApiKey)) {
    problems.emplace_back("api_key must not be empty");
  } else if (const std::optional<std::string> bad = headerBreakingByte(cfg.ApiKey)) {
    problems.push_back("api_key must not contain control characters: " + *bad);
  }

  if (isBlank(cfg.ApiUrl)) {
    problems.emplace_back("api_url must not be empty");
  } else if (Result<std::string> url = normalizeBaseURL(cfg.ApiUrl); !url.ok()) {
    problems.push_back("api_url is invalid: " + url.error().text());
  } else if (Status port = checkBaseURLPort(*url); !port.ok()) {
    problems.push_back("api_url is invalid: " + port.error().text());
  }

  const bool has_json = !isBlank(cfg.JsonDir);
  const bool has_pdf = !isBlank(cfg.PdfDir);
  const bool has_quarantine = !isBlank(cfg.QuarantineDir);
  if (!has_json) problems.emplace_back("json_dir must not be empty");

  const std::string json_clean = CleanPath(cfg.JsonDir);
  const std::string pdf_clean = CleanPath(cfg.PdfDir);
  if (has_pdf && has_json && pdf_clean == json_clean) {
    problems.emplace_back("pdf_dir and json_dir must be different directories");
  }
  if (has_quarantine) {
    // The json_dir comparison holds also for an empty json_dir, which cleans
    // to "." and so catches a quarantine_dir of ".".
    const std::string quarantine_clean = CleanPath(cfg.QuarantineDir);
    if ((has_pdf && quarantine_clean == pdf_clean) || quarantine_clean == json_clean) {
      problems.emplace_back("quarantine_dir must not be the same as pdf_dir or json_dir");
    }
  }

  const struct {
    const char* key;
    const std::string& dir;
    bool set;
  } dirs[] = {
      {"pdf_dir", cfg.PdfDir, has_pdf},
      {"json_dir", cfg.JsonDir, has_json},
      {"quarantine_dir", cfg.QuarantineDir, has_quarantine},
  };
  for (const auto& d : dirs) {
    if (!d.set) continue;
    if (Status s = checkDir(d.dir); !s.ok()) {
      problems.push_back(std::string(d.key) + std::string(dirProblem) + s.error().text());
    }
  }

  if (problems.empty()) return OkStatus();
  std::string text = "invalid configuration: ";
  for (std::size_t i = 0; i < problems.size(); ++i) {
    if (i > 0) text.append("; ");
    text.append(problems[i]);
  }
  return Error(std::move(text));
}

// An existing directory, and for root (the service's user) one it may write
// in; an ordinary user cannot judge that for root, and is not asked to.
Status checkDirUnchanged(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return PosixError("stat", path, errno);
  if (!S_ISDIR(st.st_mode)) return Error("stat " + path + ": not a directory");
  if (::geteuid() == 0 && ::access(path.c_str(), W_OK | X_OK) != 0) {
    return PosixError("access", path, errno);
  }
  return OkStatus();
}

}  // namespace

Status ValidateConfig(const Config& cfg) {
  return validateWith(cfg, validateWritableDir, " is not writable: ");
}

Status CheckConfig(const Config& cfg) {
  return validateWith(cfg, checkDirUnchanged, " is not usable: ");
}

Status validateWritableDir(const std::string& path) {
  if (Status s = EnsureDir(path); !s.ok()) {
    return Error::Wrap("directory could not be created/found", std::move(s).error());
  }

  // A leftover test file of an interrupted run may hold the name; another
  // random number is tried then, as any exclusive unique-name creation does.
  std::optional<NewFile> test;
  Result<std::string> name = MakeUniqueName(
      CleanPath(path + "/.tavel-connect-write-test-"), [&](const std::string& candidate) {
        Result<NewFile> made = NewFile::Create(candidate, 0600);
        if (!made.ok()) return Status(made.error());
        test.emplace(std::move(made).value());
        return OkStatus();
      });
  if (!name.ok()) return name.error();
  // A file that cannot be closed goes with `test`.
  if (Status s = test->Finish(Durability::kUnflushed); !s.ok()) return s;
  test->Keep();
  if (::unlink(name->c_str()) != 0) return PosixError("remove", *name, errno);
  return OkStatus();
}

}  // namespace tavel
