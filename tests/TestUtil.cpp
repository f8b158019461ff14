/*
 * Helpers shared by the tests: they run programs and collect their output, catch errors and
 * diagnostics, and build volumes and check pictures. A command is quoted argument by argument, run
 * by the shell with both output streams sent to files in a temporary folder, and read back into a
 * CommandResult. TempDir, ScopedEnv and CapturedDiagnostics undo their effect when destroyed, so
 * each must stay in scope for as long as a test relies on it.
 */
#include "TestUtil.h"

#include "GzipMembers.h"
#include "HOGDetect.h"
#include "Phantom.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace zevra::test {

// Returns a copy of the Error that f threw, or nothing if f returned normally. Exceptions of other
// types pass through to the caller.
std::optional<zevra::Error> caughtError(const std::function<void()>& f)
{
    try {
        f();
    } catch (const zevra::Error& e) {
        return e;
    }
    return std::nullopt;
}

void expectError(const std::function<void()>& f, const std::string& text,
                 zevra::Error::Stream stream)
{
    const std::optional<zevra::Error> e = caughtError(f);
    // Stops before the empty optional is read. ASSERT_TRUE leaves only this helper, so the calling
    // test carries on after the failure.
    ASSERT_TRUE(e) << "no error, expected " << text;
    EXPECT_EQ(e->stream(), stream) << text;
    EXPECT_EQ(e->text(), text);
}

CapturedDiagnostics::CapturedDiagnostics()
    : texts_(std::make_shared<std::map<zevra::Channel, std::string>>())
{
    // The sink shares ownership of the map, so it stays valid even if the sink outlives this
    // object. The lambda does not lock, so it relies on messages being delivered one at a time.
    // Progress texts come without a newline and get one here to keep them apart.
    zevra::setDiagnosticSink([texts = texts_](zevra::Channel c, const std::string& text) {
        (*texts)[c] += c == zevra::Channel::Progress ? text + "\n" : text;
    });
}

CapturedDiagnostics::~CapturedDiagnostics()
{
    // Null selects the default sink. A sink installed before the capture is not brought back, so
    // captures should not be nested.
    zevra::setDiagnosticSink(nullptr);
}

std::string CapturedDiagnostics::text(zevra::Channel channel) const
{
    // Looks the channel up without inserting it; one that received nothing gives an empty string.
    const auto it = texts_->find(channel);
    return it == texts_->end() ? std::string() : it->second;
}

std::string binDir() { return ZEVRA_BIN_DIR; }
std::string sourceDir() { return ZEVRA_SOURCE_DIR; }
std::string python() { return ZEVRA_PYTHON; }

TempDir::TempDir()
{
    std::string templ = (std::filesystem::temp_directory_path() / "zevra-test-XXXXXX").string();
    // mkdtemp() writes the unique name over the XXXXXX, so it needs a writable buffer ending in a
    // null character.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        throw std::runtime_error("cannot create a temporary directory");
    dir_ = buf.data();
}

