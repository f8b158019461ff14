/*
 * Checks how messages leave the program. fail() formats its arguments into an Error tied to one
 * output stream, and runProgram() prints that Error there and turns it into exit status 1. Trace,
 * info, warning and progress messages instead go through one replaceable sink shared by all
 * threads. A test that replaces the sink must put the default back, here by letting a
 * CapturedDiagnostics go out of scope, or later tests would lose their output.
 */
#include "Report.h"

#include "Progress.h"
#include "TestUtil.h"

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <thread>

using namespace zevra;
using namespace zevra::test;

TEST(Error, CarriesTheExactLineItsStreamAndTheBareMessage)
{
    // text() keeps the newlines around the message because they are printed as they stand, while
    // what() drops them: "\nError, x is 4.\n" becomes "Error, x is 4.".
    std::optional<Error> e = caughtError([] { fail(stderr, "\nError, %s is %d.\n", "x", 4); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->text(), "\nError, x is 4.\n");
    EXPECT_EQ(e->stream(), Error::Stream::Err);
    EXPECT_STREQ(e->what(), "Error, x is 4.");
    e = caughtError([] { fail(stdout, "unknown option %s\n", "-q"); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->stream(), Error::Stream::Out);
    EXPECT_STREQ(e->what(), "unknown option -q");
    // Long messages are not cut.
    const std::string name(5000, 'n');
    e = caughtError([&] { fail(stdout, "Error: cannot read %s\n", name.c_str()); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->text(), "Error: cannot read " + name + "\n");
}

TEST(Error, ProgramsPrintItOnItsStreamAndReturn1)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    char arg0[] = "prog";
    char* argv[] = {arg0, nullptr};
    // The body ends in fail(), which throws, so there is no return statement and the int result
    // has to be spelled out.
    const int status = runProgram(1, argv, [](int, char**) -> int {
        std::printf("before\n");
        fail(stderr, "\nError opening and reading %s.\n", "f.nii");
    });
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 1);
    EXPECT_EQ(out, "before\n");
    EXPECT_EQ(err, "\nError opening and reading f.nii.\n");
    EXPECT_EQ(runProgram(1, argv, [](int, char**) { return 0; }), 0);
}

TEST(DiagnosticSink, DefaultWritesTraceAndInfoLinesToStandardOutput)
{
    testing::internal::CaptureStdout();
    ZEVRA_TRACE();
    ZEVRA_TRACE(1, true, "text", 2.5);
    Say(Channel::Info) << "winSize: " << cv::Size(32, 32) << "\n";
    const std::string out = testing::internal::GetCapturedStdout();
    // regex_match has to cover the whole output, so a stray line fails too. The source line is
    // matched as digits so that edits above do not break the test, and true prints as 1.
    EXPECT_TRUE(std::regex_match(out, std::regex("dbg : tests/Report_test.cpp : TestBody  [0-9]+\n"
                                                 "dbg : tests/Report_test.cpp : TestBody  [0-9]+ 1 "
                                                 "1 text 2.5\n"
                                                 "winSize: \\[32 x 32\\]\n")))
        << out;
}

TEST(DiagnosticSink, WarningsGoToStandardErrorAndProgressOnlyToATerminal)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    diagnostic(Channel::Warning, "Warning: look\n");
    // The test's standard error is no terminal.
    diagnostic(Channel::Progress, "scoring slice 1/2");
    diagnostic(Channel::Progress, "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Warning: look\n");
}

TEST(DiagnosticSink, CanBeSilencedCapturedAndRestored)
{
    testing::internal::CaptureStdout();
    setDiagnosticSink(silentSink());
    ZEVRA_TRACE("silenced");
    {
        // Takes over from the silent sink. Its destructor installs the default sink, not the
        // silent one it replaced, which is why "back" is printed at the end.
        const CapturedDiagnostics captured;
        ZEVRA_TRACE(3);
        Say(Channel::Info) << "line\n";
        diagnostic(Channel::Warning, "careful\n");
        {
            // The inner scope ends the stage before the texts are read. Ending it sends an empty
            // progress message, seen below as the last lone newline.
            const ProgressStage stage("scoring slice");
            stage.callback()(1, 2);
            stage.callback()(2, 2);
        }
        EXPECT_TRUE(std::regex_match(captured.text(Channel::Trace), std::regex("dbg : .* 3\n")));
        EXPECT_EQ(captured.text(Channel::Info), "line\n");
        EXPECT_EQ(captured.text(Channel::Warning), "careful\n");
        EXPECT_EQ(captured.text(Channel::Progress), "scoring slice 1/2\nscoring slice 2/2\n\n");
    }
    // The capture put the default back.
    Say(Channel::Info) << "back\n";
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "back\n");
}

TEST(DiagnosticSink, LinesFromManyThreadsArriveWhole)
{
    const CapturedDiagnostics captured;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i)
                ZEVRA_TRACE(t, i);
        });
    // All writers must have finished before the text is read, since text() takes no lock.
    for (std::thread& th : threads)
        th.join();
    const std::string text = captured.text(Channel::Trace);
    std::istringstream in(text);
    int lines = 0;
    for (std::string line; std::getline(in, line); ++lines)
        EXPECT_TRUE(std::regex_match(line, std::regex("dbg : .* [0-3] [0-9]+"))) << line;
    // 4 threads with 200 lines each. The count matters as well as the pattern, because two lines
    // run together could still match the loose ".*".
    EXPECT_EQ(lines, 800);
}
