#pragma once

#include <array>
#include <string>
#include <string_view>

namespace CLI {
class App;
}

namespace tavel {

// The shells `completion` writes scripts for.
inline constexpr std::array<std::string_view, 3> kCompletionShells = {"bash", "fish", "zsh"};

// A completion script for `shell` (one of kCompletionShells) over the tree
// under `root`: at every level the subcommands (after "help", the root's),
// each command's flags, and a flag's default as the suggested value.
std::string CompletionScript(const CLI::App& root, std::string_view shell);

}  // namespace tavel
