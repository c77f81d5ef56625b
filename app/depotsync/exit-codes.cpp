// Exit codes and the loader's folding of product results.
#include "app/depotsync/exit-codes.hpp"

#include <cstdio>
#include <string>

#include "app/depotsync/output.hpp"
#include "platform/tvkcore/exceptions.hpp"

namespace depotsync {

std::string error_description(int code) {
    switch (code) {
        case 0: return "Success";
        case 1: return "Invalid command line";
        case 2: return "Operation cancelled";
        case 5: return "Connection error";
        case 6: return "Invalid certificate";
        case 7: return "Invalid repository state";
        case 8: return "Not enough disk space";
        case 9: return "Skipped product";
        default: return "Unknown error occured";
    }
}

bool fold_product_result(int& result, int request_result, bool strict, std::size_t& skipped) {
    if (result == 8) return false;
    if (request_result >= 100) {
        switch (request_result) {
            case 103: result = 8; break;
            case 105: result = 5; break;
            case 106:
                result = 9;
                ++skipped;
                break;
            case 107: result = 7; break;
            case 108: result = 2; break;
            case 110: result = 6; break;
            default: result = 4; break;
        }
    }
    return !(strict && result != 0 && result != 9);
}

namespace {

// Each line of a failed product's error text on standard error.
void report_reason(const std::string& product, const std::string& error) {
    std::size_t from = 0;
    while (from < error.size()) {
        std::size_t end = error.find('\n', from);
        if (end == std::string::npos) end = error.size();
        if (end > from)
            std::fprintf(stderr, "Product '%s': %.*s\n", product.c_str(), static_cast<int>(end - from),
                         error.data() + from);
        from = end + 1;
    }
    std::fflush(stderr);
}

}  // namespace

void run_products(const std::set<std::string>& products, bool strict,
                  const std::function<product_outcome_t(const std::string&)>& update,
                  const std::function<std::string(int)>& message, int& result) {
    TVK_CALLSTACK();
    std::size_t skipped = 0;
    try {
        for (const std::string& name : products) {
            say("Downloading product '%s'...\n", name.c_str());
            const product_outcome_t outcome = update(name);
            const std::string line =
                "Product '" + name + "': " + message(outcome.result) + " [rc:" + std::to_string(outcome.rc) + "]";
            say("%s\n", line.c_str());
            // Errors go to standard error as well: why the product failed.
            if (outcome.result >= 100) report_reason(name, outcome.error);
            if (!fold_product_result(result, outcome.result, strict, skipped)) break;
        }
    } catch (...) {
        report_failure(4, "Unable to download repository");
        result = 4;
        return;
    }
    if (skipped == products.size()) result = 5;
}

}  // namespace depotsync
