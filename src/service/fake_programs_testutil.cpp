#include "service/fake_programs_testutil.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tavel {

namespace {

// Every fake starts by recording its arguments and the targets of its
// standard streams; the bodies below then behave as the test asked.
constexpr const char* kRecord = R"sh(#!/bin/sh
PATH=/usr/bin:/bin
d='@DIR@'
name=${0##*/}
{ printf '%s\n' "$name" "$@"; echo '--end--'; } >> "$d/calls"
in=$(readlink /proc/$$/fd/0); out=$(readlink /proc/$$/fd/1); err=$(readlink /proc/$$/fd/2)
echo "$in $out $err" >> "$d/streams"
)sh";

constexpr const char* kService = R"sh(key=$1
case "$key" in
  start|restart) [ -f "$d/after-start" ] && cp "$d/after-start" "$d/out.$name.show" ;;
esac
[ -f "$d/out.$name.$key" ] && cat "$d/out.$name.$key"
status=0
[ -f "$d/exit.$name.$key" ] && status=$(cat "$d/exit.$name.$key")
exit "$status"
)sh";

// The loop keeps the word after -o and the last argument, so the URL has to come last; one ending
// in /v1/tool gives the key tool. The exit file is looked up first and wins over a served file of
// the same name.
constexpr const char* kCurl = R"sh(out=; prev=; url=
for a; do [ "$prev" = -o ] && out=$a; prev=$a; url=$a; done
key=${url##*/}
if [ -f "$d/exit.$name.$key" ]; then
  echo partial > "$out"
  echo "curl: (6) Could not resolve host" >&2
  exit "$(cat "$d/exit.$name.$key")"
fi
if [ -f "$d/serve/$key" ]; then
  cp "$d/serve/$key" "$out"
  exit 0
fi
echo partial > "$out"
echo "curl: (22) The requested URL returned error: 404" >&2
exit 22
)sh";

// readlink adds no terminating NUL, so the string is built from the returned length. A link that
// cannot be read gives an empty string.
std::string linkTarget(const std::string& path) {
  char buf[PATH_MAX];
  const ssize_t n = readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? "" : std::string(buf, static_cast<std::size_t>(n));
}

// The null device is tested first: a test process whose own output goes there sees "null", not
// "ours".
std::string streamName(const std::string& target, const std::string& ours) {
  if (target == "/dev/null") return "null";
  if (target == ours) return "ours";
  return target;
}

}  // namespace

FakePrograms::FakePrograms() {
  char tmpl[] = "/tmp/tavel-fakes-XXXXXX";
  dir_ = mkdtemp(tmpl);
  mkdir((dir_ + "/bin").c_str(), 0755);
  mkdir((dir_ + "/serve").c_str(), 0755);
  for (const char* program : {"systemctl", "journalctl", "curl"}) {
    std::string script = std::string(kRecord) + (std::string(program) == "curl" ? kCurl : kService);
    script.replace(script.find("@DIR@"), 5, dir_);
    const std::string path = dir_ + "/bin/" + program;
    std::ofstream(path) << script;
    chmod(path.c_str(), 0755);
  }
  const char* path = getenv("PATH");
  saved_path_ = path != nullptr ? path : "/usr/bin:/bin";
  setenv("PATH", (dir_ + "/bin:" + saved_path_).c_str(), 1);
}

FakePrograms::~FakePrograms() {
  // PATH comes back before rm runs, because after Uninstall it holds just the fakes' directory,
  // where the shell would find no rm.
  setenv("PATH", saved_path_.c_str(), 1);
  std::system(("rm -rf " + dir_).c_str());
}

void FakePrograms::Reset() {
  std::system(("rm -f " + dir_ + "/calls " + dir_ + "/streams " + dir_ + "/exit.* " + dir_ +
               "/out.* " + dir_ + "/after-start " + dir_ + "/serve/*")
                  .c_str());
}

void FakePrograms::ExitWith(const std::string& program, const std::string& key, int status) {
  std::ofstream(dir_ + "/exit." + program + "." + key) << status << "\n";
}

void FakePrograms::Print(const std::string& program, const std::string& key,
                         const std::string& text) {
  std::ofstream(dir_ + "/out." + program + "." + key) << text;
}

void FakePrograms::ShowAfterStart(const std::string& text) {
  std::ofstream(dir_ + "/after-start") << text;
}

void FakePrograms::Serve(const std::string& name, const std::string& bytes) {
  std::ofstream(dir_ + "/serve/" + name, std::ios::binary) << bytes;
}

// The remaining fakes still work with the shortened PATH, since each script sets its own before
// calling cat, cp or readlink.
void FakePrograms::Uninstall(const std::string& program) {
  unlink((dir_ + "/bin/" + program).c_str());
  setenv("PATH", (dir_ + "/bin").c_str(), 1);
}

// A run of "systemctl stop x" is stored as the lines systemctl, stop, x and --end--, which become
// one inner vector. With no run recorded the file is missing and the result is empty.
std::vector<std::vector<std::string>> FakePrograms::Calls() const {
  std::vector<std::vector<std::string>> calls;
  std::ifstream in(dir_ + "/calls");
  std::vector<std::string> call;
  for (std::string line; std::getline(in, line);) {
    if (line == "--end--") {
      calls.push_back(std::move(call));
      call.clear();
    } else {
      call.push_back(line);
    }
  }
  return calls;
}

std::vector<std::string> FakePrograms::Streams() const {
  const std::string out = linkTarget("/proc/self/fd/1");
  const std::string err = linkTarget("/proc/self/fd/2");
  std::vector<std::string> runs;
  std::ifstream in(dir_ + "/streams");
  for (std::string a, b, c; in >> a >> b >> c;) {
    runs.push_back("in=" + streamName(a, "") + " out=" + streamName(b, out) +
                   " err=" + streamName(c, err));
  }
  return runs;
}

}  // namespace tavel
