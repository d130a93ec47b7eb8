#pragma once

#include <string>
#include <vector>

namespace tavel {

// Stand-ins for systemctl, journalctl and curl in a temporary directory put
// first on the search path while the object lives, so that the real code
// runs without touching the machine. Each run records its arguments and
// where its standard streams point, then exits as told (0 by default). The
// fake curl copies a served file to its -o path; a file not served fails as
// curl --fail does on a 404, after leaving a partial file behind.
class FakePrograms {
 public:
  FakePrograms();
  ~FakePrograms();
  FakePrograms(const FakePrograms&) = delete;
  FakePrograms& operator=(const FakePrograms&) = delete;

  // Forgets every run, served file and exit status.
  void Reset();

  // systemctl/journalctl: the run whose first argument is `key`; curl: the
  // run for the URL whose last element is `key`.
  void ExitWith(const std::string& program, const std::string& key, int status);
  // systemctl/journalctl print `text` on the run whose first argument is
  // `key` (standard output), before they exit as told.
  void Print(const std::string& program, const std::string& key, const std::string& text);
  // From the next systemctl start or restart on, systemctl show prints
  // `text`: the service's state once started.
  void ShowAfterStart(const std::string& text);
  // The fake curl answers URLs ending in "/<name>" with `bytes`.
  void Serve(const std::string& name, const std::string& bytes);
  // Takes `program` away and leaves only the fakes on the search path, so it
  // is found nowhere.
  void Uninstall(const std::string& program);

  // Each run as its argument list, the program's name first.
  std::vector<std::vector<std::string>> Calls() const;
  // Each run's standard streams as "in=null out=ours err=null": "ours" when
  // the stream is the test process's own, "null" for the null device.
  std::vector<std::string> Streams() const;

 private:
  std::string dir_;
  std::string saved_path_;
};

}  // namespace tavel
