// The Python module's native part (zevra._zevra): volumes are numpy arrays
// indexed [column, row, slice], as nibabel gives them, and are handed to the
// library without copying when they are Fortran-ordered (nibabel's order);
// long work runs without the GIL.
#include "CenterlineEval.h"
#include "CommandLine.h"
#include "Detection.h"
#include "Mat3D.h"
#include "PointRefinement.h"
#include "Report.h"
#include "ResourceGuard.h"
#include "TrainingSession.h"

#include <pybind11/functional.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <mutex>
#include <optional>

namespace py = pybind11;
using namespace zevra;

namespace {

// Finds the OpenCV depth by comparing the array's dtype with each table entry. A dtype that
// differs just in byte order does not compare equal, so a byte-swapped array gets the type error
// instead of being misread. The entries are Python objects, so the caller must hold the GIL.
int depthOf(const py::dtype& dt)
{
    const struct {
        py::dtype dtype;
        int depth;
    } table[] = {
        {py::dtype::of<uint8_t>(), CV_8U},   {py::dtype::of<int8_t>(), CV_8S},
        {py::dtype::of<uint16_t>(), CV_16U}, {py::dtype::of<int16_t>(), CV_16S},
        {py::dtype::of<int32_t>(), CV_32S},  {py::dtype::of<float>(), CV_32F},
        {py::dtype::of<double>(), CV_64F},
    };
    for (const auto& t : table)
        if (dt.equal(t.dtype))
            return t.depth;
    throw py::type_error("volumes of dtype " + dt.attr("name").cast<std::string>() +
                         " are not supported: use uint8, int8, uint16, int16, int32, float32 or "
                         "float64");
}

// A view of the 3-D Fortran-ordered array `a` [column, row, slice] as a
// volume (see Mat3D.h): the same buffer, no copy.
cv::Mat volumeView(const py::array& a, const char* what)
{
    if (a.ndim() != 3)
        throw py::value_error(std::string(what) + " must have 3 dimensions (columns, rows, " +
                              "slices), not " + std::to_string(a.ndim()));
    // NumPy sets this flag when the columns are contiguous, then the rows, then the slices,
    // without gaps. The matrix built below is given no strides and depends on that; a C-ordered or
    // strided array is refused, not copied.
    if (!(a.flags() & py::array::f_style))
        throw py::value_error(std::string(what) + " must be Fortran-ordered");
    // Runs before the narrowing to int below, so those casts cannot overflow, and an empty
    // dimension does not reach OpenCV.
    for (int d = 0; d < 3; ++d)
        if (a.shape(d) < 1 || a.shape(d) > 32767)
            throw py::value_error(std::string(what) + " has a size of " +
                                  std::to_string(a.shape(d)) + ", sizes go from 1 to 32767");
    const int type = CV_MAKETYPE(depthOf(a.dtype()), 1);
    // cv::Mat takes a mutable pointer, but the buffer belongs to NumPy and may be read-only: treat
    // the view as const. The matrix takes no reference to the array, so the array must outlive it.
    void* data = const_cast<void*>(a.data());
    const int cols = static_cast<int>(a.shape(0)), rows = static_cast<int>(a.shape(1)),
              slices = static_cast<int>(a.shape(2));
    // An array of shape (512, 256, 1) becomes a plain 2-D matrix of 256 rows and 512 columns,
    // whose row-major layout matches the buffer exactly.
    if (slices < 2)
        return cv::Mat(rows, cols, type, data);
    // The sizes are in rows, columns, slices order, but the columns run fastest in memory, so
    // OpenCV's own 3-D indexing does not fit. With 4 columns, 3 rows and 2 slices, voxel [1, 2, 0]
    // lies at element 1 + 2 * 4 = 9, while cv::Mat::at(2, 1, 0) would read element 18. Go through
    // Mat3D instead.
    const int sizes[] = {rows, cols, slices};
    return cv::Mat(3, sizes, type, data);
}

// The way back from volumeView: describes the matrix's buffer to NumPy as [column, row, slice].
// Nothing here compares T with the matrix's depth, so the caller must name the matching type.
template <typename T> py::array arrayOf(const cv::Mat& volume)
{
    const Mat3D v(volume);
    const size_t cols = v.si[1], rows = v.si[0], slices = v.si[2];
    // The array keeps the matrix (and so its buffer) alive: no copy.
    auto* owner = new cv::Mat(volume);
    // The heap copy of the header shares the reference-counted buffer, and the capsule deletes it
    // when NumPy drops the last array that uses it. This needs a matrix that owns its data; a
    // header from volumeView would not keep NumPy's memory alive.
    py::capsule free(owner, [](void* p) { delete static_cast<cv::Mat*>(p); });
    // Strides are in bytes, with the column fastest: a float volume of 4 columns and 3 rows gets
    // strides of 4, 16 and 48.
    const ssize_t e = sizeof(T);
    return py::array_t<T>(
        {cols, rows, slices},
        {e, static_cast<ssize_t>(e * cols), static_cast<ssize_t>(e * cols * rows)},
        reinterpret_cast<const T*>(owner->data), free);
}

// nibabel's pixel size (column, row, slice spacing) in the library's order.
std::array<double, 4> pixelSize(const std::array<double, 3>& zooms)
{
    // The first two spacings change places because the library puts the row spacing first: (0.5,
    // 0.6, 3) becomes {0.6, 0.5, 3, 1}. The model's pixel_size property makes the opposite
    // exchange.
    return {zooms[1], zooms[0], zooms[2], 1};
}

// A trained detector; one call at a time uses it (scoring reports its
// progress through the model).
struct Model {
    HOGDetect det;
    // Take this after releasing the GIL. A thread that holds it may call a Python diagnostic sink,
    // which needs the GIL; if another thread waited for the mutex while holding the GIL, neither
    // could go on.
    std::mutex busy;
};

// Points as one [column, row, slice] row per slice: whole voxels (int) or
// refined positions (float64).
template <typename T, typename Point> py::array_t<T> pointRows(const std::vector<Point>& list)
{
    // An empty list gives an array of shape (0, 3), so callers can still index its columns.
    py::array_t<T> points({static_cast<py::ssize_t>(list.size()), py::ssize_t(3)});
    auto p = points.template mutable_unchecked<2>();
    for (size_t z = 0; z < list.size(); ++z) {
        p(z, 0) = static_cast<T>(list[z].x);
        p(z, 1) = static_cast<T>(list[z].y);
        // The slice number is the point's position in the list, so the list must hold one entry
        // per slice, in slice order.
        p(z, 2) = static_cast<T>(z);
    }
    return points;
}

py::array_t<int> pointArray(const HOGCompute::VecPoint& ctrList)
{
    return pointRows<int>(ctrList);
}

// Points of one [column, row, ...] row per slice, whole voxels or refined
// positions between them.
std::vector<CenterlineEval::SlicePoint>
pointList(const py::array_t<double, py::array::c_style | py::array::forcecast>& a)
{
    // Row z stands for slice z. Columns past the second are not read, so the rows must already be
    // in slice order. Integer input has been converted to double by the argument type.
    if (a.ndim() != 2 || a.shape(1) < 2)
        throw py::value_error("points must be an array of one [column, row, ...] row per slice");
    std::vector<CenterlineEval::SlicePoint> list;
    auto p = a.unchecked<2>();
    for (py::ssize_t z = 0; z < a.shape(0); ++z)
        list.emplace_back(cv::Point2d(p(z, 0), p(z, 1)));
    return list;
}

py::array_t<double> refinedArray(const std::vector<cv::Point2d>& refined)
{
    return pointRows<double>(refined);
}

// Flattens the result into plain Python values; the keys are what Python callers read, so renaming
// one breaks them. It creates Python objects and needs the GIL.
py::dict summaryOf(const CenterlineEval::Result& r)
{
    const CenterlineEval::Summary& s = r.summary;
    py::dict d;
    d["slices"] = s.slices;
    d["compared"] = s.compared;
    d["no_reference"] = s.noReference;
    d["no_detection"] = s.noDetection;
    d["inside"] = s.inside;
    d["inside_percent"] = s.insidePercent;
    d["mean"] = s.mean;
    d["median"] = s.median;
    d["p95"] = s.p95;
    d["max"] = s.max;
    d["line"] = CenterlineEval::summaryLine(s);
    py::list slices;
    for (const CenterlineEval::SliceResult& sr : r.slices)
        slices.append(CenterlineEval::sliceLine(sr));
    d["slice_lines"] = slices;
    return d;
}

// Installs `sink` (the default when empty). Other threads may hold the
// sink's lock while they wait for the GIL, so it is released meanwhile; the
// replaced sink, which may hold a Python object, goes with the GIL held.
void replaceSink(DiagnosticSink sink)
{
    // Declared outside the inner block so that it is destroyed after the block's end has taken the
    // GIL back.
    DiagnosticSink previous;
    {
        py::gil_scoped_release nogil;
        previous = setDiagnosticSink(std::move(sink));
    }
}

} // namespace

