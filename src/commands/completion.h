#pragma once

#include <array>
#include <string>
#include <string_view>

namespace CLI {
class App;
}

namespace tavel {

// The type name of a command's positional argument whose words are file
// names: the scripts complete them as such.
inline constexpr std::string_view kFileArguments = "FILE";

// The shells `completion` writes scripts for.
inline constexpr std::array<std::string_view, 3> kCompletionShells = {"bash", "fish", "zsh"};

// A completion script for `shell` (one of kCompletionShells) over the tree
// under `root`: at every level the subcommands (after "help", the root's),
// each command's flags, a flag's default as the suggested value, and file
// names where a command takes them.
std::string CompletionScript(const CLI::App& root, std::string_view shell);

}  // namespace tavel
