#pragma once
// Exit codes of tvkdepotsync and how product results fold into them.
//
//   exit_code            the names of the exit codes
//   error_description    the text of an exit code
//   product_outcome_t    what one product's update returned
//   fold_product_result  the loader's rule for one product's result
//   run_products         the loader's loop over the products, with the
//                        update itself supplied by the caller
//
// Exit codes: 0 success, 1 invalid command line, 2 cancelled, 3 another
// run holds the working directory, 4 unknown error, 5 connection error, 6 invalid certificate, 7 invalid repository
// state, 8 not enough disk space, 9 skipped product.
//
// Thread safety: plain functions; run_products runs on the loader thread
// and shares `result` with the before-start callback of the same thread.
#include <functional>
#include <set>
#include <string>

#include "app/repository-utils.hpp"

namespace depotsync {

namespace exit_code {
constexpr int success = 0;
constexpr int invalid_command_line = 1;
constexpr int cancelled = 2;
constexpr int directory_held = 3;
constexpr int unknown_error = 4;
constexpr int connection_error = 5;
constexpr int invalid_certificate = 6;
constexpr int invalid_repository_state = 7;
constexpr int no_disk_space = 8;
constexpr int skipped_product = 9;
}  // namespace exit_code

std::string error_description(int code);

struct product_outcome_t {
    // what the update procedure returned
    int rc = server::repository::utils::result_code::update_error;
    // the request's final result code
    int result = server::repository::utils::result_code::update_error;
    std::string error;  // the update's error text (lines), empty when none
};

// Folds one product's request result into `result`; `skipped` counts
// products the service does not have. Returns false when the loop must stop
// (the exit code was 8 already, or a strict run failed).
bool fold_product_result(int& result, int request_result, bool strict, std::size_t& skipped);

// For each product in order: prints "Downloading product '%s'...", calls
// `update`, prints the result line "Product '<name>': <text> [rc:<rc>]" and
// folds the result. An exception from `update` prints "Unable to download
// repository because of <reason>", sets 4 and stops. When every product was
// skipped (an empty set included) the result becomes 5. A loop that stops
// before the last product (exit code 8, a strict stop, an exception) names
// the products it did not try on standard error. `result` may also be set
// by the update's before-start callback while `update` runs.
void run_products(const std::set<std::string>& products, bool strict,
                  const std::function<product_outcome_t(const std::string&)>& update,
                  const std::function<std::string(int)>& message, int& result);

}  // namespace depotsync
