#include "service/sandbox.h"

#include <algorithm>
#include <cstdio>

#include "support/files.h"
#include "support/system_paths.h"

namespace tavel {

namespace {

constexpr std::string_view kWritable = "ReadWritePaths=";

bool under(std::string_view path, std::string_view dir) {
  if (dir == "/") return true;
  return path == dir ||
         (path.starts_with(dir) && path.size() > dir.size() && path[dir.size()] == '/');
}

bool anyUnder(const std::vector<std::string>& paths, std::string_view dir) {
  return std::any_of(paths.begin(), paths.end(),
                     [&](const std::string& p) { return under(p, dir); });
}

std::string absolute(const std::string& dir) {
  return CleanPath(dir.starts_with('/') ? dir : "/" + dir);
}

// The word UnitFileWord wrote, back.
std::string unquote(std::string_view word) {
  if (word.size() < 2 || word.front() != '"' || word.back() != '"') return std::string(word);
  word = word.substr(1, word.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (word[i] == '%' && i + 1 < word.size() && word[i + 1] == '%') {
      out += '%';
      ++i;
    } else if (word[i] == '\\' && i + 1 < word.size()) {
      const char next = word[++i];
      if (next == 'x' && i + 2 < word.size()) {
        out += static_cast<char>(std::stoi(std::string(word.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        out += next;
      }
    } else {
      out += word[i];
    }
  }
  return out;
}

}  // namespace

Sandbox SandboxFor(const std::vector<std::string>& dirs) {
  Sandbox sandbox;
  sandbox.confined = true;
  for (const std::string& dir : dirs) {
    if (dir.empty()) continue;
    const std::string path = absolute(dir);
    if (std::find(sandbox.writable.begin(), sandbox.writable.end(), path) ==
        sandbox.writable.end()) {
      sandbox.writable.push_back(path);
    }
  }
  return sandbox;
}

std::string UnitFileWord(std::string_view word) {
  std::string out = "\"";
  for (const char c : word) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '%') {
      out += "%%";
    } else if (b < 0x20 || b == 0x7F) {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", b);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string SandboxDirectives(const Sandbox& sandbox, bool stateDirectory) {
  std::string text =
      "# The sandbox ('systemd-analyze security tavel-connect' rates it): root,\n"
      "# for the alarm system's files belong to others, but only with the\n"
      "# capabilities to read them and write-test their directories; no\n"
      "# devices, kernel settings, clock, namespaces or new privileges; IPv4,\n"
      "# IPv6 and local sockets only; the system calls of a service.\n"
      "CapabilityBoundingSet=CAP_DAC_OVERRIDE CAP_DAC_READ_SEARCH\n";
  if (sandbox.leases) {
    text +=
        "# --send-on-close: a read lease tells whether a closed file is still open\n"
        "# for writing, and leases on other users' files take CAP_LEASE.\n"
        "CapabilityBoundingSet=CAP_LEASE\n";
  }
  text +=
      "NoNewPrivileges=yes\n"
      "PrivateDevices=yes\n"
      "ProtectKernelTunables=yes\n"
      "ProtectKernelModules=yes\n"
      "ProtectKernelLogs=yes\n"
      "ProtectControlGroups=yes\n"
      "ProtectClock=yes\n"
      "ProtectHostname=yes\n"
      "ProtectProc=invisible\n"
      "ProcSubset=pid\n"
      "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6\n"
      "RestrictNamespaces=yes\n"
      "RestrictRealtime=yes\n"
      "RestrictSUIDSGID=yes\n"
      "LockPersonality=yes\n"
      "MemoryDenyWriteExecute=yes\n"
      "RemoveIPC=yes\n"
      "SystemCallArchitectures=native\n"
      "SystemCallFilter=@system-service\n"
      "SystemCallFilter=~@privileged @resources\n"
      "SystemCallErrorNumber=EPERM\n"
      "UMask=0022\n";
  if (stateDirectory) {
    text +=
        "StateDirectory=tavel-connect\n"
        "StateDirectoryMode=0700\n";
  }
  if (!sandbox.confined) {
    text +=
        "# Written without a configuration: the file system is left open, so that\n"
        "# the daemon runs once one is written. 'tavel-connect install' again\n"
        "# confines it to the configured directories.\n";
    return text;
  }
  text +=
      "# Read-only but for the configured directories (the watched ones for the\n"
      "# configuration check's write test, the quarantine) and the daemon's\n"
      "# records. A directory added to the configuration later needs\n"
      "# 'tavel-connect install' again, or a ReadWritePaths= line of your own\n"
      "# in override.conf.\n"
      "ProtectSystem=strict\n";
  for (const std::string& dir : sandbox.writable) {
    // "-": a directory that is not there (a disk mounted late) does not keep
    // the service from starting; the daemon then says it cannot use it.
    text += std::string(kWritable) + UnitFileWord("-" + dir) + "\n";
  }
  if (stateDirectory) {
    text += std::string(kWritable) + UnitFileWord("-" + systemPaths().instance_lock) + "\n";
  }
  // A directory below /home, /root or /run/user is kept writable inside a
  // read-only home; one below /tmp or /var/tmp would be hidden by a private
  // one.
  const bool inHome = anyUnder(sandbox.writable, "/home") || anyUnder(sandbox.writable, "/root") ||
                      anyUnder(sandbox.writable, "/run/user");
  text += inHome ? "ProtectHome=read-only\n" : "ProtectHome=yes\n";
  const bool inTmp = anyUnder(sandbox.writable, "/tmp") || anyUnder(sandbox.writable, "/var/tmp");
  text += inTmp ? "PrivateTmp=no\n" : "PrivateTmp=yes\n";
  return text;
}

SandboxCheck CheckSandbox(const std::string& dropInPath, const std::vector<std::string>& dirs) {
  SandboxCheck check;
  Result<std::string> text = ReadFile(dropInPath);
  if (!text.ok()) return check;
  check.installed = true;
  std::vector<std::string> writable;
  std::size_t start = 0;
  while (start < text->size()) {
    std::size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    const std::string_view line(text->data() + start, end - start);
    if (line == "ProtectSystem=strict") check.confined = true;
    if (line.starts_with(kWritable)) {
      std::string path = unquote(line.substr(kWritable.size()));
      if (path.starts_with('-')) path.erase(0, 1);
      writable.push_back(CleanPath(path));
    }
    start = end + 1;
  }
  if (!check.confined) return check;
  for (const std::string& dir : dirs) {
    if (dir.empty()) continue;
    const std::string path = absolute(dir);
    const bool allowed = std::any_of(writable.begin(), writable.end(),
                                     [&](const std::string& w) { return under(path, w); });
    if (!allowed) check.hidden.push_back(path);
  }
  return check;
}

std::string StaleSandboxText(const SandboxCheck& check) {
  if (!check.confined) {
    return "the service's sandbox was written without a configuration and leaves the file "
           "system open: run 'sudo tavel-connect install' again";
  }
  std::string dirs;
  for (const std::string& dir : check.hidden) dirs += (dirs.empty() ? "" : ", ") + dir;
  return "the service's sandbox does not let it write " + dirs +
         ": run 'sudo tavel-connect install' again";
}

}  // namespace tavel
