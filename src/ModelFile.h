// Model files as the programs read them.
//
// A model file is YAML as OpenCV's file storage writes it. OpenCV's own YAML
// reader is not meant for hostile input (some damaged files make it loop
// forever or abort), so a file is first parsed by libyaml, a strict and
// well-tested parser, checked for the few shapes a model file uses, and
// written again through OpenCV's writer; OpenCV's reader then only ever sees
// text that OpenCV wrote. The typed accessors check each value a reader takes
// from the result. Every fault throws a cv::Exception with the code
// cv::Error::StsParseError whose message names it.
#pragma once

#include <opencv2/core.hpp>

#include <string>
#include <vector>

namespace zevra {

class ModelFile {
public:
    // Largest model file read: segmentation models, which hold their support
    // vectors and context descriptors, reach a few tens of MB.
    static constexpr size_t maxBytes = size_t(256) << 20;
    // Deepest nesting of maps and sequences (a model file uses 3).
    static constexpr int maxDepth = 8;
    // Longest key and longest string value.
    static constexpr size_t maxKeyLength = 64;
    static constexpr size_t maxStringLength = 256;

    // Reads the file `path` into `text`; false when it cannot be opened (or
    // is a directory). A file larger than maxBytes throws.
    static bool readText(const std::string& path, std::string& text);
    // `text` checked and rewritten by OpenCV's writer, opened for reading.
    static cv::FileStorage open(const std::string& text);

    // Typed values of the map `node`. A missing key throws, except for has().
    static bool has(const cv::FileNode& node, const char* key);
    // A whole number, from lo to hi when they are given.
    static int intValue(const cv::FileNode& node, const char* key);
    static int intValue(const cv::FileNode& node, const char* key, int lo, int hi);
    // A finite number, from lo to hi when they are given.
    static double realValue(const cv::FileNode& node, const char* key);
    static double realValue(const cv::FileNode& node, const char* key, double lo, double hi);
    // A string.
    static std::string stringValue(const cv::FileNode& node, const char* key);
    // A sequence of two whole numbers (width, height), each from lo to hi.
    static cv::Size sizeValue(const cv::FileNode& node, const char* key, int lo, int hi);
    // A sequence of finite numbers of magnitude at most maxAbs.
    static std::vector<float> floatsValue(const cv::FileNode& node, const char* key, double maxAbs);
    // A 32-bit float matrix of finite values, one channel ("opencv-matrix"
    // with dt "f"); rows x cols must be the number of values it holds.
    static cv::Mat matrixValue(const cv::FileNode& node, const char* key);

    // Throws the refusal of a model file: a cv::Exception of code
    // StsParseError whose message is `why`.
    [[noreturn]] static void refuse(const std::string& why);
};

} // namespace zevra
