#include "ModelFile.h"

#include <yaml.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>

namespace zevra {

namespace {

[[noreturn]] void refuse(const std::string& why)
{
    ModelFile::refuse(why);
}

bool isPrintable(const std::string& s)
{
    for (char c : s)
        if (c < 0x20 || c > 0x7e)
            return false;
    return true;
}

// `s` for a message: as it is when printable, else "?".
std::string shown(const std::string& s)
{
    return isPrintable(s) ? s.substr(0, 64) : "?";
}

// Type names OpenCV writes after "!!" on the maps of a model file.
const char* const kTypeNames[] = {"opencv-matrix", "opencv-object-detector-hog"};

// The type name of a map's tag ("tag:yaml.org,2002:NAME" for "!!NAME"), empty
// for none; any other tag is refused.
std::string typeName(const yaml_char_t* tag, size_t line)
{
    if (!tag)
        return std::string();
    const std::string t = reinterpret_cast<const char*>(tag);
    const std::string prefix = "tag:yaml.org,2002:";
    if (t.compare(0, prefix.size(), prefix) == 0)
        for (const char* name : kTypeNames)
            if (t.substr(prefix.size()) == name)
                return name;
    refuse(cv::format("line %zu: unexpected tag %s", line, shown(t).c_str()));
}

bool isKeyName(const std::string& s)
{
    if (s.empty() || s.size() > ModelFile::maxKeyLength ||
        !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_'))
        return false;
    for (char c : s)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'))
            return false;
    return true;
}

// A plain scalar as OpenCV's reader would take it: a whole number, a real
// (".inf", ".nan" included) or a string.
struct Scalar {
    enum Kind { Int, Real, String } kind = String;
    int i = 0;
    double d = 0;
};

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Digits from position i on; returns how many.
size_t skipDigits(const std::string& s, size_t& i)
{
    const size_t start = i;
    while (i < s.size() && isDigit(s[i]))
        ++i;
    return i - start;
}

size_t skipSign(const std::string& s, size_t i)
{
    return i < s.size() && (s[i] == '-' || s[i] == '+') ? i + 1 : i;
}

// [-+]?digits
bool isWhole(const std::string& s)
{
    size_t i = skipSign(s, 0);
    return skipDigits(s, i) > 0 && i == s.size();
}

// [-+]?(digits[.digits] | .digits)([eE][-+]?digits)?
bool isReal(const std::string& s)
{
    size_t i = skipSign(s, 0);
    size_t digits = skipDigits(s, i);
    if (i < s.size() && s[i] == '.') {
        ++i;
        digits += skipDigits(s, i);
    }
    if (digits == 0)
        return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        i = skipSign(s, i + 1);
        if (skipDigits(s, i) == 0)
            return false;
    }
    return i == s.size();
}

// YAML's names of the non-finite reals, as OpenCV writes them (".Inf",
// "-.Inf", ".Nan") and as YAML spells them.
bool isSpecialReal(const std::string& s, double& v)
{
    const size_t i = skipSign(s, 0);
    const std::string word = s.substr(i);
    if (word == ".inf" || word == ".Inf" || word == ".INF") {
        v = s[0] == '-' ? -INFINITY : INFINITY;
        return true;
    }
    if (i == 0 && (word == ".nan" || word == ".NaN" || word == ".NAN" || word == ".Nan")) {
        v = NAN;
        return true;
    }
    return false;
}

Scalar classify(const std::string& s)
{
    Scalar v;
    if (isWhole(s)) {
        errno = 0;
        const long long n = std::strtoll(s.c_str(), nullptr, 10);
        if (errno == 0 && n >= INT_MIN && n <= INT_MAX) {
            v.kind = Scalar::Int;
            v.i = static_cast<int>(n);
            return v;
        }
    }
    if (isReal(s)) {
        v.kind = Scalar::Real;
        v.d = std::strtod(s.c_str(), nullptr);
    } else if (isSpecialReal(s, v.d)) {
        v.kind = Scalar::Real;
    }
    return v;
}

// A real in the form OpenCV writes it, which its reader takes back as the
// same value: -?digits.[digits][e[-+]digits], or digits with an exponent.
bool isOpenCvReal(const std::string& s)
{
    size_t i = s.size() > 0 && s[0] == '-' ? 1 : 0;
    if (skipDigits(s, i) == 0)
        return false;
    bool marked = false;
    if (i < s.size() && s[i] == '.') {
        ++i;
        skipDigits(s, i);
        marked = true;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        i = skipSign(s, i + 1);
        if (skipDigits(s, i) == 0)
            return false;
        marked = true;
    }
    return marked && i == s.size();
}

std::string realText(double v)
{
    if (std::isnan(v))
        return ".Nan";
    if (std::isinf(v))
        return v < 0 ? "-.Inf" : ".Inf";
    std::string t = cv::format("%.17g", v);
    if (t.find_first_of(".e") == std::string::npos)
        t += '.';
    return t;
}

// Turns libyaml's event stream into YAML in the form OpenCV writes (block
// maps indented by three blanks, flow sequences, double-quoted strings),
// checking the structure on the way: one document whose root is a map; keys
// that are names and unique within their map; maps only as values of keys;
// no anchors, aliases or foreign tags; scalars that are numbers or short
// printable strings; a limited depth.
class Rewriter {
public:
    explicit Rewriter(const std::string& text)
    {
        // OpenCV starts its files with "%YAML:1.0", which is not a YAML
        // directive: the line is left out.
        size_t start = 0;
        if (text.compare(0, 6, "%YAML:") == 0) {
            start = text.find('\n');
            start = start == std::string::npos ? text.size() : start + 1;
            skippedLines_ = 1;
            skippedBytes_ = start;
        }
        yaml_parser_initialize(&parser_);
        yaml_parser_set_input_string(&parser_,
                                     reinterpret_cast<const unsigned char*>(text.data()) + start,
                                     text.size() - start);
        out_.reserve(text.size() + 64);
        out_ = "%YAML:1.0\n---\n";
    }
    ~Rewriter() { yaml_parser_delete(&parser_); }
    Rewriter(const Rewriter&) = delete;
    Rewriter& operator=(const Rewriter&) = delete;

