#pragma once
// The reader of tvkdepotsync's XML configuration file, which fills the
// settings record of app/settings.hpp.
//
//   read_config_file  reads a file whole and applies it
//   load_config       applies an XML text on top of a record
//   config_error      what the reader throws for a file it refuses
//   is_yes, parse_job_period, parse_day_of_week  the reader's word tables
#include <stdexcept>
#include <string>
#include <vector>

#include "app/settings.hpp"
#include "platform/export.hpp"

// A refused configuration file (bad version, unknown word, not XML, no
// root element, unreadable). Its text is the reason shown to the user.
class TVK_EXPORT config_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads the file at `path` whole and applies it to `settings`
// (load_config). Throws config_error "unable to read file \"<path>\"" when
// it cannot be read; the reasons of load_config are followed by
// " in config file \"<path>\"". Each element the reader does not know is
// named on standard error with the file, and otherwise passed over.
TVK_EXPORT void read_config_file(config_t& settings, const std::string& path);
// Applies an XML text on top of `settings`. Throws config_error with the
// reason; the fields set before the error stay set. With `unknown`, the
// path of every element the reader does not know ("depotsync/prodcuts")
// is appended to it, in document order; such elements change nothing.
TVK_EXPORT void load_config(config_t& settings, const std::string& text,
                            std::vector<std::string>* unknown = nullptr);

// "yes" ignoring case.
TVK_EXPORT bool is_yes(const std::string& text);
// every_n_min 0, hourly 1, daily 2, weekly 3 (ignoring case); otherwise
// throws std::runtime_error "invalid job period \"<text>\"".
TVK_EXPORT int parse_job_period(const std::string& text);
// mon 0 .. sun 6 (ignoring case); otherwise throws std::runtime_error
// "invalid day of week \"<text>\"".
TVK_EXPORT int parse_day_of_week(const std::string& text);
