// Exit codes and the loader's folding of product results.
#include "app/depotsync/exit-codes.hpp"

#include <cstdio>
#include <string>

#include "app/depotsync/output.hpp"
#include "app/repository-utils.hpp"
#include "platform/tvkcore/exceptions.hpp"

namespace depotsync {

namespace result_code = server::repository::utils::result_code;

// Runs the product updates one after another and condenses their results into a single exit code.
// For each product run_products calls the supplied update, prints its outcome and hands the result
// code to fold_product_result, which changes the shared exit code and decides whether the loop
// goes on. That exit code is held by reference, because the update may set it too while it runs.
std::string error_description(int code) {
    switch (code) {
        case exit_code::success: return "Success";
        case exit_code::invalid_command_line: return "Invalid command line";
        case exit_code::cancelled: return "Operation cancelled";
        case exit_code::directory_held: return "Working directory held by another run";
        case exit_code::connection_error: return "Connection error";
        case exit_code::invalid_certificate: return "Invalid certificate";
        case exit_code::invalid_repository_state: return "Invalid repository state";
        case exit_code::no_disk_space: return "Not enough disk space";
        case exit_code::skipped_product: return "Skipped product";
        default: return "Unknown error occured";
    }
}

bool fold_product_result(int& result, int request_result, bool strict, std::size_t& skipped) {
    // Tested first so that a disk-space code set during the update is not overwritten by the
    // request's own result.
    if (result == exit_code::no_disk_space) return false;
    // Codes below update_error leave the exit code untouched, so a later success does not hide an
    // earlier failure. Between failures the later one wins: 5 followed by an invalid product gives
    // 7.
    if (request_result >= result_code::update_error) {
        switch (request_result) {
            case result_code::io_error: result = exit_code::no_disk_space; break;
            case result_code::communication_error: result = exit_code::connection_error; break;
            case result_code::product_not_found:
                result = exit_code::skipped_product;
                ++skipped;
                break;
            case result_code::invalid_product: result = exit_code::invalid_repository_state; break;
            case result_code::interrupted: result = exit_code::cancelled; break;
            case result_code::tls_error: result = exit_code::invalid_certificate; break;
            default: result = exit_code::unknown_error; break;
        }
    }
    // A skipped product does not stop even a strict run; without strict the answer here is true
    // whatever the result.
    return !(strict && result != exit_code::success && result != exit_code::skipped_product);
}

namespace {

// Each line of a failed product's error text on standard error.
void report_reason(const std::string& product, const std::string& error) {
    std::size_t from = 0;
    while (from < error.size()) {
        std::size_t end = error.find('\n', from);
        if (end == std::string::npos) end = error.size();
        // Empty lines are passed over: "a\n\nb" prints two lines, for a and for b. The length goes
        // in as a precision because the piece is not null-terminated.
        if (end > from)
            std::fprintf(stderr, "Product '%s': %.*s\n", product.c_str(), static_cast<int>(end - from),
                         error.data() + from);
        from = end + 1;
    }
    std::fflush(stderr);
}

// The products a stopped loop did not come to, on standard error.
void report_not_tried(std::set<std::string>::const_iterator from, std::set<std::string>::const_iterator end,
                      int result) {
    if (from == end) return;
    std::string names;
    for (; from != end; ++from) names += (names.empty() ? "'" : ", '") + *from + "'";
    warn("Products not tried, the run stopped with exit code %d (%s): %s", result, error_description(result).c_str(),
         names.c_str());
}

}  // namespace

void run_products(const std::set<std::string>& products, bool strict,
                  const std::function<product_outcome_t(const std::string&)>& update,
                  const std::function<std::string(int)>& message, int& result) {
    TVK_CALLSTACK();
    std::size_t skipped = 0;
    auto next = products.begin();
    try {
        while (next != products.end()) {
            // The iterator moves on before the update runs, so if the update throws, the failing
            // product is not listed among those not tried.
            const std::string& name = *next++;
            say("Downloading product '%s'...\n", name.c_str());
            const product_outcome_t outcome = update(name);
            const std::string line =
                "Product '" + name + "': " + message(outcome.result) + " [rc:" + std::to_string(outcome.rc) + "]";
            say("%s\n", line.c_str());
            // Errors go to standard error as well: why the product failed.
            if (outcome.result >= result_code::update_error) report_reason(name, outcome.error);
            if (!fold_product_result(result, outcome.result, strict, skipped)) break;
        }
    } catch (...) {
        report_failure(4, "Unable to download repository");
        // Set before report_not_tried, which prints the code. The return then bypasses the
        // all-skipped test at the end.
        result = exit_code::unknown_error;
        report_not_tried(next, products.end(), result);
        return;
    }
    report_not_tried(next, products.end(), result);
    // A loop that stopped early keeps its code, since the product that stopped it was not counted
    // as skipped and the two numbers differ.
    if (skipped == products.size()) result = exit_code::connection_error;
}

}  // namespace depotsync