    std::string run()
    {
        for (bool done = false; !done;) {
            yaml_event_t event;
            if (!yaml_parser_parse(&parser_, &event))
                refuse(parseError());
            std::unique_ptr<yaml_event_t, void (*)(yaml_event_t*)> owner(&event, yaml_event_delete);
            done = handle(event);
        }
        if (documents_ == 0)
            refuse("the file holds no YAML document");
        return std::move(out_);
    }

private:
    // libyaml's message; a fault of the characters themselves (found before
    // lines are counted) is placed by its byte offset.
    std::string parseError() const
    {
        const char* problem = parser_.problem ? parser_.problem : "YAML error";
        if (parser_.error == YAML_READER_ERROR)
            return cv::format("byte %zu: %s", parser_.problem_offset + skippedBytes_, problem);
        return cv::format("line %zu: %s", parser_.problem_mark.line + 1 + skippedLines_, problem);
    }

    struct Level {
        explicit Level(bool isMap) : map(isMap) {}
        bool map;
        bool expectKey = true;
        std::set<std::string> keys;
        size_t items = 0;     // entries written so far
        size_t lineItems = 0; // sequence items on the current line
    };

    // Handles one event; true at the end of the stream.
    bool handle(const yaml_event_t& e)
    {
        const size_t line = e.start_mark.line + 1 + skippedLines_;
        switch (e.type) {
        case YAML_STREAM_START_EVENT:
        case YAML_DOCUMENT_END_EVENT:
            return false;
        case YAML_STREAM_END_EVENT:
            return true;
        case YAML_DOCUMENT_START_EVENT:
            if (++documents_ > 1)
                refuse(cv::format("line %zu: a second YAML document", line));
            return false;
        case YAML_ALIAS_EVENT:
            refuse(cv::format("line %zu: aliases are not used in model files", line));
        case YAML_MAPPING_START_EVENT:
            refuseAnchor(e.data.mapping_start.anchor, line);
            openMap(typeName(e.data.mapping_start.tag, line), line);
            return false;
        case YAML_SEQUENCE_START_EVENT:
            refuseAnchor(e.data.sequence_start.anchor, line);
            if (e.data.sequence_start.tag)
                refuse(cv::format("line %zu: unexpected tag on a sequence", line));
            openSequence(line);
            return false;
        case YAML_MAPPING_END_EVENT:
        case YAML_SEQUENCE_END_EVENT:
            close();
            return false;
        case YAML_SCALAR_EVENT:
            scalar(e, line);
            return false;
        case YAML_NO_EVENT:
            break;
        }
        refuse(cv::format("line %zu: unexpected YAML event", line));
    }

