// The stable path lornit-sim offers besides its pseudo-terminal: a symbolic
// link a client can be pointed at before the simulator starts.
#pragma once

#include <string>

namespace lornit::sim {

// Makes `path` a symbolic link to `target`. Only a symbolic link is ever
// replaced: anything else at that path belongs to someone else. Returns why
// it could not (escaped for printing), or an empty text.
std::string MakeTerminalLink(const std::string& path, const std::string& target);

// Removes the link only if it still points at `target`.
void RemoveTerminalLink(const std::string& path, const std::string& target);

}  // namespace lornit::sim
