#include "media_digest.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <xxhash.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "media_index.hpp"

namespace media_digest {

namespace {

constexpr size_t BUFFER_BYTES = 1 << 20;
// A header box larger than this is no metadata this program writes: it is passed over unread.
constexpr std::uint64_t LARGEST_SEARCHED_BOX = 256ull << 20;

// The file read front to back through one buffer, each byte once.
class Sequence {
public:
    explicit Sequence(int fd) : fd_(fd), buffer_(new char[BUFFER_BYTES]) {}

    // Hands up to `count` bytes to `take` in pieces; the bytes there were (fewer at the end).
    template <typename Take>
    std::uint64_t pass(std::uint64_t count, Take&& take) {
        std::uint64_t done = 0;
        while (done < count && !failed) {
            if (begin_ == end_ && !refill()) break;
            const size_t piece =
                static_cast<size_t>(std::min<std::uint64_t>(count - done, end_ - begin_));
            take(buffer_.get() + begin_, piece);
            begin_ += piece;
            done += piece;
        }
        position += done;
        return done;
    }

    // Passes over `count` bytes unread (a seek past what the buffer holds).
    void skip(std::uint64_t count) {
        const std::uint64_t buffered = std::min<std::uint64_t>(count, end_ - begin_);
        begin_ += static_cast<size_t>(buffered);
        position += buffered;
        if (buffered == count) return;
        const off_t to = ::lseek(fd_, static_cast<off_t>(count - buffered), SEEK_CUR);
        if (to < 0) failed = true;
        else position = static_cast<std::uint64_t>(to);
    }

    // Exactly `count` bytes into `out`, or false at the end of the file.
    bool take(std::string& out, std::uint64_t count) {
        out.clear();
        return pass(count, [&](const char* data, size_t size) { out.append(data, size); }) == count;
    }

    std::uint64_t position = 0;
    bool failed = false;
    std::stop_token stop;

private:
    bool refill() {
        if (stop.stop_requested()) return failed = true, false;
        ssize_t got;
        do got = ::read(fd_, buffer_.get(), BUFFER_BYTES);
        while (got < 0 && errno == EINTR);
        if (got < 0) failed = true;
        begin_ = 0;
        end_ = got > 0 ? static_cast<size_t>(got) : 0;
        return end_ > 0;
    }