    static void refuseAnchor(const yaml_char_t* anchor, size_t line)
    {
        if (anchor)
            refuse(cv::format("line %zu: anchors are not used in model files", line));
    }

    void checkDepth(size_t line) const
    {
        if (static_cast<int>(stack_.size()) >= ModelFile::maxDepth)
            refuse(cv::format("line %zu: nested deeper than %d levels", line, ModelFile::maxDepth));
    }

    // Indentation of the entries of the map at depth `depth` (root: 1).
    static std::string indent(size_t depth) { return std::string(3 * (depth - 1), ' '); }

    // Ends the "key:" line of a map that is about to get its first entry.
    void startEntry()
    {
        Level& top = stack_.back();
        if (top.items++ == 0 && stack_.size() > 1)
            out_ += '\n';
    }

    // Before a value: in a map, the key must have been given; in a sequence,
    // the separator (with a line break now and then, as OpenCV writes).
    void beforeValue(size_t line)
    {
        Level& top = stack_.back();
        if (top.map) {
            if (top.expectKey)
                refuse(cv::format("line %zu: a key must be a name", line));
            top.expectKey = true;
            return;
        }
        if (top.items++ == 0) {
            out_ += "[ ";
        } else if (++top.lineItems >= 8) {
            out_ += ",\n" + indent(stack_.size() + 1);
            top.lineItems = 0;
        } else {
            out_ += ", ";
        }
    }

    void openMap(const std::string& type, size_t line)
    {
        if (stack_.empty()) {
            if (rootDone_)
                refuse(cv::format("line %zu: a model file is a map of keys", line));
            if (!type.empty())
                refuse(cv::format("line %zu: unexpected tag on the top-level map", line));
            stack_.emplace_back(true);
            return;
        }
        if (!stack_.back().map)
            refuse(
                cv::format("line %zu: a map inside a sequence is not used in model files", line));
        checkDepth(line);
        beforeValue(line);
        if (!type.empty())
            out_ += " !!" + type;
        stack_.emplace_back(true);
    }

    void openSequence(size_t line)
    {
        if (stack_.empty())
            refuse(cv::format("line %zu: a model file is a map of keys", line));
        checkDepth(line);
        beforeValue(line);
        if (stack_.back().map)
            out_ += ' ';
        stack_.emplace_back(false);
    }

    void close()
    {
        const Level top = stack_.back();
        stack_.pop_back();
        if (stack_.empty()) {
            rootDone_ = true;
        } else if (top.map) {
            // The last entry ended its line.
            if (top.items == 0)
                out_ += " {}\n";
        } else {
            out_ += top.items == 0 ? "[]" : " ]";
            if (stack_.back().map)
                out_ += '\n';
        }
    }

