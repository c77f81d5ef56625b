#pragma once
// The root dot-files that tell the repository procedures where to update
// from, written into the working directory before the repository is built,
// and the clean-up of the run's temporary paths.
//
//   delivery_line     the text of ".delivery" for a configuration
//   write_dot_files   writes ".url", ".proto", ".servers", ".auth" (only
//                     with a user) and ".delivery" into a directory
//   prepare_configs   write_dot_files for the process configuration
//   cleanup_temp      removes the temp directory and the five files; never
//                     throws (a failure is reported and the rest skipped)
//   remove_directory  removes a tree; a failure is only logged
//
// Each file is replaced whole (a new file renamed over the old one), so a
// reader never meets a part of it. ".auth" holds the password: it is
// created owner-only (0600) in one step, and no file is written through a
// symbolic link.
//
// Main thread only. write_dot_files throws std::runtime_error on a write
// failure.
#include <string>

class config_t;

namespace depotsync {

std::string delivery_line(const config_t& c);
void write_dot_files(const config_t& c, const std::string& dir);

}  // namespace depotsync

void prepare_configs();
void cleanup_temp() noexcept;
void remove_directory(const std::string& path);
