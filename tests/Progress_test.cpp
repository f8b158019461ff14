#include "Progress.h"

#include <gtest/gtest.h>

#include <memory>

using namespace zevra;

namespace {

// Everything a ProgressLine wrote into a temporary stream.
std::string contents(std::FILE* fp)
{
    std::rewind(fp);
    std::string s;
    for (int c; (c = std::fgetc(fp)) != EOF;)
        s += static_cast<char>(c);
    return s;
}

struct FileCloser {
    void operator()(std::FILE* fp) const { std::fclose(fp); }
};

} // namespace

TEST(ProgressLine, RewritesOneLineAndClearsIt)
{
    std::unique_ptr<std::FILE, FileCloser> fp(std::tmpfile());
    ASSERT_TRUE(fp);
    {
        ProgressLine line(fp.get(), "scoring slice");
        const ProgressFn report = line.callback();
        report(9, 10);
        report(9, 10); // unchanged: not written again
        line.update(10, 10);
        line.update(1, 2); // shorter: padded over the old text
    }
    // Text, then back to the start of the line; the last one is blanked out.
    EXPECT_EQ(contents(fp.get()), "scoring slice 9/10\r"
                                  "scoring slice 10/10\r"
                                  "scoring slice 1/2  \r"
                                  "                   \r");
}

TEST(ProgressLine, SilentWithoutStreamOrUpdates)
{
    std::unique_ptr<std::FILE, FileCloser> fp(std::tmpfile());
    {
        ProgressLine unused(fp.get(), "nothing");
    }
    EXPECT_EQ(contents(fp.get()), "");
    ProgressLine silent(nullptr, "scoring slice");
    silent.update(3, 4); // no stream: nothing to write to, no crash
    EXPECT_EQ(ProgressLine::text("A* slice", 3, 40), "A* slice 3/40");
}