    int fd_;
    std::unique_ptr<char[]> buffer_;
    size_t begin_ = 0, end_ = 0;
};

std::uint64_t little_endian(const std::string& bytes, size_t at, int width) {
    return media_index::little_endian(reinterpret_cast<const unsigned char*>(bytes.data()) + at,
                                      width);
}

class Hasher {
public:
    Hasher() : state_(XXH3_createState()) { XXH3_128bits_reset(state_.get()); }
    void add(const char* data, size_t size) { XXH3_128bits_update(state_.get(), data, size); }
    std::string text() const {
        XXH128_canonical_t canonical;
        XXH128_canonicalFromHash(&canonical, XXH3_128bits_digest(state_.get()));
        static const char* const HEX = "0123456789abcdef";
        std::string out(ALGORITHM);
        out += ':';
        for (unsigned char byte : canonical.digest) {
            out += HEX[byte >> 4];
            out += HEX[byte & 15];
        }
        return out;
    }

private:
    struct Free {
        void operator()(XXH3_state_t* state) const { XXH3_freeState(state); }
    };
    std::unique_ptr<XXH3_state_t, Free> state_;
};

// Notes where `mark` lies in a box or chunk read whole, which began at `start` of the file.
void find_marks(const std::string& bytes, std::uint64_t start, std::string_view mark,
                Reading& reading) {
    if (mark.empty()) return;
    for (size_t at = bytes.find(mark); at != std::string::npos; at = bytes.find(mark, at + 1))
        reading.marks.push_back(start + at);
}

// A box that is not media data: read whole and searched, or passed over unread when there is
// nothing to search for (a check reads the index on its own) or it is too big.
void read_other(Sequence& in, std::uint64_t size, std::string_view mark, Reading& reading) {
    const std::uint64_t start = in.position;
    if (mark.empty() || size > LARGEST_SEARCHED_BOX) {
        in.skip(size);
        return;
    }
    std::string bytes;
    in.take(bytes, size);
    find_marks(bytes, start, mark, reading);
}

void read_media(Sequence& in, std::uint64_t size, Hasher& hasher, Reading& reading) {
    reading.media_claimed += size;
    reading.media_bytes +=
        in.pass(size, [&](const char* data, size_t piece) { hasher.add(data, piece); });
}

// QuickTime and MP4: boxes of a 32-bit big-endian size (1: a 64-bit size follows the type; 0:
// to the end of the file) and a four-letter type.
void read_boxes(Sequence& in, std::string_view mark, Hasher& hasher, Reading& reading) {
    std::string header, rest;
    while (!in.failed && in.take(header, 8)) {
        const std::uint64_t start = in.position - 8;
        if (header.starts_with(std::string_view("\0\0\0\1", 4))) {
            if (!in.take(rest, 8)) break;
            header += rest;
        }
        const auto box = media_index::box_at(header, start, std::max(reading.file_size, start + 8));
        if (!box) break;  // no box: the rest is not told
        reading.claimed_size = std::max(reading.claimed_size, box->end());
        if (box->type == "mdat")
            read_media(in, box->size - box->header, hasher, reading);
        else
            read_other(in, box->size - box->header, mark, reading);
    }
}

// WAV (RIFF or RF64): chunks of a four-letter id and a 32-bit little-endian size, padded to an
// even size; RF64's `ds64` chunk holds the sizes too big for 32 bits (the data's, for one).
void read_chunks(Sequence& in, const std::string& riff, std::string_view mark, Hasher& hasher,
                 Reading& reading) {
    const bool rf64 = riff.starts_with("RF64");
    std::uint64_t big_data_size = 0;
    // RF64 keeps the file's size in its ds64 chunk; a writer that could not seek back leaves 0 or
    // all ones, which claim nothing.
    const std::uint64_t riff_size = little_endian(riff, 4, 4);
    if (!rf64 && riff_size != 0 && riff_size != 0xFFFFFFFF) reading.claimed_size = 8 + riff_size;
    std::string header;
    while (!in.failed && in.take(header, 8)) {
        const std::string id = header.substr(0, 4);
        std::uint64_t size = little_endian(header, 4, 4);
        if (id == "data" && rf64 && size == 0xFFFFFFFF) size = big_data_size;
        const std::uint64_t start = in.position;
        const std::uint64_t padded = size + (size & 1);
        // The pad byte after an odd size is not claimed: writers leave it out at the end.
        reading.claimed_size = std::max(reading.claimed_size, start + size);
        if (id == "data") {
            read_media(in, size, hasher, reading);
            in.pass(padded - size, [](const char*, size_t) {});
            continue;
        }
        std::string bytes;
        in.take(bytes, padded);
        find_marks(bytes, start, mark, reading);
        if (id == "fmt " && bytes.size() >= 12)
            reading.bytes_per_second = little_endian(bytes, 8, 4);
        if (id == "ds64" && bytes.size() >= 16) {
            reading.claimed_size = std::max(reading.claimed_size, 8 + little_endian(bytes, 0, 8));
            big_data_size = little_endian(bytes, 8, 8);
        }
    }
}

}  // namespace

std::optional<Reading> read(const std::string& path, std::string_view mark, std::stop_token stop) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    Reading reading;
    reading.file_size = static_cast<std::uint64_t>(::lseek(fd, 0, SEEK_END));
    ::lseek(fd, 0, SEEK_SET);
    std::string head(12, '\0');
    head.resize(std::max<ssize_t>(::pread(fd, head.data(), head.size(), 0), 0));
    Sequence in(fd);
    in.stop = std::move(stop);
    Hasher hasher;
    if (head.size() == 12 && (head.starts_with("RIFF") || head.starts_with("RF64")) &&
        head.substr(8, 4) == "WAVE") {
        reading.layout = Layout::wav;
        in.take(head, 12);
        read_chunks(in, head, mark, hasher, reading);
    } else if (head.size() >= 8 &&
               media_index::opens_quicktime(std::string_view(head).substr(4, 4))) {
        reading.layout = Layout::quicktime;
        read_boxes(in, mark, hasher, reading);
    }
    if (in.failed) {
        if (in.stop.stop_requested()) errno = ECANCELED;
        return std::nullopt;
    }
    reading.claimed_size = std::max(reading.claimed_size, reading.file_size);
    if (reading.layout != Layout::unknown) reading.digest = hasher.text();
    return reading;
}

bool write_at(const std::string& path, const std::vector<std::uint64_t>& offsets,
              std::string_view value) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // The value is the file's own description, not new content: the file keeps its times (an
    // output carries its source's modification time).
    struct stat before;
    const bool timed = ::fstat(fd, &before) == 0;
    bool written = true;
    for (const std::uint64_t offset : offsets) {
        if (::pwrite(fd, value.data(), value.size(), static_cast<off_t>(offset)) !=
            static_cast<ssize_t>(value.size()))
            written = false;
    }
    if (timed) {
        const timespec times[2] = {before.st_atim, before.st_mtim};
        ::futimens(fd, times);
    }
    const int saved = errno;
    if (::close(fd) != 0 && written) return false;
    errno = saved;
    return written;
}

}  // namespace media_digest
