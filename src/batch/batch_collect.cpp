// Collecting a batch's items: files, folders scanned for videos and sound files, and addresses,
// without running any tool (see batch.hpp for the rules).
#include "batch.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <set>

#include "config.hpp"
#include "sound.hpp"
#include "upload.hpp"
#include "paths.hpp"

namespace batch {

namespace {

const std::set<std::string> VIDEO_EXTENSIONS = {
    "3g2", "3gp", "amv", "asf",  "avi",  "divx", "dv",   "f4v", "flv", "gif", "h264", "hevc",
    "m1v", "m2t", "m2ts", "m2v", "m4v",  "mj2",  "mkv",  "mod", "mov", "mp4", "mpe",  "mpeg",
    "mpg", "mts", "mxf", "nut",  "ogm",  "ogv",  "qt",   "rm",  "rmvb", "tod", "ts",  "vob",
    "webm", "wmv", "y4m"};

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A file this program wrote: "<stem>_DR_compatible.mov" or "<stem>_DR_compatible_<n>.mov" (and
// "<stem>_upload.mp4" likewise). A scan of a folder that also receives the outputs must not take
// them for new input on the next run.
bool is_own_output(const std::string& name) {
    const auto [stem, extension] = paths::split_extension(name);
    const bool upload_output = extension == upload::CONTAINER;
    if (extension != config::DEFAULT_CONTAINER && extension != sound::CONTAINER && !upload_output)
        return false;
    std::string_view rest = stem;
    const size_t digits = rest.size() - std::min(rest.size(), size_t(rest.find_last_not_of(
                                                                  "0123456789") + 1));
    if (digits > 0 && rest.size() > digits && rest[rest.size() - digits - 1] == '_')
        rest.remove_suffix(digits + 1);
    return rest.ends_with(upload_output ? upload::OUTPUT_SUFFIX : config::OUTPUT_SUFFIX);
}

struct FileId {
    dev_t device;
    ino_t inode;
    auto operator<=>(const FileId&) const = default;
};

class Collector {
public:
    // `keep_outputs`: a check of outputs takes this program's outputs, which a batch leaves out.
    explicit Collector(std::string output_dir, bool keep_outputs = false)
        : output_dir_(std::move(output_dir)), keep_outputs_(keep_outputs) {}

    void refuse(const std::string& problem) { result_.problems.push_back(problem); }

    void add(const std::string& input) {
        if (is_address(input)) {
            if (addresses_.insert(input).second)
                result_.items.push_back(Item{input, true, output_dir_, input});
            return;
        }
        struct stat info;
        if (::stat(input.c_str(), &info) != 0) {
            result_.problems.push_back((errno == ENOENT ? "Not found: " : "Cannot read: ") + input);
            return;
        }
        if (S_ISDIR(info.st_mode)) {
            if (!seen_.insert({info.st_dev, info.st_ino}).second) return;
            scan(input, "", output_dir_);
        } else if (S_ISREG(info.st_mode)) {
            // A check of outputs names each file as given: the names alone may repeat.
            add_file(input, info, output_dir_, keep_outputs_ ? input : paths::base_name(input));
        } else {
            result_.problems.push_back("Not a file or folder: " + input);
        }
    }

    Collected take() { return std::move(result_); }

    // A file found inside `folder` (a watched one), taken as a scan of the folder would take it,
    // with the output subfolder and the name a scan would give it.
    void add_found(const std::string& folder, const std::string& path) {
        const std::string root = folder.ends_with('/') ? folder : folder + "/";
        if (!path.starts_with(root)) return;
        const std::string relative = path.substr(root.size());
        std::string out_dir = output_dir_;
        size_t start = 0;
        for (size_t slash; (slash = relative.find('/', start)) != std::string::npos; start = slash + 1) {
            const std::string part = relative.substr(start, slash - start);
            if (part.empty() || part[0] == '.') return;
            out_dir = paths::join_path(out_dir, part);
        }
        const std::string name = relative.substr(start);
        struct stat info;
        if (name.empty() || name[0] == '.' || ::stat(path.c_str(), &info) != 0 ||
            !S_ISREG(info.st_mode))
            return;
        if (!left_alone(name, path)) add_file(path, info, out_dir, relative);
    }

private:
    // Whether a file a scan sees is left alone (and kept to be told): this program's own
    // output, a sound file the editor reads, or a file that is no video by its name.
    bool left_alone(const std::string& name, const std::string& path) {
        if (keep_outputs_) {
            // Outputs looked for: any file that may be one (a video, a WAV file) is an item.
            const bool may_be_output = has_video_extension(name) ||
                                       sound::has_sound_extension(name) ||
                                       sound::has_readable_extension(name);
            if (!may_be_output) result_.left_out.push_back(path);
            return !may_be_output;
        }
        if (is_own_output(name))
            result_.own_outputs.push_back(path);
        else if (sound::has_readable_extension(name))
            result_.left_as_is.push_back(path);
        else if (!has_video_extension(name) && !sound::has_sound_extension(name))
            result_.left_out.push_back(path);
        else
            return false;
        return true;
    }

    void add_file(const std::string& path, const struct stat& info, const std::string& out_dir,
                  const std::string& display) {
        if (!seen_.insert({info.st_dev, info.st_ino}).second) return;
        result_.items.push_back(Item{path, false, out_dir, display});
    }

    // Files of `dir` (its path relative to the scanned folder is `relative`) in natural order,
    // each subfolder's files at the subfolder's place.
    void scan(const std::string& dir, const std::string& relative, const std::string& out_dir) {
        std::vector<std::string> names;
        if (DIR* stream = ::opendir(dir.c_str())) {
            while (const dirent* entry = ::readdir(stream)) {
                if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
            }
            ::closedir(stream);
        } else {
            result_.problems.push_back("Cannot read folder: " + dir);
            return;
        }
        std::sort(names.begin(), names.end(), natural_less);
        for (const auto& name : names) {
            const std::string path = paths::join_path(dir, name);
            const std::string shown = relative.empty() ? name : relative + "/" + name;
            struct stat link_info;
            if (::lstat(path.c_str(), &link_info) != 0) continue;  // gone meanwhile
            if (S_ISDIR(link_info.st_mode)) {
                if (seen_.insert({link_info.st_dev, link_info.st_ino}).second)
                    scan(path, shown, paths::join_path(out_dir, name));
                continue;
            }
            // A link is used only when it leads to a file: links to folders could make loops.
            struct stat info;
            if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
            if (!left_alone(name, path)) add_file(path, info, out_dir, shown);
        }
    }

    std::string output_dir_;
    bool keep_outputs_ = false;
    Collected result_;
    std::set<FileId> seen_;
    std::set<std::string> addresses_;
};

}  // namespace

bool is_address(const std::string& text) {
    const std::string start = lower(text.substr(0, 8));
    return (start.starts_with("http://") && text.size() > 7) ||
           (start.starts_with("https://") && text.size() > 8);
}

bool has_video_extension(const std::string& name) {
    const auto extension = paths::split_extension(paths::base_name(name)).second;
    return extension.size() > 1 && VIDEO_EXTENSIONS.contains(lower(extension.substr(1)));
}

bool natural_less(const std::string& a, const std::string& b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (is_digit(a[i]) && is_digit(b[j])) {
            // Compare the runs of digits by value: without leading zeros, the longer is larger.
            const size_t a_start = i, b_start = j;
            while (i < a.size() && is_digit(a[i])) ++i;
            while (j < b.size() && is_digit(b[j])) ++j;
            std::string_view x(a.data() + a_start, i - a_start), y(b.data() + b_start, j - b_start);
            const auto strip = [](std::string_view digits) {
                const size_t nonzero = digits.find_first_not_of('0');
                return nonzero == std::string_view::npos ? std::string_view{} : digits.substr(nonzero);
            };
            const auto xs = strip(x), ys = strip(y);
            if (xs.size() != ys.size()) return xs.size() < ys.size();
            if (xs != ys) return xs < ys;
            if (x.size() != y.size()) return x.size() < y.size();  // "2" before "02"
            continue;
        }
        const int ca = std::tolower(static_cast<unsigned char>(a[i]));
        const int cb = std::tolower(static_cast<unsigned char>(b[j]));
        if (ca != cb) return ca < cb;
        ++i, ++j;
    }
    if ((i < a.size()) != (j < b.size())) return j < b.size();
    return a < b;  // equal but for case: a fixed order all the same
}

bool natural_path_less(const std::string& a, const std::string& b) {
    size_t i = 0, j = 0;
    while (i <= a.size() && j <= b.size()) {
        const size_t a_end = std::min(a.find('/', i), a.size());
        const size_t b_end = std::min(b.find('/', j), b.size());
        const std::string part_a = a.substr(i, a_end - i), part_b = b.substr(j, b_end - j);
        if (part_a != part_b) return natural_less(part_a, part_b);
        i = a_end + 1;
        j = b_end + 1;
    }
    return i <= a.size() ? false : j <= b.size();
}

Collected collect_found(const std::string& folder, const std::vector<std::string>& files,
                        const std::string& output_dir) {
    // Files that became complete together are one batch, told as a scan of the folder tells
    // them: in natural order, whatever order the folder listed them in.
    std::vector<std::string> ordered = files;
    std::stable_sort(ordered.begin(), ordered.end(), natural_path_less);
    Collector collector(output_dir);
    for (const auto& file : ordered) collector.add_found(folder, file);
    return collector.take();
}

Collected collect(const std::vector<std::string>& inputs, const std::string& output_dir) {
    Collector collector(output_dir);
    for (const auto& input : inputs) collector.add(input);
    return collector.take();
}

Collected collect_outputs(const std::vector<std::string>& inputs) {
    Collector collector("", true);
    for (const auto& input : inputs) {
        if (!is_address(input)) collector.add(input);
        else collector.refuse("Not a file or folder: " + input);
    }
    return collector.take();
}

}  // namespace batch
