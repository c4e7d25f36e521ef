// The start-up steps of quorell-tui between parsing the command line and
// entering the loop: choose and load the configuration, move credentials
// from the file into the credential store, open the debug log.
//
// Thread rules: called from main's thread before the loop starts.
#pragma once

#include <string>

#include "cli.hpp"
#include "config.hpp"
#include "error.hpp"

namespace quorell::tui {

// The --config value verbatim, else the default path.
Result<std::string> choose_config_path(const Cli& cli);

// Reads and parses the configuration file. Errors (kind Config):
// "Config file not found: {path}. Copy config.example.toml to {path}",
// "Failed to read {path}: {os error}", "Failed to parse {path}: {reader error}".
Result<Config> load_config(const std::string& path);

// Removes username and password from config. When both were present and
// non-empty they go to the credential store and, only if that worked, the
// file at path is rewritten without them. Failures are silent.
void hand_over_credentials(Config& config, const std::string& path);

// --debug-log wins over tui.debug_log; neither means no log.
void open_debug_log(const Cli& cli, const Config& config);

}  // namespace quorell::tui