    void scalar(const yaml_event_t& e, size_t line)
    {
        const auto& s = e.data.scalar;
        refuseAnchor(s.anchor, line);
        if (s.tag && !s.plain_implicit && !s.quoted_implicit)
            refuse(cv::format("line %zu: unexpected tag on a value", line));
        if (stack_.empty())
            refuse(cv::format("line %zu: a model file is a map of keys", line));
        const std::string text(reinterpret_cast<const char*>(s.value), s.length);
        Level& top = stack_.back();
        if (top.map && top.expectKey) {
            if (!isKeyName(text))
                refuse(cv::format("line %zu: \"%s\" is not a key name", line, shown(text).c_str()));
            if (!top.keys.insert(text).second)
                refuse(cv::format("line %zu: key %s is given twice", line, text.c_str()));
            startEntry();
            out_ += indent(stack_.size()) + text + ':';
            top.expectKey = false;
            key_ = text;
            return;
        }
        const bool inMap = top.map;
        const bool plain = s.style == YAML_PLAIN_SCALAR_STYLE;
        if (plain && text.empty())
            refuse(cv::format("line %zu: %s has no value", line,
                              inMap ? key_.c_str() : "a sequence item"));
        beforeValue(line);
        if (inMap)
            out_ += ' ';
        const Scalar v = plain ? classify(text) : Scalar();
        if (v.kind == Scalar::Int) {
            // Canonical digits: no sign or leading zero for OpenCV to read
            // another way.
            out_ += std::to_string(v.i);
        } else if (v.kind == Scalar::Real) {
            out_ += isOpenCvReal(text) ? text : realText(v.d);
        } else {
            if (text.size() > ModelFile::maxStringLength || !isPrintable(text))
                refuse(cv::format("line %zu: a string value must be printable text of at most %zu "
                                  "characters",
                                  line, ModelFile::maxStringLength));
            out_ += '"';
            for (char c : text) {
                if (c == '"' || c == '\\')
                    out_ += '\\';
                out_ += c;
            }
            out_ += '"';
        }
        if (inMap)
            out_ += '\n';
    }

    yaml_parser_t parser_;
    std::string out_;
    std::vector<Level> stack_;
    std::string key_; // the key whose value comes next
    int documents_ = 0;
    bool rootDone_ = false;
    size_t skippedLines_ = 0; // lines left out before the parser's line 0
    size_t skippedBytes_ = 0;
};

cv::FileNode child(const cv::FileNode& node, const char* key)
{
    const cv::FileNode n = node.isMap() ? node[key] : cv::FileNode();
    if (n.empty())
        refuse(cv::format("%s is missing", key));
    return n;
}

std::string tooLarge()
{
    return cv::format("the file is larger than %zu MB, the most a model file may hold",
                      ModelFile::maxBytes >> 20);
}

bool isNumber(const cv::FileNode& n)
{
    return n.isInt() || n.isReal();
}

} // namespace

void ModelFile::refuse(const std::string& why)
{
    CV_Error(cv::Error::StsParseError, why);
}

bool ModelFile::readText(const std::string& path, std::string& text)
{
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec))
        return false;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    if (std::filesystem::is_regular_file(path, ec) &&
        std::filesystem::file_size(path, ec) > maxBytes)
        refuse(tooLarge());
    // Read in pieces up to the limit, so that neither a huge file nor one
    // whose size cannot be known beforehand is taken in whole.
    text.clear();
    std::vector<char> buffer(1 << 16);
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
        text.append(buffer.data(), static_cast<size_t>(in.gcount()));
        if (text.size() > maxBytes)
            refuse(tooLarge());
    }
    if (in.bad())
        refuse("the file cannot be read");
    return true;
}

cv::FileStorage ModelFile::open(const std::string& text)
{
    if (text.size() > maxBytes)
        refuse(tooLarge());
    const std::string canonical = Rewriter(text).run();
    return cv::FileStorage(canonical, cv::FileStorage::READ | cv::FileStorage::MEMORY |
                                          cv::FileStorage::FORMAT_YAML);
}

bool ModelFile::has(const cv::FileNode& node, const char* key)
{
    return node.isMap() && !node[key].empty();
}

int ModelFile::intValue(const cv::FileNode& node, const char* key)
{
    const cv::FileNode n = child(node, key);
    if (!n.isInt())
        refuse(cv::format("%s must be a whole number", key));
    return static_cast<int>(n);
}

int ModelFile::intValue(const cv::FileNode& node, const char* key, int lo, int hi)
{
    const cv::FileNode n = child(node, key);
    const int v = n.isInt() ? static_cast<int>(n) : 0;
    if (!n.isInt() || v < lo || v > hi)
        refuse(cv::format("%s must be a whole number from %d to %d", key, lo, hi));
    return v;
}