// The long-running bindings share one pattern: check and unwrap the Python arguments with the GIL
// held, release it for the library's work in an inner scope, then build the returned arrays once
// it is held again. Code inside a released scope must not touch Python objects.
PYBIND11_MODULE(_zevra, m)
{
    m.doc() = "Spinal-cord centerline detection (native part; use the zevra package)";
    m.attr("__version__") = version();

    // Static because the translator below is registered as a plain function pointer and cannot
    // capture; it also has to last as long as the module can raise. Python code can catch it as
    // RuntimeError too.
    static py::exception<Error> error(m, "Error", PyExc_RuntimeError);
    // An exception that matches neither handler leaves this function and goes on to pybind11's
    // other translators, which turn a std::exception into a Python exception of their own choice.
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p)
                std::rethrow_exception(p);
        } catch (const Error& e) {
            error(e.what());
        } catch (const CenterlineEval::InputError& e) {
            // The prefix is added here so that these messages read like the ones raised through
            // fail(), which carry it in their text.
            error((std::string("Error: ") + e.what()).c_str());
        }
    });

    m.def(
        "set_diagnostic_sink",
        [](py::object sink) {
            // Indexed by the numeric value of Channel, so the order must follow that enum; a new
            // channel needs a name here.
            static const char* const names[] = {"trace", "info", "warning", "progress"};
            // Stays empty when Python passes None, which replaceSink takes as a request for the
            // default sink.
            DiagnosticSink call;
            if (!sink.is_none()) {
                // Copying the sink then copies a shared_ptr and leaves the Python reference count
                // alone, so it can be copied without the GIL. The last copy must still be dropped
                // with the GIL held, which replaceSink sees to.
                auto held = std::make_shared<py::object>(sink);
                call = [held](Channel c, const std::string& text) {
                    // Diagnostics can come from library code running with the GIL released, so it
                    // is taken for the call. Taking it again on a thread that already holds it
                    // does no harm.
                    py::gil_scoped_acquire gil;
                    try {
                        (*held)(names[static_cast<int>(c)], text);
                    } catch (py::error_already_set& e) {
                        // A sink may be called where no exception can pass.
                        e.discard_as_unraisable("zevra diagnostic sink");
                    }
                };
            }
            replaceSink(std::move(call));
        },
        py::arg("sink"),
        "Calls sink(channel, text) for every trace line ('trace'), progress line ('info'), "
        "warning ('warning') and progress state ('progress'); None restores the default, "
        "which prints them as the programs do.");
    // Goes through replaceSink as well, because the sink being replaced may hold a Python object.
    m.def(
        "silence", [] { replaceSink(silentSink()); }, "Drops every diagnostic.");
    // A Python sink must not outlive the interpreter.
    py::module_::import("atexit").attr("register")(py::cpp_function([] { replaceSink(nullptr); }));

    py::class_<Model, std::shared_ptr<Model>>(m, "Model")
        .def_static(
            "load",
            [](const std::string& root) {
                auto model = std::make_shared<Model>();
                // The model's mutex is not needed here: no other thread can reach the model before
                // it is returned.
                py::gil_scoped_release nogil;
                Detection::loadModel(model->det, root);
                return model;
            },
            py::arg("root"))
        .def_property_readonly("pixel_size",
                               [](const Model& self) {
                                   // nibabel's order: column, then row spacing.
                                   return std::make_pair(self.det.pstrain[1], self.det.pstrain[0]);
                               })
        .def_property_readonly("window",
                               [](const Model& self) {
                                   return std::make_pair(self.det.hog.winSize.width,
                                                         self.det.hog.winSize.height);
                               })
        .def_property_readonly("axial_frame", [](const Model& self) { return self.det.axialFrame; })
        .def_property_readonly("refines",
                               [](const Model& self) { return self.det.refiner != nullptr; })
        .def(
            "refine",
            [](Model& self, const py::array& image, const std::array<double, 3>& zooms,
               const py::array& response,
               const py::array_t<int, py::array::c_style | py::array::forcecast>& points) {
                const cv::Mat view = volumeView(image, "the image");
                const cv::Mat scores = volumeView(response, "the response");
                if (scores.depth() != CV_32F)
                    throw py::type_error("the response must be float32");
                const int nz = Mat3D(scores).getnslice();
                // The row count comes from the response, not from the image. Points given as
                // floats have already been cut to integers by the argument type, so 12.7 counts as
                // column 12.
                if (points.ndim() != 2 || points.shape(0) != nz || points.shape(1) != 3)
                    throw py::value_error(
                        "points must be an array of one [column, row, slice] row per slice");
                CenterlineResult r;
                auto p = points.unchecked<2>();
                const cv::Size slice = Mat3D(scores).getslice(0, 0).size();
                for (int z = 0; z < nz; ++z) {
                    // The points go on as a list without slice numbers, so row 5 must name slice
                    // 5; a missing or reordered row is caught here instead of shifting the rest.
                    if (p(z, 2) != z)
                        throw py::value_error("point " + std::to_string(z) + " names slice " +
                                              std::to_string(p(z, 2)) + ", not slice " +
                                              std::to_string(z));
                    // Rect::contains leaves out the right and bottom edges: in a slice 512 voxels
                    // wide, columns 0 to 511 pass and 512 is refused.
                    if (!cv::Rect(cv::Point(), slice).contains(cv::Point(p(z, 0), p(z, 1))))
                        throw py::value_error(
                            "point " + std::to_string(z) + " (column " + std::to_string(p(z, 0)) +
                            ", row " + std::to_string(p(z, 1)) + ") lies outside the slice of " +
                            std::to_string(slice.width) + " x " + std::to_string(slice.height) +
                            " voxels");
                    r.ctrList.emplace_back(p(z, 0), p(z, 1));
                }
                const std::array<double, 4> ps = pixelSize(zooms);
                {
                    // Declared before the lock, so it is destroyed after it: the mutex is free by
                    // the time this thread waits for the GIL again.
                    py::gil_scoped_release nogil;
                    const std::lock_guard<std::mutex> lock(self.busy);
                    // Without a refining model the points stay, with the
                    // label and sub-pixel points centerline() gives them.
                    HOGDetect::drawCenterline(scores, r.ctrList, r.centerImg);
                    r.refined = PointRefinement::refine(scores, r.ctrList);
                    Detection::refinePoints(self.det, Detection::detectorInput(view), ps.data(),
                                            scores, r);
                }
                // The label array takes its own reference to centerImg's buffer, so it stays valid
                // after r is gone.
                return py::make_tuple(pointArray(r.ctrList), arrayOf<uint8_t>(r.centerImg),
                                      refinedArray(r.refined));
            },
            py::arg("image"), py::arg("pixel_size"), py::arg("response"), py::arg("points"))
        .def(
            "save",
            [](Model& self, const std::string& root) {
                py::gil_scoped_release nogil;
                const std::lock_guard<std::mutex> lock(self.busy);
                // Turns OpenCV's write errors into the module's own Error, so Python callers have
                // one exception type to catch for a failed save.
                try {
                    return self.det.save(root);
                } catch (const cv::Exception& e) {
                    fail(stdout, "Error: %s\n", e.err.c_str());
                }
            },
            py::arg("root"))
        .def(
            "score",
            [](Model& self, const py::array& image, const std::array<double, 3>& zooms,
               bool rescale) {
                const cv::Mat view = volumeView(image, "the image");
                const std::array<double, 4> ps = pixelSize(zooms);
                // Declared outside the released scope because the NumPy array around it can be
                // built just when the GIL is held again.
                cv::Mat scores;
                {
                    py::gil_scoped_release nogil;
                    const std::lock_guard<std::mutex> lock(self.busy);
                    // Without rescaling this copies the matrix header, not the voxels, so the
                    // detector reads the caller's buffer directly; hence the uint8 test that
                    // follows.
                    const cv::Mat input = rescale ? Detection::detectorInput(view) : view;
                    if (input.depth() != CV_8U)
                        fail(stdout, "Error: an image not rescaled must be uint8\n");
                    // The same limits as the detection tool's, before any work.
                    Detection::checkScorable(self.det, input, ps.data(), "array");
                    // Scoring finds no centerline, so the method name and the default options
                    // serve only to fill in the estimate's arguments. The check must stay ahead of
                    // score(), which does the work being estimated.
                    ResourceGuard::check(ResourceGuard::detection(
                        self.det, view, input, ps.data(), CenterlineMethod::named("maxslice"),
                        CenterlineOptions(), true));
                    scores = Detection::score(self.det, input, ps.data(), "array");
                }
                return arrayOf<float>(scores);
            },
            py::arg("image"), py::arg("pixel_size"), py::arg("rescale") = true);

    // Works from a response volume alone and uses no Model, so it takes no mutex and several
    // threads can run it at once.
    m.def(
        "centerline",
        [](const py::array& response, const std::string& method, const std::array<double, 3>& zooms,
           double lambda, int niter, int kbest, int winz, bool keep_cost,
           std::optional<double> maxstep, std::optional<double> smooth) {
            const cv::Mat view = volumeView(response, "the response");
            if (view.depth() != CV_32F)
                throw py::type_error("the response must be float32");
            CenterlineOptions o;
            o.ctype = method;
            o.lambda = lambda;
            o.niter = niter;
            o.kbest = kbest;
            o.winZ = winz;
            o.keepCost = keep_cost;
            // None from Python arrives as an empty optional and is passed on as such, which keeps
            // "not given" distinct from zero.
            o.maxStep = maxstep;
            o.smooth = smooth;
            const std::array<double, 4> ps = pixelSize(zooms);
            CenterlineResult r;
            {
                py::gil_scoped_release nogil;
                r = Detection::centerline(view, ps.data(), o);
            }
            // Python gets None when the result holds no cost volume, not an empty array.
            py::object cost = py::none();
            if (!r.cost.empty())
                cost = arrayOf<float>(r.cost);
            if (!r.warning.empty())
                diagnostic(Channel::Warning, r.warning);
            // The last item is the lambda stored in the result, not the argument handed in.
            return py::make_tuple(pointArray(r.ctrList), arrayOf<uint8_t>(r.centerImg), cost,
                                  refinedArray(r.refined), r.lambda);
        },
        py::arg("response"), py::arg("method"), py::arg("pixel_size"), py::arg("lambda_"),
        py::arg("niter"), py::arg("kbest"), py::arg("winz"), py::arg("keep_cost"),
        py::arg("maxstep"), py::arg("smooth"));

    // Exposes the fields for direct assignment, starting from the C++ defaults. Values are not
    // range-checked at this point.
    py::class_<TrainingOptions>(m, "TrainingOptions")
        .def(py::init<>())
        .def_readwrite("add_rot", &TrainingOptions::addRot)
        .def_readwrite("hognbin", &TrainingOptions::hognbin)
        .def_readwrite("hogcs", &TrainingOptions::hogcs)
        .def_readwrite("hogbs", &TrainingOptions::hogbs)
        .def_readwrite("hogbstr", &TrainingOptions::hogbstr)
        .def_readwrite("hogws", &TrainingOptions::hogws)
        .def_readwrite("hogsg", &TrainingOptions::hogsg)
        .def_readwrite("svm_c", &TrainingOptions::svmC)
        .def_readwrite("incr", &TrainingOptions::incr)
        .def_readwrite("fpthresh", &TrainingOptions::fpthresh)
        .def_readwrite("fpmargin", &TrainingOptions::fpmargin)
        .def_readwrite("useweight", &TrainingOptions::useweight)
        .def_readwrite("ps0", &TrainingOptions::ps0)
        .def_readwrite("ps1", &TrainingOptions::ps1)
        .def_readwrite("lboost", &TrainingOptions::lboost)
        .def_readwrite("axial", &TrainingOptions::axial)
        .def_readwrite("poscentre", &TrainingOptions::poscentre)
        .def_readwrite("nearneg", &TrainingOptions::nearneg)
        .def_readwrite("refine", &TrainingOptions::refine)
        .def_readwrite("refinemm", &TrainingOptions::refinemm);

    // Pairs are file names (str, str) or arrays with their pixel sizes.
    m.def(
        "train",
        [](const TrainingOptions& options, const py::list& pairs) {
            // Holds either two file names or two arrays with their views. The array members keep
            // the NumPy buffers alive while training reads the views without the GIL; ps stays
            // zero for file pairs, which do not use it.
            struct Pair {
                std::string imgfile, maskfile;
                py::array image, mask;
                cv::Mat imageView, maskView;
                std::array<double, 4> ps{};
            };
            // Must be declared before the GIL is released below: locals are destroyed in reverse
            // order, so the arrays in the list drop their Python references after the GIL has been
            // taken back.
            std::vector<Pair> list;
            for (const py::handle& item : pairs) {
                const py::tuple t = py::reinterpret_borrow<py::tuple>(item);
                Pair p;
                // The type of the first item decides for the whole pair: names need two items,
                // arrays a third with the pixel sizes.
                if (py::isinstance<py::str>(t[0])) {
                    p.imgfile = t[0].cast<std::string>();
                    p.maskfile = t[1].cast<std::string>();
                } else {
                    p.image = t[0].cast<py::array>();
                    p.mask = t[1].cast<py::array>();
                    p.imageView = volumeView(p.image, "an image");
                    p.maskView = volumeView(p.mask, "a mask");
                    p.ps = pixelSize(t[2].cast<std::array<double, 3>>());
                }
                // Moving the pair leaves the views valid, since they point into the NumPy buffers
                // and not into the Pair.
                list.push_back(std::move(p));
            }
            auto model = std::make_shared<Model>();
            py::gil_scoped_release nogil;
            TrainingSession session(options);
            // The session asks for pairs by index through this callback, so files are loaded on
            // request and not all up front. It runs without the GIL and may read just the C++
            // members.
            session.train(list.size(), [&](size_t i, bool) {
                // A reference, not a copy: copying a Pair would change Python reference counts
                // without the GIL.
                const Pair& p = list[i];
                // An empty file name marks an array pair.
                if (!p.imgfile.empty())
                    return session.loadPair(p.imgfile, p.maskfile);
                const std::string n = std::to_string(i);
                // Image and mask share one pixel size, so it is passed for both. The labels
                // identify the pair by its index, such as "array 0" and "mask array 0".
                return session.pairOf(p.imageView, p.maskView, p.ps.data(), p.ps.data(),
                                      "array " + n, "mask array " + n);
            });
            model->det = session.detector();
            return model;
        },
        py::arg("options"), py::arg("pairs"));

    m.def(
        "evaluate",
        [](py::object detected, py::object reference, py::object zooms) {
            // Built in one of two branches, and so held by pointer. The pixel size is read just
            // for an array reference and is ignored when the reference is a file name.
            std::unique_ptr<CenterlineEval> eval;
            if (py::isinstance<py::str>(reference)) {
                const std::string path = reference.cast<std::string>();
                // The path was copied into a C++ string first, so nothing here needs Python; the
                // GIL is back at the end of this branch, before the detected argument is examined.
                py::gil_scoped_release nogil;
                eval = std::make_unique<CenterlineEval>(path);
            } else {
                const py::array ref = reference.cast<py::array>();
                const cv::Mat view = volumeView(ref, "the reference");
                const std::array<double, 4> ps = pixelSize(zooms.cast<std::array<double, 3>>());
                eval = std::make_unique<CenterlineEval>(view, ps.data(), "reference");
            }
            // The detected side picks its own form, independent of the reference: a string goes to
            // evaluate() as a file name, anything else is converted to an array of points and
            // compared.
            if (py::isinstance<py::str>(detected))
                return summaryOf(eval->evaluate(detected.cast<std::string>()));
            return summaryOf(eval->compare(pointList(
                detected.cast<py::array_t<double, py::array::c_style | py::array::forcecast>>())));
        },
        py::arg("detected"), py::arg("reference"), py::arg("pixel_size"));
}