TempDir::~TempDir()
{
    // With an error code remove_all() does not throw on a file system error, which would end the
    // program if it left a destructor. What cannot be removed stays behind.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

// Inside single quotes the shell takes everything literally except the quote itself, which is
// written by closing, escaping and reopening: it's becomes 'it'\''s'.
std::string quote(const std::string& s)
{
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

bool fileExists(const std::string& path) { return std::filesystem::exists(path); }

// Reads in binary mode so that bytes are unchanged. A file that cannot be opened gives an empty
// string, just like an empty file.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string indexedGzip(const std::string& bytes)
{
    std::string gz;
    const bool ok =
        GzipMembers::compress(bytes.data(), bytes.size(), 6, [&](const unsigned char* p, size_t n) {
            gz.append(reinterpret_cast<const char*>(p), n);
            return true;
        });
    if (!ok)
        throw std::runtime_error("could not compress");
    return gz;
}

CommandResult run(const std::string& command)
{
    TempDir tmp;
    const std::string out = tmp.path("stdout"), err = tmp.path("stderr");
    // The redirections are appended to the text, so in a command made of several parts they apply
    // to the last one only.
    const int raw = std::system((command + " >" + quote(out) + " 2>" + quote(err)).c_str());
    CommandResult r;
    // system() returns a wait status, not the exit code itself; on Linux exit code 1 arrives as
    // 256. Without a normal exit the status is -1.
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = readFile(out);
    r.err = readFile(err);
    return r;
}

namespace {

std::string commandLine(const std::string& program, const std::vector<std::string>& args)
{
    std::string cmd = quote(binDir() + "/" + program);
    for (const std::string& a : args)
        cmd += " " + quote(a);
    return cmd;
}

} // namespace

CommandResult runProgram(const std::string& program, std::initializer_list<std::string> args)
{
    return run(commandLine(program, args));
}

CommandResult runProgramIn(const std::string& dir, const std::string& program,
                           const std::vector<std::string>& args)
{
    // Each @ becomes the folder before the arguments are quoted, so a folder name with spaces
    // still ends up within one argument.
    std::vector<std::string> expanded;
    for (const std::string& a : args)
        expanded.push_back(replaceAll(a, '@', dir));
    return run(commandLine(program, expanded));
}

CommandResult nibabelRef(std::initializer_list<std::string> args)
{
    std::string cmd = quote(python()) + " " + quote(sourceDir() + "/tests/nibabel_ref.py");
    for (const std::string& a : args)
        cmd += " " + quote(a);
    return run(cmd);
}

namespace {

// Where position `c` (the centre of cell c when whole) of `n` cells lands
// when the `n` cells are scaled to `pixels` pixels.
int scaledCentre(double c, int n, int pixels)
{
    // Cell c spans c to c + 1, so its middle is c + 0.5, and the final 0.5 turns a position back
    // into a pixel index. With 4 cells on 20 pixels, cell 0 gives 0.5 * 5 - 0.5 = 2, the middle of
    // pixels 0 to 4.
    return static_cast<int>(std::lround((c + 0.5) * pixels / n - 0.5));
}

bool isPointColour(const cv::Vec3b& bgr)
{
    // OpenCV stores blue first, so this is pure red.
    return bgr == cv::Vec3b(0, 0, 255);
}

} // namespace

void expectCenterlineDrawn(const cv::Mat& picture, const zevra::QCPicture::Layout& layout,
                           const std::vector<cv::Point>& ctrList, int rows, int cols)
{
    expectCenterlineDrawn(picture, layout, std::vector<cv::Point2d>(ctrList.begin(), ctrList.end()),
                          rows, cols);
}

void expectCenterlineDrawn(const cv::Mat& picture, const zevra::QCPicture::Layout& layout,
                           const std::vector<cv::Point2d>& ctrList, int rows, int cols)
{
    // at<cv::Vec3b>() below is only valid for this type, and the layout's coordinates only for
    // this size.
    ASSERT_EQ(picture.type(), CV_8UC3);
    ASSERT_EQ(picture.size(), layout.size);
    const int nz = static_cast<int>(ctrList.size());
    const cv::Rect& sag = layout.sagittal;
    const cv::Rect& cor = layout.coronal;
    for (int z = 0; z < nz; ++z) {
        // Slice 0 at the bottom.
        const int y = sag.y + scaledCentre(nz - 1 - z, nz, sag.height);
        // The sagittal view has the rows running across, so it takes the point's y; the coronal
        // view has the columns and takes x.
        const cv::Point s(sag.x + scaledCentre(ctrList[z].y, rows, sag.width), y);
        const cv::Point c(cor.x + scaledCentre(ctrList[z].x, cols, cor.width), y);
        EXPECT_TRUE(isPointColour(picture.at<cv::Vec3b>(s))) << "sagittal, slice " << z;
        EXPECT_TRUE(isPointColour(picture.at<cv::Vec3b>(c))) << "coronal, slice " << z;
    }
    for (const cv::Rect& t : layout.thumbs)
        EXPECT_TRUE(isPointColour(picture.at<cv::Vec3b>(t.y + t.height / 2, t.x + t.width / 2)))
            << "thumbnail at " << t;
}

std::string replaceAll(std::string s, char mark, const std::string& with)
{
    // The search resumes after the inserted text, so a mark inside the replacement is left alone.
    // Otherwise a folder name containing @ would be expanded without end.
    for (size_t p = 0; (p = s.find(mark, p)) != std::string::npos; p += with.size())
        s.replace(p, 1, with);
    return s;
}

bool sameBytes(const cv::Mat& a, const cv::Mat& b)
{
    // Sizes are compared first so that memcmp() stays within both buffers. Type and shape are not
    // compared, and both matrices must be continuous.
    return a.total() * a.elemSize() == b.total() * b.elemSize() &&
           std::memcmp(a.data, b.data, a.total() * a.elemSize()) == 0;
}

// The elements are left uninitialised, so callers fill them before reading.
cv::Mat volume(std::initializer_list<int> sizes, int type)
{
    std::vector<int> s(sizes);
    if (s.size() == 2)
        return cv::Mat(s[0], s[1], type);
    return cv::Mat(static_cast<int>(s.size()), s.data(), type);
}

// Makes a response volume by real scoring: a phantom built from the seed and sizes is scored with
// the default model, using the phantom's own voxel spacing.
cv::Mat phantomResponse(int rows, int cols, int slices, std::uint64_t seed)
{
    Phantom::Options o;
    o.seed = seed;
    o.rows = rows;
    o.cols = cols;
    o.slices = slices;
    const Phantom phantom(o);
    // Rescaled linearly to 0..255 as the volume reader does for scoring.
    cv::Mat image;
    cv::normalize(phantom.image(), image, 0, 255, cv::NORM_MINMAX, CV_8U);
    HOGDetect det;
    det.load(sourceDir() + "/models/default");
    double ps[4];
    phantom.pixelSize(ps);
    cv::Mat response;
    det.applysvm(image, response, ps, nullptr);
    return response;
}

std::vector<std::string> namesIn(const std::string& dir, bool withFolders)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (withFolders || !entry.is_directory())
            names.push_back(entry.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted to allow direct
    // comparison.
    std::sort(names.begin(), names.end());
    return names;
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name(name)
{
    // The old value is copied before the variable changes, because the pointer from getenv() may
    // not survive setenv().
    const char* old = std::getenv(name);
    if (old)
        saved = old;
    // Kept apart from the saved text so that a variable that was set but empty is restored as
    // such, not removed.
    had = old != nullptr;
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

ScopedEnv::~ScopedEnv()
{
    if (had)
        setenv(name, saved.c_str(), 1);
    else
        unsetenv(name);
}

} // namespace zevra::test
