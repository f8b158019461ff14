/*
 * Checks that files written through an OutputSet reach their final names only on commit. Each test
 * works in its own temporary directory, writes through the set as text or through NiftiIO::save,
 * then compares the set's paths, the directory listing and the file contents. Dropping a set
 * without commit must leave the directory as it was, and a write that fails must throw at once and
 * add no path.
 */
#include "OutputSet.h"

#include "NiftiIO.h"
#include "TestUtil.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

using namespace zevra;
using namespace zevra::test;

namespace {

void writeString(OutputSet& set, const std::string& path, const std::string& text)
{
    set.writeText(path, [&](std::FILE* fp) { std::fputs(text.c_str(), fp); });
}

} // namespace

TEST(OutputSet, NothingAppearsBeforeCommitThenEverything)
{
    TempDir tmp;
    cv::Mat v = volume({3, 4, 2}, CV_8U);
    v.setTo(3);
    const double ps[4] = {1, 1, 1, 1};
    {
        // The inner block destroys the set before the listing below, so that listing also shows
        // nothing is left over after commit.
        OutputSet set;
        writeString(set, tmp.path("a.txt"), "first\n");
        NiftiIO().save(v, tmp.path("v.hdr").c_str(), ps, -1, &set);
        writeString(set, tmp.path("b.txt"), "second\n");
        // Paths come in order of writing, not sorted, and one save to v.hdr adds two entries, the
        // image before its header.
        EXPECT_EQ(set.paths(), (std::vector<std::string>{tmp.path("a.txt"), tmp.path("v.img"),
                                                         tmp.path("v.hdr"), tmp.path("b.txt")}));
        for (const std::string& name : namesIn(tmp.dir(), true))
            EXPECT_NE(name.find(".tmp"), std::string::npos) << name << " appeared before commit";
        set.commit();
    }
    EXPECT_EQ(namesIn(tmp.dir(), true),
              (std::vector<std::string>{"a.txt", "b.txt", "v.hdr", "v.img"}));
    EXPECT_EQ(readFile(tmp.path("a.txt")), "first\n");
    double got[4];
    // Loading by the header's name needs v.img as well, so this covers both halves of the pair.
    EXPECT_TRUE(sameBytes(NiftiIO().load(tmp.path("v.hdr").c_str(), got, -1), v));
}

TEST(OutputSet, WithoutCommitEarlierFilesStayAndNoTemporaryRemains)
{
    TempDir tmp;
    writeTextFile(tmp.path("a.txt"), [](std::FILE* fp) { std::fputs("old\n", fp); });
    {
        // One target already exists and one is new; leaving the block uncommitted must keep the
        // first and never create the second.
        OutputSet set;
        writeString(set, tmp.path("a.txt"), "new\n");
        writeString(set, tmp.path("c.txt"), "new\n");
    }
    EXPECT_EQ(namesIn(tmp.dir(), true), std::vector<std::string>{"a.txt"});
    EXPECT_EQ(readFile(tmp.path("a.txt")), "old\n");
}

TEST(OutputSet, LaterFileForTheSamePathWins)
{
    TempDir tmp;
    OutputSet set;
    writeString(set, tmp.path("t.txt"), "report\n");
    writeString(set, tmp.path("t.txt"), "centerline\n");
    // Two writes to one path give one entry, not two.
    EXPECT_EQ(set.paths(), std::vector<std::string>{tmp.path("t.txt")});
    set.commit();
    EXPECT_EQ(readFile(tmp.path("t.txt")), "centerline\n");
    EXPECT_EQ(namesIn(tmp.dir(), true), std::vector<std::string>{"t.txt"});
}

TEST(OutputSet, PlacesThatCannotTakeAFileAreErrors)
{
    TempDir tmp;
    std::filesystem::create_directory(tmp.path("d.txt"));
    OutputSet set;
    writeString(set, tmp.path("ok.txt"), "x");
    std::optional<Error> e = caughtError([&] { writeString(set, tmp.path("no/x.txt"), "x"); });
    // Stops the test here if nothing was thrown, as the next line dereferences the optional.
    ASSERT_TRUE(e);
    EXPECT_EQ(e->text(), "Error: cannot create file " + tmp.path("no/x.txt") + "\n");
    // Here the parent directory exists but the name belongs to a directory, which gives a
    // different message from the missing parent above.
    e = caughtError([&] { writeString(set, tmp.path("d.txt"), "x"); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->text(), "Error: cannot write file " + tmp.path("d.txt") + "\n");
    EXPECT_EQ(e->stream(), Error::Stream::Out);
    // The volume writer names its own failure on standard error.
    std::filesystem::create_directory(tmp.path("v.nii"));
    const double ps[4] = {1, 1, 1, 1};
    e = caughtError([&] {
        NiftiIO().save(volume({2, 2, 2}, CV_8U), tmp.path("v.nii").c_str(), ps, -1, &set);
    });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->text(), "Error writing " + tmp.path("v.nii") + ".\n");
    EXPECT_EQ(e->stream(), Error::Stream::Err);
    // What was written before a failure is still only a temporary.
    EXPECT_EQ(set.paths(), std::vector<std::string>{tmp.path("ok.txt")});
    EXPECT_FALSE(fileExists(tmp.path("ok.txt")));
}
