// What starting local workers needs besides the pool's state: their private folder, their
// interpreter and their environment.
#pragma once

#include "vanzel_plugin_sdk/abi.hpp"

#include <optional>
#include <string>
#include <vector>

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace runner {

// A new folder that only this user can enter (mode 0700), for the workers' sockets; empty and
// `failure` when it cannot be made.
std::string private_folder(std::string& failure);
// Removes the folder and what is in it.
void remove_folder(const std::string& folder) noexcept;
// The path of the executable `name` (a path, or a name looked up on PATH); empty and `failure`
// when there is none that this user can run.
std::string find_executable(const std::string& name, std::string& failure);
// The workers' environment: `given`, or this process's; PYTHONUNBUFFERED=1 unless set.
std::vector<std::string> environment_of(const std::optional<std::vector<std::string>>& given);

}  // namespace runner

VANZEL_PLUGIN_SDK_END_NAMESPACE
