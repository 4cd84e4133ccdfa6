#pragma once
// Small text helpers: the one size text, trimming, cutting at a character, decimal numbers
// without the locale, lines and their ends, and a tool's log line without its reader's name.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace text {

// "512 bytes", "1.5 kB", "2.0 GB" (powers of 1000, as file managers show them): the one size
// text, in the command line's lines, the window and the batch's messages alike.
std::string human_size(std::uintmax_t bytes);

// `text` cut to at most `size` bytes, never inside a UTF-8 sequence.
std::string cut_at_character(const std::string& text, size_t size);

// `text` without white space at either end.
std::string_view trim(std::string_view text);

// A line of ffmpeg's or ffprobe's without the name and memory address of the part that wrote it
// ("[mov,mp4,m4a @ 0x55…] moov atom not found" → "moov atom not found").
std::string without_reader_name(const std::string& line);

// A decimal number (integer or floating-point) with an optional sign and nothing around it but
// white space, or empty; the locale plays no part.
template <typename Number>
std::optional<Number> parse_decimal(std::string_view text) {
    text = trim(text);
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return std::nullopt;  // "+-1" is no number
    }
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Lines of `text`, ending at "\n", "\r\n" or a lone "\r"; each line keeps its own line break.
std::vector<std::string> split_lines_keep_ends(const std::string& text);

}  // namespace text
