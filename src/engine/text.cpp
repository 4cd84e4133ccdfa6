#include "text.hpp"

#include <cstdio>

namespace text {

std::string human_size(std::uintmax_t bytes) {
    const char* units[] = {"bytes", "kB", "MB", "GB", "TB", "PB", "EB"};
    double value = static_cast<double>(bytes);
    int unit = 0;
    while (value >= 1000 && unit < 6) value /= 1000, ++unit;
    char shown[32];
    std::snprintf(shown, sizeof shown, unit == 0 ? "%.0f %s" : "%.1f %s", value, units[unit]);
    return shown;
}

std::string cut_at_character(const std::string& text, size_t size) {
    if (text.size() <= size) return text;
    size_t end = size;
    // A continuation byte (10xxxxxx) lies inside a sequence: cut before the byte that began it.
    // A sequence is at most four bytes long, so bytes that are not UTF-8 cost at most three.
    for (int step = 0; step < 3 && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80;
         ++step)
        --end;
    return text.substr(0, end);
}

std::string_view trim(std::string_view text) {
    const char* space = " \t\n\r\f\v";
    const size_t begin = text.find_first_not_of(space);
    if (begin == std::string_view::npos) return {};
    const size_t end = text.find_last_not_of(space);
    return text.substr(begin, end - begin + 1);
}

std::string without_reader_name(const std::string& line) {
    if (!line.starts_with("[")) return line;
    const size_t close = line.find("] ");
    return close == std::string::npos ? line : line.substr(close + 2);
}

std::vector<std::string> split_lines_keep_ends(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' || text[i] == '\r') {
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            lines.push_back(text.substr(start, i + 1 - start));
            start = i + 1;
        }
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

}  // namespace text
