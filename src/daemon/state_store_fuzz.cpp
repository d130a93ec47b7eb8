// Opens a damaged state file and checks what must hold for any bytes: no
// crash and no hang; the store opens (reading the file or, when it cannot,
// setting it aside and starting afresh); every entry read has a path; and
// the store takes and keeps a mark afterwards.
//
// The input damages a valid file rather than replacing it: the first byte
// chooses between the input as the whole file and the input as patches
// (offset, byte) over a file with a few entries, which reaches the reader
// past SQLite's header checks.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "daemon/state_store.h"
#include "support/logger.h"

namespace {

void Check(bool holds) {
  if (!holds) __builtin_trap();
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

const std::string& Dir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/state-fuzz-XXXXXX";
    Check(::mkdtemp(tmpl) != nullptr);
    return std::string(tmpl);
  }();
  return dir;
}

void Clear() {
  for (const auto& entry : std::filesystem::directory_iterator(Dir())) {
    std::filesystem::remove_all(entry.path());
  }
}

// A valid file with a few entries, owed and not.
const std::string& Template() {
  static const std::string bytes = [] {
    Clear();
    {
      auto store = tavel::StateStore::Open(Dir());
      Check(store.ok());
      for (int i = 0; i < 8; ++i) {
        const std::string path = "/srv/alarm/json/alarm-" + std::to_string(i) + ".json";
        (*store)->Owe(path, std::string(64, 'a' + i), tavel::FileStamp{i, i, i, i});
        if (i % 2 == 0) (*store)->Finish(path);
      }
    }
    return ReadAll(Dir() + "/state.db");
  }();
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavel::logger().SetThreshold(tavel::LogLevel::kOff);
  const std::string& base = Template();
  std::string file;
  if (size > 0 && data[0] % 2 == 0) {
    file.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  } else {
    file = base;
    for (size_t i = 1; i + 2 < size; i += 3) {
      const size_t offset = (static_cast<size_t>(data[i]) << 8 | data[i + 1]) % file.size();
      file[offset] = static_cast<char>(data[i + 2]);
    }
  }
  Clear();
  WriteAll(Dir() + "/state.db", file);
  auto store = tavel::StateStore::Open(Dir());
  Check(store.ok());
  for (const tavel::StateEntry& e : (*store)->Entries()) Check(!e.path.empty());
  (*store)->Owe("/srv/alarm/json/new.json", "d", tavel::FileStamp{});
  (*store)->Close();
  return 0;
}