// The value of `n` in words for a message (NaN without a sign).
std::string valueText(const cv::FileNode& n)
{
    if (!isNumber(n))
        return "no number";
    const double v = static_cast<double>(n);
    return std::isnan(v) ? "nan" : cv::format("%g", v);
}

double ModelFile::realValue(const cv::FileNode& node, const char* key)
{
    const cv::FileNode n = child(node, key);
    const double v = isNumber(n) ? static_cast<double>(n) : NAN;
    if (!std::isfinite(v))
        refuse(cv::format("%s must be a finite number, got %s", key, valueText(n).c_str()));
    return v;
}

double ModelFile::realValue(const cv::FileNode& node, const char* key, double lo, double hi)
{
    const cv::FileNode n = child(node, key);
    const double v = isNumber(n) ? static_cast<double>(n) : NAN;
    if (!(v >= lo && v <= hi))
        refuse(cv::format("%s must be a number from %g to %g, got %s", key, lo, hi,
                          valueText(n).c_str()));
    return v;
}

std::string ModelFile::stringValue(const cv::FileNode& node, const char* key)
{
    const cv::FileNode n = child(node, key);
    if (!n.isString())
        refuse(cv::format("%s must be a name", key));
    return static_cast<std::string>(n);
}

cv::Size ModelFile::sizeValue(const cv::FileNode& node, const char* key, int lo, int hi)
{
    const cv::FileNode n = child(node, key);
    const bool pair = n.isSeq() && n.size() == 2 && n[0].isInt() && n[1].isInt();
    const cv::Size s = pair ? cv::Size(static_cast<int>(n[0]), static_cast<int>(n[1])) : cv::Size();
    if (!pair || s.width < lo || s.width > hi || s.height < lo || s.height > hi)
        refuse(cv::format("%s must be two whole numbers from %d to %d", key, lo, hi));
    return s;
}

std::vector<float> ModelFile::floatsValue(const cv::FileNode& node, const char* key, double maxAbs)
{
    const cv::FileNode n = child(node, key);
    if (!n.isSeq())
        refuse(cv::format("%s must be a sequence of numbers", key));
    std::vector<float> values;
    values.reserve(n.size());
    for (const cv::FileNode& item : n) {
        const double v = isNumber(item) ? static_cast<double>(item) : NAN;
        if (!(std::abs(v) <= maxAbs))
            refuse(cv::format("%s value %zu must be a number of magnitude at most %g", key,
                              values.size(), maxAbs));
        values.push_back(static_cast<float>(v));
    }
    return values;
}

cv::Mat ModelFile::matrixValue(const cv::FileNode& node, const char* key)
{
    const cv::FileNode n = child(node, key);
    // Everything OpenCV's matrix reader relies on is checked first: it
    // allocates rows x cols before it counts the values.
    const bool shaped = n.isMap() && n["rows"].isInt() && n["cols"].isInt() && n["dt"].isString() &&
                        n["data"].isSeq() && static_cast<int>(n["rows"]) >= 0 &&
                        static_cast<int>(n["cols"]) >= 0 &&
                        static_cast<std::string>(n["dt"]) == "f";
    if (!shaped)
        refuse(cv::format("%s must be a matrix of 32-bit floats (opencv-matrix, dt f)", key));
    const size_t rows = static_cast<size_t>(static_cast<int>(n["rows"]));
    const size_t cols = static_cast<size_t>(static_cast<int>(n["cols"]));
    if (rows * cols != n["data"].size())
        refuse(cv::format("%s has %zu values for %zu x %zu", key, n["data"].size(), rows, cols));
    for (const cv::FileNode& item : n["data"])
        if (!isNumber(item))
            refuse(cv::format("%s holds a value that is not a number", key));
    cv::Mat m;
    n >> m;
    if (!m.empty() && !cv::checkRange(m))
        refuse(cv::format("%s holds a value that is not a finite number", key));
    return m;
}

} // namespace zevra
