// Model files: the checks of the text before OpenCV reads it, and the checks
// of the values the classifiers take from it.
#include "HOGDetect.h"
#include "HOGSeg.h"
#include "ModelFile.h"
#include "TestUtil.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

using namespace zevra;
using namespace zevra::test;

namespace {

// The reason a cv::Exception of StsParseError gives, or "" when `f` throws
// nothing; any other exception fails the test.
std::string refusal(const std::function<void()>& f)
{
    // A return inside the catch block hands back e.err, the bare description, because what() also
    // carries the source position and version text that would make exact comparison brittle.
    try {
        f();
    } catch (const cv::Exception& e) {
        // EXPECT is needed here, since the ASSERT macros return without a value and this function
        // returns a string.
        EXPECT_EQ(e.code, cv::Error::StsParseError) << e.what();
        return e.err;
    }
    return "";
}

// Only the outcome of opening counts: the storage that open() returns is dropped at once, and an
// accepted text gives "".
std::string readModelText(const std::string& text)
{
    return refusal([&] { ModelFile::open(text); });
}

// The text of a trained detector model, as the training tool writes it.
std::string detectorModel()
{
    // The directory lives until the function returns, so the saved file has to be read into the
    // returned string before that.
    TempDir tmp;
    HOGDetect d;
    // These settings give 4 block positions a side, (32 - 8) / 8 + 1, so 16 blocks of 4 cells with
    // 9 bins: 576 values. The 577th weight below is the bias, and changing a setting here means
    // changing that count and the patterns in the ValueCase list.
    d.initHOG(9, 8, 4, 8, 32, false);
    std::vector<float> w(577);
    // The weights cycle through 17 values from -0.08 to 0.08, so both signs occur and all stay far
    // below the magnitude limit that the bad cases exceed.
    for (size_t i = 0; i < w.size(); ++i)
        w[i] = 0.01f * static_cast<float>(i % 17) - 0.08f;
    d.hog.setSVMDetector(w);
    // Two different sizes let a case tell ps0 from ps1; they appear in the text as "ps0: 2." and
    // "ps1: 4.", which the pixel size cases search for.
    const double ps[2] = {2, 4};
    d.setPixelSize(ps);
    d.save(tmp.path("m"));
    return readFile(tmp.path("m.yml"));
}

// Changes the first occurrence only. An empty `from` is found at position 0 and replaces nothing,
// which is how the "Valid" case gets the unmodified model.
std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    const size_t at = text.find(from);
    // A pattern that is no longer in the saved text fails the test here; otherwise a case could
    // run on an unmodified model. The check below then keeps replace() from throwing on npos.
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

// The name becomes part of the test name, so it must be unique in the list and consist of letters,
// digits and underscores. The text is a std::string so that it can hold a NUL byte.
struct TextCase {
    const char* name;
    std::string text;
    const char* reason; // "" for a file that is accepted
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// TextCase; without it a failure would print the raw bytes of the struct.
void PrintTo(const TextCase& c, std::ostream* os)
{
    *os << c.name;
}

} // namespace

// The instantiated suite is registered as Structure/ModelFileText, which is why the plain TESTs
// further down can use the same suite name without sharing this fixture class.
class ModelFileText : public testing::TestWithParam<TextCase> {};

TEST_P(ModelFileText, RefusedWithTheReason)
{
    // The whole message is compared, including the line number, so a text refused for a different
    // reason also fails.
    EXPECT_EQ(readModelText(GetParam().text), GetParam().reason);
}

INSTANTIATE_TEST_SUITE_P(
    Structure, ModelFileText,
    testing::Values(
        TextCase{"OpenCvHeader", "%YAML:1.0\n---\na: 1\nb: [ 1, 2. ]\n", ""},
        TextCase{"PlainYaml", "a: 1\nb: {c: x}\n", ""},
        TextCase{"Json", "{\"a\": 1, \"b\": [1, 2.5]}", ""},
        // Made OpenCV's YAML reader loop forever.
        TextCase{"LoopedOpenCv", "%YAML:1.\n---r:]\n77e-", "line 2: a model file is a map of keys"},
        TextCase{"Empty", "", "the file holds no YAML document"},
        TextCase{"EmptyDocument", "---\n", "line 2: a model file is a map of keys"},
        TextCase{"TopLevelSequence", "- 1\n- 2\n", "line 1: a model file is a map of keys"},
        TextCase{"TwoDocuments", "a: 1\n---\nb: 2\n", "line 2: a second YAML document"},
        // Made std::length_error escape OpenCV's reader.
        TextCase{"EmptyKey", "%YAML:1.0\n---\nHOG:\n   \"\": 1\n",
                 "line 4: \"\" is not a key name"},
        TextCase{"KeyStartingWithDigit", "1a: 2\n", "line 1: \"1a\" is not a key name"},
        TextCase{"MapAsKey", "? {a: 1}\n: 2\n", "line 1: a key must be a name"},
        TextCase{"KeyTwice", "a: 1\nb: 2\na: 3\n", "line 3: key a is given twice"},
        TextCase{"Alias", "a: &x 1\nb: *x\n", "line 1: anchors are not used in model files"},
        TextCase{"ForeignTag", "a: !!python/object:os.system 1\n",
                 "line 1: unexpected tag on a value"},
        TextCase{"ForeignMapTag", "a: !!set {b: 1}\n",
                 "line 1: unexpected tag tag:yaml.org,2002:set"},
        TextCase{"TooDeep", "a: [[[[[[[[1]]]]]]]]\n", "line 1: nested deeper than 8 levels"},
        TextCase{"NoValue", "a:\n", "line 1: a has no value"},
        TextCase{"ControlCharacter", std::string("a: \"x\\u0001y\"\n"),
                 "line 1: a string value must be printable text of at most 256 characters"},
        TextCase{"LongString", "a: " + std::string(300, 'x') + "\n",
                 "line 1: a string value must be printable text of at most 256 characters"},
        TextCase{"NulByte", std::string("a: 1\n\0b: 2\n", 11),
                 "byte 5: control characters are not allowed"},
        TextCase{"Unterminated", "HOG: [ 1,\n", "line 2: did not find expected node content"}),
    [](const testing::TestParamInfo<TextCase>& info) { return info.param.name; });

TEST(ModelFileText, RewritingKeepsEveryValueOfTheBundledModel)
{
    // OpenCV's reader on the file itself is the reference.
    for (const char* model : {"default", "default_fine", "mr", "fine", "ct"}) {
        // Adds the model name to each failure, since the assertions are the same for all five
        // files.
        SCOPED_TRACE(model);
        const std::string path = sourceDir() + "/models/" + model + ".yml";
        std::string text;
        ASSERT_TRUE(ModelFile::readText(path, text));
        cv::FileStorage direct(path, cv::FileStorage::READ);
        cv::FileStorage rewritten = ModelFile::open(text);
        // The nodes refer to data owned by the two storages, so both storages must stay alive
        // while the nodes are used.
        const cv::FileNode a = direct["HOG"], b = rewritten["HOG"];
        // Equal sizes catch a key that was lost or added in rewriting and that the lists below do
        // not name.
        ASSERT_EQ(a.size(), b.size());
        for (const char* key : {"winSize", "blockSize", "blockStride", "cellSize"}) {
            EXPECT_EQ(static_cast<int>(a[key][0]), static_cast<int>(b[key][0])) << key;
            EXPECT_EQ(static_cast<int>(a[key][1]), static_cast<int>(b[key][1])) << key;
        }
        for (const char* key : {"nbins", "derivAperture", "histogramNormType", "gammaCorrection",
                                "nlevels", "signedGradient"})
            EXPECT_EQ(static_cast<int>(a[key]), static_cast<int>(b[key])) << key;
        // Exact equality is intended: the rewritten number must parse to the same double, not to a
        // near one.
        for (const char* key : {"winSigma", "L2HysThreshold"})
            EXPECT_EQ(static_cast<double>(a[key]), static_cast<double>(b[key])) << key;
        std::vector<float> wa, wb;
        a["SVMDetector"] >> wa;
        b["SVMDetector"] >> wb;
        cv::HOGDescriptor hog;
        // HOGDescriptor::read takes a non-const reference, so the const node needs a copy.
        cv::FileNode node = a;
        ASSERT_TRUE(hog.read(node));
        // One weight per descriptor element, and the bias.
        ASSERT_EQ(wa.size(), hog.getDescriptorSize() + 1);
        EXPECT_EQ(wa, wb);
        EXPECT_EQ(static_cast<double>(direct["ps0"]), static_cast<double>(rewritten["ps0"]));
        EXPECT_EQ(static_cast<double>(direct["ps1"]), static_cast<double>(rewritten["ps1"]));
        EXPECT_EQ(static_cast<std::string>(direct["frame"]),
                  static_cast<std::string>(rewritten["frame"]));
    }
}

TEST(ModelFileText, NestedSequencesAndEmptyStructuresReadBack)
{
    // Builds 0.5, 1.5 and so on up to 99.5 as one long sequence. Halves are exact in binary, so
    // the values can be compared with == after reading back.
    std::string longSeq = "f: [";
    for (int i = 0; i < 100; ++i)
        longSeq += (i ? ", " : " ") + std::to_string(i) + ".5";
    cv::FileStorage fs = ModelFile::open("a: [[1, 2], [], [3.5, \"x \\\"y\"]]\nb: {}\nc:\n  d: []\n"
                                         "  e: -007\n  g: +5.\n" +
                                         longSeq + " ]\n");
    const cv::FileNode a = fs["a"];
    ASSERT_TRUE(a.isSeq());
    ASSERT_EQ(a.size(), 3u);
    EXPECT_EQ(static_cast<int>(a[0][1]), 2);
    // An empty sequence must come back as a sequence of size 0 and not vanish, which would also
    // shift a[2] to a[1].
    EXPECT_TRUE(a[1].isSeq());
    EXPECT_EQ(a[1].size(), 0u);
    EXPECT_EQ(static_cast<double>(a[2][0]), 3.5);
    EXPECT_EQ(static_cast<std::string>(a[2][1]), "x \"y");
    EXPECT_TRUE(fs["b"].isMap());
    EXPECT_EQ(fs["b"].size(), 0u);
    EXPECT_TRUE(fs["c"]["d"].isSeq());
    // Leading zeros must not cost the number its sign or its integer value.
    EXPECT_EQ(static_cast<int>(fs["c"]["e"]), -7);
    // The type is checked apart from the value, because "+5." rewritten as the integer 5 would
    // still pass the comparison below.
    EXPECT_TRUE(fs["c"]["g"].isReal());
    EXPECT_EQ(static_cast<double>(fs["c"]["g"]), 5.0);
    ASSERT_EQ(fs["f"].size(), 100u);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(static_cast<double>(fs["f"][i]), i + 0.5);
}

TEST(ModelFileText, MatricesKeepTheirValues)
{
    cv::Mat m(3, 4, CV_32F);
    // The bounds keep the entries well inside the range of ordinary values while giving them many
    // significant digits, so a writer that shortens numbers is noticed.
    cv::randu(m, -1e6, 1e6);
    // With MEMORY the name is not opened as a file; its extension selects the YAML format.
    cv::FileStorage fs(".yml", cv::FileStorage::WRITE | cv::FileStorage::MEMORY);
    fs << "m" << m;
    cv::FileStorage back = ModelFile::open(fs.releaseAndGetString());
    const cv::Mat r = ModelFile::matrixValue(back.root(), "m");
    ASSERT_EQ(r.type(), CV_32FC1);
    // r != m marks each differing element, so zero marks means that every float survived the trip
    // through text exactly.
    EXPECT_EQ(cv::countNonZero(r != m), 0);
}

TEST(ModelFileText, LargerFileThanAModelIsRefusedUnread)
{
    TempDir tmp;
    const std::string path = tmp.path("big.yml");
    // The temporary stream is closed at the end of this statement, so the content is on disk
    // before the file is resized.
    std::ofstream(path) << "a: 1\n";
    // One byte above maxBytes is the smallest size that must be refused. The start of the file is
    // valid YAML, so the size is the first thing wrong with it.
    std::filesystem::resize_file(path, ModelFile::maxBytes + 1); // sparse: nothing to read
    HOGDetect d;
    EXPECT_EQ(refusal([&] { d.load(tmp.path("big")); }),
              "the file is larger than 256 MB, the most a model file may hold");
}

namespace {

// One edit of a valid model and the reason expected for it; an empty reason means that the model
// loads.
struct ValueCase {
    const char* name;
    std::string from, to; // replaced in the text of detectorModel()
    const char* reason;
};

void PrintTo(const ValueCase& c, std::ostream* os)
{
    *os << c.name;
}

} // namespace

class ModelFileValues : public testing::TestWithParam<ValueCase> {};

TEST_P(ModelFileValues, DetectorRefusedWithTheReason)
{
    const ValueCase& c = GetParam();
    TempDir tmp;
    // The stream is a temporary, so the file is flushed and closed before load() opens it.
    std::ofstream(tmp.path("m.yml")) << replaced(detectorModel(), c.from, c.to);
    HOGDetect d;
    EXPECT_EQ(refusal([&] { d.load(tmp.path("m")); }), c.reason);
}

// The patterns depend on the exact layout that save() writes. Text put after "SVMDetector: [ "
// becomes value 0, and -.Inf after the 577 saved values becomes value 577. Each insertion also
// makes the count 578, yet NaNWeight is refused for its value, so values are checked before the
// length; only the valid "1." reaches the length check. StrideNotDividing fails because 32 - 8 =
// 24 is no multiple of 5.
INSTANTIATE_TEST_SUITE_P(
    Detector, ModelFileValues,
    testing::Values(
        ValueCase{"Valid", "", "", ""},
        // Scored -1000 everywhere, so every centerline point sat at (0, 0).
        ValueCase{"NaNWeight", "SVMDetector: [ ", "SVMDetector: [ .Nan, ",
                  "SVMDetector value 0 must be a number of magnitude at most 1e+20"},
        ValueCase{"InfiniteValue", " ]\nps0", ", -.Inf ]\nps0",
                  "SVMDetector value 577 must be a number of magnitude at most 1e+20"},
        ValueCase{"OverflowingWeight", "SVMDetector: [ ", "SVMDetector: [ 1e30, ",
                  "SVMDetector value 0 must be a number of magnitude at most 1e+20"},
        ValueCase{"WeightNotANumber", "SVMDetector: [ ", "SVMDetector: [ abc, ",
                  "SVMDetector value 0 must be a number of magnitude at most 1e+20"},
        ValueCase{"DetectorOfWrongLength", "SVMDetector: [ ", "SVMDetector: [ 1., ",
                  "SVMDetector has 578 values, the descriptor needs 576 (and the bias)"},
        // A window of 4096 pixels never finished scoring.
        ValueCase{"HugeWindow", "winSize: [ 32, 32 ]", "winSize: [ 4096, 4096 ]",
                  "winSize must be two whole numbers from 1 to 512"},
        ValueCase{"ZeroStride", "blockStride: [ 8, 8 ]", "blockStride: [ 0, 8 ]",
                  "blockStride must be two whole numbers from 1 to 512"},
        ValueCase{"OneSize", "cellSize: [ 4, 4 ]", "cellSize: [ 4 ]",
                  "cellSize must be two whole numbers from 1 to 512"},
        ValueCase{"CellNotDividingBlock", "cellSize: [ 4, 4 ]", "cellSize: [ 3, 4 ]",
                  "the cell size (3 x 4) must divide the block size (8 x 8)"},
        ValueCase{"StrideNotDividing", "blockStride: [ 8, 8 ]", "blockStride: [ 5, 8 ]",
                  "the block stride (5 x 8) must divide the window size minus the block size "
                  "(24 x 24)"},
        ValueCase{"BlockLargerThanWindow", "blockSize: [ 8, 8 ]", "blockSize: [ 64, 8 ]",
                  "blocks (64 x 8), block strides (8 x 8) and cells (4 x 4) must be at least 1 "
                  "pixel, blocks and strides no larger than the window (32 x 32) and cells no "
                  "larger than a block"},
        ValueCase{"NoBins", "nbins: 9", "nbins: 0", "nbins must be a whole number from 1 to 360"},
        ValueCase{"ZeroWinSigma", "winSigma: 2.", "winSigma: 0.",
                  "winSigma must be negative (automatic) or at least 0.01, got 0"},
        ValueCase{"NaNThreshold", "L2HysThreshold: 2.0000000000000001e-01", "L2HysThreshold: .Nan",
                  "L2HysThreshold must be a number from 1e-06 to 1e+06, got nan"},
        ValueCase{"OtherNormalisation", "histogramNormType: 0", "histogramNormType: 1",
                  "histogramNormType must be 0 (L2-Hys)"},
        ValueCase{"MissingBins", "   nbins: 9\n", "", "nbins is missing"},
        // 0.01 needed 5.2 GB and two minutes for one 80 x 80 slice.
        ValueCase{"TinyPixelSize", "ps0: 2.", "ps0: 0.01",
                  "ps0 must be a number from 0.05 to 20, got 0.01"},
        ValueCase{"NaNPixelSize", "ps1: 4.", "ps1: .Nan",
                  "ps1 must be a number from 0.05 to 20, got nan"},
        ValueCase{"NegativePixelSize", "ps1: 4.", "ps1: -1",
                  "ps1 must be a number from 0.05 to 20, got -1"},
        ValueCase{"PixelSizeAsText", "ps1: 4.", "ps1: one",
                  "ps1 must be a number from 0.05 to 20, got no number"}),
    [](const testing::TestParamInfo<ValueCase>& info) { return info.param.name; });

TEST(ModelFileValues, MatrixClaimingMoreValuesThanItHoldsIsRefusedUnallocated)
{
    // The claimed size is 10^10 floats, about 40 GB, and the element count does not fit in 32
    // bits. The number of stored values therefore has to be compared before any matrix is created.
    cv::FileStorage fs = ModelFile::open("m: !!opencv-matrix\n   rows: 100000\n   cols: 100000\n"
                                         "   dt: f\n   data: [ 1. ]\n");
    EXPECT_EQ(refusal([&] { ModelFile::matrixValue(fs.root(), "m"); }),
              "m has 1 values for 100000 x 100000");
}

TEST(ModelFileValues, DescriptorLimits)
{
    // The largest accepted settings, and one past each limit.
    cv::HOGDescriptor d(cv::Size(512, 512), cv::Size(16, 16), cv::Size(8, 8), cv::Size(8, 8), 9);
    // This window gives (512 - 16) / 8 + 1 = 63 block positions a side, so 3969 blocks of 36
    // values: 142884, below the limit on the total.
    EXPECT_EQ(HOGCompute::descriptorProblem(d), "");
    d = cv::HOGDescriptor(cv::Size(64, 64), cv::Size(16, 16), cv::Size(8, 8), cv::Size(8, 8), 360);
    EXPECT_EQ(HOGCompute::descriptorProblem(d), "");
    // Only the bin count changes from the accepted descriptor above, so nothing else can be the
    // cause of the refusal.
    d.nbins = 361;
    EXPECT_EQ(HOGCompute::descriptorProblem(d), "the bin count (361) must be 1 to 360");
    // Each setting is within its own range and only the product is too large: 256 x 256 blocks of
    // 4 cells with 9 bins are 2359296 values.
    d = cv::HOGDescriptor(cv::Size(512, 512), cv::Size(2, 2), cv::Size(2, 2), cv::Size(1, 1), 9);
    EXPECT_EQ(HOGCompute::descriptorProblem(d),
              "the descriptor would hold 2359296 values, more than the 1048576 allowed");
    // The horizontal stride of 1 divides 513 - 16 = 497, which 8 would not, so the window size is
    // the only rule broken.
    d = cv::HOGDescriptor(cv::Size(513, 64), cv::Size(16, 16), cv::Size(1, 8), cv::Size(8, 8), 9);
    EXPECT_EQ(HOGCompute::descriptorProblem(d),
              "the window (513 x 64) must be 1 to 512 pixels a side");
    // The accepted pair sits on both bounds, which are inclusive. Each refused pair has one valid
    // entry, so the message must name the right one.
    const double fine[2] = {0.05, 20}, tooFine[2] = {0.049, 1}, tooCoarse[2] = {1, 20.5};
    EXPECT_EQ(HOGCompute::trainingPixelSizeProblem(fine), "");
    EXPECT_EQ(HOGCompute::trainingPixelSizeProblem(tooFine),
              "ps0 is 0.049 and must be from 0.05 to 20");
    EXPECT_EQ(HOGCompute::trainingPixelSizeProblem(tooCoarse),
              "ps1 is 20.5 and must be from 0.05 to 20");
}
