// Enters the sandbox while the process still has one thread, then runs the
// tests; every program they start inherits the sandbox, and ends with it.
#include "sandbox.hpp"
#include "testing_support.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

namespace testing_support
{
namespace
{
std::string sandbox_reason = "not entered";
std::string host_name;
} // namespace

const std::string& sandbox_error()
{
    return sandbox_reason;
}

const std::string& machine_host_name()
{
    return host_name;
}

} // namespace testing_support

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) == 0)
        testing_support::host_name = name;
    // Listing the tests needs no board.
    if (!::testing::GTEST_FLAG(list_tests))
        testing_support::sandbox_reason = vboard::enter_sandbox();
    return RUN_ALL_TESTS();
}
