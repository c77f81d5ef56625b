// Exit codes: the texts, and how a run's product results fold into the exit
// code, as tables of scenarios.
#include "app/depotsync/exit-codes.hpp"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <vector>

namespace {

// Runs depotsync::run_products with made-up update functions and checks the exit code, the
// products tried and the lines printed. An update returns two numbers: the code shown as rc, and
// the request result, which picks the message and is mapped to the exit code. run_products takes
// the exit code by reference, so an update can change it while the loop runs. message_of stands in
// for the real texts, so a printed line shows which number was passed.
std::string message_of(int code) { return "msg" + std::to_string(code); }

// One run of the product loop: what the updates return, and what must come out.
struct scenario_t {
    const char* name;
    // 1 and 2 are successes. 106 means that the service does not have the product, and the other
    // numbers used below are failures.
    std::vector<int> results;  // request result per product, in name order
    bool strict;
    int exit_code;
    // Smaller than the number of results when the loop has to stop early.
    std::size_t attempted;  // products whose update was called
};

}  // namespace

TEST(ExitCodes, descriptions) {
    // 0 to 9 are the exit codes in use; 10, -1 and 103 lie outside and get the same text as 4. 103
    // is a request result, not an exit code. The spelling is part of the comparison.
    const std::pair<int, const char*> table[] = {
        {0, "Success"},
        {1, "Invalid command line"},
        {2, "Operation cancelled"},
        {3, "Working directory held by another run"},
        {4, "Unknown error occured"},
        {5, "Connection error"},
        {6, "Invalid certificate"},
        {7, "Invalid repository state"},
        {8, "Not enough disk space"},
        {9, "Skipped product"},
        {10, "Unknown error occured"},
        {-1, "Unknown error occured"},
        {103, "Unknown error occured"},
    };
    for (const auto& row : table) EXPECT_EQ(depotsync::error_description(row.first), row.second) << row.first;
}

TEST(ExitCodes, product_results_fold_into_exit_code) {
    // Missing products give 9 if another one succeeded, and 5 if none did; an empty set gives 5 as
    // well. Among other failures the last one counts: 105 then 107 ends as 7. With strict, such a
    // failure stops the loop, but a missing product does not: {106, 2} tries both and ends as 9.
    const scenario_t scenarios[] = {
        {"one product updated", {2}, false, 0, 1},
        {"one product up to date", {1}, false, 0, 1},
        {"one product missing on the service", {106}, false, 5, 1},
        {"every product missing", {106, 106}, false, 5, 2},
        {"one missing, one updated", {106, 2}, false, 9, 2},
        {"one updated, one missing", {2, 106}, false, 9, 2},
        {"I/O error stops after the next product", {103, 2, 2}, false, 8, 2},
        {"I/O error with strict stops at once", {103, 2}, true, 8, 1},
        {"communication error", {105}, false, 5, 1},
        {"invalid product", {107}, false, 7, 1},
        {"interrupted", {108, 108}, false, 2, 2},
        {"certificate failure", {110}, false, 6, 1},
        {"update error", {100}, false, 4, 1},
        {"concurrent update", {101}, false, 4, 1},
        {"frozen state without strict goes on", {102, 2}, false, 4, 2},
        {"frozen state with strict stops", {102, 2}, true, 4, 1},
        {"no servers", {104}, false, 4, 1},
        {"no keys", {111}, false, 4, 1},
        {"a later failure overwrites an earlier one", {105, 107}, false, 7, 2},
        {"a later success keeps the failure", {105, 2}, false, 5, 2},
        {"strict goes on past a skipped product", {106, 2}, true, 9, 2},
        {"strict goes on past success", {2, 1, 105, 2}, true, 5, 3},
        {"empty product set", {}, false, 5, 0},
    };
    for (const scenario_t& s : scenarios) {
        SCOPED_TRACE(s.name);
        std::set<std::string> products;
        std::map<std::string, int> result_of;
        for (std::size_t i = 0; i < s.results.size(); ++i) {
            // The set hands the names out in sorted order, which matches the index while there are
            // fewer than ten products; p10 would sort before p2.
            const std::string name = "p" + std::to_string(i);
            products.insert(name);
            result_of[name] = s.results[i];
        }
        std::size_t attempted = 0;
        // The exit code starts as success and is filled by the loop.
        int result = 0;
        testing::internal::CaptureStdout();
        depotsync::run_products(
            products, s.strict,
            [&](const std::string& name) {
                ++attempted;
                // Both numbers are the same here, so the printed line must show the same value
                // twice.
                return depotsync::product_outcome_t{result_of[name], result_of[name]};
            },
            message_of, result);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, s.exit_code);
        // For {103, 2, 2} without strict this is 2: p0 turns the exit code into 8, p1 is still
        // tried, and p2 is not. With strict the loop ends right after p0.
        EXPECT_EQ(attempted, s.attempted);
        // Each attempted product printed its two lines.
        for (std::size_t i = 0; i < attempted; ++i) {
            const std::string name = "p" + std::to_string(i);
            const int r = result_of[name];
            EXPECT_NE(out.find("Downloading product '" + name + "'...\n"), std::string::npos) << out;
            EXPECT_NE(out.find("Product '" + name + "': msg" + std::to_string(r) + " [rc:" + std::to_string(r) + "]\n"),
                      std::string::npos)
                << out;
        }
    }
}

