// The suites' own helpers: they honour TMPDIR and fail loudly when they
// cannot do their job, rather than hand a test an empty answer to pass on.
#include "testing_support.hpp"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <stdexcept>

namespace
{

class Helpers : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const char* tmpdir = std::getenv("TMPDIR");
        saved_ = tmpdir != nullptr ? tmpdir : "";
        had_ = tmpdir != nullptr;
    }
    void TearDown() override
    {
        if (had_)
            setenv("TMPDIR", saved_.c_str(), 1);
        else
            unsetenv("TMPDIR");
    }

private:
    std::string saved_;
    bool had_ = false;
};

TEST_F(Helpers, TemporaryFilesGoWhereTmpdirSays)
{
    const std::string dir = testing_support::temporary_folder("support-test");
    setenv("TMPDIR", dir.c_str(), 1);
    {
        testing_support::TraceFile trace;
        EXPECT_EQ(trace.path().rfind(dir + "/monitor-trace-", 0), 0u) << trace.path();
        EXPECT_TRUE(std::filesystem::exists(trace.path()));
        EXPECT_EQ(trace.calls().size(), 0u);
    }
    const std::string folder = testing_support::temporary_folder("inner");
    EXPECT_EQ(folder.rfind(dir + "/inner-", 0), 0u) << folder;
    std::filesystem::remove_all(dir);
}

TEST_F(Helpers, SayWhyTheyCannotDoTheirJob)
{
    setenv("TMPDIR", "/nonexistent/dir", 1);
    const auto says = [](auto job) -> std::string {
        try {
            job();
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "";
    };
    const std::string said = says([] { testing_support::TraceFile trace; });
    EXPECT_EQ(said.rfind("cannot make a temporary file /nonexistent/dir/monitor-trace-", 0), 0u)
        << said;
    EXPECT_NE(said.find(": No such file or directory"), std::string::npos) << said;
    EXPECT_NE(says([] { testing_support::temporary_folder("x"); }), "");
    EXPECT_EQ(says([] { testing_support::read_strace_log("/nonexistent/strace.log"); }),
              "cannot read the strace log /nonexistent/strace.log: No such file or directory");
}

} // namespace