TEST(ExitCodes, free_space_refusal_stops_after_that_product) {
    // The before-start callback sets 8 while the first update runs; that
    // update then ends as interrupted (108), and no later product runs.
    std::set<std::string> products{"a", "b"};
    int result = 0;
    std::vector<std::string> attempted;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    depotsync::run_products(
        products, false,
        [&](const std::string& name) {
            attempted.push_back(name);
            // The lambda writes to the same variable that run_products holds by reference, so the
            // loop finds 8 when this update returns.
            result = 8;
            return depotsync::product_outcome_t{108, 108};
        },
        message_of, result);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    // The 108 returned by the update would give 2 by itself; it must not replace the 8 already
    // set.
    EXPECT_EQ(result, 8);
    // Here the stop comes at once, while an 8 that results from a returned 103 lets one more
    // product run.
    EXPECT_EQ(attempted, std::vector<std::string>{"a"});
    // The text in brackets is the real description of code 8, not the "msg8" that message_of would
    // give.
    EXPECT_NE(err.find("Products not tried, the run stopped with exit code 8 (Not enough disk space): 'b'\n"),
              std::string::npos)
        << err;
    // The product that was cut short still gets its result line.
    EXPECT_NE(out.find("Product 'a': msg108 [rc:108]\n"), std::string::npos) << out;
}

TEST(ExitCodes, exception_sets_4_and_stops_without_skip_rule) {
    std::set<std::string> products{"a", "b", "c"};
    int result = 0;
    std::size_t attempted = 0;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    depotsync::run_products(
        products, false,
        [&](const std::string& name) -> depotsync::product_outcome_t {
            ++attempted;
            // The first product counts as skipped, which would lead to 9 or 5 at the end of a
            // normal run. The exception on b must give 4 instead.
            if (name == "a") return {106, 106};
            throw std::runtime_error("concurrent update in progress");
        },
        message_of, result);
    testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, 4);
    // a and b were tried. The exception ends the loop, so c is not, although strict is off.
    EXPECT_EQ(attempted, 2u);
    // The text of the exception is part of the message.
    EXPECT_NE(err.find("Unable to download repository because of concurrent update in progress"), std::string::npos)
        << err;
    EXPECT_NE(err.find("Products not tried, the run stopped with exit code 4 (Unknown error occured): 'c'\n"),
              std::string::npos)
        << err;
}

// A loop that stops before the last product names on standard error the
// products it did not come to; one that ran through names none.
TEST(ExitCodes, products_not_tried_are_named) {
    struct row_t {
        const char* name;
        std::vector<int> results;  // of p0, p1, ...
        bool strict;
        const char* named;  // the line on standard error; null: none
    };
    // In the first row p0 sets 8 and p1 still runs, leaving p2 and p3 to be named. In the third
    // row the 8 comes from p1, so the loop stops after p2, the last product, and there is nothing
    // left to name. In the fourth row neither failure stops the loop, since strict is off.
    const row_t rows[] = {
        {"I/O error stops after the next product", {103, 2, 2, 2}, false,
         "Products not tried, the run stopped with exit code 8 (Not enough disk space): 'p2', 'p3'\n"},
        {"strict stop", {107, 2}, true,
         "Products not tried, the run stopped with exit code 7 (Invalid repository state): 'p1'\n"},
        {"stop at the last product", {2, 103, 2}, false, nullptr},
        {"failures without a stop", {105, 107, 2}, false, nullptr},
    };
    for (const row_t& r : rows) {
        SCOPED_TRACE(r.name);
        std::set<std::string> products;
        for (std::size_t i = 0; i < r.results.size(); ++i) products.insert("p" + std::to_string(i));
        int result = 0;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        depotsync::run_products(
            products, r.strict,
            [&](const std::string& name) {
                // Takes the index back out of the name: "p2" gives 2.
                const int code = r.results[std::stoul(name.substr(1))];
                return depotsync::product_outcome_t{code, code, std::string()};
            },
            message_of, result);
        testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        if (r.named)
            EXPECT_NE(err.find(r.named), std::string::npos) << err;
        else
            EXPECT_EQ(err.find("not tried"), std::string::npos) << err;
    }
}

// Gives the two numbers different values, 1 and 107, to tell their uses apart: rc shows the first,
// while the message and the exit code come from the second.
TEST(ExitCodes, result_line_uses_rc_and_message_of_request_result) {
    std::set<std::string> products{"x"};
    int result = 0;
    testing::internal::CaptureStdout();
    depotsync::run_products(
        products, false, [](const std::string&) { return depotsync::product_outcome_t{1, 107}; }, message_of,
        result);
    const std::string out = testing::internal::GetCapturedStdout();
    // Standard output is compared as a whole, so a run with one product prints exactly these two
    // lines there.
    EXPECT_EQ(out, "Downloading product 'x'...\nProduct 'x': msg107 [rc:1]\n");
    // The request's result is mapped, not the returned code.
    EXPECT_EQ(result, 7);
}
